/*
 * Stores the approval rows of outgoing letters and reads them back, where a letter may have
 * several numbered submissions and the list returns the newest one alone. Statements run on the
 * executor that DBFromContext picks from the context and the repository's own, so a caller's
 * transaction covers them. The list is built in two stages: one statement brings rows, steps and
 * roles, the last two as JSON columns, and a second, on request, brings the users whose ids the
 * first stage turned up.
 */
#include "internal/repository/letter_outgoing_approval_repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::ApprovalFlowStep;
using entities::LetterOutgoingApproval;
using entities::Role;
using entities::User;

// Defined with the letter repositories: users with their profiles in one statement.
Result<std::vector<User>> FindUsersWithProfiles(db::Executor& ex, const Context& ctx, const std::vector<Uuid>& ids);

namespace {

// A NULL column, the mark of a left join that found nothing, leaves `out` as it was and counts as
// success. The parser is called with exceptions off, so malformed text never throws here. `out` is
// assigned only after the whole record has been read, so a failure leaves no half-filled value.
template <class T>
Status ReadJson(const db::Rows& rows, int row, int column, std::optional<T>& out) {
  auto text = rows.Value(row, column);
  if (!text) return Ok();
  T value;
  if (auto s = db::FromJsonObject(nlohmann::ordered_json::parse(*text, nullptr, false), value); !s) return s;
  out = std::move(value);
  return Ok();
}

}  // namespace

Status LetterOutgoingApprovalRepository::CreateBulk(const Context& ctx,
                                                    std::vector<LetterOutgoingApproval>& approvals) const {
  return db::CreateMany(DBFromContext(ctx, *db_), ctx, approvals);
}

Status LetterOutgoingApprovalRepository::Update(const Context& ctx, const LetterOutgoingApproval& approval) const {
  auto updated = db::UpdateFromRecord(DBFromContext(ctx, *db_), ctx, approval, "id = ?", approval.id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Status LetterOutgoingApprovalRepository::Open(const Context& ctx, const std::vector<Uuid>& ids) const {
  // With no ids there is nothing to open, so no statement is sent.
  if (ids.empty()) return Ok();
  // The status test in WHERE keeps the call repeatable: a row that has already moved on from
  // 'not_started' is not set back to 'pending'.
  auto updated = db::Exec(DBFromContext(ctx, *db_), ctx,
                          "UPDATE letter_outgoing_approvals SET status = 'pending' WHERE id = ANY(?) AND "
                          "status = 'not_started'",
                          ids);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Result<std::int64_t> LetterOutgoingApprovalRepository::LatestSubmission(const Context& ctx,
                                                                        const Uuid& letter_id) const {
  // An aggregate without GROUP BY returns one row even when the letter has none, so Text(0, 0) has
  // a cell to read, and COALESCE turns the NULL maximum into 0. Rows with submissions 1, 1 and 2
  // give 2.
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx,
                        "SELECT COALESCE(max(submission), 0) FROM letter_outgoing_approvals WHERE letter_id = ?",
                        letter_id);
  if (!rows) return Fail(rows.error());
  std::int64_t latest = 0;
  if (auto s = db::FromText(rows->Text(0, 0), latest); !s) return Fail(s.error());
  return latest;
}

Result<std::vector<LetterOutgoingApproval>> LetterOutgoingApprovalRepository::ListByLetter(const Context& ctx,
                                                                                           const Uuid& letter_id,
                                                                                           bool with_users) const {
  // The CASE tests make an unmatched join a plain NULL, which ReadJson skips. The letter id is
  // bound twice, once for the rows and once for the subquery that finds the newest submission.
  static const std::string sql = fmt::format(
      "SELECT {}, CASE WHEN s.id IS NULL THEN NULL ELSE {} END AS step_json, "
      "CASE WHEN r.id IS NULL THEN NULL ELSE {} END AS role_json FROM letter_outgoing_approvals "
      "LEFT JOIN approval_flow_steps s ON s.id = letter_outgoing_approvals.step_id "
      "LEFT JOIN roles r ON r.id = s.approver_role_id "
      "WHERE letter_outgoing_approvals.letter_id = ? AND letter_outgoing_approvals.submission = "
      "(SELECT COALESCE(max(submission), 0) FROM letter_outgoing_approvals WHERE letter_id = ?) "
      "ORDER BY letter_outgoing_approvals.created_at, letter_outgoing_approvals.step_order, "
      "letter_outgoing_approvals.parallel_group, letter_outgoing_approvals.id",
      db::Columns<LetterOutgoingApproval>(), db::JsonObjectOf<ApprovalFlowStep>("s"), db::JsonObjectOf<Role>("r"));
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto rows = db::Query(ex, ctx, sql, letter_id, letter_id);
  if (!rows) return Fail(rows.error());
  auto approvals = db::ScanAll<LetterOutgoingApproval>(*rows);
  if (!approvals) return approvals;
  int step = rows->Column("step_json");
  int role = rows->Column("role_json");
  // Records and result rows share one order, so index r names the same approval in both.
  for (int r = 0; r < rows->size(); ++r) {
    auto& approval = (*approvals)[static_cast<std::size_t>(r)];
    if (auto s = ReadJson(*rows, r, step, approval.step); !s) return Fail(s.error());
    // The role is joined through the step and stored inside it, so the step has to be read first.
    if (approval.step)
      if (auto s = ReadJson(*rows, r, role, approval.step->approver_role); !s) return Fail(s.error());
  }
  if (!with_users || approvals->empty()) return approvals;

  std::vector<Uuid> ids;
  std::unordered_set<Uuid> seen;
  for (const auto& a : *approvals) {
    // insert(...).second is true only the first time an id is met, so a user who is both a step's
    // approver and the acting user is asked for once.
    if (a.step && a.step->approver_user_id && seen.insert(*a.step->approver_user_id).second)
      ids.push_back(*a.step->approver_user_id);
    if (a.approver_id && seen.insert(*a.approver_id).second) ids.push_back(*a.approver_id);
  }
  auto users = FindUsersWithProfiles(ex, ctx, ids);
  if (!users) return Fail(users.error());
  std::unordered_map<Uuid, User> by_id;
  for (auto& u : *users) by_id.emplace(u.id, std::move(u));
  // Users are copied out of the map, not moved, because several approvals can name the same one.
  // An id without a user leaves the field as it was.
  for (auto& a : *approvals) {
    if (a.step && a.step->approver_user_id)
      if (auto it = by_id.find(*a.step->approver_user_id); it != by_id.end()) a.step->approver_user = it->second;
    if (a.approver_id)
      if (auto it = by_id.find(*a.approver_id); it != by_id.end()) a.approver = it->second;
  }
  return approvals;
}

}  // namespace korvane::repository
