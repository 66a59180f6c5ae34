/*
 * Writes the numbering schemes and a page of letter numbers as JSON. Two helpers give sequences
 * and periods the same form in the numbers and in the gaps.
 */
#include "internal/contract/numbering.hpp"

#include "internal/util/strings.hpp"

namespace korvane::contract {

namespace {

// A sequence is a whole number; one past 64 bits (only a counter edited by hand) is written as JSON reads it.
Json SequenceJson(const std::string& text) {
  if (auto n = util::ParseInt(text)) return *n;
  // The false argument turns parse exceptions off: unreadable text gives a discarded value, which
  // is not a number, and is written as a string. 99999999999999999999 is past 64 bits and becomes
  // a floating-point number.
  auto parsed = Json::parse(text, nullptr, false);
  return parsed.is_number() ? parsed : Json(text);
}

Json PeriodJson(const std::string& period) { return period.empty() ? Json(nullptr) : Json(period); }

}  // namespace

void to_json(Json& j, const NumberingSchemesResponse& r) {
  j = Json::object();
  j["incoming"] = entities::SchemeToJson(r.incoming);
  j["outgoing"] = entities::SchemeToJson(r.outgoing);
}

void to_json(Json& j, const ListLetterNumbersResponse& r) {
  Json numbers = Json::array();
  for (const auto& n : r.page.numbers) {
    Json item = Json::object();
    item["letter_number"] = n.letter_number;
    item["sequence"] = SequenceJson(n.sequence);
    item["period"] = PeriodJson(n.period);
    // The state follows voided_at alone; voided_by has no say in it.
    item["state"] = n.voided_at ? "void" : "issued";
    item["letter_id"] = n.letter_id.ToString();
    item["issued_at"] = n.issued_at.ToRfc3339();
    item["voided_at"] = n.voided_at ? Json(n.voided_at->ToRfc3339()) : Json(nullptr);
    item["voided_by"] = n.voided_by ? Json(n.voided_by->ToString()) : Json(nullptr);
    numbers.push_back(std::move(item));
  }
  Json gaps = Json::array();
  for (const auto& g : r.page.gaps) {
    // Within one period a gap is just 7; over every period it is {"period": "2026", "sequence":
    // 7}, because 7 alone would not say which period lacks it.
    if (r.one_period) {
      gaps.push_back(SequenceJson(g.sequence));
    } else {
      Json item = Json::object();
      item["period"] = PeriodJson(g.period);
      item["sequence"] = SequenceJson(g.sequence);
      gaps.push_back(std::move(item));
    }
  }
  j = Json::object();
  j["numbers"] = std::move(numbers);
  j["gaps"] = std::move(gaps);
  j["pagination"] = r.pagination;
}

}  // namespace korvane::contract
