#include "internal/repository/letter_number_repository.hpp"

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {

using entities::FormatPiece;

// The registration time as a local time of the scheme's zone, for the period and the date tokens.
constexpr std::string_view kLocalTime = "WITH p AS (SELECT (?::timestamptz AT TIME ZONE ?::text) AS local), ";

// A periodic scheme counts in the row of its period, created by the period's first letter (which gets
// 1). Creating, locking, reading and advancing the row is one statement: a second registration of the
// period waits on the row until the first one's transaction ends, then reads its value.
constexpr std::string_view kAdvancePeriodHead =
    "c(period, v) AS (INSERT INTO letter_number_counters AS c (kind, period, value) SELECT ?, ";
constexpr std::string_view kAdvancePeriodTail =
    ", 1 FROM p ON CONFLICT (kind, period) DO UPDATE SET value = c.value + 1, updated_at = CURRENT_TIMESTAMP "
    "RETURNING c.period, c.value::numeric), ";
constexpr std::string_view kYearPeriod = "to_char(p.local, 'YYYY')";
constexpr std::string_view kMonthPeriod = "to_char(p.local, 'YYYY-MM')";

// {seq}: the counter zero-padded to the width, never cut; a negative value (only a never-resetting
// counter edited below zero) keeps its sign in front and one place less for digits.
constexpr std::string_view kPaddedSequence =
    "(CASE WHEN c.v < 0 THEN '-' || lpad(abs(c.v)::text, greatest(?::int - 1, length(abs(c.v)::text)), '0') "
    "ELSE lpad(c.v::text, greatest(?::int, length(c.v::text)), '0') END)";

constexpr std::string_view kRegister =
    "INSERT INTO letter_numbers (kind, period, sequence, letter_number, letter_id, issued_at) "
    "SELECT ?, n.period, n.v, n.letter_number, ?::uuid, ?::timestamptz FROM n "
    "ON CONFLICT (kind, letter_number) DO NOTHING ";
constexpr std::string_view kRegisterReturning = "RETURNING letter_number, period, sequence::text";
constexpr std::string_view kDrawOnly = "SELECT n.letter_number, n.period, n.v::text FROM n";
// The register's row, then the letter's, which reads the number from it: a number already issued
// writes neither (the statement answers no row, as the register's insert alone does).
constexpr std::string_view kDrawnHead = ", drawn AS (";
constexpr std::string_view kDrawnReturning =
    "RETURNING letter_number, period, sequence::text AS sequence, letter_id, issued_at), w AS (";
constexpr std::string_view kDrawnTail = ") SELECT drawn.letter_number, drawn.period, drawn.sequence, w.* FROM drawn, w";

// The void time is the letter's deletion time, written by the same transaction just before. {}: the
// kind's letters table.
constexpr std::string_view kVoidSql =
    "UPDATE letter_numbers n SET voided_at = l.deleted_at, voided_by = ? FROM {} l "
    "WHERE n.kind = ? AND n.letter_id = ? AND l.id = n.letter_id AND l.deleted_at IS NOT NULL "
    "AND n.voided_at IS NULL";

const std::string& VoidSql(std::string_view kind) {
  static const std::string incoming = fmt::format(kVoidSql, "letters_incoming");
  static const std::string outgoing = fmt::format(kVoidSql, "letters_outgoing");
  return kind == "outgoing" ? outgoing : incoming;
}

constexpr std::string_view kCountSql = "SELECT count(*) FROM letter_numbers WHERE kind = ?";
constexpr std::string_view kPageSql =
    "SELECT letter_number, sequence::text, period, letter_id, issued_at, voided_at, voided_by "
    "FROM letter_numbers WHERE kind = ?";
constexpr std::string_view kPageOrder = " ORDER BY period, sequence, id LIMIT ? OFFSET ?";
constexpr std::string_view kPeriodFilter = " AND period = ?";
// The sequences missing between each issued one and the one before it in its period; a period counts
// from 1, the never-resetting counter from its lowest issued value (it may have been started anywhere).
// Each run of missing values is cut at the list's bound, so a counter edited far ahead costs no more.
constexpr std::string_view kGapsHead =
    "SELECT d.period, g::text FROM ("
    "SELECT period, sequence, lag(sequence) OVER (PARTITION BY period ORDER BY sequence) AS prev "
    "FROM (SELECT DISTINCT period, sequence FROM letter_numbers WHERE kind = ?";
constexpr std::string_view kGapsTail =
    ") s) d, LATERAL (SELECT COALESCE(d.prev + 1, CASE WHEN d.period = '' THEN d.sequence ELSE 1 END) AS first) f, "
    "LATERAL generate_series(f.first, least(d.sequence - 1, f.first + ?::bigint - 1)) g "
    "ORDER BY d.period, g LIMIT ?";

constexpr std::string_view kTimeZoneSql = "SELECT EXISTS (SELECT 1 FROM pg_timezone_names WHERE name = ?)";

}  // namespace

Result<DrawnNumber> LetterNumberRepository::Draw(const Context& ctx, const NumberDraw& draw) const {
  DrawnNumber out;
  out.issued_at = draw.then && draw.then->issued_at ? *draw.then->issued_at : clock_();
  // Placeholders are numbered in the order they appear, so each value is added as its text is.
  db::Params params{db::ToParam(out.issued_at), db::ToParam(draw.scheme->time_zone)};
  std::string sql(kLocalTime);
  if (draw.scheme->reset == entities::kResetNever) {
    sql += "c0(v) AS (";
    sql += kAdvanceCounterSql;
    sql += "), c AS (SELECT ''::text AS period, v::numeric AS v FROM c0), ";
    params.push_back(db::ToParam(draw.sequence_key));
  } else {
    sql += kAdvancePeriodHead;
    sql += draw.scheme->reset == entities::kResetMonthly ? kMonthPeriod : kYearPeriod;
    sql += kAdvancePeriodTail;
    params.push_back(db::ToParam(draw.kind));
  }
  sql += "n AS (SELECT c.period, c.v, (''";
  for (const auto& piece : *draw.pieces) {
    sql += " || ";
    switch (piece.kind) {
      case FormatPiece::Kind::kLiteral:
        sql += "?::text";
        params.push_back(db::ToParam(piece.text));
        break;
      case FormatPiece::Kind::kPrefix:
        sql += "?::text";
        params.push_back(db::ToParam(draw.prefix));
        break;
      case FormatPiece::Kind::kSeq:
        sql += kPaddedSequence;
        params.push_back(db::ToParam(draw.scheme->width));
        params.push_back(db::ToParam(draw.scheme->width));
        break;
      case FormatPiece::Kind::kYear: sql += "to_char(p.local, 'YYYY')"; break;
      case FormatPiece::Kind::kYearShort: sql += "to_char(p.local, 'YY')"; break;
      case FormatPiece::Kind::kMonth: sql += "to_char(p.local, 'MM')"; break;
    }
  }
  sql += ") AS letter_number FROM c, p)";
  if (draw.letter_id) {
    if (draw.then) sql += kDrawnHead;
    sql += ' ';
    sql += kRegister;
    params.push_back(db::ToParam(draw.kind));
    params.push_back(db::ToParam(*draw.letter_id));
    params.push_back(db::ToParam(out.issued_at));
    if (draw.then) {
      sql += kDrawnReturning;
      sql += draw.then->sql;
      params.insert(params.end(), draw.then->params.begin(), draw.then->params.end());
      sql += kDrawnTail;
    } else {
      sql += kRegisterReturning;
    }
  } else {
    sql += ' ';
    sql += kDrawOnly;
  }
  auto rows = DBFromContext(ctx, *db_).Run(ctx, db::Rebind(sql), params);
  if (!rows) return Fail(rows.error());
  // A number already in the register: the counter has moved past it all the same.
  if (draw.letter_id && rows->size() == 0) return Fail(ErrorKind::kDuplicate, std::string(kNumberTaken));
  if (rows->size() != 1 || rows->IsNull(0, 0)) return Fail("letter_numbers: the number was not returned");
  out.letter_number = std::string(rows->Text(0, 0));
  out.period = std::string(rows->Text(0, 1));
  out.sequence = std::string(rows->Text(0, 2));
  if (draw.letter_id && draw.then)
    if (auto s = draw.then->read(*rows); !s) return Fail(s.error());
  return out;
}

Status LetterNumberRepository::Void(const Context& ctx, std::string_view kind, const Uuid& letter_id,
                                    const std::optional<Uuid>& by) const {
  auto voided = db::Exec(DBFromContext(ctx, *db_), ctx, VoidSql(kind), by, kind, letter_id);
  if (!voided) return Fail(voided.error());
  return Ok();
}

Result<entities::NumberPage> LetterNumberRepository::List(const Context& ctx, std::string_view kind,
                                                const std::optional<std::string>& period, std::int64_t limit,
                                                std::int64_t offset) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  db::Params filter{db::ToParam(kind)};
  std::string where;
  if (period) {
    where = kPeriodFilter;
    filter.push_back(db::ToParam(*period));
  }
  entities::NumberPage page;
  auto count = ex.Run(ctx, db::Rebind(std::string(kCountSql) + where), filter);
  if (!count) return Fail(count.error());
  page.total = std::stoll(std::string(count->Text(0, 0)));

  db::Params params = filter;
  params.push_back(db::ToParam(limit));
  params.push_back(db::ToParam(offset));
  auto rows = ex.Run(ctx, db::Rebind(std::string(kPageSql) + where + std::string(kPageOrder)), params);
  if (!rows) return Fail(rows.error());
  page.numbers.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    entities::RegisteredNumber n;
    n.letter_number = std::string(rows->Text(i, 0));
    n.sequence = std::string(rows->Text(i, 1));
    n.period = std::string(rows->Text(i, 2));
    n.letter_id = Uuid::Parse(rows->Text(i, 3)).value_or(Uuid{});
    n.issued_at = Time::Parse(rows->Text(i, 4)).value_or(Time{});
    if (auto at = rows->Value(i, 5)) n.voided_at = Time::Parse(*at);
    if (auto by = rows->Value(i, 6)) n.voided_by = Uuid::Parse(*by);
    page.numbers.push_back(std::move(n));
  }

  params = filter;
  params.push_back(db::ToParam(kMaxGapsListed));
  params.push_back(db::ToParam(kMaxGapsListed));
  auto gaps = ex.Run(ctx, db::Rebind(std::string(kGapsHead) + where + std::string(kGapsTail)), params);
  if (!gaps) return Fail(gaps.error());
  for (int i = 0; i < gaps->size(); ++i)
    page.gaps.push_back({std::string(gaps->Text(i, 0)), std::string(gaps->Text(i, 1))});
  return page;
}

Result<bool> LetterNumberRepository::IsTimeZone(const Context& ctx, std::string_view name) const {
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, kTimeZoneSql, name);
  if (!rows) return Fail(rows.error());
  return rows->size() == 1 && rows->Text(0, 0) == "t";
}

}  // namespace korvane::repository
