/*
 * Reads and writes outgoing letters with their recipients, attachments, discussions and activity
 * log. A letter read starts from one statement that joins priority and institution, then loads
 * recipients, attachments and approvals with one statement each for all the letters at hand and
 * hands the rows out by letter id. A single letter or discussion entry is put into a one-element
 * vector, so that it takes the same loading path as a list. Letter reads and updates skip rows
 * with deleted_at set. Statements run on the executor DBFromContext picks, so they can take part
 * in a caller's transaction, which the row lock and the two-step numbering depend on.
 */
#include "internal/repository/letter_outgoing_repository.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::Department;
using entities::Institution;
using entities::LetterOutgoing;
using entities::LetterOutgoingActivityLog;
using entities::LetterOutgoingApproval;
using entities::LetterOutgoingAttachment;
using entities::LetterOutgoingDiscussion;
using entities::LetterOutgoingDiscussionAttachment;
using entities::LetterOutgoingRecipient;
using entities::Priority;
using entities::User;
using entities::UserProfile;

namespace {

// The letter's columns that answers show (deleted_at is NULL on every row a read returns), with its
// priority and receiving institution read in the same statement as columns of their own.
const std::string& LetterSelect() {
  // Built once, on the first call, and shared afterwards. Columns carry the table name because the
  // joined tables have columns of the same name, such as id. The prefixes p_ and i_ must stay in
  // step with those ScanLetters looks for.
  static const std::string sql = [] {
    std::string columns;
    db::ForEachColumn<LetterOutgoing>([&](const auto& c) {
      if (c.name == "deleted_at") return;
      if (!columns.empty()) columns += ", ";
      columns += fmt::format("letters_outgoing.{}", c.name);
    });
    return fmt::format(
        "SELECT {}, {}, {} FROM letters_outgoing "
        "LEFT JOIN priorities p ON p.id = letters_outgoing.priority_id "
        "LEFT JOIN institutions i ON i.id = letters_outgoing.receiver_institution_id",
        columns, db::ColumnsAs<Priority>("p", "p_"), db::ColumnsAs<Institution>("i", "i_"));
  }();
  return sql;
}

// A NULL column leaves `out` untouched and is no error. Parsing does not throw, and `out` is
// assigned only once the record has been read in full.
template <class T>
Status ReadJsonColumn(const db::Rows& rows, int row, int column, std::optional<T>& out) {
  auto text = rows.Value(row, column);
  if (!text) return Ok();
  auto object = nlohmann::ordered_json::parse(*text, nullptr, false);
  T value;
  if (auto s = db::FromJsonObject(object, value); !s) return s;
  out = std::move(value);
  return Ok();
}

// Expects rows selected by LetterSelect. The letters, priorities and institutions are three scans
// of the same rows, so they are matched by position: entry r of each comes from row r.
Result<std::vector<LetterOutgoing>> ScanLetters(const db::Rows& rows) {
  auto letters = db::ScanAll<LetterOutgoing>(rows);
  if (!letters) return letters;
  auto priorities = db::ScanJoined<Priority>(rows, "p_");
  if (!priorities) return Fail(priorities.error());
  auto institutions = db::ScanJoined<Institution>(rows, "i_");
  if (!institutions) return Fail(institutions.error());
  for (std::size_t r = 0; r < letters->size(); ++r) {
    (*letters)[r].priority = std::move((*priorities)[r]);
    (*letters)[r].receiver_institution = std::move((*institutions)[r]);
  }
  return letters;
}

std::vector<Uuid> LetterIds(const std::vector<LetterOutgoing>& letters) {
  std::vector<Uuid> ids;
  ids.reserve(letters.size());
  for (const auto& l : letters) ids.push_back(l.id);
  return ids;
}

// Groups child rows by their letter_id and moves each group into the list member that `list`
// points to. A letter without rows keeps the list it had. Since a group is moved out, the letters
// must be distinct: a second copy of the same letter would find its group already emptied.
template <class T, class M>
void Attach(std::vector<LetterOutgoing>& letters, std::vector<T> rows, M LetterOutgoing::*list) {
  auto by_letter = db::GroupBy<T, Uuid>(std::move(rows), &T::letter_id);
  for (auto& letter : letters)
    if (auto it = by_letter.find(letter.id); it != by_letter.end()) letter.*list = std::move(it->second);
}

// In PostgreSQL true sorts above false, so DESC puts the primary recipient first. The id settles
// equal creation times, which keeps the order the same from one read to the next.
constexpr std::string_view kRecipientOrder =
    " ORDER BY letter_outgoing_recipients.is_primary DESC, letter_outgoing_recipients.created_at ASC, "
    "letter_outgoing_recipients.id ASC";

// Recipients of the letters; with `with_people`, each with its user (id, name, email) and department
// (id, name, code) joined into the same statement.
Result<std::vector<LetterOutgoingRecipient>> FindRecipients(db::Executor& ex, const Context& ctx,
                                                            const std::vector<Uuid>& letter_ids, bool with_people) {
  static const std::string plain = fmt::format(
      "SELECT {} FROM letter_outgoing_recipients WHERE letter_outgoing_recipients.letter_id = ANY(?){}",
      db::Columns<LetterOutgoingRecipient>(), kRecipientOrder);
  static const std::string people = fmt::format(
      "SELECT {}, u.id AS u_id, u.name AS u_name, u.email AS u_email, d.id AS d_id, d.name AS d_name, "
      "d.code AS d_code FROM letter_outgoing_recipients "
      "LEFT JOIN users u ON u.id = letter_outgoing_recipients.user_id "
      "LEFT JOIN departments d ON d.id = letter_outgoing_recipients.department_id "
      "WHERE letter_outgoing_recipients.letter_id = ANY(?){}",
      db::Columns<LetterOutgoingRecipient>(), kRecipientOrder);
  // An empty id list could match nothing, so the answer is given without a statement.
  if (letter_ids.empty()) return std::vector<LetterOutgoingRecipient>{};
  auto rows = db::Query(ex, ctx, with_people ? people : plain, letter_ids);
  if (!rows) return Fail(rows.error());
  auto recipients = db::ScanAll<LetterOutgoingRecipient>(*rows);
  // A failed scan leaves here too; past this point the joined columns are known to be in the
  // result.
  if (!recipients || !with_people) return recipients;
  int u_id = rows->Column("u_id"), u_name = rows->Column("u_name"), u_email = rows->Column("u_email");
  int d_id = rows->Column("d_id"), d_name = rows->Column("d_name"), d_code = rows->Column("d_code");
  for (int r = 0; r < rows->size(); ++r) {
    auto& recipient = (*recipients)[static_cast<std::size_t>(r)];
    // A NULL u_id means the recipient has no matching user, and recipient.user stays unset.
    // Otherwise the user is a partial record: id, name and email are filled, a NULL name or email
    // becomes an empty string, and the other fields keep their defaults.
    if (auto id = rows->Value(r, u_id)) {
      User user;
      if (auto s = db::FromText(*id, user.id); !s) return Fail(s.error());
      user.name = rows->Value(r, u_name).value_or("");
      user.email = rows->Value(r, u_email).value_or("");
      recipient.user = std::move(user);
    }
    // The department is handled like the user and independently of it, so a row may end up with
    // both, one or neither.
    if (auto id = rows->Value(r, d_id)) {
      Department department;
      if (auto s = db::FromText(*id, department.id); !s) return Fail(s.error());
      department.name = rows->Value(r, d_name).value_or("");
      department.code = rows->Value(r, d_code).value_or("");
      recipient.department = std::move(department);
    }
  }
  return recipients;
}

// The relations a letter answer shows, one statement per relation for all the letters.
Status LoadLetterRelations(db::Executor& ex, const Context& ctx, std::vector<LetterOutgoing>& letters,
                           bool recipient_people) {
  // The columns are listed by hand, so fields of the records that are not named here keep their
  // defaults after the read.
  static const std::string attachments_sql =
      "SELECT id, letter_id, file_url, file_name, file_type, uploaded_at FROM letter_outgoing_attachments "
      "WHERE letter_id = ANY(?) ORDER BY uploaded_at, id";
  // Covers all submissions of a letter, unlike the approval repository's ListByLetter, which
  // returns the newest alone. Ordering by created_at first keeps earlier rows ahead of later ones.
  static const std::string approvals_sql =
      "SELECT id, letter_id, step_order, parallel_group, is_required, approver_id, status, remarks, acted_at, "
      "created_at FROM letter_outgoing_approvals WHERE letter_id = ANY(?) "
      "ORDER BY created_at, step_order, parallel_group, id";
  // Without letters the three statements are skipped. With letters their number stays at three,
  // whether one letter is loaded or a full page.
  if (letters.empty()) return Ok();
  auto ids = LetterIds(letters);
  auto recipients = FindRecipients(ex, ctx, ids, recipient_people);
  if (!recipients) return Fail(recipients.error());
  // Each relation is attached as soon as it is read. If a later statement fails, the letters are
  // left partly filled, and the callers here then return the error instead of them.
  Attach(letters, std::move(*recipients), &LetterOutgoing::recipients);
  auto attachments = db::Find<LetterOutgoingAttachment>(ex, ctx, attachments_sql, ids);
  if (!attachments) return Fail(attachments.error());
  Attach(letters, std::move(*attachments), &LetterOutgoing::attachments);
  auto approvals = db::Find<LetterOutgoingApproval>(ex, ctx, approvals_sql, ids);
  if (!approvals) return Fail(approvals.error());
  Attach(letters, std::move(*approvals), &LetterOutgoing::approvals);
  return Ok();
}

// The suffix is appended straight after the WHERE clause, so one that is not empty must begin with
// a space. An id that is unknown and one whose letter is soft-deleted both end in NotFound, and
// the caller cannot tell them apart.
Result<LetterOutgoing> FirstLetter(db::Executor& ex, const Context& ctx, std::string_view suffix, const Uuid& id) {
  std::string sql = LetterSelect() + " WHERE letters_outgoing.id = ? AND letters_outgoing.deleted_at IS NULL";
  sql += suffix;
  auto rows = db::Query(ex, ctx, sql, id);
  if (!rows) return Fail(rows.error());
  auto letters = ScanLetters(*rows);
  if (!letters) return Fail(letters.error());
  if (letters->empty()) return Fail(NotFound());
  return std::move(letters->front());
}

// Only these columns can ever reach ORDER BY; the id after it makes equal values keep one order.
std::string OrderBy(const entities::ListOutgoingLettersFilter& filter) {
  // Without a sort column the newest letters come first, and SortOrder is not looked at.
  if (!filter.SortBy) return " ORDER BY letters_outgoing.created_at DESC, letters_outgoing.id DESC";
  static constexpr std::array<std::string_view, 4> kSortable = {"status", "subject", "issue_date", "letter_number"};
  std::string_view column = "created_at";
  // The text placed in the SQL comes from kSortable, not from the filter, and a name outside the
  // list falls back to created_at. Extending the list is therefore how another column becomes
  // sortable.
  for (auto name : kSortable)
    if (*filter.SortBy == name) column = name;
  // Only the exact spellings "desc" and "DESC" sort downwards; a missing order or "Desc" gives
  // ASC. SortBy "subject" with SortOrder "desc" yields " ORDER BY letters_outgoing.subject DESC,
  // letters_outgoing.id DESC".
  std::string_view direction = filter.SortOrder && (*filter.SortOrder == "desc" || *filter.SortOrder == "DESC") ? "DESC" : "ASC";
  return fmt::format(" ORDER BY letters_outgoing.{} {}, letters_outgoing.id {}", column, direction, direction);
}

// Builds the WHERE clause that the count and the page in List share, so both describe the same
// letters. The opening condition binds no value, and each filter field that is set adds a
// condition with its parameters. Placeholders are matched by position, so parameters must be
// pushed in the order their "?" appear in the text.
db::Conditions ListConditions(const entities::ListOutgoingLettersFilter& f) {
  db::Conditions where;
  where.text = fmt::format(" WHERE {}", kOutgoingLetterLive);
  if (f.Status) where.Add("letters_outgoing.status = ?", db::ToParam(*f.Status));
  // One search text is compared with three columns, so it is bound three times: Add takes the
  // first parameter and the two pushes supply the others, before a later condition can add its
  // own. A search for "tax" binds "%tax%", and ILIKE ignores case, so "Tax return" matches.
  if (f.Query) {
    // The text is bound as it is: % and _ inside it keep their pattern meaning.
    std::string pattern = "%" + *f.Query + "%";
    where.Add("(letters_outgoing.subject ILIKE ? OR letters_outgoing.reference_number ILIKE ? OR "
              "letters_outgoing.letter_number ILIKE ?)",
              db::ToParam(pattern));
    where.params.push_back(db::ToParam(pattern));
    where.params.push_back(db::ToParam(pattern));
  }
  if (f.CreatedBy) where.Add("letters_outgoing.created_by = ?", db::ToParam(*f.CreatedBy));
  if (f.UserID) where.Add(kOutgoingLetterReceivedBy, db::ToParam(*f.UserID));
  if (f.ReceiverInstitutionID)
    where.Add("letters_outgoing.receiver_institution_id = ?", db::ToParam(*f.ReceiverInstitutionID));
  if (f.PriorityID) where.Add("letters_outgoing.priority_id = ?", db::ToParam(*f.PriorityID));
  // Both ends of the range are included. A letter whose issue_date is NULL drops out as soon as
  // either end is given, because a comparison with NULL is not true.
  if (f.FromDate) where.Add("letters_outgoing.issue_date >= ?", db::ToParam(*f.FromDate));
  if (f.ToDate) where.Add("letters_outgoing.issue_date <= ?", db::ToParam(*f.ToDate));
  return where;
}

// The test on user_id separates a user without a profile, who gets NULL, from one whose profile
// merely has empty columns. The alias profile_json is the name FindUsersWithProfiles looks up.
std::string ProfileJson() {
  return fmt::format("CASE WHEN user_profiles.user_id IS NULL THEN NULL ELSE {} END AS profile_json",
                     db::JsonObjectOf<UserProfile>("user_profiles"));
}

}  // namespace

// Users with their profiles in one statement; shared by the letter and discussion reads.
Result<std::vector<User>> FindUsersWithProfiles(db::Executor& ex, const Context& ctx, const std::vector<Uuid>& ids) {
  // There is no ORDER BY, and an id that matches no user is simply absent, so callers must match
  // the result by user id and not by position in `ids`.
  static const std::string sql = fmt::format(
      "SELECT users.id, users.name, users.email, users.is_active, users.created_at, users.updated_at, {} "
      "FROM users LEFT JOIN user_profiles ON user_profiles.user_id = users.id WHERE users.id = ANY(?)",
      ProfileJson());
  if (ids.empty()) return std::vector<User>{};
  auto rows = db::Query(ex, ctx, sql, ids);
  if (!rows) return Fail(rows.error());
  auto users = db::ScanAll<User>(*rows);
  if (!users) return users;
  int profile = rows->Column("profile_json");
  // Row r and user r belong together because ScanAll ran over the same rows. A NULL profile_json
  // leaves the user's profile unset.
  for (int r = 0; r < rows->size(); ++r)
    if (auto s = ReadJsonColumn(*rows, r, profile, (*users)[static_cast<std::size_t>(r)].profile); !s)
      return Fail(s.error());
  return users;
}

namespace {

// Tells whether the row exists and hangs on this very letter; a row of another letter gives false,
// not an error. The table name is formatted into the SQL because an identifier cannot be bound as
// a parameter, so callers must pass a fixed name, as the BelongsTo methods do.
Result<bool> RowOfLetter(db::Executor& ex, const Context& ctx, std::string_view table, const Uuid& id,
                         const Uuid& letter_id) {
  auto rows = db::Query(ex, ctx, fmt::format("SELECT 1 FROM {} WHERE id = ? AND letter_id = ?", table), id, letter_id);
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

}  // namespace

// ---- letters ----------------------------------------------------------------------------------------

Status LetterOutgoingRepository::Create(const Context& ctx, LetterOutgoing& letter) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, letter);
}

// First half of registering a letter: id and created_at must be set beforehand, and NumberDrawn
// has to follow in the same transaction to replace the provisional number. The insert works on a
// copy of the letter, so values the database fills in reach the caller's record only when the
// drawn row is read back.
Status LetterOutgoingRepository::CreateUnnumbered(const Context& ctx, LetterOutgoing& letter) const {
  return InsertUnnumbered(DBFromContext(ctx, *db_), ctx, letter);
}

// The returned write keeps a reference to `letter` for the read-back but copies created_at right
// away, so the registration time must be final before this call.
DrawnWrite LetterOutgoingRepository::NumberDrawn(LetterOutgoing& letter) const { return DrawnUpdate(letter); }

// Recipients come without their user and department here, unlike in List, which asks for both.
Result<LetterOutgoing> LetterOutgoingRepository::Get(const Context& ctx, const Uuid& id) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto letter = FirstLetter(ex, ctx, "", id);
  if (!letter) return letter;
  std::vector<LetterOutgoing> one{std::move(*letter)};
  if (auto s = LoadLetterRelations(ex, ctx, one, false); !s) return Fail(s.error());
  return std::move(one.front());
}

// FOR UPDATE holds the row until the transaction ends, so the call is of use only inside one;
// outside, the lock would go with the statement. The plain select is needed because PostgreSQL
// refuses FOR UPDATE on the nullable side of an outer join, which LetterSelect contains.
// Relations, priority and institution are not loaded.
Result<LetterOutgoing> LetterOutgoingRepository::Lock(const Context& ctx, const Uuid& id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM letters_outgoing WHERE id = ? AND deleted_at IS NULL FOR UPDATE", db::Columns<LetterOutgoing>());
  auto found = db::Find<LetterOutgoing>(DBFromContext(ctx, *db_), ctx, sql, id);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(NotFound());
  return std::move(found->front());
}

// A light read for checks that need no more than the number and the status. The other fields of
// the returned letter hold defaults, not stored values.
Result<LetterOutgoing> LetterOutgoingRepository::GetRow(const Context& ctx, const Uuid& id) const {
  static const std::string sql =
      "SELECT id, letter_number, status FROM letters_outgoing WHERE id = ? AND deleted_at IS NULL";
  auto found = db::Find<LetterOutgoing>(DBFromContext(ctx, *db_), ctx, sql, id);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(NotFound());
  return std::move(found->front());
}

// The deleted_at condition keeps a soft-deleted letter from being changed. Only an error is passed
// on; the value of a successful update is dropped.
Status LetterOutgoingRepository::Update(const Context& ctx, const LetterOutgoing& letter) const {
  auto updated =
      db::UpdateFromRecord(DBFromContext(ctx, *db_), ctx, letter, "id = ? AND deleted_at IS NULL", letter.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

// The row stays in the table with a deletion time taken from this process's clock, not the
// database's. Because the condition asks for a NULL deleted_at, a repeated call leaves the first
// deletion time in place.
Status LetterOutgoingRepository::SoftDelete(const Context& ctx, const Uuid& id) const {
  auto updated = db::UpdateColumns<LetterOutgoing>(DBFromContext(ctx, *db_), ctx,
                                                   {{"deleted_at", db::ToParam(Time::Now())}},
                                                   "id = ? AND deleted_at IS NULL", id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

// Writes the status without looking at the present one, so whether the step from one status to the
// next is allowed has to be settled before the call.
Status LetterOutgoingRepository::UpdateStatus(const Context& ctx, const Uuid& id, std::string_view status) const {
  auto updated = db::UpdateColumns<LetterOutgoing>(DBFromContext(ctx, *db_), ctx, {{"status", db::ToParam(status)}},
                                                   "id = ? AND deleted_at IS NULL", id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Result<LetterOutgoingPage> LetterOutgoingRepository::List(const Context& ctx,
                                                          const entities::ListOutgoingLettersFilter& filter,
                                                          std::int64_t limit, std::int64_t offset) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  db::Conditions where = ListConditions(filter);
  // Without a filter (an administrator's usual page) the total is the count the writes to the letters
  // keep (a few rows, whatever the size of the register); with one, the matching letters are counted.
  // Every condition binds a value, so no value bound means no filter.
  static const std::string kLiveCountSql =
      "SELECT COALESCE(SUM(outgoing), 0) FROM letter_counts";
  // The assembled text still has "?" markers and must pass through Rebind before Run; the stored
  // count has none and is sent as it is. Total and page come from separate statements, so a letter
  // registered between them can make the two differ slightly.
  auto counted = where.params.empty()
                     ? ex.Run(ctx, kLiveCountSql, {})
                     : ex.Run(ctx, db::Rebind("SELECT count(*) FROM letters_outgoing" + where.text), where.params);
  if (!counted) return Fail(counted.error());
  LetterOutgoingPage page;
  if (auto s = db::FromText(counted->Text(0, 0), page.total); !s) return Fail(s.error());

  // Limit and offset are added to a copy, after the filter's values, because their placeholders
  // stand last in the text. With a status filter, limit 20 and offset 40, the parameters are
  // status, 20, 40 and the page holds matches 41 to 60.
  db::Params params = where.params;
  params.push_back(db::ToParam(limit));
  params.push_back(db::ToParam(offset));
  auto rows = ex.Run(ctx, db::Rebind(LetterSelect() + where.text + OrderBy(filter) + " LIMIT ? OFFSET ?"), params);
  if (!rows) return Fail(rows.error());
  auto letters = ScanLetters(*rows);
  if (!letters) return Fail(letters.error());
  // Relations are attached by letter id, so the order set by ORDER BY is kept in the page.
  if (auto s = LoadLetterRelations(ex, ctx, *letters, true); !s) return Fail(s.error());
  page.letters = std::move(*letters);
  return page;
}

Result<std::vector<User>> LetterOutgoingRepository::GetUsersByIDs(const Context& ctx,
                                                                  const std::vector<Uuid>& ids) const {
  return FindUsersWithProfiles(DBFromContext(ctx, *db_), ctx, ids);
}

// ---- recipients -------------------------------------------------------------------------------------

Status LetterOutgoingRecipientRepository::Create(const Context& ctx, LetterOutgoingRecipient& recipient) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, recipient);
}

Status LetterOutgoingRecipientRepository::CreateBulk(const Context& ctx,
                                                     std::vector<LetterOutgoingRecipient>& recipients) const {
  return db::CreateMany(DBFromContext(ctx, *db_), ctx, recipients);
}

// Uses the list query with a single id, so the order is the one letter reads give, and each
// recipient comes with user and department.
Result<std::vector<LetterOutgoingRecipient>> LetterOutgoingRecipientRepository::ListByLetter(
    const Context& ctx, const Uuid& letter_id) const {
  return FindRecipients(DBFromContext(ctx, *db_), ctx, {letter_id}, true);
}

// The row is found by its id alone. That it belongs to the letter in hand is not checked here;
// BelongsTo answers that.
Status LetterOutgoingRecipientRepository::Update(const Context& ctx, const LetterOutgoingRecipient& recipient) const {
  auto updated = db::UpdateFromRecord(DBFromContext(ctx, *db_), ctx, recipient, "id = ?", recipient.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

// The number of removed rows is not looked at, so deleting a recipient that is already gone
// succeeds as well.
Status LetterOutgoingRecipientRepository::Delete(const Context& ctx, const Uuid& id) const {
  auto deleted = db::Exec(DBFromContext(ctx, *db_), ctx, "DELETE FROM letter_outgoing_recipients WHERE id = ?", id);
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

Result<bool> LetterOutgoingRecipientRepository::BelongsTo(const Context& ctx, const Uuid& id,
                                                         const Uuid& letter_id) const {
  return RowOfLetter(DBFromContext(ctx, *db_), ctx, "letter_outgoing_recipients", id, letter_id);
}

Result<std::vector<ApproverRecipient>> LetterOutgoingRecipientRepository::ListMissingApprovers(
    const Context& ctx, const Uuid& letter_id, const std::vector<Uuid>& user_ids,
    const std::vector<Uuid>& role_ids) const {
  // Candidates come from two sources: users named directly, with a NULL role, and holders of the
  // roles whose assignment has not been removed. NOT EXISTS then drops those who are already
  // recipients of the letter. UNION ALL keeps one item per source, so user A, named directly and
  // also holding role R, appears as (A, none) and (A, R). The uuid[] casts fix the type of the
  // arrays even when one is empty.
  static const std::string sql =
      "SELECT c.user_id, c.role_id FROM ("
      "SELECT users.id AS user_id, NULL::uuid AS role_id FROM users WHERE users.id = ANY(?::uuid[]) "
      "UNION ALL SELECT user_role.user_id, user_role.role_id FROM user_role "
      "JOIN users ON users.id = user_role.user_id "
      "WHERE user_role.role_id = ANY(?::uuid[]) AND user_role.removed_at IS NULL) c "
      "WHERE NOT EXISTS (SELECT 1 FROM letter_outgoing_recipients r WHERE r.letter_id = ? AND r.user_id = c.user_id) "
      "ORDER BY c.user_id";
  std::vector<ApproverRecipient> out;
  // Only when both lists are empty can the statement be skipped; a single empty list just makes
  // its half of the union match nothing.
  if (user_ids.empty() && role_ids.empty()) return out;
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, sql, user_ids, role_ids, letter_id);
  if (!rows) return Fail(rows.error());
  for (int r = 0; r < rows->size(); ++r) {
    ApproverRecipient item;
    if (auto s = db::FromText(rows->Text(r, 0), item.user_id); !s) return Fail(s.error());
    // role_id is NULL for directly named users, so it is read as an optional cell, whereas user_id
    // is present in each row.
    if (auto s = db::FromColumn(rows->Value(r, 1), item.role_id); !s) return Fail(s.error());
    out.push_back(item);
  }
  return out;
}

// ---- attachments ------------------------------------------------------------------------------------

Status LetterOutgoingAttachmentRepository::CreateBulk(const Context& ctx,
                                                      std::vector<LetterOutgoingAttachment>& attachments) const {
  return db::CreateMany(DBFromContext(ctx, *db_), ctx, attachments);
}

// Removes the database row alone; whatever file_url points to is not touched by this method.
Status LetterOutgoingAttachmentRepository::Delete(const Context& ctx, const Uuid& id) const {
  auto deleted = db::Exec(DBFromContext(ctx, *db_), ctx, "DELETE FROM letter_outgoing_attachments WHERE id = ?", id);
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

Result<bool> LetterOutgoingAttachmentRepository::BelongsTo(const Context& ctx, const Uuid& id,
                                                          const Uuid& letter_id) const {
  return RowOfLetter(DBFromContext(ctx, *db_), ctx, "letter_outgoing_attachments", id, letter_id);
}

// ---- discussions ------------------------------------------------------------------------------------

namespace {

// Fills in authors and attachments with two statements, however many entries there are. Entry ids
// are all collected, while an author is asked for once: five entries by two people give five ids
// and two authors.
Status LoadDiscussionRelations(db::Executor& ex, const Context& ctx, std::vector<LetterOutgoingDiscussion>& entries) {
  if (entries.empty()) return Ok();
  std::vector<Uuid> ids, authors;
  std::unordered_set<Uuid> seen;
  for (const auto& e : entries) {
    ids.push_back(e.id);
    if (seen.insert(e.user_id).second) authors.push_back(e.user_id);
  }
  auto users = FindUsersWithProfiles(ex, ctx, authors);
  if (!users) return Fail(users.error());
  std::unordered_map<Uuid, User> by_id;
  for (auto& u : *users) by_id.emplace(u.id, std::move(u));
  auto attachments = db::FindIn<LetterOutgoingDiscussionAttachment>(
      ex, ctx, "discussion_id", ids, "letter_outgoing_discussion_attachments.uploaded_at, letter_outgoing_discussion_attachments.id");
  if (!attachments) return Fail(attachments.error());
  auto by_entry = db::GroupBy<LetterOutgoingDiscussionAttachment, Uuid>(std::move(*attachments),
                                                                         &LetterOutgoingDiscussionAttachment::discussion_id);
  // The author is copied because one person may have written several entries, while attachments
  // belong to one entry and can be moved. An entry whose author is not found keeps its user unset.
  for (auto& e : entries) {
    if (auto it = by_id.find(e.user_id); it != by_id.end()) e.user = it->second;
    if (auto it = by_entry.find(e.id); it != by_entry.end()) e.attachments = std::move(it->second);
  }
  return Ok();
}

}  // namespace

Status LetterOutgoingDiscussionRepository::Create(const Context& ctx, LetterOutgoingDiscussion& discussion) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, discussion);
}

Result<LetterOutgoingDiscussion> LetterOutgoingDiscussionRepository::Get(const Context& ctx, const Uuid& id) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto entry = db::First<LetterOutgoingDiscussion>(ex, ctx, "id = ?", id);
  if (!entry) return entry;
  std::vector<LetterOutgoingDiscussion> one{std::move(*entry)};
  if (auto s = LoadDiscussionRelations(ex, ctx, one); !s) return Fail(s.error());
  return std::move(one.front());
}

// The edit time is set on the caller's record before the write, so it stays changed there even
// when the update fails.
Status LetterOutgoingDiscussionRepository::Update(const Context& ctx, LetterOutgoingDiscussion& discussion) const {
  discussion.edited_at = Time::Now();
  auto updated = db::UpdateFromRecord(DBFromContext(ctx, *db_), ctx, discussion, "id = ?", discussion.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Status LetterOutgoingDiscussionRepository::Delete(const Context& ctx, const Uuid& id) const {
  auto deleted = db::Exec(DBFromContext(ctx, *db_), ctx, "DELETE FROM letter_outgoing_discussions WHERE id = ?", id);
  if (!deleted) return Fail(deleted.error());
  // Two deletes that meet both pass the author check; only the one that removed the row succeeds.
  if (*deleted == 0) return Fail(NotFound());
  return Ok();
}

// Entries come oldest first, with the id deciding between equal times. A letter without entries
// gives an empty list, and no statement for relations follows.
Result<std::vector<LetterOutgoingDiscussion>> LetterOutgoingDiscussionRepository::ListByLetter(
    const Context& ctx, const Uuid& letter_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM letter_outgoing_discussions WHERE letter_id = ? ORDER BY created_at, id",
      db::Columns<LetterOutgoingDiscussion>());
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto entries = db::Find<LetterOutgoingDiscussion>(ex, ctx, sql, letter_id);
  if (!entries) return entries;
  if (auto s = LoadDiscussionRelations(ex, ctx, *entries); !s) return Fail(s.error());
  return entries;
}

// Each attachment needs its discussion_id set before the call, since that is the key by which
// LoadDiscussionRelations later finds its entry.
Status LetterOutgoingDiscussionAttachmentRepository::CreateBulk(
    const Context& ctx, std::vector<LetterOutgoingDiscussionAttachment>& attachments) const {
  return db::CreateMany(DBFromContext(ctx, *db_), ctx, attachments);
}

// When the context carries a transaction, the log entry is written in it, and so is kept or rolled
// back together with the change it describes.
Status LetterOutgoingActivityLogRepository::Create(const Context& ctx, LetterOutgoingActivityLog& entry) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, entry);
}

}  // namespace korvane::repository
