/*
 * Turns C++ values into statement parameters and column text back into C++ values, with an empty
 * Param standing for SQL NULL. On the way out ToParam picks an overload by type, unwrapping
 * optionals and joining vectors into one array literal. On the way back FromColumn settles NULL
 * first and hands real text to FromText, while JSONB columns go to JSONB::Decode with NULL
 * included. IsZero separately decides which fields count as not set in an update.
 */
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/db/jsonb.hpp"
#include "internal/db/postgres.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// How values travel to and from the database in text form, and which values count as "not set".
namespace korvane::db {

inline Param ToParam(std::string_view v) { return std::string(v); }
inline Param ToParam(const std::string& v) { return v; }
// Keeps a string literal away from the bool overload: pointer to bool is a built-in conversion and
// would win over the one to string_view.
inline Param ToParam(const char* v) { return std::string(v); }
inline Param ToParam(bool v) { return std::string(v ? "true" : "false"); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Param ToParam(I v) {
  return std::to_string(v);
}
inline Param ToParam(double v) { return std::to_string(v); }
inline Param ToParam(const Uuid& v) { return v.ToString(); }
inline Param ToParam(const Time& v) { return v.ToRfc3339(); }
inline Param ToParam(const JSONB& v) { return v.Encode(); }
inline Param ToParam(std::nullopt_t) { return std::nullopt; }
template <class T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : std::nullopt;
}
inline Param ToParam(const Param& v) { return v; }

// An array literal for "= ANY(?::uuid[])" and the like.
template <class T>
Param ToParam(const std::vector<T>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // Overloads for built-in and standard types are found here only if declared above this
    // template, because argument-dependent lookup does not search this namespace for them.
    Param p = ToParam(values[i]);
    if (!p) {
      out += "NULL";
      continue;
    }
    // Quoting each element keeps commas, braces, empty text and the word NULL as data: the values
    // a,b and x"y give {"a,b","x\"y"}.
    out += '"';
    for (char c : *p) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

inline Status FromText(std::string_view text, std::string& out) {
  out.assign(text);
  return Ok();
}
inline Status FromText(std::string_view text, bool& out) {
  out = !text.empty() && (text[0] == 't' || text[0] == 'T' || text[0] == '1');
  return Ok();
}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Status FromText(std::string_view text, I& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a number that fits. For 12a, from_chars has already put 12 in out when
  // this check fails, so out means nothing after an error.
  if (ec != std::errc() || end != text.data() + text.size()) return Fail("cannot read integer column");
  return Ok();
}
inline Status FromText(std::string_view text, double& out) {
  out = std::strtod(std::string(text).c_str(), nullptr);
  return Ok();
}
inline Status FromText(std::string_view text, Uuid& out) {
  auto id = Uuid::Parse(text);
  if (!id) return Fail("cannot read uuid column");
  out = *id;
  return Ok();
}
inline Status FromText(std::string_view text, Time& out) {
  auto t = Time::Parse(text);
  if (!t) return Fail("cannot read timestamp column");
  out = *t;
  return Ok();
}

// A column that may be NULL.
template <class T>
Status FromColumn(std::optional<std::string_view> text, T& out) {
  if (!text) {
    // NULL becomes 0, false or empty text here, so a field that must tell them apart has to be an
    // optional.
    out = T{};
    return Ok();
  }
  return FromText(*text, out);
}
template <class T>
Status FromColumn(std::optional<std::string_view> text, std::optional<T>& out) {
  if (!text) {
    out.reset();
    return Ok();
  }
  T value{};
  if (auto s = FromText(*text, value); !s) return s;
  out = std::move(value);
  return Ok();
}
inline Status FromColumn(std::optional<std::string_view> text, JSONB& out) {
  auto value = JSONB::Decode(text);
  if (!value) return Fail(value.error());
  out = std::move(*value);
  return Ok();
}

// The zero rule of updates from a record: such fields are left alone.
inline bool IsZero(const std::string& v) { return v.empty(); }
inline bool IsZero(bool v) { return !v; }
template <class I>
  requires(std::is_arithmetic_v<I> && !std::is_same_v<I, bool>)
bool IsZero(I v) {
  return v == 0;
}
inline bool IsZero(const Uuid& v) { return v.IsNil(); }
inline bool IsZero(const Time& v) { return v.IsZero(); }
inline bool IsZero(const JSONB& v) { return v.absent(); }
// An optional holding an empty value is as empty as an absent one: a client that sends "" does not
// overwrite what is stored.
template <class T>
bool IsZero(const std::optional<T>& v) {
  // The inner call makes an optional holding 0 or false zero as well:
  // IsZero(std::optional<bool>(false)) is true.
  return !v.has_value() || IsZero(*v);
}

}  // namespace korvane::db
