/*
 * Appends JSON tokens straight to a caller's string. Nearly all state is one flag saying whether a
 * comma is due: a key or value first goes through Separate, which writes the comma if needed and
 * marks one due for the next. The Write overloads and the envelope helpers build on these members.
 */
#include "internal/util/json_text.hpp"

#include <array>
#include <charconv>

namespace korvane::util {

JsonText& JsonText::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  // Separate has just marked a comma due; clearing it lets the value follow the colon directly,
  // giving {"a":1 and not {"a":,1.
  comma_ = false;
  return *this;
}

JsonText& JsonText::String(std::string_view value) {
  Separate();
  AppendJsonString(out_, value);
  return *this;
}

JsonText& JsonText::Int(std::int64_t value) {
  Separate();
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<std::size_t>(end - buf));
  return *this;
}

JsonText& JsonText::Uint(std::uint64_t value) {
  Separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<std::size_t>(end - buf));
  return *this;
}

JsonText& JsonText::Double(double value) {
  // Rare in answers: the tree's own number format is used so that the text is the same.
  Separate();
  out_ += Json(value).dump();
  return *this;
}

JsonText& JsonText::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonText& JsonText::Null() {
  Separate();
  out_ += "null";
  return *this;
}

JsonText& JsonText::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

void Write(JsonText& w, const Uuid& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits, 4 hyphens and 2 quotes.
  char buf[38];
  std::size_t n = 0;
  buf[n++] = '"';
  const auto& bytes = v.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
    buf[n++] = kHex[bytes[i] >> 4];
    buf[n++] = kHex[bytes[i] & 0xF];
  }
  buf[n++] = '"';
  w.Raw(std::string_view(buf, n));
}

void Write(JsonText& w, const Time& v) {
  // The RFC 3339 text has only digits, '-', ':', '.', 'T', 'Z' and '+': nothing to escape.
  std::string text = v.ToRfc3339();
  // Raw places any comma along with the opening quote; the rest is appended directly, since
  // another Raw would put a comma inside the string.
  std::string& out = w.Raw("\"").out();
  out += text;
  out += '"';
}

void Write(JsonText& w, const Json& v) { w.Raw(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

std::string_view SuccessData(std::string_view body) {
  // The prefix is cut by length without being compared, and a shorter body becomes empty.
  body.remove_prefix(std::min(body.size(), kSuccessOpen.size()));
  if (body.ends_with(kSuccessClose)) body.remove_suffix(kSuccessClose.size());
  return body;
}

std::string SuccessEnvelope(std::string_view data) {
  std::string body;
  body.reserve(kSuccessOpen.size() + data.size() + kSuccessClose.size());
  body += kSuccessOpen;
  body += data;
  body += kSuccessClose;
  return body;
}

}  // namespace korvane::util
