/*
 * Maps roles and permissions to their tables. The two structs do not refer to each other; a
 * permission can point to a module through module_id, and the module itself is carried beside the
 * row.
 */
#pragma once

#include <optional>
#include <string>

#include "internal/db/query.hpp"
#include "internal/entities/module.hpp"

namespace korvane::entities {

struct Role {
  Uuid id;
  std::string name;
  std::string code;
  std::optional<std::string> description;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "roles";
  static constexpr auto kColumns =
      std::make_tuple(db::Col("id", &Role::id, db::kKey), db::Col("name", &Role::name), db::Col("code", &Role::code),
                      db::Col("description", &Role::description), db::Col("created_at", &Role::created_at),
                      db::Col("updated_at", &Role::updated_at));
};

// module_id and module are separate: the id comes with the row, while module stays empty until a
// read fills it, so an empty module does not mean that the permission has none.
struct Permission {
  Uuid id;
  std::optional<Uuid> module_id;
  std::optional<std::string> action;
  std::string code;
  std::optional<std::string> description;
  Time created_at;
  Time updated_at;

  // Loaded on request; not a column.
  std::optional<Module> module;

  static constexpr std::string_view kTable = "permissions";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &Permission::id, db::kKey), db::Col("module_id", &Permission::module_id),
      db::Col("action", &Permission::action), db::Col("code", &Permission::code),
      db::Col("description", &Permission::description), db::Col("created_at", &Permission::created_at),
      db::Col("updated_at", &Permission::updated_at));
};

}  // namespace korvane::entities
