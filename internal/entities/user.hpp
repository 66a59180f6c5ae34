#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/db/query.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/user_profile.hpp"

namespace korvane::entities {

struct User {
  Uuid id;
  std::string name;
  std::string email;
  std::string password_hash;  // never part of an answer
  bool is_active = false;
  Time created_at;
  Time updated_at;

  // Loaded relations, not columns.
  std::optional<UserProfile> profile;
  std::vector<Department> departments;

  static constexpr std::string_view kTable = "users";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &User::id, db::kKey), db::Col("name", &User::name), db::Col("email", &User::email),
      db::Col("password_hash", &User::password_hash), db::Col("is_active", &User::is_active, db::kWriteAlways),
      db::Col("created_at", &User::created_at), db::Col("updated_at", &User::updated_at));
};

}  // namespace korvane::entities
