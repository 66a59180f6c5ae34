/*
 * Declares role and permission administration as an abstract interface, together with a final
 * class that implements it over a repository and a transaction manager. Each operation is const,
 * takes the request context first and reports failure through the Result or Status it returns. The
 * two updates by id add a third outcome, an empty optional inside a successful Result, so a caller
 * tests the Result first and the optional second. The implementation keeps no state besides its
 * two shared collaborators, which are set at construction.
 */
#pragma once

#include <memory>
#include <optional>

#include "internal/appcontext/context.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// Administration of roles and permissions, as the role handler uses it.
class RBACService {
 public:
  // Lets an implementation be destroyed through a pointer to this interface; without a virtual
  // destructor that would be undefined behaviour.
  virtual ~RBACService() = default;

  virtual Result<contract::PermissionResponse> CreatePermission(const Context& ctx,
                                                                const contract::CreatePermissionRequest& request) const = 0;
  // nullopt when no permission has the id (not an error).
  virtual Result<std::optional<contract::PermissionResponse>> UpdatePermission(
      const Context& ctx, const Uuid& id, const contract::UpdatePermissionRequest& request) const = 0;
  // A bare Status has no third outcome, so unlike UpdatePermission the signature cannot tell "no
  // such id" apart from a plain success or an error.
  virtual Status DeletePermission(const Context& ctx, const Uuid& id) const = 0;
  virtual Result<contract::ListPermissionsResponse> ListPermissions(const Context& ctx) const = 0;

  virtual Result<contract::RoleWithPermissionsResponse> CreateRole(const Context& ctx,
                                                                   const contract::CreateRoleRequest& request) const = 0;
  // nullopt when no role has the id (not an error).
  virtual Result<std::optional<contract::RoleWithPermissionsResponse>> UpdateRole(
      const Context& ctx, const Uuid& id, const contract::UpdateRoleRequest& request) const = 0;
  virtual Status DeleteRole(const Context& ctx, const Uuid& id) const = 0;
  virtual Result<contract::ListRolesResponse> ListRoles(const Context& ctx) const = 0;

  virtual Result<contract::PermissionsGroupedResponse> GetPermissionsGrouped(const Context& ctx) const = 0;
  // No id parameter, unlike UpdateRole: whether a role is created or updated has to follow from
  // the request itself.
  virtual Result<contract::RoleDetailResponse> CreateOrUpdateRole(
      const Context& ctx, const contract::CreateOrUpdateRoleRequest& request) const = 0;
  // The response is not optional, so an id without a role cannot come back as an empty success the
  // way it does from UpdateRole.
  virtual Result<contract::RoleDetailResponse> GetRoleDetail(const Context& ctx, const Uuid& role_id) const = 0;
};

class RBACServiceImpl final : public RBACService {
 public:
  // Both pointers are taken by value and moved into the members, so a caller that passes
  // temporaries pays for no extra reference count change.
  RBACServiceImpl(std::shared_ptr<const repository::RBACRepositoryInterface> repo,
                  std::shared_ptr<const repository::TxManager> tx)
      : repo_(std::move(repo)), tx_(std::move(tx)) {}

  Result<contract::PermissionResponse> CreatePermission(const Context& ctx,
                                                        const contract::CreatePermissionRequest& request) const override;
  Result<std::optional<contract::PermissionResponse>> UpdatePermission(
      const Context& ctx, const Uuid& id, const contract::UpdatePermissionRequest& request) const override;
  Status DeletePermission(const Context& ctx, const Uuid& id) const override;
  Result<contract::ListPermissionsResponse> ListPermissions(const Context& ctx) const override;
  Result<contract::RoleWithPermissionsResponse> CreateRole(const Context& ctx,
                                                           const contract::CreateRoleRequest& request) const override;
  Result<std::optional<contract::RoleWithPermissionsResponse>> UpdateRole(
      const Context& ctx, const Uuid& id, const contract::UpdateRoleRequest& request) const override;
  Status DeleteRole(const Context& ctx, const Uuid& id) const override;
  Result<contract::ListRolesResponse> ListRoles(const Context& ctx) const override;
  Result<contract::PermissionsGroupedResponse> GetPermissionsGrouped(const Context& ctx) const override;
  Result<contract::RoleDetailResponse> CreateOrUpdateRole(const Context& ctx,
                                                          const contract::CreateOrUpdateRoleRequest& request) const override;
  Result<contract::RoleDetailResponse> GetRoleDetail(const Context& ctx, const Uuid& role_id) const override;

 private:
  // The role's grants for an answer that does not fail when they cannot be read (logged, then empty).
  std::vector<entities::Permission> PermissionsOrEmpty(const Context& ctx, const Uuid& role_id,
                                                       std::string_view method) const;

  // Points to const, so only the repository's const members can be called from here; the shared
  // ownership keeps it alive as long as the service.
  std::shared_ptr<const repository::RBACRepositoryInterface> repo_;
  std::shared_ptr<const repository::TxManager> tx_;
};

}  // namespace korvane::service
