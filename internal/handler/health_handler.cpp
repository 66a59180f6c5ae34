#include "internal/handler/health_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"

namespace korvane::handler {

namespace {

struct HealthAnswer {};
[[maybe_unused]] Json Describe(schema::Of<HealthAnswer>) {
  return Json{{"type", "object"}, {"properties", {{"status", {{"const", "Healthy!!"}}}}}, {"required", {"status"}}};
}

}  // namespace

// Answers from the I/O thread: the process answering is all it checks.
void HealthHandler::Register(const router::ApiGroups& groups) const {
  Routes(groups.root, groups.access).GET("/health", "healthCheck").Inline().Logs("failed", "").Raw<HealthAnswer>([](const Context& ctx) {
    logger::NewContextLogger(ctx, "healthCheck").Infof("Health Check success");
    return Result<std::string>(R"({"status":"Healthy!!"})");
  });
}

}  // namespace korvane::handler
