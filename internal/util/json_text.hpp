#pragma once

// Answers written straight to JSON text, without building a tree first.
//
//   std::string out;
//   JsonText w(out);
//   w.BeginObject().Key("id");
//   Write(w, user_id);               // canonical UUID text
//   w.Key("names").BeginArray().String("a").String("b").EndArray();
//   w.Key("label");
//   Write(w, label);                 // a record whose answer is its row (entities/row_json.hpp)
//   w.EndObject();
//
// The writer places the commas; it does not check that keys and values alternate (a caller writing a key
// outside an object gets text that is not JSON). Strings are written exactly as the tree's dump writes
// them with the replacing error handler: UTF-8 passes through, '"', '\\', \b \f \n \r \t are escaped,
// other control characters become \u00XX, and each invalid UTF-8 sequence becomes U+FFFD, so an odd
// byte in stored text can never break an answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/util/json.hpp"
#include "internal/util/json_escape.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::util {

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  JsonText& BeginObject() { return Open('{'); }
  JsonText& EndObject() { return Close('}'); }
  JsonText& BeginArray() { return Open('['); }
  JsonText& EndArray() { return Close(']'); }
  JsonText& Key(std::string_view key);
  JsonText& String(std::string_view value);
  JsonText& Int(std::int64_t value);
  JsonText& Uint(std::uint64_t value);
  // As the tree writes a floating-point number: shortest round trip, "1.0" for whole numbers, null for
  // NaN and infinities.
  JsonText& Double(double value);
  JsonText& Bool(bool value);
  JsonText& Null();
  // A value that is already JSON text, written as it stands.
  JsonText& Raw(std::string_view json);

  // The text written so far (the string given to the constructor).
  const std::string& text() const noexcept { return out_; }
  std::string& out() noexcept { return out_; }

 private:
  JsonText& Open(char c) {
    Separate();
    out_ += c;
    comma_ = false;
    return *this;
  }
  JsonText& Close(char c) {
    out_ += c;
    comma_ = true;
    return *this;
  }
  // Before a key or a value: a comma unless it is the first in its container or a key's value.
  void Separate() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;
};

// ---- values --------------------------------------------------------------------------------------------

inline void Write(JsonText& w, std::string_view v) { w.String(v); }
inline void Write(JsonText& w, const std::string& v) { w.String(v); }
inline void Write(JsonText& w, const char* v) { w.String(v); }
inline void Write(JsonText& w, bool v) { w.Bool(v); }
inline void Write(JsonText& w, std::nullptr_t) { w.Null(); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void Write(JsonText& w, I v) {
  if constexpr (std::is_signed_v<I>)
    w.Int(v);
  else
    w.Uint(v);
}
inline void Write(JsonText& w, double v) { w.Double(v); }
// Canonical lower-case text (8-4-4-4-12).
void Write(JsonText& w, const Uuid& v);
// RFC 3339 as every answer writes times (Time::ToRfc3339).
void Write(JsonText& w, const Time& v);
// Anything else the tree knows how to write; slower, for rare member types only.
void Write(JsonText& w, const Json& v);
template <class T>
void Write(JsonText& w, const std::optional<T>& v) {
  if (v)
    Write(w, *v);
  else
    w.Null();
}

// ---- the envelope --------------------------------------------------------------------------------------

// {"success":true,"data":<data>,"errors":null}, with the data written in place between the two parts:
//
//   std::string body(kSuccessOpen);
//   JsonText w(body);  ... write the data ...
//   std::string_view data = SuccessData(body);  // for the log line
//   body += kSuccessClose;
inline constexpr std::string_view kSuccessOpen = R"({"success":true,"data":)";
inline constexpr std::string_view kSuccessClose = R"(,"errors":null})";

// The data part of a body that starts with kSuccessOpen (and may already end with kSuccessClose).
std::string_view SuccessData(std::string_view body);
// The whole envelope around data that is already text.
std::string SuccessEnvelope(std::string_view data);

}  // namespace korvane::util
