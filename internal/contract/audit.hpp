#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/util/json.hpp"

namespace korvane::contract {

// Where a verification found the trail broken; letter_id and seq are null where the break has no entry
// (an anchor that does not hold).
struct AuditBreakResponse {
  std::optional<std::string> letter_id;
  std::optional<std::int64_t> seq;
  std::string reason;
};

struct AuditVerifyResponse {
  std::int64_t entries_checked = 0;
  std::int64_t chains = 0;
  bool ok = true;
  std::optional<AuditBreakResponse> first_break;
};

void to_json(Json& j, const AuditBreakResponse& v);
void to_json(Json& j, const AuditVerifyResponse& v);

}  // namespace korvane::contract
