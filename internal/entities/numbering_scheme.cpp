/*
 * Reads a numbering scheme from JSON, checks it and writes it back, and bounds the length of the
 * numbers it can give. SchemeFromJson lays the members over the defaults, then has ParseFormat
 * split the format into pieces and tests the reset rule against the tokens found. The pieces serve
 * only the checks there; the scheme keeps the format as text, so LongestNumber needs it parsed
 * again. Bad input comes back as a kInvalid failure and nothing is shared between calls.
 */
#include "internal/entities/numbering_scheme.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/util/strings.hpp"

namespace korvane::entities {

namespace {

using Kind = FormatPiece::Kind;

// UTF-8 characters: every byte that does not continue a sequence starts one.
std::size_t Characters(std::string_view text) {
  // "é" is the bytes C3 A9: C3 counts, A9 matches the 10xxxxxx pattern and does not, giving 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

bool NameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// Matching is exact and case-sensitive, so "{YYYY}" has the shape of a token but is refused by
// ParseFormat.
std::optional<Kind> TokenKind(std::string_view name) {
  if (name == "prefix") return Kind::kPrefix;
  if (name == "seq") return Kind::kSeq;
  if (name == "yyyy") return Kind::kYear;
  if (name == "yy") return Kind::kYearShort;
  if (name == "mm") return Kind::kMonth;
  return std::nullopt;
}

bool Has(const std::vector<FormatPiece>& pieces, Kind kind) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const auto& p) { return p.kind == kind; });
}

// The member as text: absent and null keep `out`; another type is refused.
Status ReadText(const Json& body, const char* name, std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(ErrorKind::kInvalid, fmt::format("{} must be text", name));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<std::vector<FormatPiece>> ParseFormat(std::string_view format) {
  std::vector<FormatPiece> pieces;
  // Joins neighbouring text into one literal piece: "a{b" arrives as "a", "{" and "b" but ends as
  // a single piece.
  auto literal = [&](std::string_view text) {
    if (text.empty()) return;
    if (pieces.empty() || pieces.back().kind != Kind::kLiteral) pieces.push_back({Kind::kLiteral, ""});
    pieces.back().text += text;
  };
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t open = format.find('{', i);
    if (open == std::string_view::npos) {
      literal(format.substr(i));
      break;
    }
    literal(format.substr(i, open - i));
    std::size_t end = open + 1;
    while (end < format.size() && NameChar(format[end])) ++end;
    // Only "{name}" is a token; any other brace is text.
    if (end == open + 1 || end >= format.size() || format[end] != '}') {
      // Only the brace is consumed, so a token right behind it is still found: "{{seq}" gives the
      // literal "{" and then the counter.
      literal(format.substr(open, 1));
      i = open + 1;
      continue;
    }
    std::string_view name = format.substr(open + 1, end - open - 1);
    auto kind = TokenKind(name);
    if (!kind) return Fail(ErrorKind::kInvalid, fmt::format("unknown token {{{}}} in format", name));
    pieces.push_back({*kind, ""});
    i = end + 1;
  }
  return pieces;
}

Result<NumberingScheme> SchemeFromJson(const Json& body) {
  if (!body.is_object()) return Fail(ErrorKind::kInvalid, "the scheme must be a JSON object");
  NumberingScheme scheme;
  if (auto s = ReadText(body, "format", scheme.format); !s) return Fail(s.error());
  if (auto s = ReadText(body, "reset", scheme.reset); !s) return Fail(s.error());
  if (auto s = ReadText(body, "time_zone", scheme.time_zone); !s) return Fail(s.error());
  if (auto it = body.find("width"); it != body.end() && !it->is_null()) {
    // 4.0 and "4" are no whole number of digits.
    bool whole = it->is_number_integer() || it->is_number_unsigned();
    // An unsigned value too large for int64 turns negative in the conversion and fails the lower
    // bound. The message spells out 12, so it has to change together with kMaxCounterDigits.
    if (!whole || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > static_cast<std::int64_t>(kMaxCounterDigits))
      return Fail(ErrorKind::kInvalid, "width must be a whole number from 1 to 12");
    scheme.width = static_cast<int>(it->get<std::int64_t>());
  }
  // The cast to unsigned char matters: where char is signed, the bytes of a non-ASCII letter are
  // negative and would pass for control characters.
  if (!util::StorableText(scheme.format) ||
      std::any_of(scheme.format.begin(), scheme.format.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
    return Fail(ErrorKind::kInvalid, "format holds a character a letter number cannot");
  auto pieces = ParseFormat(scheme.format);
  if (!pieces) return Fail(pieces.error());
  if (!Has(*pieces, Kind::kSeq)) return Fail(ErrorKind::kInvalid, "format must contain {seq}");
  // Without the year, a monthly reset would repeat itself: "{mm}-{seq}" gives 03-0001 in March of
  // every year.
  bool year = Has(*pieces, Kind::kYear) || Has(*pieces, Kind::kYearShort);
  if (scheme.reset == kResetYearly) {
    if (!year) return Fail(ErrorKind::kInvalid, "a yearly reset needs {yyyy} or {yy} in the format");
  } else if (scheme.reset == kResetMonthly) {
    if (!year || !Has(*pieces, Kind::kMonth))
      return Fail(ErrorKind::kInvalid, "a monthly reset needs {mm} and {yyyy} or {yy} in the format");
  } else if (scheme.reset != kResetNever) {
    return Fail(ErrorKind::kInvalid, "reset must be never, yearly or monthly");
  }
  // UTC stands in only for an absent or null member; an explicit empty string is refused here.
  if (scheme.time_zone.empty() || !util::StorableText(scheme.time_zone))
    return Fail(ErrorKind::kInvalid, "unknown time zone");
  return scheme;
}

Json SchemeToJson(const NumberingScheme& scheme) {
  Json j = Json::object();
  j["format"] = scheme.format;
  j["reset"] = scheme.reset;
  j["width"] = scheme.width;
  j["time_zone"] = scheme.time_zone;
  return j;
}

// For "{prefix}{seq}/{yyyy}" with prefix "SK-" and 12 digits this is 3 + 12 + 1 + 4 = 20. Text
// counts in characters, not bytes.
std::size_t LongestNumber(const std::vector<FormatPiece>& pieces, std::string_view prefix, std::size_t seq_digits) {
  std::size_t length = 0;
  for (const auto& p : pieces) switch (p.kind) {
      case Kind::kLiteral: length += Characters(p.text); break;
      case Kind::kPrefix: length += Characters(prefix); break;
      case Kind::kSeq: length += seq_digits; break;
      case Kind::kYear: length += 4; break;
      case Kind::kYearShort:
      case Kind::kMonth: length += 2; break;
    }
  return length;
}

}  // namespace korvane::entities
