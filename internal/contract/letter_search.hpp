#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/entities/letter_search.hpp"
#include "internal/util/search_query.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::util {
class JsonText;
}  // namespace korvane::util

// The search across both letter registers.
namespace korvane::contract {

struct SearchLettersRequest {
  util::SearchQuery query;              // q, parsed
  std::optional<std::string> kind;      // "incoming" | "outgoing"; absent: both
  std::optional<std::string> status;
  std::optional<Time> from;
  std::optional<Time> to;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> sender_institution_id;
  std::optional<Uuid> department_id;
  std::int64_t page = 1;
  std::int64_t limit = 10;
  entities::LetterSearchSort sort = entities::LetterSearchSort::kRelevance;
};

// Fragments with the words found wrapped in <mark>…</mark> and everything else HTML-escaped; null where
// the field holds none of them.
struct LetterSearchHighlights {
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> discussion;
};

struct LetterSearchResult {
  std::string kind;
  Uuid id;
  std::string letter_number;
  std::string subject;
  std::string status;
  Time created_at;
  double rank = 0;  // higher is better
  LetterSearchHighlights highlights;
};

struct SearchLettersResponse {
  std::vector<LetterSearchResult> results;  // [] when none
  PaginationResponse pagination;
};

// {"results":[{"kind","id","letter_number","subject","status","created_at","rank",
//  "highlights":{"subject","description","discussion"}}],"pagination":{...}}
void Write(util::JsonText& w, const SearchLettersResponse& r);

}  // namespace korvane::contract
