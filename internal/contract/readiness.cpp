/*
 * Turns a readiness answer into JSON, with the reason only when not ready.
 */
#include "internal/contract/readiness.hpp"

namespace korvane::contract {

void to_json(Json& j, const ReadinessResponse& r) {
  j = Json::object();
  if (r.Ready) {
    j["status"] = "ready";
    return;
  }
  j["status"] = "not ready";
  j["reason"] = r.Reason;
}

}  // namespace korvane::contract
