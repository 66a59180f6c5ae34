/*
 * Stores and reads the dispositions of incoming letters and the discussions about them. Lists are
 * assembled in memory rather than with a query per row: the parent rows are read first, Keys
 * collects the distinct ids they refer to, the related rows are fetched by those ids, and maps
 * attach them to their parents. ListByLetter for dispositions passes one vector through three
 * loaders, which fill different members of it. A related row that is not found leaves its member
 * untouched, while a failed statement fails the whole read.
 */
#include "internal/repository/letter_disposition_repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include "internal/db/query.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::Department;
using entities::DispositionAction;
using entities::DispositionNote;
using entities::LetterDiscussion;
using entities::LetterDispositionActionSelection;
using entities::LetterIncomingDisposition;
using entities::LetterIncomingDispositionDepartment;
using entities::User;
using entities::UserProfile;

namespace {

// The id settles equal creation times, so repeated reads list the rows in the same order.
constexpr std::string_view kDispositionOrder =
    "letter_incoming_dispositions.created_at ASC, letter_incoming_dispositions.id ASC";
constexpr std::string_view kDiscussionOrder =
    "letter_incoming_discussions.created_at ASC, letter_incoming_discussions.id ASC";
// A user's public columns: the password hash is never read here.
constexpr std::string_view kUsersSql =
    "SELECT users.id, users.name, users.email, users.is_active, users.created_at, users.updated_at FROM users "
    "WHERE users.id = ANY(?)";

// Collects the distinct keys in order of first appearance and skips rows whose key_of answers
// nothing: keys A, none, B, A give A, B.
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

// Indexes rows by their own id, taking the vector by value so that callers can move it in. If an
// id came twice, emplace would keep the first row.
template <class T>
std::unordered_map<Uuid, T> ById(std::vector<T> rows) {
  std::unordered_map<Uuid, T> out;
  for (auto& row : rows) {
    // Copied before the row is moved, so the key is never read from a moved-from row.
    Uuid id = row.id;
    out.emplace(id, std::move(row));
  }
  return out;
}

template <class T>
Status InsertAll(db::Executor& ex, const Context& ctx, std::vector<T>& rows) {
  // An INSERT needs at least one row of values, so an empty list stops here before any statement
  // runs.
  if (rows.empty()) return Fail(std::string(kEmptySliceFound));
  return db::CreateMany(ex, ctx, rows);
}

// Users (public columns) with their profiles: two statements for any number of ids.
Result<std::vector<User>> UsersWithProfiles(db::Executor& ex, const Context& ctx, const std::vector<Uuid>& ids) {
  // ListByLetter relies on this for a letter without discussions: its empty key list is a success,
  // not an error.
  if (ids.empty()) return std::vector<User>{};
  auto users = db::Find<User>(ex, ctx, kUsersSql, ids);
  if (!users) return Fail(users.error());
  // Profiles are asked for by the users found, not by the ids given, so ids without a user cost
  // nothing here.
  auto profiles = db::FindIn<UserProfile>(ex, ctx, "user_id", Keys(*users, [](const User& u) {
                                            return std::optional<Uuid>(u.id);
                                          }));
  if (!profiles) return Fail(profiles.error());
  // ById does not fit, since it would key a profile by the profile's own id instead of its user's.
  std::unordered_map<Uuid, UserProfile> by_user;
  for (auto& p : *profiles) {
    Uuid key = p.user_id;
    by_user.emplace(key, std::move(p));
  }
  for (auto& user : *users)
    if (auto it = by_user.find(user.id); it != by_user.end()) user.profile = it->second;
  return users;
}

// Fills the issuing department and the target list of each disposition. The target rows have to
// come first, because they supply part of the department ids for the second statement.
Status LoadDepartments(db::Executor& ex, const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) {
  auto ids = Keys(dispositions, [](const LetterIncomingDisposition& d) { return std::optional<Uuid>(d.id); });
  auto targets = db::FindIn<LetterIncomingDispositionDepartment>(ex, ctx, "letter_incoming_disposition_id", ids);
  if (!targets) return Fail(targets.error());
  // The issuing departments and the target departments in one statement: both are department rows.
  auto department_ids = Keys(dispositions, [](const LetterIncomingDisposition& d) { return d.department_id; });
  // Seeded with the issuing ids so that a department in both roles is requested once: issuers A, B
  // and targets B, C, C give A, B, C.
  std::unordered_set<Uuid> seen(department_ids.begin(), department_ids.end());
  for (const auto& t : *targets)
    if (seen.insert(t.department_id).second) department_ids.push_back(t.department_id);
  auto departments = db::FindIn<Department>(ex, ctx, "id", department_ids);
  if (!departments) return Fail(departments.error());
  auto department_by_id = ById(std::move(*departments));
  // This must happen before GroupBy, which takes the targets over by move. The department is
  // copied, not moved, because several targets and issuers may share it.
  for (auto& t : *targets)
    if (auto it = department_by_id.find(t.department_id); it != department_by_id.end()) t.department = it->second;
  auto by_disposition = db::GroupBy<LetterIncomingDispositionDepartment, Uuid>(
      std::move(*targets), &LetterIncomingDispositionDepartment::letter_incoming_disposition_id);
  for (auto& d : dispositions) {
    if (d.department_id)
      if (auto it = department_by_id.find(*d.department_id); it != department_by_id.end()) d.department = it->second;
    // Moving the group out is fine, as each disposition id is looked up once. A disposition
    // without targets has no group and keeps its list as it was.
    if (auto it = by_disposition.find(d.id); it != by_disposition.end()) d.departments = std::move(it->second);
  }
  return Ok();
}

// Same scheme as LoadDepartments: selections by disposition, then the actions they name, then the
// grouped selections go to their dispositions.
Status LoadActions(db::Executor& ex, const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) {
  auto ids = Keys(dispositions, [](const LetterIncomingDisposition& d) { return std::optional<Uuid>(d.id); });
  auto selections = db::FindIn<LetterDispositionActionSelection>(ex, ctx, "disposition_id", ids);
  if (!selections) return Fail(selections.error());
  // Three selections naming two different actions ask for two ids.
  auto actions = db::FindIn<DispositionAction>(ex, ctx, "id", Keys(*selections, [](const LetterDispositionActionSelection& s) {
                                                 return std::optional<Uuid>(s.action_id);
                                               }));
  if (!actions) return Fail(actions.error());
  auto action_by_id = ById(std::move(*actions));
  // Copied, since the same action can be chosen in several dispositions; done before the
  // selections are moved into groups.
  for (auto& s : *selections)
    if (auto it = action_by_id.find(s.action_id); it != action_by_id.end()) s.action = it->second;
  auto by_disposition = db::GroupBy<LetterDispositionActionSelection, Uuid>(std::move(*selections),
                                                                            &LetterDispositionActionSelection::disposition_id);
  for (auto& d : dispositions)
    if (auto it = by_disposition.find(d.id); it != by_disposition.end()) d.action_selections = std::move(it->second);
  return Ok();
}

// Attaches the notes with their authors. The authors come through kUsersSql alone, so unlike those
// from UsersWithProfiles they get no profile.
Status LoadNotes(db::Executor& ex, const Context& ctx, std::vector<LetterIncomingDisposition>& dispositions) {
  auto ids = Keys(dispositions, [](const LetterIncomingDisposition& d) { return std::optional<Uuid>(d.id); });
  auto notes = db::FindIn<DispositionNote>(ex, ctx, "disposition_id", ids);
  if (!notes) return Fail(notes.error());
  auto user_ids = Keys(*notes, [](const DispositionNote& n) { return n.user_id; });
  // Starts as a successful empty result, so when no note names a user the query is skipped and the
  // error check below still passes.
  Result<std::vector<User>> users = std::vector<User>{};
  if (!user_ids.empty()) users = db::Find<User>(ex, ctx, kUsersSql, user_ids);
  if (!users) return Fail(users.error());
  auto user_by_id = ById(std::move(*users));
  // A note's user is optional: a note without one, or whose user is not found, stays in the list
  // with user unset.
  for (auto& n : *notes)
    if (n.user_id)
      if (auto it = user_by_id.find(*n.user_id); it != user_by_id.end()) n.user = it->second;
  auto by_disposition = db::GroupBy<DispositionNote, Uuid>(std::move(*notes), &DispositionNote::disposition_id);
  for (auto& d : dispositions)
    if (auto it = by_disposition.find(d.id); it != by_disposition.end()) d.disposition_notes = std::move(it->second);
  return Ok();
}

}  // namespace

// Target departments and chosen actions go in through the separate CreateBulk calls, so only a
// shared transaction in the context makes these inserts succeed or fail together.
Status LetterIncomingDispositionRepository::Create(const Context& ctx, LetterIncomingDisposition& disposition) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, disposition);
}

Result<std::vector<LetterIncomingDisposition>> LetterIncomingDispositionRepository::ListByLetter(
    const Context& ctx, const Uuid& letter_id) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto dispositions =
      db::FindIn<LetterIncomingDisposition>(ex, ctx, "letter_id", std::vector<Uuid>{letter_id}, kDispositionOrder);
  if (!dispositions) return Fail(dispositions.error());
  // Without dispositions there is nothing to attach, so the loaders and their statements are
  // skipped.
  if (dispositions->empty()) return dispositions;
  // The loaders do not depend on each other's results. The first failure discards the dispositions
  // already read, so a caller never gets a partly loaded list.
  if (auto s = LoadDepartments(ex, ctx, *dispositions); !s) return Fail(s.error());
  if (auto s = LoadActions(ex, ctx, *dispositions); !s) return Fail(s.error());
  if (auto s = LoadNotes(ex, ctx, *dispositions); !s) return Fail(s.error());
  return dispositions;
}

Status LetterIncomingDispositionDepartmentRepository::CreateBulk(
    const Context& ctx, std::vector<LetterIncomingDispositionDepartment>& list) const {
  return InsertAll(DBFromContext(ctx, *db_), ctx, list);
}

Status LetterDispositionActionSelectionRepository::CreateBulk(
    const Context& ctx, std::vector<LetterDispositionActionSelection>& list) const {
  return InsertAll(DBFromContext(ctx, *db_), ctx, list);
}

Status LetterDiscussionRepository::Create(const Context& ctx, LetterDiscussion& discussion) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, discussion);
}

Result<LetterDiscussion> LetterDiscussionRepository::Get(const Context& ctx, const Uuid& id) const {
  return db::First<LetterDiscussion>(DBFromContext(ctx, *db_), ctx, "letter_incoming_discussions.id = ?", id);
}

// Meant to precede Update in the same transaction: Update replaces message and mentions whole, so
// an edit based on a plain Get could overwrite a concurrent one.
Result<LetterDiscussion> LetterDiscussionRepository::GetForUpdate(const Context& ctx, const Uuid& id) const {
  return db::FirstForUpdate<LetterDiscussion>(DBFromContext(ctx, *db_), ctx, "letter_incoming_discussions.id = ?",
                                              id);
}

Status LetterDiscussionRepository::Update(const Context& ctx, LetterDiscussion& discussion) const {
  // An edited_at already in the record is written as it stands, so for a later edit of the same
  // discussion the caller sets the new time or clears the field first.
  if (!discussion.edited_at) discussion.edited_at = Time::Now();
  // Changes to other fields of the record, such as its letter or author, do not reach the row
  // through this list.
  std::vector<std::pair<std::string_view, db::Param>> columns = {
      {"message", db::ToParam(discussion.message)},
      {"mentions", db::ToParam(discussion.mentions)},
      {"edited_at", db::ToParam(discussion.edited_at)},
  };
  auto updated = db::UpdateColumns<LetterDiscussion>(DBFromContext(ctx, *db_), ctx, std::move(columns), "id = ?",
                                                     discussion.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Result<std::vector<LetterDiscussion>> LetterDiscussionRepository::ListByLetter(const Context& ctx,
                                                                              const Uuid& letter_id) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto discussions = db::FindIn<LetterDiscussion>(ex, ctx, "letter_id", std::vector<Uuid>{letter_id}, kDiscussionOrder);
  if (!discussions) return Fail(discussions.error());
  // Fifty messages by three authors ask for three ids.
  auto users = UsersWithProfiles(ex, ctx, Keys(*discussions, [](const LetterDiscussion& d) {
                                   return std::optional<Uuid>(d.user_id);
                                 }));
  if (!users) return Fail(users.error());
  auto user_by_id = ById(std::move(*users));
  // Copied, because one author can have written several of the messages.
  for (auto& d : *discussions)
    if (auto it = user_by_id.find(d.user_id); it != user_by_id.end()) d.user = it->second;
  return discussions;
}

// The answer can be shorter than user_ids: unknown ids are left out without an error, and a
// repeated id yields its user once, since ANY matches a row a single time.
Result<std::vector<User>> LetterDiscussionRepository::GetUsersByIDs(const Context& ctx,
                                                                    const std::vector<Uuid>& user_ids) const {
  return UsersWithProfiles(DBFromContext(ctx, *db_), ctx, user_ids);
}

}  // namespace korvane::repository
