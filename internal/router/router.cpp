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
  addAppRoutes(*engine);
  return engine;
}

HandlersChain Router::Guard() const {
  if (!access_) return {};
  return {access_->RequireAuth()};
}

HandlersChain Router::AdminOnly(HandlerFunc handler) const {
  if (!access_) return {std::move(handler)};
  return {access_->RequireAdmin(), std::move(handler)};
}

void Router::addAppRoutes(Engine& engine) const {
  RouterGroup root = engine.Root();
  if (handlers_.health)
    root.GET("/health", Bind(handlers_.health, &HealthHandlerInterface::HealthCheck), RouteOptions{.run_inline = true});

  RouterGroup api = root.Group("/api/v1");
  // Groups and their guards; the handlers of each register their rows below as they are built.
  RouterGroup auth = api.Group("/auth");
  RouterGroup users = api.Group("/users", Guard());
  RouterGroup files = api.Group("/files", Guard());
  RouterGroup rbac = api.Group("/rbac", Guard());
  RouterGroup roles = api.Group("/roles", Guard());
  RouterGroup master = api.Group("/master", Guard());
  RouterGroup letters = api.Group("/letters", Guard());
  RouterGroup disposition_routes = api.Group("/disposition-routes", Guard());
  RouterGroup setting = api.Group("/setting", Guard());
  RouterGroup approval_flows = setting.Group("/approval-flows");
  RouterGroup onlyoffice = api.Group("/onlyoffice");
  RouterGroup onlyoffice_guarded = onlyoffice.Group("", Guard());
  (void)auth, (void)users, (void)files, (void)rbac, (void)roles, (void)master, (void)letters;
  (void)disposition_routes, (void)approval_flows, (void)onlyoffice_guarded;
}

}  // namespace korvane::router
