/*
 * Turns roles, permissions and modules into answer records, either as a flat permission list or
 * grouped by module. Missing optional texts are answered as empty strings instead of being left
 * out. The role conversions build on the smaller ones for single permissions and modules, and none
 * of them keeps state.
 */
#include "internal/transformer/rbac_transformer.hpp"

#include <unordered_map>

namespace korvane::transformer {

contract::PermissionResponse ToPermissionResponse(const entities::Permission& permission) {
  return {permission.id, permission.code, permission.action.value_or(""), permission.description.value_or("")};
}

std::vector<contract::PermissionResponse> ToPermissionResponses(const std::vector<entities::Permission>& permissions) {
  std::vector<contract::PermissionResponse> out;
  out.reserve(permissions.size());
  for (const auto& p : permissions) out.push_back(ToPermissionResponse(p));
  return out;
}

contract::ModuleResponse ToModuleResponse(const entities::Module& module) {
  return {module.id, module.name, module.code};
}

// The results are built by position, and here action comes before code, the reverse of
// ToPermissionResponse. Keep each list in step with its contract type.
contract::PermissionActionResponse ToPermissionActionResponse(const entities::Permission& permission) {
  return {permission.id, permission.action.value_or(""), permission.code, permission.description.value_or("")};
}

contract::RoleWithPermissionsResponse ToRoleWithPermissionsResponse(const entities::Role& role,
                                                                    const std::vector<entities::Permission>& permissions) {
  return {role.id,  role.name, role.code, role.description.value_or(""), ToPermissionResponses(permissions),
          role.created_at, role.updated_at};
}

contract::RoleDetailResponse ToRoleDetailResponse(const entities::Role& role,
                                                  const std::vector<entities::Permission>& permissions) {
  contract::RoleDetailResponse out{role.id, role.name, role.code, role.description.value_or(""), role.created_at,
                                   role.updated_at, {}};
  // Maps a module id to the index of its group in out.permissions. An index stays valid when
  // push_back reallocates the vector, which a pointer or reference to a group would not.
  std::unordered_map<Uuid, std::size_t> group_of;
  for (const auto& p : permissions) {
    if (!p.module_id || !p.module) continue;
    // The size before the push is the index the new group will get. For permissions of modules A,
    // B, A the groups get 0 and 1, and the third permission finds 0 and joins the first group.
    auto [it, added] = group_of.try_emplace(*p.module_id, out.permissions.size());
    if (added) out.permissions.push_back({ToModuleResponse(*p.module), {}});
    out.permissions[it->second].actions.push_back(ToPermissionActionResponse(p));
  }
  return out;
}

}  // namespace korvane::transformer
