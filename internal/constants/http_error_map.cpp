/*
 * Resolves errors by scanning two constant tables: a SQLSTATE to its kind, and an answerer with a
 * kind to its answer.
 */
#include "internal/constants/http_error_map.hpp"

namespace korvane::constants {

ErrorKind KindOfSqlState(std::string_view sqlstate) {
  if (sqlstate.size() != 5) return ErrorKind::kInternal;
  for (const auto& row : kSqlStateKinds)
    if (row.state == sqlstate) return row.kind;
  // 57014, for one, has no row of its own, so its prefix 57 makes it kUnavailable.
  for (const auto& row : kSqlStateKinds)
    if (row.state.size() == 2 && sqlstate.starts_with(row.state)) return row.kind;
  return ErrorKind::kInternal;
}

const ErrorAnswer& AnswerFor(Answerer answerer, ErrorKind kind) {
  const ErrorAnswer* fallback = nullptr;
  for (const auto& rule : kErrorRules) {
    if (rule.answerer != answerer) continue;
    if (rule.kind == kind) return rule.answer;
    if (!rule.kind && !fallback) fallback = &rule.answer;
  }
  return *fallback;  // every answerer has a row for any other kind
}

}  // namespace korvane::constants
