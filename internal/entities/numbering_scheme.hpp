#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"

namespace korvane::entities {

// How a kind of letter is numbered. The defaults give the numbers letters always had: the prefix
// setting followed by the never-resetting counter, zero-padded to four digits.
struct NumberingScheme {
  std::string format = "{prefix}{seq}";
  std::string reset = "never";  // never | yearly | monthly
  int width = 4;                // 1..12 digits; the counter is padded to it and never truncated
  std::string time_zone = "UTC";
};

inline constexpr std::string_view kResetNever = "never";
inline constexpr std::string_view kResetYearly = "yearly";
inline constexpr std::string_view kResetMonthly = "monthly";
// The longest letter number a scheme may produce, in characters.
inline constexpr std::size_t kMaxLetterNumberLength = 64;
// The digits a counter is assumed to reach when the length of a scheme's numbers is bounded: the widest
// padding a scheme may ask for. A counter passes it only after a trillion letters in one period.
inline constexpr std::size_t kMaxCounterDigits = 12;

// One piece of a format: a token, or text taken as it stands.
struct FormatPiece {
  enum class Kind { kLiteral, kPrefix, kSeq, kYear, kYearShort, kMonth };
  Kind kind;
  std::string text;  // the literal's text
};

// The format's pieces; a "{name}" that is not one of {prefix}, {seq}, {yyyy}, {yy} and {mm} is refused.
Result<std::vector<FormatPiece>> ParseFormat(std::string_view format);

// A scheme from a JSON object: absent and null members take the defaults. Refuses (kInvalid, the
// message the reason alone) a member of the wrong type, an unknown token, a format without {seq}, a
// periodic reset whose format lacks the period's tokens (so two periods can never give one number), a
// width outside 1..12, a reset that is not one of the three. Whether the time zone exists and how long
// the numbers get are for the caller, which knows the database and the prefix.
Result<NumberingScheme> SchemeFromJson(const Json& body);

// {"format","reset","width","time_zone"}.
Json SchemeToJson(const NumberingScheme& scheme);
inline void to_json(Json& j, const NumberingScheme& scheme) { j = SchemeToJson(scheme); }
inline schema::Object Describe(schema::Of<NumberingScheme>) {
  return schema::Object()
      .Required<std::string>("format", "holds {seq}; {prefix}, {yyyy}, {yy} and {mm} may stand beside it")
      .RequiredSchema("reset", schema::OneOf({kResetNever, kResetYearly, kResetMonthly}))
      .Required<int>("width", "1 to 12 digits")
      .Required<std::string>("time_zone");
}

// The characters of the longest number the pieces can give with this prefix, each {seq} counted at
// seq_digits (the padding is never cut, so a counter wider than `width` widens the number).
std::size_t LongestNumber(const std::vector<FormatPiece>& pieces, std::string_view prefix, std::size_t seq_digits);

}  // namespace korvane::entities
