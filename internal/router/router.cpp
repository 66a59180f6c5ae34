/*
 * Assembles the engine: the global chain first, then the route groups, into which each handler's
 * rows register themselves. The API document is generated from the finished table, and a route
 * lacking a description ends the process at start.
 */
#include "internal/router/router.hpp"

#include "internal/router/middleware.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/router/openapi.hpp"

namespace korvane::router {

std::unique_ptr<Engine> Router::Init() const {
  auto engine = std::make_unique<Engine>();
  engine->Use(middleware::JsonAPI);
  engine->Use(middleware::CorrelationID);
  // Recover wraps only the steps after it, so the logger, the context, CORS and the handlers are
  // covered, and the correlation id is already set when it answers.
  engine->Use(middleware::Recover);
  engine->Use(middleware::HTTPStatLogger);
  engine->Use(middleware::PopulateContext);
  engine->Use(middleware::CORS);
  AddAppRoutes(*engine);
  if (auto missing = engine->Undescribed(); !missing.empty()) {
    for (const auto& route : missing) fmt::print(stderr, "route {} has no description for the API document\n", route);
    std::abort();
  }
  return engine;
}

HandlersChain Router::Guard() const {
  if (!access_) return {};
  return {access_->RequireAuth()};
}

RouterGroup Router::Guarded(const RouterGroup& parent, std::string_view prefix) const {
  RouterGroup group = parent.Group(prefix, Guard());
  // Marked as signed-in only when Guard() really adds the check, so the API document agrees with
  // what the routes enforce.
  return access_ ? group.SignedIn() : group;
}

void Router::AddAppRoutes(Engine& engine) const {
  RouterGroup root = engine.Root();
  RouterGroup api = root.Group("/api/v1");
  RouterGroup setting = Guarded(api, "/setting");
  RouterGroup onlyoffice = api.Group("/onlyoffice");
  // Shared while still empty and filled after the last row, so a row must keep the pointer and not
  // copy the text while registering.
  auto document = std::make_shared<std::string>();
  const ApiGroups groups{
      .access = access_.get(),
      .root = root,
      .auth = api.Group("/auth"),
      .users = Guarded(api, "/users"),
      .files = Guarded(api, "/files"),
      .rbac = Guarded(api, "/rbac"),
      .roles = Guarded(api, "/roles"),
      .master = Guarded(api, "/master"),
      .letters = Guarded(api, "/letters"),
      .disposition_routes = Guarded(api, "/disposition-routes"),
      .approval_flows = setting.Group("/approval-flows"),
      .onlyoffice = onlyoffice,
      .onlyoffice_guarded = Guarded(onlyoffice, ""),
      .setting = setting,
      .api_document = document,
  };
  for (const auto& rows : rows_) rows(groups);
  *document = OpenApiDocument(engine.Docs(), kApiVersion).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane::router
