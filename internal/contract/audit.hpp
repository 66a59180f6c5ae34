#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"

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

inline schema::Object Describe(schema::Of<AuditBreakResponse>) {
  return schema::Object()
      .Required<std::optional<std::string>>("letter_id")
      .Required<std::optional<std::int64_t>>("seq")
      .Required<std::string>("reason");
}
inline schema::Object Describe(schema::Of<AuditVerifyResponse>) {
  return schema::Object()
      .Required<std::int64_t>("entries_checked")
      .Required<std::int64_t>("chains")
      .Required<bool>("ok")
      .Required<std::optional<AuditBreakResponse>>("first_break", "null when the trail holds");
}

}  // namespace korvane::contract
