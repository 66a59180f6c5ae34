/*
 * Ties the titles table to its C++ record through a compile-time list that pairs column names with
 * the members holding their values; id is the entry marked as key.
 */
#pragma once

#include <optional>
#include <string>

#include "internal/db/query.hpp"

namespace korvane::entities {

// A job title of the catalogue.
struct Title {
  Uuid id;
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> description;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "titles";
  // A std::nullopt in code or description stands for an absent value.
  static constexpr auto kColumns =
      std::make_tuple(db::Col("id", &Title::id, db::kKey), db::Col("name", &Title::name),
                      db::Col("code", &Title::code), db::Col("description", &Title::description),
                      db::Col("created_at", &Title::created_at), db::Col("updated_at", &Title::updated_at));
};

}  // namespace korvane::entities
