#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/letter_outgoing_service.hpp"

namespace korvane::handler {

// Outgoing letters under /letters/outgoing, open to every signed-in caller: drafting, the approval
// workflow and the letter and approval views.
class LetterOutgoingHandler final {
 public:
  explicit LetterOutgoingHandler(std::shared_ptr<const service::LetterOutgoingService> service)
      : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::LetterOutgoingService> service_;
};

}  // namespace korvane::handler
