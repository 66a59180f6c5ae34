#pragma once

#include <memory>
#include <optional>

#include "internal/contract/letter_search.hpp"
#include "internal/router/router.hpp"
#include "internal/service/letter_search_service.hpp"

namespace korvane::handler {

// GET /api/v1/letters/search for every signed-in caller.
class LetterSearchHandler final {
 public:
  explicit LetterSearchHandler(std::shared_ptr<const service::LetterSearchService> service)
      : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::LetterSearchService> service_;
};

// The request from the query string. q (required) is 1 to 200 characters after trimming white space,
// valid UTF-8 without NUL, and names at least one word to look for; otherwise 400 "invalid query". An
// unknown kind or sort, a from/to that is not RFC 3339, an id that is no UUID, or a status that is not
// UTF-8 text is 400 "invalid <field>". Empty values are absent; page and limit follow the incoming list.
std::optional<contract::SearchLettersRequest> SearchLettersQuery(router::HttpContext& c);

}  // namespace korvane::handler
