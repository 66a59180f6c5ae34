/*
 * Publishes role and permission administration over HTTP through two route groups that share one
 * service. The rbac group offers separate create, update and delete routes, and the roles group a
 * combined create-or-update with grouped and detailed reads. Path ids and bodies are turned into
 * typed values first, then handed to the service in the order the steps are chained. Only the
 * combined write has a reader of its own, which reports why a body was refused.
 */
#include "internal/handler/rbac_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/util/json.hpp"

namespace korvane::handler {

namespace {

// The create-or-update body, whose refusals carry the reader's own text after "invalid body: ".
std::optional<contract::CreateOrUpdateRoleRequest> CreateOrUpdateRoleBody(HttpContext& c) {
  if (c.BodyTooLarge()) {
    router::RespondError(c, 413, "request body too large");
    return std::nullopt;
  }
  // Collects the cause from either failure, unparsable text or a wrongly shaped document, so that
  // both leave through the one 400 answer at the end.
  std::string reason;
  if (auto body = util::ParseJson(c.request().body); !body) {
    reason = body.error().message();
  } else {
    // The conversion reports a missing or mistyped member by throwing. Success returns from inside
    // the try, so the code after it runs only with a reason set. Exceptions of other types pass
    // through.
    try {
      return body->get<contract::CreateOrUpdateRoleRequest>();
    } catch (const Json::exception& e) {
      reason = e.what();
    }
  }
  router::RespondError(c, 400, fmt::format("invalid body: {}", contract::JsonReaderText(reason)));
  return std::nullopt;
}

}  // namespace

void RBACHandler::Register(const router::ApiGroups& groups) const {
  Routes rbac(groups.rbac, groups.access);
  Routes roles(groups.roles, groups.access);
  auto s = service_;
  using namespace contract;

  rbac.GET("/permissions", "RBACHandler::ListPermissions").Data([s](const Context& ctx) {
    return s->ListPermissions(ctx);
  });
  rbac.POST("/permissions", "RBACHandler::CreatePermission").Admin().Body<CreatePermissionRequest>().Created(
      [s](const Context& ctx, const auto& req) { return s->CreatePermission(ctx, req); });
  // The id comes before the body in the chain, and the lambda's parameters must keep that order.
  rbac.PUT("/permissions/:id", "RBACHandler::UpdatePermission").Admin().Id().Body<UpdatePermissionRequest>().Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdatePermission(ctx, id, req); });
  rbac.DELETE("/permissions/:id", "RBACHandler::DeletePermission").Admin().Id().Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeletePermission(ctx, id); });

  rbac.GET("/roles", "RBACHandler::ListRoles").Data([s](const Context& ctx) { return s->ListRoles(ctx); });
  rbac.POST("/roles", "RBACHandler::CreateRole").Admin().Body<CreateRoleRequest>().Created(
      [s](const Context& ctx, const auto& req) { return s->CreateRole(ctx, req); });
  rbac.PUT("/roles/:id", "RBACHandler::UpdateRole").Admin().Id().Body<UpdateRoleRequest>().Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdateRole(ctx, id, req); });
  rbac.DELETE("/roles/:id", "RBACHandler::DeleteRole").Admin().Id().Message(
      "deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteRole(ctx, id); });

  // Uses the reader above in place of the Body step, so that the refusal carries its cause. The
  // Refuses entries repeat the reader's statuses for the route's description and must be changed
  // along with it.
  roles.POST("", "RBACHandler::CreateOrUpdateRole").Admin().From(CreateOrUpdateRoleBody, endpoint::ReadsBody<CreateOrUpdateRoleRequest>() +
                                                                      endpoint::Refuses(400, "invalid body: <why>") +
                                                                      endpoint::Refuses(413, "request body too large")).Plain(
      [s](const Context& ctx, const auto& req) { return s->CreateOrUpdateRole(ctx, req); });
  // "permissions" also fits the /:id pattern below but is no UUID, so such a request has to reach
  // this route and not that one.
  roles.GET("/permissions", "RBACHandler::GetPermissionsGrouped").Plain([s](const Context& ctx) {
    return s->GetPermissionsGrouped(ctx);
  });
  roles.GET("/:id", "RBACHandler::GetRoleDetail").Id().Plain([s](const Context& ctx, const Uuid& id) {
    return s->GetRoleDetail(ctx, id);
  });
}

}  // namespace korvane::handler
