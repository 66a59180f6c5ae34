/*
 * Turns each call on roles, permissions, modules and grants into SQL on the shared pool, passing
 * the caller's context along so that a transaction it carries is used. Permission lists take a
 * second step through LoadModules, which fills in the modules of the rows just read. Updates go
 * through a blank record that holds just the fields to change. Grant replacement deletes first and
 * inserts afterwards inside one transaction, so both statements have to use the context handed to
 * the lambda.
 */
#include "internal/repository/rbac_repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include "internal/db/query.hpp"
#include "internal/entities/role_permission.hpp"

namespace korvane::repository {

using entities::Module;
using entities::Permission;
using entities::Role;
using entities::RolePermission;

namespace {

// The text is built on the first call and kept in a function-local static, whose initialization is
// thread-safe and does not depend on the order in which other globals are set up.
const std::string& ListPermissionsSql() {
  static const std::string sql = fmt::format("SELECT {} FROM permissions ORDER BY code ASC", db::Columns<Permission>());
  return sql;
}
const std::string& ListRolesSql() {
  static const std::string sql = fmt::format("SELECT {} FROM roles ORDER BY name ASC", db::Columns<Role>());
  return sql;
}
const std::string& ListModulesSql() {
  static const std::string sql = fmt::format("SELECT {} FROM modules ORDER BY name ASC", db::Columns<Module>());
  return sql;
}
// The codes are bound as one array, so the statement text is the same for any number of them; a
// code without a row simply adds nothing to the result.
const std::string& PermissionsByCodesSql() {
  static const std::string sql = fmt::format("SELECT {} FROM permissions WHERE code = ANY(?)", db::Columns<Permission>());
  return sql;
}

// Selecting p.* keeps the grant columns out of the rows. The inner join drops a grant whose
// permission row is gone, which can occur because DeletePermission leaves grants behind.
constexpr std::string_view kPermissionsByRoleSql =
    "SELECT p.* FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id WHERE rp.role_id = ?";
constexpr std::string_view kDeletePermissionSql = "DELETE FROM permissions WHERE id = ?";
constexpr std::string_view kDeleteRoleSql = "DELETE FROM roles WHERE id = ?";
constexpr std::string_view kDeleteGrantsSql = "DELETE FROM role_permissions WHERE role_id = ?";

// Keeps the error and discards the number, so a statement that ran but matched no row still ends
// in Ok.
Status Done(const Result<std::int64_t>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Absent and empty text count alike, so an update carrying an empty description leaves the stored
// one as it was.
bool NotEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Gives one row per id in the given order and keeps duplicates; callers that need distinct grants
// must pass distinct ids.
std::vector<RolePermission> Grants(const Uuid& role_id, const std::vector<Uuid>& permission_ids) {
  std::vector<RolePermission> rows;
  rows.reserve(permission_ids.size());
  for (const auto& id : permission_ids) rows.push_back({role_id, id});
  return rows;
}

}  // namespace

Status RBACRepository::CreatePermission(const Context& ctx, Permission& permission) const {
  return db::Create(*pool_, ctx, permission);
}

Status RBACRepository::CreateRole(const Context& ctx, Role& role) const { return db::Create(*pool_, ctx, role); }

Status RBACRepository::UpdatePermission(const Context& ctx, const Permission& permission) const {
  // Only code and description are ever written here; module and action are not the program's to set.
  Permission changes;
  changes.code = permission.code;
  if (NotEmpty(permission.description)) changes.description = permission.description;
  // The id is bound to the condition from the caller's record; changes.id is never set.
  return Done(db::UpdateFromRecord(*pool_, ctx, changes, "id = ?", permission.id));
}

Status RBACRepository::UpdateRole(const Context& ctx, const Role& role) const {
  // Starting from a blank record keeps the role's other fields out of the update, which copying
  // the whole role would not.
  Role changes;
  changes.name = role.name;
  changes.code = role.code;
  if (NotEmpty(role.description)) changes.description = role.description;
  return Done(db::UpdateFromRecord(*pool_, ctx, changes, "id = ?", role.id));
}

Status RBACRepository::DeletePermission(const Context& ctx, const Uuid& id) const {
  return Done(db::Exec(*pool_, ctx, kDeletePermissionSql, id));
}

Status RBACRepository::DeleteRole(const Context& ctx, const Uuid& id) const {
  return Done(db::Exec(*pool_, ctx, kDeleteRoleSql, id));
}

Result<std::vector<Permission>> RBACRepository::ListPermissions(const Context& ctx) const {
  auto permissions = db::Find<Permission>(*pool_, ctx, ListPermissionsSql());
  if (!permissions) return Fail(permissions.error());
  // A failure to read the modules fails the whole listing rather than returning permissions
  // without them.
  if (auto loaded = LoadModules(ctx, *permissions); !loaded) return Fail(loaded.error());
  return permissions;
}

Result<std::vector<Role>> RBACRepository::ListRoles(const Context& ctx) const {
  return db::Find<Role>(*pool_, ctx, ListRolesSql());
}

Result<std::vector<Module>> RBACRepository::ListModules(const Context& ctx) const {
  return db::Find<Module>(*pool_, ctx, ListModulesSql());
}

// Does not go through LoadModules, unlike the two calls that return lists of permissions.
Result<Permission> RBACRepository::GetPermissionByCode(const Context& ctx, std::string_view code) const {
  return db::First<Permission>(*pool_, ctx, "code = ?", code);
}

Result<Role> RBACRepository::GetRoleByCode(const Context& ctx, std::string_view code) const {
  return db::First<Role>(*pool_, ctx, "code = ?", code);
}

Result<Module> RBACRepository::GetModuleByCode(const Context& ctx, std::string_view code) const {
  return db::First<Module>(*pool_, ctx, "code = ?", code);
}

Result<Role> RBACRepository::GetRoleByID(const Context& ctx, const Uuid& id) const {
  return db::First<Role>(*pool_, ctx, "id = ?", id);
}

Result<std::vector<Permission>> RBACRepository::GetPermissionsByRoleID(const Context& ctx, const Uuid& role_id) const {
  auto permissions = db::Find<Permission>(*pool_, ctx, kPermissionsByRoleSql, role_id);
  if (!permissions) return Fail(permissions.error());
  if (auto loaded = LoadModules(ctx, *permissions); !loaded) return Fail(loaded.error());
  return permissions;
}

Status RBACRepository::SetRolePermissionsByCodes(const Context& ctx, const Uuid& role_id,
                                                 const std::vector<std::string>& codes) const {
  // TxManager may run this lambda again after a retryable error when it opened the transaction
  // itself, so ids and rows are built inside and start empty on each attempt.
  return tx_.InTransaction(ctx, [&](const Context& tx_ctx) -> Status {
    if (auto deleted = Done(db::Exec(*pool_, tx_ctx, kDeleteGrantsSql, role_id)); !deleted) return deleted;
    // An empty list means revoking everything: the delete stands and there is nothing to insert.
    if (codes.empty()) return Ok();
    // Each permission comes back once however often its code is listed.
    auto permissions = db::Find<Permission>(*pool_, tx_ctx, PermissionsByCodesSql(), codes);
    if (!permissions) return Fail(permissions.error());
    // For the codes a, a and b, where b does not exist, this ends up with the single id of a.
    std::vector<Uuid> ids;
    ids.reserve(permissions->size());
    for (const auto& p : *permissions) ids.push_back(p.id);
    auto rows = Grants(role_id, ids);
    return db::CreateMany(*pool_, tx_ctx, rows);
  });
}

Status RBACRepository::SetRolePermissionsByIDs(const Context& ctx, const Uuid& role_id,
                                               const std::vector<Uuid>& permission_ids) const {
  // The ids are inserted without a lookup. An error from the insert is returned from the lambda,
  // which makes a transaction opened here roll back the delete as well.
  return tx_.InTransaction(ctx, [&](const Context& tx_ctx) -> Status {
    if (auto deleted = Done(db::Exec(*pool_, tx_ctx, kDeleteGrantsSql, role_id)); !deleted) return deleted;
    auto rows = Grants(role_id, permission_ids);
    return db::CreateMany(*pool_, tx_ctx, rows);
  });
}

Status RBACRepository::LoadModules(const Context& ctx, std::vector<Permission>& permissions) const {
  std::vector<Uuid> ids;
  std::unordered_set<Uuid> seen;
  // Collects each module id once: permissions with modules A, none, A, B give the ids A and B.
  for (const auto& p : permissions)
    if (p.module_id && seen.insert(*p.module_id).second) ids.push_back(*p.module_id);
  if (ids.empty()) return Ok();
  auto modules = db::FindIn<Module>(*pool_, ctx, "id", ids);
  if (!modules) return Fail(modules.error());
  // Points into modules, which must not be changed or moved from while the map is in use.
  std::unordered_map<Uuid, const Module*> by_id;
  for (const auto& m : *modules) by_id.emplace(m.id, &m);
  for (auto& p : permissions) {
    if (!p.module_id) continue;
    // A module id with no matching row is not an error; the permission's module is left as it was.
    if (auto it = by_id.find(*p.module_id); it != by_id.end()) p.module = *it->second;
  }
  return Ok();
}

}  // namespace korvane::repository
