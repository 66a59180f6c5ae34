#pragma once

#include "internal/router/router.hpp"

namespace korvane::handler {

class HealthHandler final {
 public:
  // GET /health: {"status": "Healthy!!"}; the process answers, nothing else is checked.
  void Register(const router::ApiGroups& groups) const;

};

}  // namespace korvane::handler
