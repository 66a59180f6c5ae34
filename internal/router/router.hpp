#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/router/engine.hpp"

namespace korvane::router {

// The access middleware as the route table uses it.
class AccessMiddleware {
 public:
  virtual ~AccessMiddleware() = default;
  virtual HandlerFunc RequireAuth() const = 0;
  virtual HandlerFunc RequirePermissions(std::vector<std::string> codes) const = 0;
  // Administration writes: only callers holding the "admin" or "superadmin" role pass.
  virtual HandlerFunc RequireAdmin() const = 0;
};

// The route groups of the table, each with its guard: under /api/v1 the groups /users, /files, /rbac,
// /roles, /master, /letters, /disposition-routes and /setting (with /approval-flows) need a signed-in
// caller; /auth and the editor's callback under /onlyoffice are public, the other /onlyoffice routes go
// into its guarded inner group. Handlers register their own rows into them (internal/handler/endpoint.hpp).
struct ApiGroups {
  const AccessMiddleware* access;  // null when no access middleware is wired
  RouterGroup root;
  RouterGroup auth;
  RouterGroup users;
  RouterGroup files;
  RouterGroup rbac;
  RouterGroup roles;
  RouterGroup master;
  RouterGroup letters;
  RouterGroup disposition_routes;
  RouterGroup approval_flows;
  RouterGroup onlyoffice;
  RouterGroup onlyoffice_guarded;
  // The /setting group itself (approval_flows lies inside it); always set by the router.
  std::optional<RouterGroup> setting = std::nullopt;
  // The API document of every route, written once all rows are in (before the server serves); none in a
  // table built without the router.
  std::shared_ptr<const std::string> api_document = nullptr;
};

// One handler's rows; it keeps what the rows use alive for as long as the router lives.
using RouteRows = std::function<void(const ApiGroups&)>;

// The rows of a handler that has `void Register(const ApiGroups&) const`.
template <class H>
RouteRows RowsOf(std::shared_ptr<H> handler) {
  return [handler](const ApiGroups& groups) { handler->Register(groups); };
}

class Router {
 public:
  Router(std::shared_ptr<const AccessMiddleware> access, std::vector<RouteRows> rows)
      : access_(std::move(access)), rows_(std::move(rows)) {}

  // A fresh engine with the global chain and every route of the table. A route without a description for
  // the API document stops the start with its name.
  std::unique_ptr<Engine> Init() const;

 private:
  void AddAppRoutes(Engine& engine) const;
  // The sign-in guard of a guarded group (nothing while no access middleware is wired).
  HandlersChain Guard() const;
  // A group under `parent` whose routes begin with the sign-in check (and are marked as needing it).
  RouterGroup Guarded(const RouterGroup& parent, std::string_view prefix) const;

  std::shared_ptr<const AccessMiddleware> access_;
  std::vector<RouteRows> rows_;
};

}  // namespace korvane::router
