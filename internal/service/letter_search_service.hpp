#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_search.hpp"
#include "internal/processor/letter_search_processor.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// The search across both registers. A caller finds exactly the letters their lists show them: incoming
// letters that are not deleted, and the outgoing letters the outgoing list shows this caller.
class LetterSearchService {
 public:
  virtual ~LetterSearchService() = default;
  virtual Result<contract::SearchLettersResponse> SearchLetters(const Context& ctx,
                                                                const contract::SearchLettersRequest& req) const = 0;
};

class LetterSearchServiceImpl final : public LetterSearchService {
 public:
  explicit LetterSearchServiceImpl(std::shared_ptr<const processor::LetterSearchProcessor> processor)
      : processor_(std::move(processor)) {}

  Result<contract::SearchLettersResponse> SearchLetters(const Context& ctx,
                                                        const contract::SearchLettersRequest& req) const override;

 private:
  std::shared_ptr<const processor::LetterSearchProcessor> processor_;
};

}  // namespace korvane::service
