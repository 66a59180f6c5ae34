#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/router/router.hpp"
#include "internal/service/auth_service.hpp"

namespace korvane::middleware {

inline constexpr std::string_view kUserRolesKey = "user_roles";
inline constexpr std::string_view kUserPermissionsKey = "user_permissions";

// The single role name the request context carries as "userRole": "superadmin" when the caller holds it,
// else "admin", else the first role code, else empty.
std::string PrimaryRole(const std::vector<std::string>& role_codes);

class AuthMiddleware final : public router::AccessMiddleware {
 public:
  explicit AuthMiddleware(std::shared_ptr<service::AuthValidateService> auth) : auth_(std::move(auth)) {}

  // Admits a valid bearer token of an active user; records the caller's id, first department and role,
  // and the token's role and permission codes.
  router::HandlerFunc RequireAuth() const override;
  // Admits callers whose token grants every listed code.
  router::HandlerFunc RequirePermissions(std::vector<std::string> codes) const override;
  // Admits callers whose token holds the "admin" or "superadmin" role.
  router::HandlerFunc RequireAdmin() const override;

 private:
  std::shared_ptr<service::AuthValidateService> auth_;
};

}  // namespace korvane::middleware
