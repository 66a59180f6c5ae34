#include "internal/handler/readiness_handler.hpp"

#include "internal/handler/endpoint.hpp"

namespace korvane::handler {

void ReadinessHandler::Register(const router::ApiGroups& groups) const {
  auto s = service_;
  // On a worker: it asks the database.
  Routes(groups.root, groups.access).GET("/ready", "readinessCheck").Logs("failed", "").Probe([s](const Context& ctx) {
    return s->CheckReadiness(ctx);
  });
}

}  // namespace korvane::handler
