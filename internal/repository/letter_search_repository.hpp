#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/letter_search.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

struct LetterSearchPage {
  std::vector<entities::LetterSearchHit> hits;
  std::int64_t total = 0;  // every letter found, not only the page
};

// The search rows of both registers (kept by the database's triggers), read with the lists' own
// conditions on the copies of the letters' columns that the rows carry.
class LetterSearchRepositoryInterface {
 public:
  virtual ~LetterSearchRepositoryInterface() = default;
  // One statement: the page in the filter's order, the total and the page's fragments.
  virtual Result<LetterSearchPage> Search(const Context& ctx, const entities::LetterSearchFilter& filter,
                                          std::int64_t limit, std::int64_t offset) const = 0;
};

class LetterSearchRepository final : public LetterSearchRepositoryInterface {
 public:
  explicit LetterSearchRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Result<LetterSearchPage> Search(const Context& ctx, const entities::LetterSearchFilter& filter, std::int64_t limit,
                                  std::int64_t offset) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
