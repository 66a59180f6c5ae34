#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/json.hpp"

// Reading request members: strict about types, lenient about unknown members; an absent member and
// null both mean "not given". A wrong type throws Json::type_error, which handlers answer as an
// undecodable body.
namespace korvane::contract::request {

inline const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) throw Json::type_error::create(302, "request body is not an object", &j);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline void Text(const Json& j, std::string_view key, std::string& out) {
  if (const Json* v = Member(j, key)) out = v->get<std::string>();
}

inline void Text(const Json& j, std::string_view key, std::optional<std::string>& out) {
  if (const Json* v = Member(j, key)) out = v->get<std::string>();
}

template <class T>
void Value(const Json& j, std::string_view key, std::optional<T>& out) {
  if (const Json* v = Member(j, key)) out = v->get<T>();
}

// A whole number that fits 64 bits. Unlike Value<std::int64_t>, a fraction or an exponent form (1.5,
// 1e2) is refused rather than truncated.
inline std::optional<std::int64_t> Integer(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw Json::out_of_range::create(406, std::string(key) + " is out of range", v);
  if (!v->is_number_integer()) throw Json::type_error::create(302, std::string(key) + " must be an integer", v);
  return v->get<std::int64_t>();
}

}  // namespace korvane::contract::request
