/*
 * Carries an outgoing letter through its life: creation with a number, approval stage by stage,
 * rejection back to draft, resubmission, sending, and the discussions on it. The methods that
 * change a letter lock its row through LockIn, which also checks the status the step starts from,
 * and then write the change and its log row in the same transaction, so a failure undoes them
 * together. Approval rows form stages by step_order: CreateApprovals writes a set for one
 * submission, ProcessApproval closes stages and opens the next, and CreateStageRecipients adds the
 * approvers of an opened stage to the letter's recipients. The reads go straight to the
 * repositories.
 */
#include "internal/processor/letter_outgoing_processor.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace korvane::processor {

using entities::LetterOutgoing;
using entities::LetterOutgoingApproval;
using entities::LetterOutgoingRecipient;
namespace status = entities::letter_status;

namespace {

// Statuses of one approval row, not of the letter: the letter's own come from the status
// namespace, so kApproved and status::kApproved are different constants. A row goes from
// not_started to pending when its stage opens, and from pending to approved or rejected when
// somebody decides it.
constexpr std::string_view kApproved = "approved";
constexpr std::string_view kRejected = "rejected";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kNotStarted = "not_started";

// An optional row counts as done whatever its status, even pending or rejected; a required row
// counts only once approved.
bool Done(const LetterOutgoingApproval& a) { return !a.is_required || a.status == kApproved; }

// Every row of the stage is not required or approved.
bool StageComplete(const std::vector<LetterOutgoingApproval>& rows, std::int64_t order) {
  // Rows of other stages pass the test by themselves, so only this stage decides. With A required
  // and approved and B optional and pending, both of order 1, stage 1 is complete. An order that
  // no row has is complete as well.
  return std::all_of(rows.begin(), rows.end(), [&](const auto& a) { return a.step_order != order || Done(a); });
}

// Takes the ids out of the borrowed rows, giving a list that outlives them and can be handed on as
// notification targets.
std::vector<Uuid> IdsOf(const std::vector<const LetterOutgoingApproval*>& stage) {
  std::vector<Uuid> ids;
  ids.reserve(stage.size());
  for (const auto* a : stage) ids.push_back(a->id);
  return ids;
}

// The pointers lead into `rows`, so they hold only while that vector lives and is not resized. The
// stage keeps the order of the rows.
std::vector<const LetterOutgoingApproval*> Stage(const std::vector<LetterOutgoingApproval>& rows, std::int64_t order) {
  std::vector<const LetterOutgoingApproval*> stage;
  for (const auto& a : rows)
    if (a.step_order == order) stage.push_back(&a);
  return stage;
}

// The smallest order above `order`: a gap in a flow's numbering is bridged, not waited on.
std::optional<std::int64_t> NextOrder(const std::vector<LetterOutgoingApproval>& rows, std::int64_t order) {
  // Looks at all rows instead of relying on their order. With orders 1, 2 and 5, the one after 2
  // is 5, and after 5 there is none, which ends the loop in ProcessApproval.
  std::optional<std::int64_t> next;
  for (const auto& a : rows)
    if (a.step_order > order && (!next || a.step_order < *next)) next = a.step_order;
  return next;
}

// The word the activity log gets for a status change, chosen by the target status alone. A target
// not listed here, such as draft, is logged as "updated".
std::string_view ActionFor(std::string_view to) {
  if (to == status::kSent) return "sent";
  if (to == status::kApproved) return "approved";
  if (to == status::kArchived) return "archived";
  if (to == status::kPendingApproval) return "submitted_for_approval";
  return "updated";
}

}  // namespace

// Tells whether the actor may decide this row now. The row needs its step relation, as the
// approver is read from the step and not from approver_id. A step that names a user is for that
// user alone, even when it has a role too; only without a named user does holding the role's code
// count. A step with neither, or whose role was not loaded, matches nobody.
bool IsActorsApproval(const LetterOutgoingApproval& a, const Actor& actor) {
  if (a.status != kPending || !a.step) return false;
  if (a.step->approver_user_id) return *a.step->approver_user_id == actor.user_id;
  if (a.step->approver_role_id && a.step->approver_role)
    return std::find(actor.role_codes.begin(), actor.role_codes.end(), a.step->approver_role->code) !=
           actor.role_codes.end();
  return false;
}

// The status is checked after the row is locked, so it cannot change between the check and the
// caller's writes: of two approvers acting at once, the second waits here and then sees what the
// first left. Must be called with a transaction's context, since the lock lasts until that
// transaction ends.
Result<LetterOutgoing> LetterOutgoingProcessorImpl::LockIn(const Context& tx, const Uuid& id,
                                                           std::string_view wanted) const {
  auto letter = r_.letters->Lock(tx, id);
  if (!letter) return letter;
  if (letter->status != wanted) return Fail(UnsupportedData());
  return letter;
}

// Hands the event to the notifications within the caller's transaction. Targets are the approval
// rows that ask for a decision, and source is the discussion entry; events that have neither give
// just the letter. A nil actor is passed as no actor.
Status LetterOutgoingProcessorImpl::notify(const Context& tx, std::string_view type, const Uuid& letter_id,
                                           const Uuid& actor, std::vector<Uuid> targets,
                                           std::optional<Uuid> source) const {
  return repository::NotifyThrough(r_.notifications, tx,
                                   {.type = type,
                                    .letter_kind = entities::kLetterKindOutgoing,
                                    .letter_id = letter_id,
                                    .actor = actor.IsNil() ? std::nullopt : std::optional<Uuid>(actor),
                                    .targets = std::move(targets),
                                    .source_id = source});
}

// Writes the activity row in the caller's transaction, so the log holds no action that was rolled
// back. `from` and `to` are given only by steps that record a status change, and target names the
// row acted on, such as an approval or an attachment.
Status LetterOutgoingProcessorImpl::log(const Context& tx, const Uuid& letter_id, std::string_view action,
                                        const Uuid& actor, std::optional<Uuid> target,
                                        std::optional<std::string_view> from, std::optional<std::string_view> to) const {
  entities::LetterOutgoingActivityLog entry;
  entry.letter_id = letter_id;
  entry.action_type = action;
  entry.actor_user_id = actor;
  entry.target_id = target;
  if (from) entry.from_status = std::string(*from);
  if (to) entry.to_status = std::string(*to);
  return r_.activity_logs->Create(tx, entry);
}

// Writes one approval row per flow step for the given submission and leaves the stored rows in
// `out`, each with its step attached. A flow without steps writes nothing and leaves `out`
// untouched, so callers check for steps before they use the first row.
Status LetterOutgoingProcessorImpl::CreateApprovals(const Context& tx, const Uuid& letter_id,
                                                    const entities::ApprovalFlow& flow, std::int64_t submission,
                                                    std::vector<LetterOutgoingApproval>& out) const {
  if (flow.steps.empty()) return Ok();
  // The opening stage is the lowest order found, not a fixed 1. Steps of orders 2, 2 and 3 give
  // two pending rows and one not_started.
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  for (const auto& s : flow.steps) first = std::min(first, s.step_order);
  // One microsecond apart, so that creation order is the flow's order.
  Time now = Time::Now();
  out.clear();
  for (std::size_t i = 0; i < flow.steps.size(); ++i) {
    const auto& s = flow.steps[i];
    LetterOutgoingApproval a;
    a.letter_id = letter_id;
    a.step_id = s.id;
    a.step_order = s.step_order;
    a.parallel_group = s.parallel_group;
    a.is_required = s.required;
    // Empty for a step given to a role. CreateStageRecipients then looks up the role's holders,
    // and the decision later fills in the user who made it.
    a.approver_id = s.approver_user_id;
    a.status = std::string(s.step_order == first ? kPending : kNotStarted);
    a.created_at = Time(now.UnixMicros() + static_cast<std::int64_t>(i), now.OffsetSeconds());
    a.submission = submission;
    a.step = s;
    out.push_back(std::move(a));
  }
  if (auto s = r_.approvals->CreateBulk(tx, out); !s) return s;
  // The rows read back carry no relation: give each its step again.
  std::unordered_map<Uuid, const entities::ApprovalFlowStep*> steps;
  // The map points into the caller's flow, which outlives it. Matching by step id does not depend
  // on the order in which the rows came back.
  for (const auto& s : flow.steps) steps.emplace(s.id, &s);
  for (auto& a : out)
    if (auto it = steps.find(a.step_id); it != steps.end()) a.step = *it->second;
  return Ok();
}

// Makes the approvers of one stage recipients of the letter. It first gathers the named users and
// the roles of the whole stage, asks for the missing ones in one query, and then walks the stage
// again, so that recipients come out in the stage's order and each can be tied to its step for the
// primary flag.
Status LetterOutgoingProcessorImpl::CreateStageRecipients(const Context& tx, const Uuid& letter_id,
                                                          const std::vector<const LetterOutgoingApproval*>& stage,
                                                          std::string_view recipient_status,
                                                          const std::optional<Uuid>& primary_step) const {
  std::vector<Uuid> users, roles;
  for (const auto* a : stage) {
    if (a->approver_id)
      users.push_back(*a->approver_id);
    else if (a->step && a->step->approver_role_id)
      roles.push_back(*a->step->approver_role_id);
  }
  auto missing = r_.recipients->ListMissingApprovers(tx, letter_id, users, roles);
  if (!missing) return Fail(missing.error());
  // The answer is split by how a user was found: `named` for those asked for directly, `holders`
  // for those who came through a role. A user absent from the answer gets no row.
  std::unordered_set<Uuid> named;
  std::unordered_map<Uuid, std::vector<Uuid>> holders;
  for (const auto& m : *missing) {
    if (m.role_id)
      holders[*m.role_id].push_back(m.user_id);
    else
      named.insert(m.user_id);
  }
  std::vector<LetterOutgoingRecipient> recipients;
  std::unordered_set<Uuid> added;
  // A user reached twice, say by name in one row and by role in another, gets a single recipient
  // row. The first row that reaches the user decides whether it is primary.
  auto add = [&](const Uuid& user, bool primary) {
    if (!added.insert(user).second) return;
    LetterOutgoingRecipient r;
    r.letter_id = letter_id;
    r.user_id = user;
    r.is_primary = primary;
    r.status = std::string(recipient_status);
    recipients.push_back(std::move(r));
  };
  for (const auto* a : stage) {
    // Without a primary step nobody added here is primary, which is how submissions and later
    // stages call it.
    bool primary = primary_step && a->step_id == *primary_step;
    if (a->approver_id) {
      if (named.contains(*a->approver_id)) add(*a->approver_id, primary);
    } else if (a->step && a->step->approver_role_id) {
      if (auto it = holders.find(*a->step->approver_role_id); it != holders.end())
        for (const auto& user : it->second) add(user, primary);
    }
  }
  return r_.recipients->CreateBulk(tx, recipients);
}

// ---- drafting -----------------------------------------------------------------------------------------

Status LetterOutgoingProcessorImpl::CreateOutgoingLetter(const Context& ctx, LetterOutgoing& letter,
                                                         std::vector<entities::LetterOutgoingAttachment> attachments,
                                                         const Uuid& user_id, const Uuid& department_id) const {
  // Works on a copy that is given back only after the transaction has succeeded, so a failed
  // creation leaves the caller's letter as it was.
  LetterOutgoing draft = letter;
  auto stored = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // The transaction manager may run this body again after a deadlock, so every run starts from
    // the caller's letter. Otherwise a second run would find the flow set by the first and take it
    // for one the caller had chosen.
    draft = letter;
    draft.id = Uuid::NewV4();
    // The department's active flow; without one the letter goes on without a flow.
    std::optional<entities::ApprovalFlow> flow;
    if (!draft.approval_flow_id && !department_id.IsNil()) {
      if (auto found = r_.flows->GetByDepartment(tx, department_id)) {
        draft.approval_flow_id = found->id;
        flow = std::move(*found);
      }
    } else if (draft.approval_flow_id) {
      // A flow the caller chose has to load, or the creation fails; the letter is not moved to
      // another flow.
      auto found = r_.flows->Get(tx, *draft.approval_flow_id);
      if (!found) return Fail(found.error());
      flow = std::move(*found);
    }
    // A letter with a flow skips draft and is created as already submitted, which is why its rows
    // below are submission 1. A letter without one has nobody to ask and is approved from the
    // start.
    draft.status = std::string(draft.approval_flow_id ? status::kPendingApproval : status::kApproved);

    // The number's counter row, once locked, is held to the commit and makes every other creation
    // wait, so whatever does not carry the number is written before it is drawn: the letter (under a
    // provisional number nobody else can see), its approval rows, recipients and attachments, and its
    // search row without the number.
    draft.created_at = numbers_->RegistrationTime();
    if (auto s = r_.letters->CreateUnnumbered(tx, draft); !s) return s;
    std::vector<Uuid> opened;
    if (flow && !flow->steps.empty()) {
      std::vector<LetterOutgoingApproval> approvals;
      if (auto s = CreateApprovals(tx, draft.id, *flow, 1, approvals); !s) return s;
      auto first = Stage(approvals, approvals.front().step_order);
      // Recipients who come from the flow's first step are primary. If steps A and B share the
      // first stage and A comes first in the flow, A's approver is primary and B's is not.
      if (auto s = CreateStageRecipients(tx, draft.id, first, kPending, flow->steps.front().id); !s) return s;
      opened = IdsOf(first);
    }
    // The attachments take the id made in this run, so this has to stay inside the transaction
    // body.
    for (auto& a : attachments) a.letter_id = draft.id;
    if (auto s = r_.attachments->CreateBulk(tx, attachments); !s) return s;
    if (r_.search_rows)
      if (auto s = r_.search_rows->WriteUnnumbered(tx, entities::kLetterKindOutgoing, draft.id); !s) return s;
    // The number last: it is drawn and written into the letter by one statement, and what follows only
    // sends and travels with the commit, so the counter's lock is held for about one round trip more:
    // the number's words in the search row, the creation's log row (its audit chain takes the letter's
    // number from the letter) and the notifications.
    repository::DrawnWrite numbered = r_.letters->NumberDrawn(draft);
    // `numbered` is passed by address and must live until the call returns. A failure here rolls
    // back everything written above, so no letter is left with its provisional number.
    if (auto number = numbers_->IssueNumber(tx, kOutgoingNumbers, draft.id, &numbered); !number)
      return Fail(number.error());
    if (r_.search_rows)
      if (auto s = r_.search_rows->AddNumber(tx, entities::kLetterKindOutgoing, draft.id); !s) return s;
    if (auto s = log(tx, draft.id, "created", user_id); !s) return s;
    return notify(tx, entities::notification_type::kApprovalRequested, draft.id, user_id, std::move(opened));
  });
  if (!stored) return stored;
  letter = std::move(draft);
  return Ok();
}

// Only a draft can be edited. The log row shares the transaction, so an edit that cannot be logged
// is not kept.
Status LetterOutgoingProcessorImpl::UpdateOutgoingLetter(const Context& ctx, const LetterOutgoing& changes,
                                                         const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    // Locks the letter row, then writes only the columns the edit gives, so no edit undoes another.
    if (auto letter = LockIn(tx, changes.id, status::kDraft); !letter) return Fail(letter.error());
    if (auto s = r_.letters->Update(tx, changes); !s) return s;
    return log(tx, changes.id, "updated", user_id);
  });
}

Status LetterOutgoingProcessorImpl::DeleteOutgoingLetter(const Context& ctx, const Uuid& id, const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, id, status::kDraft); !letter) return Fail(letter.error());
    // Comes before VoidNumber, which is given no time and takes the letter's deletion time: the
    // deletion has to be stored first.
    if (auto s = r_.letters->SoftDelete(tx, id); !s) return s;
    // The number stays reserved: void from the deletion, by the one who deleted the letter.
    std::optional<Uuid> by = user_id.IsNil() ? std::nullopt : std::optional<Uuid>(user_id);
    if (auto s = numbers_->VoidNumber(tx, kOutgoingNumbers, id, by); !s) return s;
    return log(tx, id, "deleted", user_id);
  });
}

// ---- the workflow -------------------------------------------------------------------------------------

Status LetterOutgoingProcessorImpl::ProcessApprovalSubmission(const Context& ctx, const Uuid& letter_id,
                                                              const Uuid& user_id) const {
  // Submits a draft for approval, including one that a rejection sent back. Each submission gets
  // its own set of approval rows instead of reusing the earlier ones, so past decisions stay on
  // record.
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    auto letter = LockIn(tx, letter_id, status::kDraft);
    if (!letter) return Fail(letter.error());
    if (!letter->approval_flow_id) return Fail(UnsupportedData());
    auto flow = r_.flows->Get(tx, *letter->approval_flow_id);
    if (!flow) return Fail(flow.error());
    // A flow without steps would leave the letter waiting on nobody.
    if (flow->steps.empty()) return Fail(UnsupportedData());
    // Read while the letter is locked, so two submissions at once cannot take the same number:
    // after submission 2 the new rows carry 3.
    auto latest = r_.approvals->LatestSubmission(tx, letter_id);
    if (!latest) return Fail(latest.error());
    std::vector<LetterOutgoingApproval> approvals;
    if (auto s = CreateApprovals(tx, letter_id, *flow, *latest + 1, approvals); !s) return s;
    auto first = Stage(approvals, approvals.front().step_order);
    if (auto s = CreateStageRecipients(tx, letter_id, first, "unread", std::nullopt); !s) return s;
    if (auto s = r_.letters->UpdateStatus(tx, letter_id, status::kPendingApproval); !s) return s;
    if (auto s = log(tx, letter_id, "submitted_for_approval", user_id, std::nullopt, status::kDraft,
                     status::kPendingApproval);
        !s)
      return s;
    return notify(tx, entities::notification_type::kApprovalRequested, letter_id, user_id, IdsOf(first));
  });
}

// Approves one row for the actor, opens whatever stages that unblocks, and approves the letter
// once no required row is left.
Status LetterOutgoingProcessorImpl::ProcessApproval(const Context& ctx, const Uuid& letter_id,
                                                    const std::optional<std::string>& remarks,
                                                    const Actor& actor) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kPendingApproval); !letter) return Fail(letter.error());
    // Read under the letter's lock: an approval committed just before is visible here.
    auto rows = r_.approvals->ListByLetter(tx, letter_id, false);
    if (!rows) return Fail(rows.error());
    // Takes the first pending row the actor may decide, and only that one. An actor who holds two
    // pending rows approves them in two calls. With no such row the call fails and nothing is
    // written.
    auto mine = std::find_if(rows->begin(), rows->end(), [&](const auto& a) { return IsActorsApproval(a, actor); });
    if (mine == rows->end()) return Fail(UnsupportedData());
    mine->status = std::string(kApproved);
    mine->approver_id = actor.user_id;
    mine->acted_at = Time::Now();
    // Without remarks the row keeps what it had; a rejection, in contrast, overwrites them in
    // every case.
    if (remarks) mine->remarks = remarks;
    if (auto s = r_.approvals->Update(tx, *mine); !s) return s;
    Uuid acted = mine->id;

    // Each completed stage opens the next one up; a stage that is complete as it opens (nothing in it
    // required) lets the one after it open too. Every row opened asks its approvers.
    std::vector<Uuid> asked;
    // Take stage 1 required, stage 2 optional and stage 3 required. Approving stage 1 opens 2,
    // which is complete at once and so opens 3; there the loop stops, as its row is only pending,
    // and the approvers of both 2 and 3 are asked. If the approved row's stage still lacks a
    // required approval, the loop does not run at all.
    for (std::int64_t order = mine->step_order; StageComplete(*rows, order);) {
      auto next = NextOrder(*rows, order);
      if (!next) break;
      std::vector<Uuid> opening;
      // Only rows not yet started are opened. When an optional row is approved after its stage was
      // already passed, the loop walks over the later stages again, and this test keeps rows that
      // are pending or decided from being reopened or asked twice.
      for (auto& a : *rows)
        if (a.step_order == *next && a.status == kNotStarted) {
          opening.push_back(a.id);
          a.status = std::string(kPending);
        }
      if (auto s = r_.approvals->Open(tx, opening); !s) return s;
      if (auto s = CreateStageRecipients(tx, letter_id, Stage(*rows, *next), "unread", std::nullopt); !s) return s;
      asked.insert(asked.end(), opening.begin(), opening.end());
      order = *next;
    }
    // Optional rows still pending do not hold the letter back. Once it is approved they can no
    // longer be decided, because LockIn wants a letter that is pending approval.
    if (std::all_of(rows->begin(), rows->end(), Done))
      if (auto s = r_.letters->UpdateStatus(tx, letter_id, status::kApproved); !s) return s;
    // Logged without statuses, even when this approval is the one that approves the letter; the
    // target is the approval row decided.
    if (auto s = log(tx, letter_id, "approved", actor.user_id, acted); !s) return s;
    // Two events, so two sets of order rows locked one after the other: the author's, then the next
    // approvers'. Another approval locking the same users the other way round is a deadlock that the
    // database breaks and the transaction manager runs again; it needs two letters whose authors
    // approve each other's at the same moment.
    if (auto s = notify(tx, entities::notification_type::kApprovalDecided, letter_id, actor.user_id); !s) return s;
    return notify(tx, entities::notification_type::kApprovalRequested, letter_id, actor.user_id, std::move(asked));
  });
}

// A single rejection is enough, even of an optional row or with other approvals in the stage
// already given: the letter goes back to draft at once. The remaining rows are not touched here,
// and the next submission writes a new set.
Status LetterOutgoingProcessorImpl::ProcessRejection(const Context& ctx, const Uuid& letter_id,
                                                     const std::string& reason, const Actor& actor) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kPendingApproval); !letter) return Fail(letter.error());
    auto rows = r_.approvals->ListByLetter(tx, letter_id, false);
    if (!rows) return Fail(rows.error());
    auto mine = std::find_if(rows->begin(), rows->end(), [&](const auto& a) { return IsActorsApproval(a, actor); });
    if (mine == rows->end()) return Fail(UnsupportedData());
    mine->status = std::string(kRejected);
    mine->approver_id = actor.user_id;
    mine->acted_at = Time::Now();
    mine->remarks = reason;  // written even when empty
    if (auto s = r_.approvals->Update(tx, *mine); !s) return s;
    if (auto s = r_.letters->UpdateStatus(tx, letter_id, status::kDraft); !s) return s;
    if (auto s = log(tx, letter_id, "rejected", actor.user_id, mine->id, status::kPendingApproval, status::kDraft);
        !s)
      return s;
    return notify(tx, entities::notification_type::kApprovalDecided, letter_id, actor.user_id);
  });
}

// Moves a letter from one status to another for steps that need no approval rows. The caller
// chooses the pair; a letter no longer in `from` fails, so of two equal requests at once the
// second is refused instead of logged twice.
Status LetterOutgoingProcessorImpl::UpdateLetterStatus(const Context& ctx, const Uuid& letter_id, std::string_view from,
                                                       std::string_view to, const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, from); !letter) return Fail(letter.error());
    if (auto s = r_.letters->UpdateStatus(tx, letter_id, to); !s) return s;
    if (auto s = log(tx, letter_id, ActionFor(to), user_id, std::nullopt, from, to); !s) return s;
    // Only sending notifies anyone; other changes end with the log row.
    if (to != status::kSent) return Ok();
    return notify(tx, entities::notification_type::kLetterSent, letter_id, user_id);
  });
}

// ---- recipients and attachments of a draft -------------------------------------------------------------

namespace {

// The lock and the draft check cover only the letter named in the request. Without this test, the
// id of a row on another letter would let that letter be changed whatever its status. Call it
// after LockIn and before the write; it serves any repository that has BelongsTo.
template <class Repository>
Status RequireOwn(const Repository& rows, const Context& tx, const Uuid& id, const Uuid& letter_id) {
  auto own = rows.BelongsTo(tx, id, letter_id);
  if (!own) return Fail(own.error());
  if (!*own) return Fail(UnsupportedData());
  return Ok();
}

}  // namespace

Status LetterOutgoingProcessorImpl::AddRecipients(const Context& ctx, const Uuid& letter_id,
                                                  std::vector<LetterOutgoingRecipient> recipients,
                                                  const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kDraft); !letter) return Fail(letter.error());
    // The letter id from the request replaces whatever the rows carried, so they cannot land on a
    // letter that was not locked.
    for (auto& r : recipients) r.letter_id = letter_id;
    if (auto s = r_.recipients->CreateBulk(tx, recipients); !s) return s;
    return log(tx, letter_id, "recipient_added", user_id);
  });
}

// Takes no user and so writes no log row, unlike adding and removing a recipient.
Status LetterOutgoingProcessorImpl::UpdateRecipient(const Context& ctx, const Uuid& letter_id,
                                                    const LetterOutgoingRecipient& recipient) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kDraft); !letter) return Fail(letter.error());
    if (auto s = RequireOwn(*r_.recipients, tx, recipient.id, letter_id); !s) return s;
    return r_.recipients->Update(tx, recipient);
  });
}

Status LetterOutgoingProcessorImpl::RemoveRecipient(const Context& ctx, const Uuid& letter_id,
                                                    const Uuid& recipient_id, const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kDraft); !letter) return Fail(letter.error());
    if (auto s = RequireOwn(*r_.recipients, tx, recipient_id, letter_id); !s) return s;
    if (auto s = r_.recipients->Delete(tx, recipient_id); !s) return s;
    // The removed row's id goes into the log as the target, which still tells which recipient it
    // was after the row is gone.
    return log(tx, letter_id, "recipient_removed", user_id, recipient_id);
  });
}

Status LetterOutgoingProcessorImpl::AddAttachments(const Context& ctx, const Uuid& letter_id,
                                                   std::vector<entities::LetterOutgoingAttachment> attachments,
                                                   const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kDraft); !letter) return Fail(letter.error());
    // As with recipients, every row is bound to the locked letter. The whole list gives one log
    // row, however many attachments it holds.
    for (auto& a : attachments) a.letter_id = letter_id;
    if (auto s = r_.attachments->CreateBulk(tx, attachments); !s) return s;
    return log(tx, letter_id, "attachment_added", user_id);
  });
}

// Follows the same order as RemoveRecipient: lock the draft, check that the row is the letter's
// own, delete, log.
Status LetterOutgoingProcessorImpl::RemoveAttachment(const Context& ctx, const Uuid& letter_id,
                                                     const Uuid& attachment_id, const Uuid& user_id) const {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto letter = LockIn(tx, letter_id, status::kDraft); !letter) return Fail(letter.error());
    if (auto s = RequireOwn(*r_.attachments, tx, attachment_id, letter_id); !s) return s;
    if (auto s = r_.attachments->Delete(tx, attachment_id); !s) return s;
    return log(tx, letter_id, "attachment_removed", user_id, attachment_id);
  });
}

// ---- discussions --------------------------------------------------------------------------------------

Status LetterOutgoingProcessorImpl::CreateDiscussion(
    const Context& ctx, entities::LetterOutgoingDiscussion& discussion,
    std::vector<entities::LetterOutgoingDiscussionAttachment> attachments, const Uuid& user_id) const {
  // A copy for the same reasons as in CreateOutgoingLetter: the caller's entry changes only on
  // success, and a repeated run starts from the original.
  entities::LetterOutgoingDiscussion entry = discussion;
  auto stored = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    entry = discussion;
    // Entries hang on a live letter only (its status does not matter).
    if (auto letter = r_.letters->GetRow(tx, entry.letter_id); !letter) return Fail(letter.error());
    if (auto s = r_.discussions->Create(tx, entry); !s) return s;
    // The attachments refer to the entry by its id, so they are written after it.
    for (auto& a : attachments) a.discussion_id = entry.id;
    if (auto s = r_.discussion_attachments->CreateBulk(tx, attachments); !s) return s;
    if (auto s = log(tx, entry.letter_id, "discussion_added", user_id, entry.id); !s) return s;
    // No targets are given; the entry goes along as the source, from which the mentions come.
    return notify(tx, entities::notification_type::kMention, entry.letter_id, user_id, {}, entry.id);
  });
  if (!stored) return stored;
  discussion = std::move(entry);
  return Ok();
}

Result<entities::LetterOutgoingDiscussion> LetterOutgoingProcessorImpl::GetDiscussionByID(const Context& ctx,
                                                                                         const Uuid& id) const {
  return r_.discussions->Get(ctx, id);
}

Status LetterOutgoingProcessorImpl::UpdateDiscussion(const Context& ctx,
                                                     entities::LetterOutgoingDiscussion& discussion) const {
  // One statement writing only the given columns; nothing is read back into it, so it needs no lock.
  // Without notifications wired it runs alone; with them, the users it newly mentions are notified in
  // its transaction, from the entry as it now stands.
  if (!r_.notifications) return r_.discussions->Update(ctx, discussion);
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto s = r_.discussions->Update(tx, discussion); !s) return s;
    // The argument may hold only the edited columns, so the letter and the author are taken from
    // the stored entry. The author is also passed as the one who acts.
    auto entry = r_.discussions->Get(tx, discussion.id);
    if (!entry) return Fail(entry.error());
    return notify(tx, entities::notification_type::kMention, entry->letter_id, entry->user_id, {}, entry->id);
  });
}

// A single statement, so it opens no transaction of its own, and it writes no activity row.
Status LetterOutgoingProcessorImpl::DeleteDiscussion(const Context& ctx, const Uuid& id) const {
  return r_.discussions->Delete(ctx, id);
}

// ---- reads --------------------------------------------------------------------------------------------

Result<LetterOutgoing> LetterOutgoingProcessorImpl::GetOutgoingLetterByID(const Context& ctx, const Uuid& id) const {
  return r_.letters->Get(ctx, id);
}

Result<repository::LetterOutgoingPage> LetterOutgoingProcessorImpl::ListOutgoingLetters(
    const Context& ctx, const entities::ListOutgoingLettersFilter& filter, std::int64_t limit,
    std::int64_t offset) const {
  return r_.letters->List(ctx, filter, limit, offset);
}

Result<LetterOutgoing> LetterOutgoingProcessorImpl::GetLetterRow(const Context& ctx, const Uuid& id) const {
  return r_.letters->GetRow(ctx, id);
}

// The decisions above read their rows through the same query without users, as they need only the
// rows and their steps; with_users is for callers that show who approves.
Result<std::vector<LetterOutgoingApproval>> LetterOutgoingProcessorImpl::GetApprovalsByLetter(
    const Context& ctx, const Uuid& letter_id, bool with_users) const {
  return r_.approvals->ListByLetter(ctx, letter_id, with_users);
}

Result<std::vector<entities::LetterOutgoingDiscussion>> LetterOutgoingProcessorImpl::GetDiscussionsByLetter(
    const Context& ctx, const Uuid& letter_id) const {
  return r_.discussions->ListByLetter(ctx, letter_id);
}

Result<std::vector<entities::User>> LetterOutgoingProcessorImpl::GetUsersByIDs(const Context& ctx,
                                                                              const std::vector<Uuid>& ids) const {
  return r_.letters->GetUsersByIDs(ctx, ids);
}

}  // namespace korvane::processor
