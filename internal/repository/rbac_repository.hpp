#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/module.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

// Roles, permissions and modules as the role service reaches them.
class RBACRepositoryInterface {
 public:
  virtual ~RBACRepositoryInterface() = default;

  // Inserts the row; the database supplies the id, which is read back with the stored columns.
  virtual Status CreatePermission(const Context& ctx, entities::Permission& permission) const = 0;
  virtual Status CreateRole(const Context& ctx, entities::Role& role) const = 0;
  // Writes code and description where not empty, and updated_at, to the row of the record's id.
  virtual Status UpdatePermission(const Context& ctx, const entities::Permission& permission) const = 0;
  // Writes name, code and description where not empty, and updated_at, to the row of the record's id.
  virtual Status UpdateRole(const Context& ctx, const entities::Role& role) const = 0;
  // Deletes the row only; grants and memberships that name it stay. A missing row is no error.
  virtual Status DeletePermission(const Context& ctx, const Uuid& id) const = 0;
  virtual Status DeleteRole(const Context& ctx, const Uuid& id) const = 0;

  // Every permission by code, each with its module loaded.
  virtual Result<std::vector<entities::Permission>> ListPermissions(const Context& ctx) const = 0;
  virtual Result<std::vector<entities::Role>> ListRoles(const Context& ctx) const = 0;  // by name
  virtual Result<std::vector<entities::Module>> ListModules(const Context& ctx) const = 0;  // by name

  // "record not found" when no row has the code (or id).
  virtual Result<entities::Permission> GetPermissionByCode(const Context& ctx, std::string_view code) const = 0;
  virtual Result<entities::Role> GetRoleByCode(const Context& ctx, std::string_view code) const = 0;
  virtual Result<entities::Module> GetModuleByCode(const Context& ctx, std::string_view code) const = 0;
  virtual Result<entities::Role> GetRoleByID(const Context& ctx, const Uuid& id) const = 0;

  // The permissions granted to the role, each with its module loaded, in no particular order.
  virtual Result<std::vector<entities::Permission>> GetPermissionsByRoleID(const Context& ctx,
                                                                           const Uuid& role_id) const = 0;

  // Replaces the role's grants with the permissions whose codes are listed and exist (unknown codes are
  // skipped, a repeated code grants once). All or nothing: on the caller's transaction when the context
  // carries one, else in one of its own, so no reader sees the role without grants in between.
  virtual Status SetRolePermissionsByCodes(const Context& ctx, const Uuid& role_id,
                                           const std::vector<std::string>& codes) const = 0;
  // Replaces the role's grants with the listed ids, all or nothing as above; a repeated id fails on the
  // primary key and leaves the previous grants in place.
  virtual Status SetRolePermissionsByIDs(const Context& ctx, const Uuid& role_id,
                                         const std::vector<Uuid>& permission_ids) const = 0;
};

// All SQL of roles, permissions, modules and role_permissions. Every statement runs on the context's
// transaction when it carries one; the grant replacements open their own through a TxManager otherwise.
class RBACRepository final : public RBACRepositoryInterface {
 public:
  explicit RBACRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)), tx_(pool_) {}

  Status CreatePermission(const Context& ctx, entities::Permission& permission) const override;
  Status CreateRole(const Context& ctx, entities::Role& role) const override;
  Status UpdatePermission(const Context& ctx, const entities::Permission& permission) const override;
  Status UpdateRole(const Context& ctx, const entities::Role& role) const override;
  Status DeletePermission(const Context& ctx, const Uuid& id) const override;
  Status DeleteRole(const Context& ctx, const Uuid& id) const override;
  Result<std::vector<entities::Permission>> ListPermissions(const Context& ctx) const override;
  Result<std::vector<entities::Role>> ListRoles(const Context& ctx) const override;
  Result<std::vector<entities::Module>> ListModules(const Context& ctx) const override;
  Result<entities::Permission> GetPermissionByCode(const Context& ctx, std::string_view code) const override;
  Result<entities::Role> GetRoleByCode(const Context& ctx, std::string_view code) const override;
  Result<entities::Module> GetModuleByCode(const Context& ctx, std::string_view code) const override;
  Result<entities::Role> GetRoleByID(const Context& ctx, const Uuid& id) const override;
  Result<std::vector<entities::Permission>> GetPermissionsByRoleID(const Context& ctx,
                                                                   const Uuid& role_id) const override;
  Status SetRolePermissionsByCodes(const Context& ctx, const Uuid& role_id,
                                   const std::vector<std::string>& codes) const override;
  Status SetRolePermissionsByIDs(const Context& ctx, const Uuid& role_id,
                                 const std::vector<Uuid>& permission_ids) const override;

 private:
  // Attaches each permission's module, read in one statement for all of them.
  Status LoadModules(const Context& ctx, std::vector<entities::Permission>& permissions) const;

  std::shared_ptr<db::Pool> pool_;
  TxManager tx_;
};

}  // namespace korvane::repository
