#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/numbering_service.hpp"

namespace korvane::handler {

// Letter numbering: the schemes under /setting/numbering (read by every signed-in caller, written by
// administrators) and the register of the numbers given, /letters/numbers (administrators).
class NumberingHandler final {
 public:
  explicit NumberingHandler(std::shared_ptr<const service::NumberingService> service) : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::NumberingService> service_;
};

}  // namespace korvane::handler
