#include "internal/util/json_escape.hpp"

#include <array>
#include <cstdint>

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

}  // namespace korvane::util
