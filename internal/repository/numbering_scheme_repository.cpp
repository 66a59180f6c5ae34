#include "internal/repository/numbering_scheme_repository.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {

using entities::FormatPiece;

// "Now" in the scheme's zone (its year and month) and, for a never-resetting scheme, that counter's value
// (its next draw takes the value after it); computed once.
constexpr std::string_view kNowHead =
    "WITH cur AS MATERIALIZED (SELECT to_char(l, 'YYYY')::int AS y, to_char(l, 'MM')::int AS m, "
    "to_char(l, 'YYYY') AS yt, ";
constexpr std::string_view kNowTail = " AS base FROM (SELECT ?::timestamptz AT TIME ZONE ?::text AS l) t), ";
constexpr std::string_view kNeverCounter =
    "COALESCE((SELECT CASE WHEN jsonb_typeof(s.value -> 'value') = 'number' THEN trunc((s.value ->> 'value')::numeric) "
    "ELSE 0 END FROM app_settings s WHERE s.key = ?), 0)";

// {seq} as the draws write it: the counter zero-padded to the width, never cut; a negative value (only a
// never-resetting counter edited below zero) keeps its sign in front and one place less for digits. A
// text the draws would write differently (a padding too short or too long) is out of the scheme's reach.
constexpr std::string_view kPaddedCounter =
    "(CASE WHEN c.v < 0 THEN '-' || lpad(abs(c.v)::text, greatest(?::int - 1, length(abs(c.v)::text)), '0') "
    "ELSE lpad(c.v::text, greatest(?::int, length(c.v::text)), '0') END)";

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
  int seq_places = 0;        // how many times {seq} stands in the format
  std::size_t fixed = 0;     // the characters of everything but {seq}
  // Where the first {yyyy} stands when nothing of varying length comes before it (1-based, from the
  // start) or after it (characters after it); nullopt when neither is so.
  std::optional<std::size_t> year_from_start, year_before_end;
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
  p.fixed = entities::LongestNumber(pieces, prefix, 0);
  p.seq_places = static_cast<int>(std::count_if(pieces.begin(), pieces.end(),
                                                [](const auto& x) { return x.kind == FormatPiece::Kind::kSeq; }));
  auto first_year = std::find_if(pieces.begin(), pieces.end(),
                                 [](const auto& x) { return x.kind == FormatPiece::Kind::kYear; });
  if (first_year != pieces.end()) {
    auto seq_in = [](auto from, auto to) {
      return std::any_of(from, to, [](const auto& x) { return x.kind == FormatPiece::Kind::kSeq; });
    };
    std::vector<FormatPiece> before(pieces.begin(), first_year), after(first_year + 1, pieces.end());
    if (!seq_in(before.begin(), before.end()))
      p.year_from_start = entities::LongestNumber(before, prefix, 0) + 1;
    else if (!seq_in(after.begin(), after.end()))
      p.year_before_end = entities::LongestNumber(after, prefix, 0);
  }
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

  const bool never = scheme.reset == entities::kResetNever;
  db::Params params;
  std::string sql(kNowHead);
  if (never) {
    sql += kNeverCounter;
    params.push_back(db::ToParam(draws.sequence_key));
  } else {
    sql += "0::numeric";
  }
  sql += kNowTail;
  params.push_back(db::ToParam(clock_()));
  params.push_back(db::ToParam(scheme.time_zone));

  // Each issued number is matched once (the match is a row source, so its captures are not matched
  // again for each use). Before it, two cheap tests leave out what cannot be in reach: a number too short
  // to hold a counter past the never-resetting one's value (or the width), and one whose {yyyy}, where it
  // stands at a fixed place, is a year gone by. "Now" is read through subqueries, computed once before the
  // scan, so that these tests run on each row as it is read.
  std::string year = "NULL::int";
  if (pattern.year != 0)
    year = fmt::format("r.g[{}]::int", pattern.year);
  else if (pattern.year_short != 0)
    year = fmt::format("((SELECT y FROM cur) - 49 + ((r.g[{}]::int - ((SELECT y FROM cur) - 49)) % 100 + 100) % 100)",
                       pattern.year_short);
  std::string month = pattern.month != 0 ? fmt::format("r.g[{}]::int", pattern.month) : "NULL::int";
  sql += fmt::format(
      "p AS (SELECT n.letter_number, r.g[{0}] AS s, r.g[{0}]::numeric AS v, {1} AS y, {2} AS mo "
      "FROM letter_numbers n CROSS JOIN LATERAL regexp_matches(n.letter_number, ?) AS r(g) "
      "WHERE n.kind = ? AND length(n.letter_number) >= {3} + {4} * greatest(?::int, "
      "(SELECT CASE WHEN base >= 0 THEN length((base + 1)::text) ELSE 0 END FROM cur))",
      pattern.seq, year, month, pattern.fixed, pattern.seq_places);
  params.push_back(db::ToParam(pattern.regex));
  params.push_back(db::ToParam(draws.kind));
  params.push_back(db::ToParam(scheme.width));
  if (pattern.year_from_start)
    sql += fmt::format(" AND substr(n.letter_number, {}, 4) >= (SELECT yt FROM cur)", *pattern.year_from_start);
  else if (pattern.year_before_end)
    sql += fmt::format(" AND substr(n.letter_number, length(n.letter_number) - {}, 4) >= (SELECT yt FROM cur)",
                       *pattern.year_before_end + 3);
  if (pattern.year != 0 && pattern.year_short != 0)
    sql += fmt::format(" AND r.g[{}]::int = r.g[{}]::int % 100", pattern.year_short, pattern.year);
  sql += ") SELECT c.letter_number FROM p c";

  std::string counter = "(SELECT base FROM cur)";
  if (!never) {
    std::string period = "lpad(c.y::text, 4, '0')";
    if (scheme.reset == entities::kResetMonthly) period += " || '-' || lpad(c.mo::text, 2, '0')";
    sql += fmt::format(" LEFT JOIN letter_number_counters k ON k.kind = ? AND k.period = {}", period);
    params.push_back(db::ToParam(draws.kind));
    counter = "COALESCE(k.value, 0)";
  }
  sql += " WHERE (c.y IS NULL OR c.y > (SELECT y FROM cur) OR (c.y = (SELECT y FROM cur) AND "
         "(c.mo IS NULL OR c.mo >= (SELECT m FROM cur)))) AND ";
  sql += kCounterReach;
  sql += " AND ";
  sql += kPaddedCounter;
  params.push_back(db::ToParam(scheme.width));
  params.push_back(db::ToParam(scheme.width));
  sql += " = c.s AND c.v > ";
  sql += counter;
  sql += " ORDER BY c.v, c.letter_number LIMIT 1";

  auto rows = DBFromContext(ctx, *db_).Run(ctx, db::Rebind(sql), params);
  if (!rows) return Fail(rows.error());
  if (rows->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

}  // namespace korvane::repository
