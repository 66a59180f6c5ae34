#pragma once

#include "internal/db/query.hpp"

namespace korvane::entities {

// A row grants the permission to the role.
struct RolePermission {
  Uuid role_id;
  Uuid permission_id;

  static constexpr std::string_view kTable = "role_permissions";
  static constexpr auto kColumns = std::make_tuple(db::Col("role_id", &RolePermission::role_id, db::kKey),
                                                   db::Col("permission_id", &RolePermission::permission_id, db::kKey));
};

}  // namespace korvane::entities
