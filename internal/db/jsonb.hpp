#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/schema.hpp"

namespace korvane::db {

// A JSON object kept in a jsonb column. Absent and empty are different: absent is stored as the JSON
// value null (not SQL NULL) and answers null; empty is stored and answered as {}.
class JSONB {
 public:
  JSONB() = default;  // absent
  static JSONB Empty() { return JSONB(nlohmann::ordered_json::object()); }
  static Result<JSONB> FromJson(nlohmann::ordered_json value);  // null is absent; anything but an object is refused

  bool absent() const noexcept { return !value_.has_value(); }
  const nlohmann::ordered_json* object() const noexcept { return value_ ? &*value_ : nullptr; }
  nlohmann::ordered_json* object() noexcept { return value_ ? &*value_ : nullptr; }

  // The column's text.
  std::string Encode() const;
  // From the column: SQL NULL is an empty map, JSON null is absent, an object is itself, anything else fails.
  static Result<JSONB> Decode(std::optional<std::string_view> column);

  // The answer's JSON: null when absent.
  nlohmann::ordered_json ToJson() const { return value_ ? *value_ : nlohmann::ordered_json(nullptr); }

  friend bool operator==(const JSONB&, const JSONB&) = default;

 private:
  explicit JSONB(nlohmann::ordered_json object) : value_(std::move(object)) {}
  std::optional<nlohmann::ordered_json> value_;
};

inline Json Describe(schema::Of<JSONB>) { return Json{{"type", Json::array({"object", "null"})}}; }

// The stored object written to an answer's text, or null when absent.
void Write(util::JsonText& w, const JSONB& v);

}  // namespace korvane::db
