#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/readiness_service.hpp"

namespace korvane::handler {

class ReadinessHandler final {
 public:
  explicit ReadinessHandler(std::shared_ptr<service::ReadinessService> service) : service_(std::move(service)) {}

  // GET /ready (no sign-in): 200 {"status":"ready"} when the database answers and holds every migration
  // this binary expects, else 503 {"status":"not ready","reason":…}.
  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<service::ReadinessService> service_;
};

}  // namespace korvane::handler
