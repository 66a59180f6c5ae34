#pragma once

#include "internal/router/router.hpp"

namespace korvane::handler {

class HealthHandler final {
 public:
  void Register(const router::ApiGroups& groups) const;

  // {"status": "Healthy!!"}: the process answers; nothing else is checked.
  void HealthCheck(router::HttpContext& c) const;
};

}  // namespace korvane::handler
