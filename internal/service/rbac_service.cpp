/*
 * Manages permissions, roles and the grants that tie them together, turning repository entities
 * into response contracts. Plain reads and single writes go straight to the repository, while
 * writes that touch both a role and its grants run inside a transaction. Within one, repository
 * calls must use the context passed to the lambda, since the outer context does not belong to that
 * transaction. Answers to role writes are read back after the transaction, so they show stored
 * grants rather than requested ones.
 */
#include "internal/service/rbac_service.hpp"

#include <algorithm>

#include "internal/logger/logger.hpp"
#include "internal/transformer/rbac_transformer.hpp"

namespace korvane::service {

using entities::Permission;
using entities::Role;

// For answers given after a write has already committed: a failed read of the grants is logged and
// shown as an empty list instead of turning a completed write into an error. An empty list from
// here can therefore also mean that the grants could not be read.
std::vector<Permission> RBACServiceImpl::PermissionsOrEmpty(const Context& ctx, const Uuid& role_id,
                                                            std::string_view method) const {
  auto permissions = repo_->GetPermissionsByRoleID(ctx, role_id);
  if (permissions) return std::move(*permissions);
  logger::NewContextLogger(ctx, method).Errorf(&permissions.error(), "{} -> failed to read role permissions", method);
  return {};
}

// ---- permissions ----------------------------------------------------------------------------------

Result<contract::PermissionResponse> RBACServiceImpl::CreatePermission(
    const Context& ctx, const contract::CreatePermissionRequest& request) const {
  Permission permission;
  permission.code = request.code;
  // A missing description becomes empty text here, whereas UpdatePermission passes the optional
  // on, so that an unset description stays distinguishable from an empty one.
  permission.description = request.description.value_or("");
  if (auto created = repo_->CreatePermission(ctx, permission); !created) return Fail(created.error());
  return transformer::ToPermissionResponse(permission);
}

Result<std::optional<contract::PermissionResponse>> RBACServiceImpl::UpdatePermission(
    const Context& ctx, const Uuid& id, const contract::UpdatePermissionRequest& request) const {
  Permission changes;
  changes.id = id;
  // A missing code and an empty code look the same to the repository from here on.
  changes.code = request.code.value_or("");
  changes.description = request.description;
  if (auto updated = repo_->UpdatePermission(ctx, changes); !updated) return Fail(updated.error());
  // Finds the updated row by reading the whole list and matching the id. The read follows the
  // update, so an error here does not mean that the update failed. An id that is not in the list
  // gives an empty optional, not an error.
  auto all = repo_->ListPermissions(ctx);
  if (!all) return Fail(all.error());
  for (const auto& p : *all)
    if (p.id == id) return std::optional(transformer::ToPermissionResponse(p));
  return std::optional<contract::PermissionResponse>();
}

Status RBACServiceImpl::DeletePermission(const Context& ctx, const Uuid& id) const {
  return repo_->DeletePermission(ctx, id);
}

Result<contract::ListPermissionsResponse> RBACServiceImpl::ListPermissions(const Context& ctx) const {
  auto all = repo_->ListPermissions(ctx);
  if (!all) return Fail(all.error());
  return contract::ListPermissionsResponse{transformer::ToPermissionResponses(*all)};
}

// ---- roles ----------------------------------------------------------------------------------------

Result<contract::RoleWithPermissionsResponse> RBACServiceImpl::CreateRole(
    const Context& ctx, const contract::CreateRoleRequest& request) const {
  constexpr std::string_view kMethod = "RBACServiceImpl::CreateRole";
  Role role;
  role.name = request.name;
  role.code = request.code;
  role.description = request.description.value_or("");
  // The role and its grants commit together. A failed grant does not undo the role: it is rolled back
  // alone, logged, and the answer shows what was granted.
  auto written = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // Works on a copy so that role changes only once the body has succeeded; if the body is run
    // again, it starts from the request's values and not from a half-finished attempt.
    Role fresh = role;
    if (auto created = repo_->CreateRole(tx, fresh); !created) return Fail(created.error());
    // A missing list and an empty one are treated alike here, as a new role has no grants to
    // replace.
    if (request.permission_codes && !request.permission_codes->empty()) {
      auto granted = tx_->Optional(tx, [&](const Context& inner) {
        // The grants have to go through inner, the context of the optional step; written through
        // tx they would fall outside the part that can be rolled back alone.
        return repo_->SetRolePermissionsByCodes(inner, fresh.id, *request.permission_codes);
      });
      if (!granted)
        logger::NewContextLogger(ctx, kMethod).Errorf(&granted.error(), "{} -> failed to grant permissions", kMethod);
    }
    // Hands the created role out of the lambda, since its id is needed to read the grants after
    // the commit.
    role = std::move(fresh);
    return Ok();
  });
  if (!written) return Fail(written.error());
  return transformer::ToRoleWithPermissionsResponse(role, PermissionsOrEmpty(ctx, role.id, kMethod));
}

Result<std::optional<contract::RoleWithPermissionsResponse>> RBACServiceImpl::UpdateRole(
    const Context& ctx, const Uuid& id, const contract::UpdateRoleRequest& request) const {
  Role changes;
  changes.id = id;
  changes.name = request.name.value_or("");
  changes.code = request.code.value_or("");
  changes.description = request.description;
  // The role's fields and its grants change together or not at all.
  auto written = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto updated = repo_->UpdateRole(tx, changes); !updated) return Fail(updated.error());
    // A missing list leaves the grants alone, while a list that is present is applied even when
    // empty. Unlike in CreateRole, a failure here is returned from the body and so undoes the
    // field changes too.
    if (request.permission_codes) return repo_->SetRolePermissionsByCodes(tx, id, *request.permission_codes);
    return Ok();
  });
  if (!written) return Fail(written.error());
  auto permissions = PermissionsOrEmpty(ctx, id, "RBACServiceImpl::UpdateRole");
  // The role is read back through the full list, and an id not found there gives an empty optional
  // for the caller to handle.
  auto roles = repo_->ListRoles(ctx);
  if (!roles) return Fail(roles.error());
  for (const auto& role : *roles)
    if (role.id == id) return std::optional(transformer::ToRoleWithPermissionsResponse(role, permissions));
  return std::optional<contract::RoleWithPermissionsResponse>();
}

Status RBACServiceImpl::DeleteRole(const Context& ctx, const Uuid& id) const { return repo_->DeleteRole(ctx, id); }

Result<contract::ListRolesResponse> RBACServiceImpl::ListRoles(const Context& ctx) const {
  auto roles = repo_->ListRoles(ctx);
  if (!roles) return Fail(roles.error());
  contract::ListRolesResponse out;
  out.roles.reserve(roles->size());
  for (const auto& role : *roles) {
    // One read of grants per role, so 20 roles cost 21 reads. A failure fails the whole listing,
    // because an empty list would wrongly show a role as having no permissions.
    auto permissions = repo_->GetPermissionsByRoleID(ctx, role.id);
    if (!permissions) return Fail(permissions.error());
    out.roles.push_back(transformer::ToRoleWithPermissionsResponse(role, *permissions));
  }
  return out;
}

// ---- the module-oriented view ---------------------------------------------------------------------

Result<contract::PermissionsGroupedResponse> RBACServiceImpl::GetPermissionsGrouped(const Context& ctx) const {
  auto modules = repo_->ListModules(ctx);
  if (!modules) return Fail(modules.error());
  contract::PermissionsGroupedResponse out;
  // Without modules there is nothing to group under, so the read of permissions is skipped.
  if (modules->empty()) return out;
  // One read of all permissions (by code) serves every module.
  auto permissions = repo_->ListPermissions(ctx);
  if (!permissions) return Fail(permissions.error());
  out.data.reserve(modules->size());
  for (const auto& module : *modules) {
    contract::ModuleWithPermissionsResponse group{transformer::ToModuleResponse(module), {}};
    // The matching is done in memory and keeps the order of the permission list. A module without
    // permissions still appears, with an empty group; a permission whose module is not listed
    // appears nowhere.
    for (const auto& p : *permissions)
      if (p.module_id == module.id) group.permissions.push_back(transformer::ToPermissionResponse(p));
    out.data.push_back(std::move(group));
  }
  return out;
}

Result<contract::RoleDetailResponse> RBACServiceImpl::CreateOrUpdateRole(
    const Context& ctx, const contract::CreateOrUpdateRoleRequest& request) const {
  // The role and its grants are written together: a failure anywhere leaves neither a new role nor
  // half-replaced grants behind.
  Role role;
  auto written = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // The code decides between update and create: only kNotFound leads to creation, and any other
    // error stops the write, so a failed read is not mistaken for a free code.
    auto existing = repo_->GetRoleByCode(tx, request.code);
    if (!existing && !existing.error().Is(ErrorKind::kNotFound)) return Fail(existing.error());
    // role lives outside the lambda because its id is needed after the commit. Resetting it clears
    // whatever an earlier run of the body may have left.
    role = Role();
    if (existing) {
      role = std::move(*existing);
      role.name = request.name;
      role.description = request.description;  // an empty one keeps the stored text
      if (auto updated = repo_->UpdateRole(tx, role); !updated) return Fail(updated.error());
    } else {
      role.name = request.name;
      role.code = request.code;
      role.description = request.description;
      if (auto created = repo_->CreateRole(tx, role); !created) return Fail(created.error());
    }

    // Unknown modules and actions are skipped; a permission named twice is granted once.
    std::vector<Uuid> ids;
    for (const auto& entry : request.permissions) {
      auto module = repo_->GetModuleByCode(tx, entry.module);
      if (!module) {
        if (module.error().Is(ErrorKind::kNotFound)) continue;
        return Fail(module.error());
      }
      for (const auto& action : entry.actions) {
        // Permission codes are the module code and the action joined by an underscore: module
        // "letter" with action "read" looks up "letter_read".
        auto permission = repo_->GetPermissionByCode(tx, entry.module + "_" + action);
        if (!permission) {
          if (permission.error().Is(ErrorKind::kNotFound)) continue;
          return Fail(permission.error());
        }
        // Duplicates are dropped by id and the first mention keeps its place, so ids a, b, a
        // become a, b.
        if (std::find(ids.begin(), ids.end(), permission->id) == ids.end()) ids.push_back(permission->id);
      }
    }
    // Called even when ids is empty, so a request without any known permission still sets the
    // role's grants, to an empty set.
    return repo_->SetRolePermissionsByIDs(tx, role.id, ids);
  });
  if (!written) return Fail(written.error());
  return GetRoleDetail(ctx, role.id);
}

// Reads the role first, so an unknown id returns that lookup's error before any grants are read. A
// failed read of the grants is an error here, not an empty list, and this also holds for
// CreateOrUpdateRole, whose write has been committed by then.
Result<contract::RoleDetailResponse> RBACServiceImpl::GetRoleDetail(const Context& ctx, const Uuid& role_id) const {
  auto role = repo_->GetRoleByID(ctx, role_id);
  if (!role) return Fail(role.error());
  auto permissions = repo_->GetPermissionsByRoleID(ctx, role_id);
  if (!permissions) return Fail(permissions.error());
  return transformer::ToRoleDetailResponse(*role, *permissions);
}

}  // namespace korvane::service
