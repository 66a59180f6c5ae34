#pragma once

#include <vector>

#include "internal/contract/rbac.hpp"
#include "internal/entities/module.hpp"
#include "internal/entities/rbac.hpp"

// Table records of roles, permissions and modules as answer records.
namespace korvane::transformer {

contract::PermissionResponse ToPermissionResponse(const entities::Permission& permission);
std::vector<contract::PermissionResponse> ToPermissionResponses(const std::vector<entities::Permission>& permissions);
contract::ModuleResponse ToModuleResponse(const entities::Module& module);
contract::PermissionActionResponse ToPermissionActionResponse(const entities::Permission& permission);
contract::RoleWithPermissionsResponse ToRoleWithPermissionsResponse(const entities::Role& role,
                                                                    const std::vector<entities::Permission>& permissions);
// The role with its permissions grouped by module, groups in the order their modules first appear.
// Permissions outside a module, or whose module was not loaded, are left out.
contract::RoleDetailResponse ToRoleDetailResponse(const entities::Role& role,
                                                  const std::vector<entities::Permission>& permissions);

}  // namespace korvane::transformer
