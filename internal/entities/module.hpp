#pragma once

#include <string>

#include "internal/db/query.hpp"

namespace korvane::entities {

// A named area of the application; permissions may belong to one.
struct Module {
  Uuid id;
  std::string name;
  std::string code;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "modules";
  static constexpr auto kColumns =
      std::make_tuple(db::Col("id", &Module::id, db::kKey), db::Col("name", &Module::name),
                      db::Col("code", &Module::code), db::Col("created_at", &Module::created_at),
                      db::Col("updated_at", &Module::updated_at));
};

}  // namespace korvane::entities
