#pragma once

#include <string>

#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"

namespace korvane::contract {

// The readiness probe's answer: {"status":"ready"}, or {"status":"not ready","reason":…} when the server
// cannot serve yet.
struct ReadinessResponse {
  bool Ready = false;
  std::string Reason;
};

void to_json(Json& j, const ReadinessResponse& r);
inline schema::Object Describe(schema::Of<ReadinessResponse>) {
  return schema::Object()
      .Required<std::string>("status", "\"ready\", or \"not ready\"")
      .Optional<std::string>("reason", "why the server cannot serve yet");
}

}  // namespace korvane::contract
