#pragma once

#include <cstdint>
#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_search.hpp"
#include "internal/repository/letter_search_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// One page of a search across both registers: a single statement, so the total, the page and its
// fragments are read from one snapshot.
class LetterSearchProcessor {
 public:
  virtual ~LetterSearchProcessor() = default;
  virtual Result<contract::SearchLettersResponse> SearchLetters(const Context& ctx,
                                                                const entities::LetterSearchFilter& filter,
                                                                std::int64_t page, std::int64_t limit) const = 0;
};

class LetterSearchProcessorImpl final : public LetterSearchProcessor {
 public:
  explicit LetterSearchProcessorImpl(std::shared_ptr<const repository::LetterSearchRepositoryInterface> search)
      : search_(std::move(search)) {}

  Result<contract::SearchLettersResponse> SearchLetters(const Context& ctx, const entities::LetterSearchFilter& filter,
                                                        std::int64_t page, std::int64_t limit) const override;

 private:
  std::shared_ptr<const repository::LetterSearchRepositoryInterface> search_;
};

}  // namespace korvane::processor
