#include "internal/router/router.hpp"

#include "internal/router/middleware.hpp"

namespace korvane::router {

std::unique_ptr<Engine> Router::Init() const {
  auto engine = std::make_unique<Engine>();
  engine->Use(middleware::JsonAPI);
  engine->Use(middleware::CorrelationID);
  engine->Use(middleware::Recover);
  engine->Use(middleware::HTTPStatLogger);
  engine->Use(middleware::PopulateContext);
  engine->Use(middleware::CORS);
  AddAppRoutes(*engine);
  return engine;
}

HandlersChain Router::Guard() const {
  if (!access_) return {};
  return {access_->RequireAuth()};
}

void Router::AddAppRoutes(Engine& engine) const {
  RouterGroup root = engine.Root();
  RouterGroup api = root.Group("/api/v1");
  RouterGroup setting = api.Group("/setting", Guard());
  RouterGroup onlyoffice = api.Group("/onlyoffice");
  const ApiGroups groups{
      .access = access_.get(),
      .root = root,
      .auth = api.Group("/auth"),
      .users = api.Group("/users", Guard()),
      .files = api.Group("/files", Guard()),
      .rbac = api.Group("/rbac", Guard()),
      .roles = api.Group("/roles", Guard()),
      .master = api.Group("/master", Guard()),
      .letters = api.Group("/letters", Guard()),
      .disposition_routes = api.Group("/disposition-routes", Guard()),
      .approval_flows = setting.Group("/approval-flows"),
      .onlyoffice = onlyoffice,
      .onlyoffice_guarded = onlyoffice.Group("", Guard()),
  };
  for (const auto& rows : rows_) rows(groups);
}

}  // namespace korvane::router
