#include "internal/repository/letter_search_repository.hpp"

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {

using entities::LetterSearchFilter;
using entities::LetterSearchSort;

// Each register's hits are decided on its search rows alone: a row carries copies of the letter's
// columns that the lists' conditions and the filters read, under the same names, so the rows are read
// under the letter table's name and those conditions apply to them as written. Only the page's rows
// are joined to their letters.
//
// Ranked by the heading words (numbers and subject) alone: a letter whose heading holds the query's
// words ranks above one that only mentions them further down, and the small vector keeps the rank's
// cost per letter found a fraction of the whole document's.
//
// The query text is bound twice per register: once to rank, once to match (as it stands, or with its
// words matched by leading characters turned into the whole words that begin so). Each use is folded
// into a constant when the statement is planned, so the planner sees the words it looks for.
constexpr std::string_view kIncomingHits =
    "SELECT 'incoming'::text AS kind, letters_incoming.letter_id AS id, letters_incoming.created_at, "
    "ts_rank(letters_incoming.heading, letter_search_query(?)) AS rank "
    "FROM letter_search letters_incoming "
    "WHERE letters_incoming.kind = 'incoming' AND letters_incoming.document @@ ";
constexpr std::string_view kOutgoingHits =
    "SELECT 'outgoing'::text AS kind, letters_outgoing.letter_id AS id, letters_outgoing.created_at, "
    "ts_rank(letters_outgoing.heading, letter_search_query(?)) AS rank "
    "FROM letter_search letters_outgoing "
    "WHERE letters_outgoing.kind = 'outgoing' AND letters_outgoing.document @@ ";
constexpr std::string_view kMatchAsTyped = "letter_search_query(?)";
constexpr std::string_view kMatchExpanded = "letter_search_match(?)";

// The text index gathers every word that begins with given characters before it can match them,
// which over a large register costs more than the rest of a search; the words table turns them into
// the few whole words the register holds (see letter_search_expand), an answer the same as the
// prefix's. One statement before the search, planned on its own, so the search's plan still sees
// its words as constants.
constexpr std::string_view kExpand = "SELECT letter_search_expand(letter_search_query(?))::text";

// The list's condition for a caller who is not an administrator (one of the letter's recipients),
// on the users the search row holds from the letter's recipients.
constexpr std::string_view kOutgoingLetterReadBy = "?::uuid = ANY(letters_outgoing.reader_ids)";

// A department takes part in an incoming letter as a recipient or as a target of one of its dispositions.
constexpr std::string_view kIncomingDepartment =
    "(EXISTS (SELECT 1 FROM letter_incoming_recipients r WHERE r.letter_id = letters_incoming.letter_id "
    "AND r.recipient_department_id = ?) OR EXISTS (SELECT 1 FROM letter_incoming_dispositions d "
    "JOIN letter_incoming_dispositions_department dd ON dd.letter_incoming_disposition_id = d.id "
    "WHERE d.letter_id = letters_incoming.letter_id AND dd.department_id = ?))";
// An outgoing letter's department is the one whose approval flow it follows.
constexpr std::string_view kOutgoingDepartment =
    "EXISTS (SELECT 1 FROM approval_flows f WHERE f.id = letters_outgoing.approval_flow_id AND f.department_id = ?)";

// The page's fragments: the subject, the description and the discussion entries' text of each letter.
constexpr std::string_view kPage =
    "SELECT (SELECT count(*) FROM hits) AS total, page.kind, page.id, "
    "coalesce(li.letter_number, lo.letter_number), coalesce(li.subject, lo.subject), "
    "coalesce(li.status, lo.status), page.created_at, page.rank, "
    "letter_search_mark(coalesce(li.subject, lo.subject), marked.q), "
    "letter_search_mark(coalesce(li.description, lo.description), marked.q), "
    "letter_search_mark(CASE WHEN page.kind = 'incoming' "
    "THEN (SELECT string_agg(d.message, E'\\n' ORDER BY d.created_at, d.id) FROM letter_incoming_discussions d "
    "WHERE d.letter_id = page.id) "
    "ELSE (SELECT string_agg(d.message, E'\\n' ORDER BY d.created_at, d.id) FROM letter_outgoing_discussions d "
    "WHERE d.letter_id = page.id) END, marked.q) "
    "FROM (SELECT letter_search_query(?) AS q) marked "
    "LEFT JOIN page ON true "
    "LEFT JOIN letters_incoming li ON page.kind = 'incoming' AND li.id = page.id "
    "LEFT JOIN letters_outgoing lo ON page.kind = 'outgoing' AND lo.id = page.id";

// Higher rank first; equal ones (and the date orders) newest first, then by id, so pages never overlap.
// `of` qualifies the columns ("" or "page.").
std::string OrderBy(LetterSearchSort sort, std::string_view of) {
  switch (sort) {
    case LetterSearchSort::kNewest: return fmt::format("ORDER BY {0}created_at DESC, {0}id", of);
    case LetterSearchSort::kOldest: return fmt::format("ORDER BY {0}created_at, {0}id", of);
    case LetterSearchSort::kRelevance: break;
  }
  return fmt::format("ORDER BY {0}rank DESC, {0}created_at DESC, {0}id", of);
}

struct Statement {
  std::string sql;
  db::Params params;

  void And(std::string_view condition) {
    sql += " AND ";
    sql += condition;
  }
  template <class T>
  void And(std::string_view condition, const T& value) {
    And(condition);
    params.push_back(db::ToParam(value));
  }
};

// The filters one register shares with the other, on its letter table's columns.
void AddCommon(Statement& st, std::string_view table, const LetterSearchFilter& f) {
  if (f.status) st.And(fmt::format("{}.status = ?", table), *f.status);
  if (f.from) st.And(fmt::format("{}.created_at >= ?", table), *f.from);
  if (f.to) st.And(fmt::format("{}.created_at <= ?", table), *f.to);
  if (f.priority_id) st.And(fmt::format("{}.priority_id = ?", table), *f.priority_id);
}

// What the hits are matched with: the query text and the function that reads it.
struct Match {
  std::string_view reader;
  std::string text;
};

void AddHits(Statement& st, std::string_view hits, const LetterSearchFilter& f, const Match& m) {
  st.sql += hits;
  st.sql += m.reader;
  st.params.push_back(db::ToParam(f.match));
  st.params.push_back(db::ToParam(m.text));
}

void AddIncoming(Statement& st, const LetterSearchFilter& f, const Match& m) {
  AddHits(st, kIncomingHits, f, m);
  st.And(kIncomingLetterListed);
  AddCommon(st, "letters_incoming", f);
  if (f.sender_institution_id) st.And("letters_incoming.sender_institution_id = ?", *f.sender_institution_id);
  if (f.department_id) {
    st.And(kIncomingDepartment, *f.department_id);
    st.params.push_back(db::ToParam(*f.department_id));
  }
}

void AddOutgoing(Statement& st, const LetterSearchFilter& f, const Match& m) {
  AddHits(st, kOutgoingHits, f, m);
  st.And(kOutgoingLetterLive);
  if (f.outgoing_reader) st.And(kOutgoingLetterReadBy, *f.outgoing_reader);
  AddCommon(st, "letters_outgoing", f);
  if (f.department_id) st.And(kOutgoingDepartment, *f.department_id);
}

}  // namespace

Result<LetterSearchPage> LetterSearchRepository::Search(const Context& ctx, const LetterSearchFilter& filter,
                                                        std::int64_t limit, std::int64_t offset) const {
  bool incoming = filter.incoming;
  bool outgoing = filter.outgoing && !filter.sender_institution_id;
  LetterSearchPage out;
  if (!incoming && !outgoing) return out;

  Match match{.reader = kMatchAsTyped, .text = filter.match};
  if (filter.by_prefix) {
    auto expanded = DBFromContext(ctx, *db_).Run(ctx, db::Rebind(std::string(kExpand)), {db::ToParam(filter.match)});
    if (!expanded) return Fail(expanded.error());
    if (expanded->size() != 1 || !expanded->Value(0, 0)) return Fail(ErrorKind::kInternal, "search: no expanded query");
    match = {.reader = kMatchExpanded, .text = std::string(expanded->Text(0, 0))};
  }

  Statement st{.sql = "WITH hits AS MATERIALIZED (", .params = {}};
  if (incoming) AddIncoming(st, filter, match);
  if (incoming && outgoing) st.sql += " UNION ALL ";
  if (outgoing) AddOutgoing(st, filter, match);
  st.sql += fmt::format("), page AS (SELECT kind, id, created_at, rank FROM hits {} LIMIT ? OFFSET ?) ",
                        OrderBy(filter.sort, ""));
  st.params.push_back(db::ToParam(limit));
  st.params.push_back(db::ToParam(offset));
  st.sql += kPage;
  st.params.push_back(db::ToParam(filter.highlight));
  st.sql += ' ';
  st.sql += OrderBy(filter.sort, "page.");

  auto rows = DBFromContext(ctx, *db_).Run(ctx, db::Rebind(st.sql), st.params);
  if (!rows) return Fail(rows.error());
  for (int r = 0; r < rows->size(); ++r) {
    if (r == 0)
      if (auto s = db::FromText(rows->Text(0, 0), out.total); !s) return Fail(s.error());
    if (!rows->Value(r, 1)) continue;  // nothing on this page
    entities::LetterSearchHit hit;
    Status s = db::FromText(rows->Text(r, 1), hit.kind);
    if (s) s = db::FromText(rows->Text(r, 2), hit.id);
    if (s) s = db::FromColumn(rows->Value(r, 3), hit.letter_number);
    if (s) s = db::FromColumn(rows->Value(r, 4), hit.subject);
    if (s) s = db::FromColumn(rows->Value(r, 5), hit.status);
    if (s) s = db::FromText(rows->Text(r, 6), hit.created_at);
    if (s) s = db::FromText(rows->Text(r, 7), hit.rank);
    if (s) s = db::FromColumn(rows->Value(r, 8), hit.subject_mark);
    if (s) s = db::FromColumn(rows->Value(r, 9), hit.description_mark);
    if (s) s = db::FromColumn(rows->Value(r, 10), hit.discussion_mark);
    if (!s) return Fail(s.error());
    out.hits.push_back(std::move(hit));
  }
  return out;
}

}  // namespace korvane::repository
