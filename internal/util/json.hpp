#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "internal/util/error.hpp"

namespace korvane {
// The JSON of answers and request bodies: members keep the order they were written in.
using Json = nlohmann::ordered_json;
}  // namespace korvane

namespace korvane::util {

inline constexpr int kMaxJsonDepth = 64;

// "Left out when empty": null, "", 0, false, [] and {} count as empty.
bool IsEmptyJson(const Json& value);
inline void PutOmitEmpty(Json& object, std::string_view key, Json value) {
  if (!IsEmptyJson(value)) object[std::string(key)] = std::move(value);
}

// A member written only when the value is there (null fields left out).
template <class T>
void PutIfSet(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Parses a request body: refuses text that is not JSON, is not valid UTF-8, holds a NUL in a string (as
// \u0000), or nests deeper than 64 levels.
Result<Json> ParseJson(std::string_view text);

// Encodes without ever throwing: an odd byte in stored text is replaced, not fatal.
std::string Dump(const Json& value);

}  // namespace korvane::util
