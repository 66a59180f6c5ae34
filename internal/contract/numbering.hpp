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

// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<NumberingSchemesResponse>) {
  return schema::Object()
      .Required<entities::NumberingScheme>("incoming")
      .Required<entities::NumberingScheme>("outgoing");
}
inline schema::Query DescribeQuery(schema::Of<ListLetterNumbersRequest>) {
  return schema::Query()
      .ParamSchema("kind", schema::OneOf({"incoming", "outgoing"}), "required")
      .Param<std::string>("period", "a year (2026), a month (2026-03), or all (the default)")
      .Param<std::int64_t>("page", "from 1")
      .Param<std::int64_t>("limit", "rows per page");
}
// One number of the register, as the list writes it.
struct LetterNumberItem {};
inline Json SequenceSchema() {
  return Json{{"anyOf", Json::array({Json{{"type", "integer"}}, Json{{"type", "string"}}})}};
}
inline schema::Object Describe(schema::Of<LetterNumberItem>) {
  return schema::Object()
      .Required<std::string>("letter_number")
      .RequiredSchema("sequence", SequenceSchema())
      .Required<std::optional<std::string>>("period", "null for the never-resetting counter")
      .RequiredSchema("state", schema::OneOf({"issued", "void"}))
      .Required<Uuid>("letter_id")
      .Required<Time>("issued_at")
      .Required<std::optional<Time>>("voided_at")
      .Required<std::optional<Uuid>>("voided_by");
}
inline schema::Object Describe(schema::Of<ListLetterNumbersResponse>) {
  Json period_gap{{"type", "object"},
                  {"properties", {{"period", {{"type", Json::array({"string", "null"})}}}, {"sequence", SequenceSchema()}}},
                  {"required", {"period", "sequence"}}};
  return schema::Object()
      .Required<std::vector<LetterNumberItem>>("numbers")
      .RequiredSchema("gaps", Json{{"type", "array"},
                                   {"items", {{"anyOf", Json::array({SequenceSchema(), period_gap})}}},
                                   {"description", "one period: its missing sequences; every period: {period, sequence}"}})
      .Required<PaginationResponse>("pagination");
}

}  // namespace korvane::contract
