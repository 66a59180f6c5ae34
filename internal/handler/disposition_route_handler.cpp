/*
 * Registers the disposition route endpoints, each a thin row that binds its inputs and hands them
 * to the service. The one binder of its own reads the activation switch from the query instead of
 * a body.
 */
#include "internal/handler/disposition_route_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

namespace {

// Query "active": exactly "false" deactivates; any other value, or none, activates.
std::optional<bool> ActiveQuery(HttpContext& c) { return c.Query("active").value_or("") != "false"; }

}  // namespace

void DispositionRouteHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.disposition_routes, groups.access);
  auto s = service_;
  using namespace contract;

  r.POST("", "DispositionRouteHandler::Create").Admin().Body<CreateDispositionRouteRequest>().Created(
      [s](const Context& ctx, const auto& req) { return s->Create(ctx, req); });
  // The routes leaving the caller's department (from the request context). The static /department
  // wins over /:id.
  r.GET("/department", "DispositionRouteHandler::ListByFromDept").Data([s](const Context& ctx) {
    // The department is read from the request context inside the call, so it belongs to the caller
    // of that request; nothing the client sends in path or query selects it.
    return s->ListByFromDept(ctx, appcontext::FromRequestContext(ctx).DepartmentID);
  });
  r.GET("/:id", "DispositionRouteHandler::Get").Id().Data([s](const Context& ctx, const Uuid& id) {
    return s->Get(ctx, id);
  });
  r.PUT("/:id", "DispositionRouteHandler::Update").Admin().Id().Body<UpdateDispositionRouteRequest>().Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) { return s->Update(ctx, id, req); });
  // ActiveQuery gives a value in every case, and an optional holding false still counts as bound,
  // so this input never refuses: "?active=FALSE" activates.
  r.PUT("/:id/active", "DispositionRouteHandler::SetActive").Admin().Id().From(ActiveQuery, endpoint::ReadsQueryParam<std::string>("active", "exactly \"false\" deactivates; any other value, or none, activates")).Message(
      "updated", [s](const Context& ctx, const Uuid& id, bool active) { return s->SetActive(ctx, id, active); });
}

}  // namespace korvane::handler
