/*
 * Answers a readiness probe by comparing the migrations the database reports as applied with the
 * list given at construction. A failed read or an absent name becomes a not-ready answer with a
 * reason, not an error.
 */
#include "internal/service/readiness_service.hpp"

#include <algorithm>
#include <unordered_set>

#include "internal/logger/logger.hpp"

namespace korvane::service {

Result<contract::ReadinessResponse> ReadinessServiceImpl::CheckReadiness(const Context& ctx) {
  auto bound = std::chrono::steady_clock::now() + kDatabaseBound;
  // The earlier deadline wins: a caller with 500 ms left keeps it, while one with 10 s left, or no
  // deadline, gets the 2 s bound.
  Context bounded = ctx.WithDeadline(std::min(bound, ctx.Deadline().value_or(bound)));
  auto applied = migrations_->AppliedFilenames(bounded);
  if (!applied) {
    // The database's own text stays in the log: the probe is public.
    logger::NewContextLogger(ctx, "ReadinessService::CheckReadiness")
        .Errorf(&applied.error(), "the applied migrations could not be read");
    if (applied.error().Is(ErrorKind::kUnavailable)) return contract::ReadinessResponse{false, "database unavailable"};
    return contract::ReadinessResponse{false, "applied migrations unreadable"};
  }
  // Holds views, not copies, so applied must stay alive and unchanged while the set is searched.
  std::unordered_set<std::string_view> have(applied->begin(), applied->end());
  std::string missing;
  for (const auto& name : expected_) {
    if (have.contains(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) return contract::ReadinessResponse{false, "migrations not applied: " + missing};
  return contract::ReadinessResponse{true, ""};
}

}  // namespace korvane::service
