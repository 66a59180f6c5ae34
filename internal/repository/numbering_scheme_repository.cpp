#include "internal/repository/numbering_scheme_repository.hpp"

#include <string_view>

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {

using entities::FormatPiece;

// "Now" in the scheme's zone: its year and month.
constexpr std::string_view kNowHead =
    "WITH cur AS (SELECT to_char(l, 'YYYY')::int AS y, to_char(l, 'MM')::int AS m "
    "FROM (SELECT ?::timestamptz AT TIME ZONE ?::text AS l) t), "
    "m AS (SELECT letter_number, regexp_match(letter_number, ?) AS g FROM letter_numbers WHERE kind = ?), ";

// {seq} as the draws write it: the counter zero-padded to the width, never cut; a negative value (only a
// never-resetting counter edited below zero) keeps its sign in front and one place less for digits. A
// text the draws would write differently (a padding too short or too long) is out of the scheme's reach.
constexpr std::string_view kPaddedCounter =
    "(CASE WHEN c.v < 0 THEN '-' || lpad(abs(c.v)::text, greatest(?::int - 1, length(abs(c.v)::text)), '0') "
    "ELSE lpad(c.v::text, greatest(?::int, length(c.v::text)), '0') END)";

// The never-resetting counter's value now: its next draw takes the value after it.
constexpr std::string_view kNeverCounter =
    "COALESCE((SELECT CASE WHEN jsonb_typeof(s.value -> 'value') = 'number' THEN trunc((s.value ->> 'value')::numeric) "
    "ELSE 0 END FROM app_settings s WHERE s.key = ?), 0)";

// Counters are assumed to stay below 13 digits, as the bound on a number's length assumes.
constexpr std::string_view kCounterReach = "abs(c.v) < 1000000000000";

// Text matched as it stands inside a regular expression.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

// The format as an anchored regular expression: each token's first place captures, its later places
// must repeat the same text (one draw writes one counter and one date everywhere). The capture indexes
// are 1-based, 0 where the format lacks the token.
struct Pattern {
  std::string regex = "^";
  int seq = 0, year = 0, year_short = 0, month = 0;
};

Pattern PatternOf(const std::vector<FormatPiece>& pieces, std::string_view prefix) {
  Pattern p;
  int groups = 0;
  auto token = [&](int& group, std::string_view capture) {
    if (group == 0) {
      group = ++groups;
      p.regex += capture;
    } else {
      // Bracketed so that a digit after it cannot lengthen the group's number.
      p.regex += fmt::format("(?:\\{})", group);
    }
  };
  for (const auto& piece : pieces) switch (piece.kind) {
      case FormatPiece::Kind::kLiteral: p.regex += Escaped(piece.text); break;
      case FormatPiece::Kind::kPrefix: p.regex += Escaped(prefix); break;
      case FormatPiece::Kind::kSeq: token(p.seq, "(-?[0-9]+)"); break;
      case FormatPiece::Kind::kYear: token(p.year, "([0-9]{4})"); break;
      case FormatPiece::Kind::kYearShort: token(p.year_short, "([0-9]{2})"); break;
      case FormatPiece::Kind::kMonth: token(p.month, "(0[1-9]|1[0-2])"); break;
    }
  p.regex += '$';
  return p;
}

}  // namespace

// Every issued number of the kind is matched against the scheme's pattern; a match names the counter
// value and the year and month the scheme would need to write it. It is in reach when that time is now
// or later and the counter of its period (the never-resetting one, or the period's row, which may exist
// ahead of now after a time zone change) has not yet passed the value. A two-digit year is read as the
// year with those digits nearest to now: the same digits a century on are the format's own choice.
Result<std::optional<std::string>> NumberingSchemeRepository::FindRepeat(const Context& ctx,
                                                                         const NumberDraw& draws) const {
  const auto& scheme = *draws.scheme;
  Pattern pattern = PatternOf(*draws.pieces, draws.prefix);
  if (pattern.seq == 0) return Fail("numbering: a scheme without {seq} cannot be checked");

  db::Params params{db::ToParam(clock_()), db::ToParam(scheme.time_zone), db::ToParam(pattern.regex),
                    db::ToParam(draws.kind)};
  std::string sql(kNowHead);
  std::string year = "NULL::int";
  if (pattern.year != 0)
    year = fmt::format("m.g[{}]::int", pattern.year);
  else if (pattern.year_short != 0)
    year = fmt::format("(cur.y - 49 + ((m.g[{}]::int - (cur.y - 49)) % 100 + 100) % 100)", pattern.year_short);
  std::string month = pattern.month != 0 ? fmt::format("m.g[{}]::int", pattern.month) : "NULL::int";
  sql += fmt::format(
      "p AS (SELECT m.letter_number, m.g[{0}] AS s, m.g[{0}]::numeric AS v, {1} AS y, {2} AS mo, cur.y AS cy, "
      "cur.m AS cm FROM m, cur WHERE m.g IS NOT NULL",
      pattern.seq, year, month);
  if (pattern.year != 0 && pattern.year_short != 0)
    sql += fmt::format(" AND m.g[{}]::int = m.g[{}]::int % 100", pattern.year_short, pattern.year);
  sql += ") SELECT c.letter_number FROM p c";

  std::string counter;
  if (scheme.reset == entities::kResetNever) {
    counter = kNeverCounter;
  } else {
    std::string period = "lpad(c.y::text, 4, '0')";
    if (scheme.reset == entities::kResetMonthly) period += " || '-' || lpad(c.mo::text, 2, '0')";
    sql += fmt::format(" LEFT JOIN letter_number_counters k ON k.kind = ? AND k.period = {}", period);
    params.push_back(db::ToParam(draws.kind));
    counter = "COALESCE(k.value, 0)";
  }
  sql += " WHERE ";
  sql += kPaddedCounter;
  sql += " = c.s AND ";
  params.push_back(db::ToParam(scheme.width));
  params.push_back(db::ToParam(scheme.width));
  sql += kCounterReach;
  sql += " AND (c.y IS NULL OR c.y > c.cy OR (c.y = c.cy AND (c.mo IS NULL OR c.mo >= c.cm))) AND c.v > ";
  sql += counter;
  if (scheme.reset == entities::kResetNever) params.push_back(db::ToParam(draws.sequence_key));
  sql += " ORDER BY c.v, c.letter_number LIMIT 1";

  auto rows = DBFromContext(ctx, *db_).Run(ctx, db::Rebind(sql), params);
  if (!rows) return Fail(rows.error());
  if (rows->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

}  // namespace korvane::repository
