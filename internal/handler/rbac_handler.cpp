#include "internal/handler/rbac_handler.hpp"

#include "internal/util/json.hpp"
#include "internal/util/response.hpp"

namespace korvane::handler {

using router::HttpContext;

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidBody = "invalid body";



// The create-or-update body, whose refusals carry the reader's own text after "invalid body: ".
std::optional<contract::CreateOrUpdateRoleRequest> BindCreateOrUpdateRole(HttpContext& c) {
  if (c.BodyTooLarge()) {
    util::RespondError(c, 413, "request body too large");
    return std::nullopt;
  }
  std::string reason;
  if (auto body = util::ParseJson(c.request().body); !body) {
    reason = body.error().message();
  } else {
    try {
      return body->get<contract::CreateOrUpdateRoleRequest>();
    } catch (const Json::exception& e) {
      reason = e.what();
    }
  }
  util::RespondError(c, 400, fmt::format("{}: {}", kInvalidBody, contract::JsonReaderText(reason)));
  return std::nullopt;
}

}  // namespace

void RBACHandler::ListPermissions(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::ListPermissions";
  auto result = service_->ListPermissions(c.Context());
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json(*result));
}

void RBACHandler::CreatePermission(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::CreatePermission";
  auto request = util::BindBody<contract::CreatePermissionRequest>(c, kInvalidBody);
  if (!request) return;
  auto result = service_->CreatePermission(c.Context(), *request);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json(*result), 201);
}

void RBACHandler::UpdatePermission(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::UpdatePermission";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto request = util::BindBody<contract::UpdatePermissionRequest>(c, kInvalidBody);
  if (!request) return;
  auto result = service_->UpdatePermission(c.Context(), *id, *request);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, *result ? Json(**result) : Json(nullptr));
}

void RBACHandler::DeletePermission(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::DeletePermission";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  if (auto deleted = service_->DeletePermission(c.Context(), *id); !deleted) return util::RespondFailure(c, kMethod, deleted.error());
  util::LogSuccess(c, kMethod);
  util::RespondMessage(c, "deleted");
}

void RBACHandler::ListRoles(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::ListRoles";
  auto result = service_->ListRoles(c.Context());
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json(*result));
}

void RBACHandler::CreateRole(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::CreateRole";
  auto request = util::BindBody<contract::CreateRoleRequest>(c, kInvalidBody);
  if (!request) return;
  auto result = service_->CreateRole(c.Context(), *request);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json(*result), 201);
}

void RBACHandler::UpdateRole(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::UpdateRole";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto request = util::BindBody<contract::UpdateRoleRequest>(c, kInvalidBody);
  if (!request) return;
  auto result = service_->UpdateRole(c.Context(), *id, *request);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, *result ? Json(**result) : Json(nullptr));
}

void RBACHandler::DeleteRole(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::DeleteRole";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  if (auto deleted = service_->DeleteRole(c.Context(), *id); !deleted) return util::RespondFailure(c, kMethod, deleted.error());
  util::LogSuccess(c, kMethod);
  util::RespondMessage(c, "deleted");
}

void RBACHandler::CreateOrUpdateRole(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::CreateOrUpdateRole";
  auto request = BindCreateOrUpdateRole(c);
  if (!request) return;
  auto result = service_->CreateOrUpdateRole(c.Context(), *request);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  c.WriteJson(200, Json(*result));
}

void RBACHandler::GetPermissionsGrouped(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::GetPermissionsGrouped";
  auto result = service_->GetPermissionsGrouped(c.Context());
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  c.WriteJson(200, Json(*result));
}

void RBACHandler::GetRoleDetail(HttpContext& c) const {
  constexpr std::string_view kMethod = "RBACHandler::GetRoleDetail";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto result = service_->GetRoleDetail(c.Context(), *id);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  util::LogSuccess(c, kMethod);
  c.WriteJson(200, Json(*result));
}

}  // namespace korvane::handler
