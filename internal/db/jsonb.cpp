/*
 * Converts between a jsonb column's text and an optional JSON object; parsed text passes through
 * the same object-or-null check as values built in memory.
 */
#include "internal/db/jsonb.hpp"

namespace korvane::db {

Result<JSONB> JSONB::FromJson(nlohmann::ordered_json value) {
  if (value.is_null()) return JSONB();
  if (!value.is_object()) return Fail(ErrorKind::kInvalid, "JSONB value is not an object");
  return JSONB(std::move(value));
}

std::string JSONB::Encode() const {
  if (!value_) return "null";
  // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw.
  return value_->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<JSONB> JSONB::Decode(std::optional<std::string_view> column) {
  if (!column) return Empty();
  // With exceptions off, malformed text yields a discarded value; `[1]` parses and is refused by
  // FromJson instead.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(*column, nullptr, false);
  if (value.is_discarded()) return Fail("failed to unmarshal JSONB value");
  return FromJson(std::move(value));
}

void Write(util::JsonText& w, const JSONB& v) {
  if (const auto* object = v.object())
    w.Raw(object->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  else
    w.Null();
}

}  // namespace korvane::db
