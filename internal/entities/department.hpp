/*
 * Maps a row of the departments table to a struct, with kColumns pairing each column with its
 * field and marking id as the key.
 */
#pragma once

#include <string>

#include "internal/db/query.hpp"

namespace korvane::entities {

struct Department {
  Uuid id;
  std::string name;
  std::string code;  // NULL reads as empty text
  std::string path;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "departments";
  // Must stay below the fields, since a static member's initializer sees only members declared
  // above it.
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &Department::id, db::kKey), db::Col("name", &Department::name),
      db::Col("code", &Department::code), db::Col("path", &Department::path),
      db::Col("created_at", &Department::created_at), db::Col("updated_at", &Department::updated_at));
};

}  // namespace korvane::entities
