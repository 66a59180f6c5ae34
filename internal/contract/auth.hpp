#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/user.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

namespace korvane::contract {

struct LoginRequest {
  std::string email;
  std::string password;
};

struct LoginResponse {
  std::string token;
  Time expires_at;
  UserResponse user;
  std::optional<std::vector<RoleResponse>> roles;          // null when reading them failed
  std::optional<std::vector<std::string>> permissions;     // null when reading them failed
  std::optional<std::vector<DepartmentResponse>> departments;  // null when none
};

void from_json(const Json& j, LoginRequest& r);
void to_json(Json& j, const LoginResponse& r);

}  // namespace korvane::contract
