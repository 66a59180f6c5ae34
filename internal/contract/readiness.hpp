#pragma once

#include <string>

#include "internal/util/json.hpp"

namespace korvane::contract {

// The readiness probe's answer: {"status":"ready"}, or {"status":"not ready","reason":…} when the server
// cannot serve yet.
struct ReadinessResponse {
  bool Ready = false;
  std::string Reason;
};

void to_json(Json& j, const ReadinessResponse& r);

}  // namespace korvane::contract
