/*
 * Decodes the sign-in credentials and encodes the answer to them.
 */
#include "internal/contract/auth.hpp"

#include "internal/contract/request_json.hpp"

namespace korvane::contract {

void from_json(const Json& j, LoginRequest& r) {
  request::Text(j, "email", r.email);
  request::Text(j, "password", r.password);
}

void to_json(Json& j, const LoginResponse& r) {
  j = Json::object();
  j["token"] = r.token;
  j["expires_at"] = r.expires_at.ToRfc3339();
  j["user"] = r.user;
  // An empty vector is written as [] and an unset one as null, so no roles and unread roles look
  // different.
  j["roles"] = r.roles ? Json(*r.roles) : Json(nullptr);
  j["permissions"] = r.permissions ? Json(*r.permissions) : Json(nullptr);
  j["departments"] = r.departments ? Json(*r.departments) : Json(nullptr);
}

}  // namespace korvane::contract
