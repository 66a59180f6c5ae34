#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/rbac_service.hpp"

namespace korvane::handler {

// The role and permission administration endpoints: the plain API of /rbac answers in the envelope,
// the module-oriented API of /roles with the bare records.
class RBACHandler final : public router::RBACHandlerInterface {
 public:
  explicit RBACHandler(std::shared_ptr<const service::RBACService> service) : service_(std::move(service)) {}

  void ListPermissions(router::HttpContext& c) const override;
  void CreatePermission(router::HttpContext& c) const override;
  void UpdatePermission(router::HttpContext& c) const override;
  void DeletePermission(router::HttpContext& c) const override;
  void ListRoles(router::HttpContext& c) const override;
  void CreateRole(router::HttpContext& c) const override;
  void UpdateRole(router::HttpContext& c) const override;
  void DeleteRole(router::HttpContext& c) const override;
  void CreateOrUpdateRole(router::HttpContext& c) const override;
  void GetPermissionsGrouped(router::HttpContext& c) const override;
  void GetRoleDetail(router::HttpContext& c) const override;

 private:
  std::shared_ptr<const service::RBACService> service_;
};

}  // namespace korvane::handler
