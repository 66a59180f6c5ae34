/*
 * Turns a page number and page size into a limit and offset for the search repository, then
 * reshapes the returned hits into the response, with pagination worked out from the total of that
 * same call.
 */
#include "internal/processor/letter_search_processor.hpp"

#include <algorithm>
#include <limits>

namespace korvane::processor {

Result<contract::SearchLettersResponse> LetterSearchProcessorImpl::SearchLetters(
    const Context& ctx, const entities::LetterSearchFilter& filter, std::int64_t page, std::int64_t limit) const {
  // A page far past the end reads nothing rather than overflowing the offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Pages count from 1, and limit must be at least 1 because it divides here and below; page 3
  // with limit 20 gives offset 40.
  std::int64_t offset = page - 1 > kMax / limit ? kMax : (page - 1) * limit;
  auto found = search_->Search(ctx, filter, limit, offset);
  if (!found) return Fail(found.error());
  contract::SearchLettersResponse out;
  out.results.reserve(found->hits.size());
  // Moves the strings out of the hits, so only the total is read from the result afterwards.
  for (auto& hit : found->hits)
    out.results.push_back({.kind = std::move(hit.kind),
                           .id = hit.id,
                           .letter_number = std::move(hit.letter_number),
                           .subject = std::move(hit.subject),
                           .status = std::move(hit.status),
                           .created_at = hit.created_at,
                           .rank = hit.rank,
                           .highlights = {.subject = std::move(hit.subject_mark),
                                          .description = std::move(hit.description_mark),
                                          .discussion = std::move(hit.discussion_mark)}});
  out.pagination.TotalCount = found->total;
  out.pagination.Page = page;
  out.pagination.Limit = limit;
  // Rounds up: 41 hits at limit 20 give 60 / 20 = 3 pages; no hits give 0, raised to 1.
  out.pagination.TotalPages = std::max<std::int64_t>(1, (found->total + limit - 1) / limit);
  return out;
}

}  // namespace korvane::processor
