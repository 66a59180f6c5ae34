#include "internal/handler/health_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"

namespace korvane::handler {

void HealthHandler::HealthCheck(router::HttpContext& c) const {
  logger::NewContextLogger(c.Context(), "healthCheck").Infof("Health Check success");
  c.Write(200, R"({"status":"Healthy!!"})");
}

void HealthHandler::Register(const router::ApiGroups& groups) const {
  Routes(groups.root, groups.access).GET("/health", "healthCheck").Inline().Handle([this](HttpContext& c) {
    HealthCheck(c);
  });
}

}  // namespace korvane::handler
