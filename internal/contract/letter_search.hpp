/*
 * Defines the request and answer of the search over incoming and outgoing letters, with their
 * schemas. The parameters end up in SearchLettersRequest, whose query is already parsed; the hits
 * come back as SearchLettersResponse, which Write turns into text. The keys are spelled out in
 * Write and again in the Describe functions, so the two have to be changed together.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/entities/letter_search.hpp"
#include "internal/util/schema.hpp"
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
  // Held as text, so the type itself does not limit it to the two values; the schema does so for
  // the API document.
  std::optional<std::string> kind;      // "incoming" | "outgoing"; absent: both
  std::optional<std::string> status;
  std::optional<Time> from;
  std::optional<Time> to;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> sender_institution_id;
  std::optional<Uuid> department_id;
  std::int64_t page = 1;
  std::int64_t limit = 10;
  // The initial value is what a request without "sort" gets, as DescribeQuery states.
  entities::LetterSearchSort sort = entities::LetterSearchSort::kRelevance;
};

// Fragments with the words found wrapped in <mark>…</mark> and everything else HTML-escaped; null where
// the field holds none of them.
struct LetterSearchHighlights {
  // Already HTML: escaping a fragment again would show its marks and entities as literal text, for
  // instance an ampersand escaped twice.
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> discussion;
};

// One list mixes two registers, so an id has to be read together with kind to know which register
// it belongs to.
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

// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Query DescribeQuery(schema::Of<SearchLettersRequest>) {
  // The two choices use ParamSchema with OneOf, since a plain string type would not list the
  // accepted values. A new sort order needs its name added here as well as in the enum.
  return schema::Query()
      .Param<std::string>("q", "words, \"phrases\", prefix*, -exclusions and numbers; at most 200 characters", true)
      .ParamSchema("kind", schema::OneOf({"incoming", "outgoing"}), "absent: both registers")
      .ParamSchema("sort", schema::OneOf({"relevance", "newest", "oldest"}), "absent: relevance")
      .Param<std::string>("status")
      .Param<Time>("from", "created from")
      .Param<Time>("to", "created up to")
      .Param<Uuid>("priority_id")
      .Param<Uuid>("sender_institution_id")
      .Param<Uuid>("department_id")
      .Param<std::int64_t>("page", "from 1")
      .Param<std::int64_t>("limit", "rows per page");
}
// Required around an optional means that the key is present and its value may be null, which
// differs from Optional, where the key itself may be missing.
inline schema::Object Describe(schema::Of<LetterSearchHighlights>) {
  return schema::Object()
      .Required<std::optional<std::string>>("subject", "HTML-escaped, the words found in <mark>")
      .Required<std::optional<std::string>>("description")
      .Required<std::optional<std::string>>("discussion");
}
inline schema::Object Describe(schema::Of<LetterSearchResult>) {
  return schema::Object()
      .RequiredSchema("kind", schema::OneOf({"incoming", "outgoing"}))
      .Required<Uuid>("id")
      .Required<std::string>("letter_number")
      .Required<std::string>("subject")
      .Required<std::string>("status")
      .Required<Time>("created_at")
      .Required<double>("rank", "higher is better")
      .Required<LetterSearchHighlights>("highlights");
}
inline schema::Object Describe(schema::Of<SearchLettersResponse>) {
  return schema::Object().Required<std::vector<LetterSearchResult>>("results").Required<PaginationResponse>("pagination");
}

}  // namespace korvane::contract
