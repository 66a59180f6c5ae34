#include "internal/repository/letter_incoming_repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::Institution;
using entities::LetterIncoming;
using entities::LetterIncomingActivityLog;
using entities::LetterIncomingAttachment;
using entities::LetterIncomingRecipient;
using entities::Priority;

namespace {

constexpr std::string_view kSoftDeleteSql =
    "UPDATE letters_incoming SET deleted_at = CURRENT_TIMESTAMP WHERE id = ? AND deleted_at IS NULL";
const std::string kLiveCountSql = "SELECT COALESCE(SUM(incoming), 0) FROM letter_counts";
// Ties of created_at fall back to the id, so every read of the pages gives one order.
constexpr std::string_view kListOrder = " ORDER BY letters_incoming.created_at DESC, letters_incoming.id DESC";
constexpr std::string_view kAttachmentOrder =
    "letter_incoming_attachments.uploaded_at ASC, letter_incoming_attachments.id ASC";

// Each distinct key once, in first-seen order.
template <class T, class F>
std::vector<Uuid> Keys(const std::vector<T>& rows, F&& key_of) {
  std::vector<Uuid> keys;
  std::unordered_set<Uuid> seen;
  for (const auto& row : rows) {
    std::optional<Uuid> key = key_of(row);
    if (key && seen.insert(*key).second) keys.push_back(*key);
  }
  return keys;
}

template <class T>
std::unordered_map<Uuid, T> ById(std::vector<T> rows) {
  std::unordered_map<Uuid, T> out;
  for (auto& row : rows) {
    Uuid id = row.id;
    out.emplace(id, std::move(row));
  }
  return out;
}

// Insert times that keep the list's order when read back by time: each row not yet stamped gets now,
// or one microsecond after the previous row when the clock has not moved on.
template <class T>
void StampInOrder(std::vector<T>& rows, Time T::*member) {
  Time last;
  for (auto& row : rows) {
    if ((row.*member).IsZero()) {
      Time now = Time::Now();
      if (!last.IsZero() && now <= last) now = Time(last.UnixMicros() + 1, now.OffsetSeconds());
      row.*member = now;
    }
    last = row.*member;
  }
}

// The rows are sent without being read back (db::InsertMany): in a transaction they travel with its next
// statement that needs an answer. Their ids are drawn here, so each record still names its row.
template <class T>
Status InsertAll(db::Executor& ex, const Context& ctx, std::vector<T>& rows) {
  if (rows.empty()) return Fail(std::string(kEmptySliceFound));
  for (auto& row : rows)
    if (row.id.IsNil()) row.id = Uuid::NewV4();
  return db::InsertMany(ex, ctx, rows);
}

}  // namespace

Status LetterIncomingRepository::Create(const Context& ctx, LetterIncoming& letter) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, letter);
}

Status LetterIncomingRepository::CreateUnnumbered(const Context& ctx, LetterIncoming& letter) const {
  return InsertUnnumbered(DBFromContext(ctx, *db_), ctx, letter);
}

DrawnWrite LetterIncomingRepository::NumberDrawn(LetterIncoming& letter) const { return DrawnUpdate(letter); }

Result<LetterIncoming> LetterIncomingRepository::Get(const Context& ctx, const Uuid& id) const {
  return db::First<LetterIncoming>(DBFromContext(ctx, *db_), ctx, "letters_incoming.id = ?", id);
}

Result<LetterIncoming> LetterIncomingRepository::Open(const Context& ctx, const Uuid& id, const Uuid& reader) const {
  // The letter joined to its priority and sender institution, one row per attachment in upload order
  // (one with NULL attachment columns without any). The receipt is written by the same statement, for a
  // letter that exists, and a receipt already there is kept as it is.
  static const std::string sql = fmt::format(
      "WITH receipt AS (INSERT INTO letter_incoming_reads (letter_id, user_id) "
      "SELECT id, $2::uuid FROM letters_incoming WHERE id = $1::uuid ON CONFLICT DO NOTHING) "
      "SELECT {}, {}, {}, {} FROM (SELECT {} FROM letters_incoming WHERE letters_incoming.id = $1::uuid "
      "ORDER BY letters_incoming.id LIMIT 1) l "
      "LEFT JOIN {} pr ON pr.id = l.priority_id LEFT JOIN {} si ON si.id = l.sender_institution_id "
      "LEFT JOIN {} a ON a.letter_id = l.id ORDER BY a.uploaded_at, a.id",
      db::ColumnsOf<LetterIncoming>("l"), db::ColumnsOf<Priority>("pr"), db::ColumnsOf<Institution>("si"),
      db::ColumnsOf<LetterIncomingAttachment>("a"), db::Columns<LetterIncoming>(), Priority::kTable,
      Institution::kTable, LetterIncomingAttachment::kTable);
  auto rows = DBFromContext(ctx, *db_).Run(ctx, sql, db::MakeParams(id, reader));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(NotFound());
  constexpr int kPriorityAt = db::ColumnCount<LetterIncoming>();
  constexpr int kInstitutionAt = kPriorityAt + db::ColumnCount<Priority>();
  constexpr int kAttachmentAt = kInstitutionAt + db::ColumnCount<Institution>();
  LetterIncoming letter;
  if (auto s = db::ScanAt(*rows, 0, 0, letter); !s) return Fail(s.error());
  if (!rows->IsNull(0, kPriorityAt)) {
    if (auto s = db::ScanAt(*rows, 0, kPriorityAt, letter.priority.emplace()); !s) return Fail(s.error());
  }
  if (!rows->IsNull(0, kInstitutionAt)) {
    if (auto s = db::ScanAt(*rows, 0, kInstitutionAt, letter.sender_institution.emplace()); !s) return Fail(s.error());
  }
  for (int r = 0; r < rows->size(); ++r) {
    if (rows->IsNull(r, kAttachmentAt)) continue;
    if (auto s = db::ScanAt(*rows, r, kAttachmentAt, letter.attachments.emplace_back()); !s) return Fail(s.error());
  }
  return letter;
}

Result<LetterIncoming> LetterIncomingRepository::GetForUpdate(const Context& ctx, const Uuid& id) const {
  return db::FirstForUpdate<LetterIncoming>(DBFromContext(ctx, *db_), ctx, "letters_incoming.id = ?", id);
}

Status LetterIncomingRepository::Update(const Context& ctx, const LetterIncoming& letter) const {
  auto updated =
      db::UpdateFromRecord(DBFromContext(ctx, *db_), ctx, letter, "id = ? AND deleted_at IS NULL", letter.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Status LetterIncomingRepository::SoftDelete(const Context& ctx, const Uuid& id) const {
  auto deleted = db::Exec(DBFromContext(ctx, *db_), ctx, kSoftDeleteSql, id);
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

Result<IncomingLetterPage> LetterIncomingRepository::List(const Context& ctx, const ListIncomingLettersFilter& filter,
                                                          std::int64_t limit, std::int64_t offset) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  std::string where = fmt::format(" WHERE {}", kIncomingLetterListed);
  db::Params params;
  if (filter.Status) {
    where += " AND letters_incoming.status = ?";
    params.push_back(db::ToParam(*filter.Status));
  }
  if (filter.Query) {
    // The text is a bound value: "%" and "_" in it act as wildcards, nothing reaches the SQL itself.
    where += " AND (letters_incoming.subject ILIKE ? OR letters_incoming.reference_number ILIKE ?)";
    std::string pattern = "%" + *filter.Query + "%";
    params.push_back(db::ToParam(pattern));
    params.push_back(db::ToParam(pattern));
  }

  // Without a filter the total is the count the writes to the letters keep (a few rows, whatever the
  // size of the register); with one, the matching letters are counted.
  auto counted = params.empty() ? ex.Run(ctx, kLiveCountSql, {})
                                : ex.Run(ctx, db::Rebind("SELECT COUNT(*) FROM letters_incoming" + where), params);
  if (!counted) return Fail(counted.error());
  IncomingLetterPage page;
  if (auto s = db::FromText(counted->Text(0, 0), page.total); !s) return Fail(s.error());

  std::string sql = fmt::format("SELECT {} FROM letters_incoming{}{} LIMIT ? OFFSET ?", db::Columns<LetterIncoming>(),
                                where, kListOrder);
  params.push_back(db::ToParam(limit));
  params.push_back(db::ToParam(offset));
  auto rows = ex.Run(ctx, db::Rebind(sql), params);
  if (!rows) return Fail(rows.error());
  auto letters = db::ScanAll<LetterIncoming>(*rows);
  if (!letters) return Fail(letters.error());
  page.letters = std::move(*letters);
  return page;
}

Status LetterIncomingRepository::LoadRelations(const Context& ctx, std::vector<LetterIncoming>& letters) const {
  if (letters.empty()) return Ok();
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto letter_ids = Keys(letters, [](const LetterIncoming& l) { return std::optional<Uuid>(l.id); });
  auto attachments = db::FindIn<LetterIncomingAttachment>(ex, ctx, "letter_id", letter_ids, kAttachmentOrder);
  if (!attachments) return Fail(attachments.error());
  auto priorities = db::FindIn<Priority>(ex, ctx, "id", Keys(letters, [](const LetterIncoming& l) { return l.priority_id; }));
  if (!priorities) return Fail(priorities.error());
  auto institutions = db::FindIn<Institution>(
      ex, ctx, "id", Keys(letters, [](const LetterIncoming& l) { return l.sender_institution_id; }));
  if (!institutions) return Fail(institutions.error());

  auto by_letter =
      db::GroupBy<LetterIncomingAttachment, Uuid>(std::move(*attachments), &LetterIncomingAttachment::letter_id);
  auto priority_by_id = ById(std::move(*priorities));
  auto institution_by_id = ById(std::move(*institutions));
  for (auto& letter : letters) {
    letter.attachments.clear();
    // Each letter of the page once, so its attachments can be moved rather than copied.
    if (auto it = by_letter.find(letter.id); it != by_letter.end()) letter.attachments = std::move(it->second);
    letter.priority.reset();
    if (letter.priority_id)
      if (auto it = priority_by_id.find(*letter.priority_id); it != priority_by_id.end()) letter.priority = it->second;
    letter.sender_institution.reset();
    if (letter.sender_institution_id)
      if (auto it = institution_by_id.find(*letter.sender_institution_id); it != institution_by_id.end())
        letter.sender_institution = it->second;
  }
  return Ok();
}

Status LetterIncomingAttachmentRepository::CreateBulk(const Context& ctx,
                                                      std::vector<LetterIncomingAttachment>& list) const {
  StampInOrder(list, &LetterIncomingAttachment::uploaded_at);
  return InsertAll(DBFromContext(ctx, *db_), ctx, list);
}

Result<std::vector<LetterIncomingAttachment>> LetterIncomingAttachmentRepository::ListByLetter(
    const Context& ctx, const Uuid& letter_id) const {
  return db::FindIn<LetterIncomingAttachment>(DBFromContext(ctx, *db_), ctx, "letter_id", std::vector<Uuid>{letter_id},
                                              kAttachmentOrder);
}

Status LetterIncomingRecipientRepository::CreateBulk(const Context& ctx,
                                                     std::vector<LetterIncomingRecipient>& recs) const {
  return InsertAll(DBFromContext(ctx, *db_), ctx, recs);
}

Status LetterIncomingActivityLogRepository::Create(const Context& ctx, LetterIncomingActivityLog& entry) const {
  // Stamped here rather than by the column default (the transaction's start time), so the rows of one
  // transaction keep the order they were written in.
  if (entry.occurred_at.IsZero()) entry.occurred_at = Time::Now();
  // Sent with its id drawn here: the audit entry that names the row follows it in the same round trip.
  std::vector<LetterIncomingActivityLog> one{entry};
  if (auto s = InsertAll(DBFromContext(ctx, *db_), ctx, one); !s) return s;
  entry = std::move(one.front());
  return Ok();
}

}  // namespace korvane::repository
