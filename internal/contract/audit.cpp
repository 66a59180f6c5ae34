/*
 * Writes the result of an audit verification as JSON with a fixed set of members: an unset
 * letter_id, seq or first_break becomes null instead of being left out.
 */
#include "internal/contract/audit.hpp"

namespace korvane::contract {

void to_json(Json& j, const AuditBreakResponse& v) {
  j = Json::object();
  j["letter_id"] = v.letter_id ? Json(*v.letter_id) : Json(nullptr);
  j["seq"] = v.seq ? Json(*v.seq) : Json(nullptr);
  j["reason"] = v.reason;
}

void to_json(Json& j, const AuditVerifyResponse& v) {
  j = Json::object();
  j["entries_checked"] = v.entries_checked;
  j["chains"] = v.chains;
  j["ok"] = v.ok;
  j["first_break"] = v.first_break ? Json(*v.first_break) : Json(nullptr);
}

}  // namespace korvane::contract
