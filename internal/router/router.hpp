#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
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

// Each handler as the route table sees it: only the operations it routes to.
class HealthHandlerInterface {
 public:
  virtual ~HealthHandlerInterface() = default;
  virtual void HealthCheck(HttpContext& c) const = 0;
};

struct Handlers {
  std::shared_ptr<const HealthHandlerInterface> health;
};

class Router {
 public:
  Router(config::Config config, std::shared_ptr<const AccessMiddleware> access, Handlers handlers)
      : config_(std::move(config)), access_(std::move(access)), handlers_(std::move(handlers)) {}

  // A fresh engine with the global chain and every route of the table.
  std::unique_ptr<Engine> Init() const;

 private:
  void addAppRoutes(Engine& engine) const;
  // The sign-in guard of a guarded group (nothing while no access middleware is wired).
  HandlersChain Guard() const;
  // The handler behind the administrator check, for the write routes of administration groups.
  HandlersChain AdminOnly(HandlerFunc handler) const;

  config::Config config_;
  std::shared_ptr<const AccessMiddleware> access_;
  Handlers handlers_;
};

// Binds a const handler operation to the route table.
template <class H>
HandlerFunc Bind(const std::shared_ptr<const H>& handler, void (H::*operation)(HttpContext&) const) {
  return [handler, operation](HttpContext& c) { ((*handler).*operation)(c); };
}

}  // namespace korvane::router
