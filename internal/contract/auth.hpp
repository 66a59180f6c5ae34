/*
 * Carries a sign-in from its decoded credentials to the token, expiry and profile sent back, and
 * describes both bodies for the API document. Three lists of the answer are optional, which keeps
 * null apart from an empty list.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/user.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/schema.hpp"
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
  // The answer can carry a token while this is null, so test it before iterating.
  std::optional<std::vector<RoleResponse>> roles;          // null when reading them failed
  std::optional<std::vector<std::string>> permissions;     // null when reading them failed
  std::optional<std::vector<DepartmentResponse>> departments;  // null when none
};

void from_json(const Json& j, LoginRequest& r);
void to_json(Json& j, const LoginResponse& r);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<LoginRequest>) {
  return schema::Object()
      .Required<std::string>("email", "not blank")
      .Required<std::string>("password", "not blank");
}
inline schema::Object Describe(schema::Of<LoginResponse>) {
  // The last three members are Required although their types are optional: to_json writes their
  // keys in either case, with null for an unset list.
  return schema::Object()
      .Required<std::string>("token")
      .Required<Time>("expires_at")
      .Required<UserResponse>("user")
      .Required<std::optional<std::vector<RoleResponse>>>("roles")
      .Required<std::optional<std::vector<std::string>>>("permissions")
      .Required<std::optional<std::vector<DepartmentResponse>>>("departments");
}

}  // namespace korvane::contract
