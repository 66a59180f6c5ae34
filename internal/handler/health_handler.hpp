#pragma once

#include "internal/router/router.hpp"

namespace korvane::handler {

class HealthHandler final : public router::HealthHandlerInterface {
 public:
  // {"status": "Healthy!!"}: the process answers; nothing else is checked.
  void HealthCheck(router::HttpContext& c) const override;
};

}  // namespace korvane::handler
