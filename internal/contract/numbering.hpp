#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/entities/numbering_scheme.hpp"
#include "internal/entities/letter_number.hpp"
#include "internal/util/json.hpp"

namespace korvane::contract {

// {"incoming": S, "outgoing": S}.
struct NumberingSchemesResponse {
  entities::NumberingScheme incoming;
  entities::NumberingScheme outgoing;
};
void to_json(Json& j, const NumberingSchemesResponse& r);

// The numbers list's query: kind, period ("2026", "2026-03"; absent for every period and the
// never-resetting counter), page and limit.
struct ListLetterNumbersRequest {
  std::string kind;
  std::optional<std::string> period;
  std::int64_t page = 1;
  std::int64_t limit = 10;
};

// {"numbers": [...], "gaps": [...], "pagination": {...}}. Each number is {"letter_number", "sequence",
// "period" (null for the never-resetting counter), "state" ("issued" | "void"), "letter_id", "issued_at",
// "voided_at", "voided_by"}. The gaps of one period are its missing sequences; over every period each gap
// is {"period", "sequence"}.
struct ListLetterNumbersResponse {
  entities::NumberPage page;
  bool one_period = false;
  PaginationResponse pagination;
};
void to_json(Json& j, const ListLetterNumbersResponse& r);

}  // namespace korvane::contract
