#include "internal/handler/health_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"

namespace korvane::handler {

// Answers from the I/O thread: the process answering is all it checks.
void HealthHandler::Register(const router::ApiGroups& groups) const {
  Routes(groups.root, groups.access).GET("/health", "healthCheck").Inline().Logs("failed", "").Raw([](const Context& ctx) {
    logger::NewContextLogger(ctx, "healthCheck").Infof("Health Check success");
    return Result<std::string>(R"({"status":"Healthy!!"})");
  });
}

}  // namespace korvane::handler
