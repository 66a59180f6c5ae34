#include "internal/handler/health_handler.hpp"

#include "internal/logger/logger.hpp"

namespace korvane::handler {

void HealthHandler::HealthCheck(router::HttpContext& c) const {
  logger::NewContextLogger(c.Context(), "healthCheck").Infof("Health Check success");
  c.Write(200, R"({"status":"Healthy!!"})");
}

}  // namespace korvane::handler
