#include "internal/util/json_text.hpp"

#include <array>
#include <charconv>

namespace korvane::util {

namespace {

// 0: the byte is copied as it is; 1: an ASCII byte that is escaped; 2: a byte of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, sizeof buf);
    }
  }
}

// The length of the UTF-8 sequence a lead byte starts and the range its second byte must be in, so that
// overlong forms, surrogates and code points past U+10FFFF are refused. Zero for a byte that starts none.
struct Lead {
  int length;
  unsigned char low, high;
};

Lead LeadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && kByteClass[p[run]] == 0) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char b = p[i];
    if (kByteClass[b] == 1) {
      AppendEscaped(out, b);
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when whole and valid. Otherwise one replacement character stands
    // for the bytes read so far, and the byte that broke the sequence is read again as a new start.
    const Lead lead = LeadOf(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool broken = false;
    for (; k < static_cast<std::size_t>(lead.length); ++k) {
      if (i + k >= n) {
        broken = true;
        break;
      }
      const unsigned char next = p[i + k];
      const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
      if (next < low || next > high) {
        broken = true;
        break;
      }
    }
    if (broken) {
      out += kReplacement;
      i += k;
      continue;
    }
    out.append(s.data() + i, k);
    i += k;
  }
  out += '"';
}

JsonText& JsonText::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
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
  std::string& out = w.Raw("\"").out();
  out += text;
  out += '"';
}

void Write(JsonText& w, const db::JSONB& v) {
  if (const auto* object = v.object())
    w.Raw(object->dump(-1, ' ', false, Json::error_handler_t::replace));
  else
    w.Null();
}

void Write(JsonText& w, const Json& v) { w.Raw(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

std::string_view SuccessData(std::string_view body) {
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
