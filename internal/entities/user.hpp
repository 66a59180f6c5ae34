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

// One page of the user list as the database returned it, so that the answer is written from the rows
// without building records first. `users` holds, per user of the page, one row per department and then
// one row per current role (one row with NULL link columns for a user with neither), the rows of a user
// together, users in the page's order; the columns are those of user_list below. A department row has
// kLinkKind 0 and the department in the link columns; a role row has kLinkKind 1 and the role's id,
// name and code in the first three (kLinkPath NULL).
struct UserListRows {
  db::Rows users;
  std::int64_t total = 0;  // all users matching the filters
};

namespace user_list {
enum Column : int {
  kUserId, kUserName, kUserEmail, kUserIsActive, kUserCreatedAt, kUserUpdatedAt,
  kProfileUserId, kProfileFullName, kProfileDisplayName, kProfilePhone, kProfileAvatarUrl, kProfileJobTitle,
  kProfileEmployeeNo, kProfileBio, kProfileTimezone, kProfileLocale, kProfilePreferences, kProfileNotificationPrefs,
  kProfileLastSeenAt, kProfileCreatedAt, kProfileUpdatedAt,
  kLinkId, kLinkName, kLinkCode, kLinkPath, kLinkKind,
  kTotal,  // the number of all matching users, on every row
};
}  // namespace user_list

}  // namespace korvane::entities
