#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/router/http_context.hpp"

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

}  // namespace korvane::contract::request
