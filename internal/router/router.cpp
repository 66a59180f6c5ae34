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

  if (const auto& h = handlers_.auth) {
    using A = AuthHandlerInterface;
    auth.POST("/login", Bind(h, &A::Login));
    auth.POST("/refresh", Bind(h, &A::RefreshToken));
    auth.GET("/profile", Bind(h, &A::GetProfile));
  }
  if (const auto& h = handlers_.user) {
    using U = UserHandlerInterface;
    HandlersChain list_users;
    if (access_) list_users.push_back(access_->RequirePermissions({"user.read"}));
    list_users.push_back(Bind(h, &U::ListUsers));
    users.Handle("GET", "", std::move(list_users));
    users.GET("/profile", Bind(h, &U::GetProfile));
    users.GET("/:id/profile", Bind(h, &U::GetUserProfile));
    users.PUT("/profile", Bind(h, &U::UpdateProfile));
    users.PUT("/:id/password", Bind(h, &U::ChangePassword));
    users.GET("/titles", Bind(h, &U::ListTitles));
    users.GET("/mention", Bind(h, &U::GetActiveUsersForMention));
  }

  if (const auto& h = handlers_.rbac) {
    using R = RBACHandlerInterface;
    // Reads are open to every signed-in caller; writes need an administrator.
    rbac.GET("/permissions", Bind(h, &R::ListPermissions));
    rbac.Handle("POST", "/permissions", AdminOnly(Bind(h, &R::CreatePermission)));
    rbac.Handle("PUT", "/permissions/:id", AdminOnly(Bind(h, &R::UpdatePermission)));
    rbac.Handle("DELETE", "/permissions/:id", AdminOnly(Bind(h, &R::DeletePermission)));
    rbac.GET("/roles", Bind(h, &R::ListRoles));
    rbac.Handle("POST", "/roles", AdminOnly(Bind(h, &R::CreateRole)));
    rbac.Handle("PUT", "/roles/:id", AdminOnly(Bind(h, &R::UpdateRole)));
    rbac.Handle("DELETE", "/roles/:id", AdminOnly(Bind(h, &R::DeleteRole)));
    roles.Handle("POST", "", AdminOnly(Bind(h, &R::CreateOrUpdateRole)));
    roles.GET("/permissions", Bind(h, &R::GetPermissionsGrouped));
    roles.GET("/:id", Bind(h, &R::GetRoleDetail));
  }
  if (const auto& h = handlers_.approval_flow) {
    using F = AdminApprovalFlowHandlerInterface;
    // Reads are open to every signed-in caller; every write (activation, deactivation and cloning
    // included) needs an administrator.
    approval_flows.Handle("POST", "", AdminOnly(Bind(h, &F::CreateApprovalFlow)));
    approval_flows.GET("", Bind(h, &F::ListApprovalFlows));
    approval_flows.GET("/department/:department_id", Bind(h, &F::GetApprovalFlowByDepartment));
    approval_flows.GET("/:id", Bind(h, &F::GetApprovalFlow));
    approval_flows.Handle("PUT", "/:id", AdminOnly(Bind(h, &F::UpdateApprovalFlow)));
    approval_flows.Handle("DELETE", "/:id", AdminOnly(Bind(h, &F::DeleteApprovalFlow)));
    approval_flows.Handle("POST", "/:id/activate", AdminOnly(Bind(h, &F::ActivateApprovalFlow)));
    approval_flows.Handle("POST", "/:id/deactivate", AdminOnly(Bind(h, &F::DeactivateApprovalFlow)));
    approval_flows.Handle("POST", "/:id/clone", AdminOnly(Bind(h, &F::CloneApprovalFlow)));
  }
  if (const auto& h = handlers_.master) {
    using M = MasterHandlerInterface;
    // Reads are open to every signed-in caller; writes need an administrator.
    master.GET("/labels", Bind(h, &M::ListLabels));
    master.Handle("POST", "/labels", AdminOnly(Bind(h, &M::CreateLabel)));
    master.Handle("PUT", "/labels/:id", AdminOnly(Bind(h, &M::UpdateLabel)));
    master.Handle("DELETE", "/labels/:id", AdminOnly(Bind(h, &M::DeleteLabel)));
    master.GET("/priorities", Bind(h, &M::ListPriorities));
    master.Handle("POST", "/priorities", AdminOnly(Bind(h, &M::CreatePriority)));
    master.Handle("PUT", "/priorities/:id", AdminOnly(Bind(h, &M::UpdatePriority)));
    master.Handle("DELETE", "/priorities/:id", AdminOnly(Bind(h, &M::DeletePriority)));
    master.GET("/institutions", Bind(h, &M::ListInstitutions));
    master.Handle("POST", "/institutions", AdminOnly(Bind(h, &M::CreateInstitution)));
    master.Handle("PUT", "/institutions/:id", AdminOnly(Bind(h, &M::UpdateInstitution)));
    master.Handle("DELETE", "/institutions/:id", AdminOnly(Bind(h, &M::DeleteInstitution)));
    master.GET("/disposition-actions", Bind(h, &M::ListDispositionActions));
    master.Handle("POST", "/disposition-actions", AdminOnly(Bind(h, &M::CreateDispositionAction)));
    master.Handle("PUT", "/disposition-actions/:id", AdminOnly(Bind(h, &M::UpdateDispositionAction)));
    master.Handle("DELETE", "/disposition-actions/:id", AdminOnly(Bind(h, &M::DeleteDispositionAction)));
    master.GET("/departments", Bind(h, &M::ListDepartments));
  }
  if (const auto& h = handlers_.disposition_route) {
    using D = DispositionRouteHandlerInterface;
    // Reads are open to every signed-in caller; writes (the activation switch included) need an
    // administrator. The static /department wins over /:id.
    disposition_routes.Handle("POST", "", AdminOnly(Bind(h, &D::Create)));
    disposition_routes.GET("/department", Bind(h, &D::ListByFromDept));
    disposition_routes.GET("/:id", Bind(h, &D::Get));
    disposition_routes.Handle("PUT", "/:id", AdminOnly(Bind(h, &D::Update)));
    disposition_routes.Handle("PUT", "/:id/active", AdminOnly(Bind(h, &D::SetActive)));
  }
  (void)auth, (void)users, (void)files, (void)rbac, (void)roles, (void)master, (void)letters;
  (void)disposition_routes, (void)approval_flows, (void)onlyoffice_guarded;
}

}  // namespace korvane::router
