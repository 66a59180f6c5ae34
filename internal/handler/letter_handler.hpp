#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/letter_service.hpp"

namespace korvane::handler {

// The incoming-letter endpoints under /api/v1/letters: incoming letters, dispositions and discussions.
// Every signed-in caller may use them. Successes answer in the envelope; a malformed path id is
// 400 "invalid <name>", an unreadable body 400 "invalid request body", a service error 500 with its text.
class LetterHandler final {
 public:
  explicit LetterHandler(std::shared_ptr<const service::LetterService> service) : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::LetterService> service_;
};

// The list request from the query string: page and limit read as decimal integers (anything else is
// 0), page below 1 becomes 1, limit below 1 becomes 10 and above 100 becomes 100; empty status and q
// are absent. A status or q that is not valid UTF-8 text is refused with 400 "invalid query".
std::optional<contract::ListIncomingLettersRequest> ListIncomingLettersQuery(router::HttpContext& c);

}  // namespace korvane::handler
