/*
 * Serves outgoing letters: drafting, the approval workflow, recipients, attachments, discussions
 * and the views built from them. Writes turn a request into entity rows, take the acting user from
 * the request context and hand both to the processor, which does the storing. Creating and
 * updating a letter end in ReadBack, so their answer is the stored letter. The approval views are
 * worked out here from the rows the processor returns: GetLetterApprovalInfo from the caller's
 * position, GetLetterApprovals from the overall progress, and GetApprovalDiscussions by joining
 * approvals, discussions and mentioned users.
 */
#include "internal/service/letter_outgoing_service.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/transformer/letter_outgoing_transformer.hpp"
#include "internal/util/strings.hpp"

namespace korvane::service {

using entities::LetterOutgoing;
using entities::LetterOutgoingApproval;

namespace {

// The per-request store key under which the access check leaves the token's role codes.
constexpr std::string_view kUserRolesKey = "user_roles";

// The role list stays empty when the context has no store, the key is missing or the value has
// another type. That is no error: the call goes on with the user id alone.
processor::Actor ActorOf(const Context& ctx) {
  processor::Actor actor{.user_id = appcontext::FromRequestContext(ctx).UserID, .role_codes = {}};
  if (const auto* store = ctx.Store())
    if (auto it = store->find(kUserRolesKey); it != store->end())
      if (const auto* codes = std::get_if<std::vector<std::string>>(&it->second)) actor.role_codes = *codes;
  return actor;
}

// Reads the letter anew, so the answer shows what was stored and not an echo of the request. After
// a write, an error from here means that the read failed; the write has already been reported as
// done.
Result<contract::OutgoingLetterResponse> ReadBack(const processor::LetterOutgoingProcessor& p, const Context& ctx,
                                                  const Uuid& id) {
  auto letter = p.GetOutgoingLetterByID(ctx, id);
  if (!letter) return Fail(letter.error());
  return transformer::TransformLetterToResponse(std::move(*letter));
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Accepts exactly yyyy-mm-dd and gives midnight UTC of that day. Anything else gives nullopt, the
// empty string and impossible dates included: 2024-02-29 passes, 2023-02-29 does not.
std::optional<Time> ParseCalendarDate(std::string_view text) {
  // The length is tested first, which makes the fixed positions read here and in part valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto part = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // Requiring digits keeps out signs and blanks. It is also why the result of ParseInt can be
    // dereferenced unchecked: at most four digits fit easily.
    for (std::size_t i = at; i < at + n; ++i)
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return static_cast<int>(*util::ParseInt(text.substr(at, n)));
  };
  auto y = part(0, 4), m = part(5, 2), d = part(8, 2);
  // The month has to be in range before it is used as an index into kDays below.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 2024 gives 28 + 1 = 29 days, February 2023 gives 28.
  int days = kDays[*m - 1] + (*m == 2 && LeapYear(*y) ? 1 : 0);
  if (*d > days) return std::nullopt;
  return Time::Parse(fmt::format("{}T00:00:00Z", text));
}

// ---- drafting -----------------------------------------------------------------------------------------

Result<contract::OutgoingLetterResponse> LetterOutgoingServiceImpl::CreateOutgoingLetter(
    const Context& ctx, const contract::CreateOutgoingLetterRequest& request) const {
  // Creator, uploader and department come from the request context and not from the request body,
  // so a client cannot name someone else as the author.
  auto info = appcontext::FromRequestContext(ctx);
  LetterOutgoing letter;
  letter.subject = request.subject;
  letter.description = request.description;
  letter.priority_id = request.priority_id;
  letter.receiver_institution_id = request.receiver_institution_id;
  letter.issue_date = request.issue_date;
  letter.reference_number = request.reference_number;
  letter.created_by = info.UserID;
  std::vector<entities::LetterOutgoingAttachment> attachments;
  for (const auto& a : request.attachments) {
    // No letter_id is set, unlike in AddAttachments, because the letter is not stored yet; the
    // processor gets the letter and its attachments together.
    entities::LetterOutgoingAttachment row;
    row.file_url = a.file_url;
    row.file_name = a.file_name;
    row.file_type = a.file_type;
    row.uploaded_by = info.UserID;
    attachments.push_back(std::move(row));
  }
  if (auto s = processor_->CreateOutgoingLetter(ctx, letter, std::move(attachments), info.UserID, info.DepartmentID);
      !s)
    return Fail(s.error());
  // Nothing above sets letter.id, so this read depends on the processor having filled it in during
  // the create.
  return ReadBack(*processor_, ctx, letter.id);
}

Result<contract::OutgoingLetterResponse> LetterOutgoingServiceImpl::UpdateOutgoingLetter(
    const Context& ctx, const Uuid& id, const contract::UpdateOutgoingLetterRequest& request) const {
  // Holds only the requested changes, not the stored letter. Subject and issue date keep the
  // entity's default when the request leaves them out; the other fields are passed on as they
  // came, unset ones included.
  LetterOutgoing changes;
  changes.id = id;
  changes.reference_number = request.reference_number;
  if (request.subject) changes.subject = *request.subject;
  changes.description = request.description;
  changes.priority_id = request.priority_id;
  changes.receiver_institution_id = request.receiver_institution_id;
  if (request.issue_date) changes.issue_date = *request.issue_date;
  if (auto s = processor_->UpdateOutgoingLetter(ctx, changes, ActorOf(ctx).user_id); !s) return Fail(s.error());
  return ReadBack(*processor_, ctx, id);
}

Status LetterOutgoingServiceImpl::DeleteOutgoingLetter(const Context& ctx, const Uuid& id) const {
  return processor_->DeleteOutgoingLetter(ctx, id, ActorOf(ctx).user_id);
}

// ---- the workflow -------------------------------------------------------------------------------------

Status LetterOutgoingServiceImpl::SubmitForApproval(const Context& ctx, const Uuid& letter_id) const {
  return processor_->ProcessApprovalSubmission(ctx, letter_id, ActorOf(ctx).user_id);
}

// Approval and rejection pass the whole actor with its role codes, where other calls pass just the
// user id, because a step can be decided by the holder of a role as well as by a named user.
Status LetterOutgoingServiceImpl::ApproveOutgoingLetter(const Context& ctx, const Uuid& letter_id,
                                                        const contract::ApproveLetterRequest& request) const {
  return processor_->ProcessApproval(ctx, letter_id, request.remarks, ActorOf(ctx));
}

Status LetterOutgoingServiceImpl::RejectOutgoingLetter(const Context& ctx, const Uuid& letter_id,
                                                       const contract::RejectLetterRequest& request) const {
  return processor_->ProcessRejection(ctx, letter_id, request.reason, ActorOf(ctx));
}

// Names both the status the letter leaves, approved, and the one it enters, sent.
// ArchiveOutgoingLetter goes on from sent to archived, so the two calls form a chain, and a status
// put between them would have to change both.
Status LetterOutgoingServiceImpl::SendOutgoingLetter(const Context& ctx, const Uuid& letter_id) const {
  return processor_->UpdateLetterStatus(ctx, letter_id, entities::letter_status::kApproved,
                                        entities::letter_status::kSent, ActorOf(ctx).user_id);
}

Status LetterOutgoingServiceImpl::ArchiveOutgoingLetter(const Context& ctx, const Uuid& letter_id) const {
  return processor_->UpdateLetterStatus(ctx, letter_id, entities::letter_status::kSent,
                                        entities::letter_status::kArchived, ActorOf(ctx).user_id);
}

// ---- recipients and attachments of a draft -------------------------------------------------------------

Status LetterOutgoingServiceImpl::AddRecipients(const Context& ctx, const Uuid& letter_id,
                                                const contract::AddRecipientsRequest& request) const {
  std::vector<entities::LetterOutgoingRecipient> rows;
  rows.reserve(request.recipients.size());
  for (const auto& r : request.recipients) {
    entities::LetterOutgoingRecipient row;
    // The letter comes from the method's argument, so all recipients of one request belong to the
    // same letter.
    row.letter_id = letter_id;
    row.user_id = r.user_id;
    row.department_id = r.department_id;
    row.is_primary = r.is_primary;
    row.status = r.status;
    row.flag = r.flag;
    row.is_archived = r.is_archived;
    rows.push_back(std::move(row));
  }
  return processor_->AddRecipients(ctx, letter_id, std::move(rows), ActorOf(ctx).user_id);
}

Status LetterOutgoingServiceImpl::UpdateRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id,
                                                  const contract::UpdateRecipientRequest& request) const {
  // Status and is_archived keep the entity's default when the request leaves them out; the other
  // fields are passed on as they came. The letter's id travels as a separate argument and is not
  // set on the row.
  entities::LetterOutgoingRecipient row;
  row.id = recipient_id;
  row.is_primary = request.is_primary;
  row.user_id = request.user_id;
  row.department_id = request.department_id;
  if (request.status) row.status = *request.status;
  row.flag = request.flag;
  if (request.is_archived) row.is_archived = *request.is_archived;
  return processor_->UpdateRecipient(ctx, letter_id, row);
}

Status LetterOutgoingServiceImpl::RemoveRecipient(const Context& ctx, const Uuid& letter_id,
                                                  const Uuid& recipient_id) const {
  return processor_->RemoveRecipient(ctx, letter_id, recipient_id, ActorOf(ctx).user_id);
}

Status LetterOutgoingServiceImpl::AddAttachments(const Context& ctx, const Uuid& letter_id,
                                                 const contract::AddAttachmentsRequest& request) const {
  // Read once and used twice, so the uploader recorded on the rows and the acting user given to
  // the processor are the same.
  Uuid user = ActorOf(ctx).user_id;
  std::vector<entities::LetterOutgoingAttachment> rows;
  rows.reserve(request.attachments.size());
  for (const auto& a : request.attachments) {
    entities::LetterOutgoingAttachment row;
    row.letter_id = letter_id;
    row.file_url = a.file_url;
    row.file_name = a.file_name;
    row.file_type = a.file_type;
    row.uploaded_by = user;
    rows.push_back(std::move(row));
  }
  return processor_->AddAttachments(ctx, letter_id, std::move(rows), user);
}

Status LetterOutgoingServiceImpl::RemoveAttachment(const Context& ctx, const Uuid& letter_id,
                                                   const Uuid& attachment_id) const {
  return processor_->RemoveAttachment(ctx, letter_id, attachment_id, ActorOf(ctx).user_id);
}

// ---- discussions --------------------------------------------------------------------------------------

Result<contract::DiscussionResponse> LetterOutgoingServiceImpl::CreateDiscussion(
    const Context& ctx, const Uuid& letter_id, const contract::CreateDiscussionRequest& request) const {
  Uuid user = ActorOf(ctx).user_id;
  entities::LetterOutgoingDiscussion entry;
  entry.letter_id = letter_id;
  entry.parent_id = request.parent_id;
  entry.user_id = user;
  entry.message = request.message;
  if (request.mentions) entry.mentions = *request.mentions;
  // These rows name no discussion, since the entry is not stored yet; the processor receives both
  // in one call.
  std::vector<entities::LetterOutgoingDiscussionAttachment> attachments;
  for (const auto& a : request.attachments) {
    entities::LetterOutgoingDiscussionAttachment row;
    row.file_url = a.file_url;
    row.file_name = a.file_name;
    row.file_type = a.file_type;
    row.uploaded_by = user;
    attachments.push_back(std::move(row));
  }
  if (auto s = processor_->CreateDiscussion(ctx, entry, std::move(attachments), user); !s) return Fail(s.error());
  // The entry is read again by the id the processor left in it, so id and timestamps in the answer
  // are the stored ones.
  auto stored = processor_->GetDiscussionByID(ctx, entry.id);
  if (!stored) return Fail(stored.error());
  return contract::DiscussionResponse{.id = stored->id,
                                      .parent_id = stored->parent_id,
                                      .user_id = stored->user_id,
                                      .message = stored->message,
                                      .mentions = stored->mentions,
                                      .created_at = stored->created_at,
                                      .updated_at = stored->updated_at,
                                      .edited_at = stored->edited_at};
}

Status LetterOutgoingServiceImpl::UpdateDiscussion(const Context& ctx, const Uuid& discussion_id,
                                                   const contract::UpdateDiscussionRequest& request) const {
  // The entry is read before the write to learn its author. Only the author may edit it: anyone
  // else gets the "unsupported data" error, and administrators are no exception, as roles are not
  // looked at.
  auto entry = processor_->GetDiscussionByID(ctx, discussion_id);
  if (!entry) return Fail(entry.error());
  if (entry->user_id != ActorOf(ctx).user_id) return Fail(UnsupportedData());
  // Only what the edit changes: an empty message and absent mentions are not written.
  entities::LetterOutgoingDiscussion changes;
  changes.id = discussion_id;
  changes.message = request.message;
  if (request.mentions) changes.mentions = *request.mentions;
  return processor_->UpdateDiscussion(ctx, changes);
}

// Follows the same author rule as UpdateDiscussion. An unknown id already fails at the read, so
// the delete is not attempted.
Status LetterOutgoingServiceImpl::DeleteDiscussion(const Context& ctx, const Uuid& discussion_id) const {
  auto entry = processor_->GetDiscussionByID(ctx, discussion_id);
  if (!entry) return Fail(entry.error());
  if (entry->user_id != ActorOf(ctx).user_id) return Fail(UnsupportedData());
  return processor_->DeleteDiscussion(ctx, discussion_id);
}

// ---- reads --------------------------------------------------------------------------------------------

// ApplyLetterFilterOverrides: everyone but an administrator sees only the letters they receive.
std::optional<Uuid> OutgoingLetterReader(const appcontext::ContextInfo& info) {
  // Here nullopt means no restriction. The two names are compared exactly with the UserRole of the
  // context, not with the role codes that ActorOf collects; any other value, an empty one
  // included, limits the list to the user's own id.
  if (info.UserRole == "superadmin" || info.UserRole == "admin") return std::nullopt;
  return info.UserID;
}

Result<contract::OutgoingLetterResponse> LetterOutgoingServiceImpl::GetOutgoingLetterByID(const Context& ctx,
                                                                                       const Uuid& id) const {
  return ReadBack(*processor_, ctx, id);
}

Result<contract::ListOutgoingLettersResponse> LetterOutgoingServiceImpl::ListOutgoingLetters(
    const Context& ctx, const contract::ListOutgoingLettersRequest& request) const {
  entities::ListOutgoingLettersFilter filter;
  // An empty string in the request means that the filter was not given. The field is left unset,
  // so it is not taken as a search for empty text.
  if (!request.status.empty()) filter.Status = request.status;
  if (!request.query.empty()) filter.Query = request.query;
  if (!request.sort_by.empty()) filter.SortBy = request.sort_by;
  if (!request.sort_order.empty()) filter.SortOrder = request.sort_order;
  filter.CreatedBy = request.created_by;
  filter.DepartmentID = request.department_id;
  filter.ReceiverInstitutionID = request.receiver_institution_id;
  filter.PriorityID = request.priority_id;
  // A date that does not parse leaves its bound unset. The list is then unbounded on that side,
  // and the caller gets no error for a mistyped date.
  filter.FromDate = ParseCalendarDate(request.from_date);
  // The end date covers its whole day: midnight plus 86,399 seconds turns 2024-03-05 into 23:59:59
  // UTC of that day. Without the addition, letters from later on the last day would fall outside
  // the bound.
  if (auto to = ParseCalendarDate(request.to_date))
    filter.ToDate = Time(to->UnixMicros() + 86'399LL * 1'000'000LL, 0);
  filter.UserID = OutgoingLetterReader(appcontext::FromRequestContext(ctx));

  std::int64_t offset = 0;
  // Pages count from 1, so page 3 with limit 20 gives offset (3 - 1) * 20 = 40. If the product
  // does not fit into 64 bits, the largest offset is used, which lies past any real row; a wrapped
  // product could land on an unrelated page.
  if (__builtin_mul_overflow(request.page - 1, request.limit, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  auto page = processor_->ListOutgoingLetters(ctx, filter, request.limit, offset);
  if (!page) return Fail(page.error());
  contract::ListOutgoingLettersResponse out;
  // The processor's own count, which is not the number of items on this page.
  out.total = page->total;
  out.items.reserve(page->letters.size());
  for (auto& letter : page->letters) out.items.push_back(transformer::TransformLetterToResponse(std::move(letter)));
  return out;
}

Result<contract::LetterApprovalInfoResponse> LetterOutgoingServiceImpl::GetLetterApprovalInfo(
    const Context& ctx, const Uuid& letter_id) const {
  // Read for its error alone: an unknown letter has to fail here, as a list of approvals could not
  // tell it from a letter that has none.
  if (auto letter = processor_->GetLetterRow(ctx, letter_id); !letter) return Fail(letter.error());
  auto rows = processor_->GetApprovalsByLetter(ctx, letter_id, false);
  if (!rows) return Fail(rows.error());
  auto actor = ActorOf(ctx);

  // The active stage is the lowest order holding a pending row; the caller is on it when one of its
  // pending rows is theirs to decide (a role holder counts like a named approver).
  std::optional<std::int64_t> active;
  // The rows may come in any order, as the smallest pending order is kept. With step 1 approved,
  // two rows of step 2 pending and step 3 not started, active becomes 2.
  for (const auto& a : *rows)
    if (a.status == "pending" && (!active || a.step_order < *active)) active = a.step_order;
  // active is tested before any_of runs, because the lambda dereferences it. With no pending row
  // there is no active stage, and the caller is not on it.
  bool on_active = active && std::any_of(rows->begin(), rows->end(), [&](const auto& a) {
                     return a.step_order == *active && processor::IsActorsApproval(a, actor);
                   });
  // Optional rows have no say in the decision. A rejection outweighs open rows: required rows that
  // are approved, rejected and not_started give REJECTED. COMPLETED is what remains when no
  // required row is rejected, pending or not_started, so it is also the answer when there are no
  // required rows.
  bool rejected = false, open = false;
  for (const auto& a : *rows) {
    if (!a.is_required) continue;
    rejected = rejected || a.status == "rejected";
    open = open || a.status == "pending" || a.status == "not_started";
  }
  contract::LetterApprovalInfoResponse out;
  out.is_approver_on_active_step = on_active;
  out.can_approve = on_active;
  out.decision_status = rejected ? "REJECTED" : open ? "PENDING" : "COMPLETED";
  // The actions are offered only to a caller who can decide now; for others the list stays empty.
  // The paths are written out here, so they have to be kept in step with the server's routes.
  if (on_active) {
    std::string id = letter_id.ToString();
    out.actions = {{"APPROVE", fmt::format("/api/v1/letters/outgoing/{}/approve", id), "POST"},
                   {"REJECT", fmt::format("/api/v1/letters/outgoing/{}/reject", id), "POST"}};
  }
  out.notes_visibility = on_active ? "FULL" : "READONLY";
  return out;
}

Result<contract::GetLetterApprovalsResponse> LetterOutgoingServiceImpl::GetLetterApprovals(
    const Context& ctx, const Uuid& letter_id) const {
  auto letter = processor_->GetLetterRow(ctx, letter_id);
  if (!letter) return Fail(letter.error());
  auto rows = processor_->GetApprovalsByLetter(ctx, letter_id, true);
  if (!rows) return Fail(rows.error());
  // Sorts by step and, within a step, by parallel group: (2,1), (1,2), (1,1) becomes (1,1), (1,2),
  // (2,1). The sort is stable, so rows equal in both keep the order the processor gave them.
  std::stable_sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) {
    return std::tie(a.step_order, a.parallel_group) < std::tie(b.step_order, b.parallel_group);
  });
  contract::GetLetterApprovalsResponse out;
  out.letter_id = letter->id;
  out.letter_number = letter->letter_number;
  out.letter_status = letter->status;
  // A set, because rows of one step share their order: the orders 1, 2, 2, 3 make total_steps 3,
  // not 4.
  std::set<std::int64_t> orders;
  std::optional<std::int64_t> current;
  bool all_required_approved = true;
  for (const auto& a : *rows) {
    orders.insert(a.step_order);
    // Step order 0 is passed over here, unlike in the active stage of GetLetterApprovalInfo, but
    // it still counts towards total_steps.
    if (a.status == "pending" && a.step_order != 0 && (!current || a.step_order < *current)) current = a.step_order;
    if (a.is_required && a.status != "approved") all_required_approved = false;
    out.approvals.push_back(transformer::ApprovalToEnhanced(a, false));
  }
  out.total_steps = static_cast<std::int64_t>(orders.size());
  // A pending step is the current one. With none pending, a letter whose required rows are all
  // approved reports its total, such as 3 of 3. In the remaining cases, for instance when a
  // required row was rejected and nothing is pending, current_step keeps its default.
  if (current)
    out.current_step = *current;
  else if (!rows->empty() && all_required_approved)
    out.current_step = out.total_steps;
  return out;
}

Result<contract::OutgoingLetterApprovalDiscussionsResponse> LetterOutgoingServiceImpl::GetApprovalDiscussions(
    const Context& ctx, const Uuid& letter_id) const {
  if (auto letter = processor_->GetLetterRow(ctx, letter_id); !letter) return Fail(letter.error());
  auto rows = processor_->GetApprovalsByLetter(ctx, letter_id, true);
  if (!rows) return Fail(rows.error());
  // A failure of this read, or of the two before it, ends the call; only the later read of the
  // mentioned users may fail without that.
  auto discussions = processor_->GetDiscussionsByLetter(ctx, letter_id);
  if (!discussions) return Fail(discussions.error());

  contract::OutgoingLetterApprovalDiscussionsResponse out;
  for (const auto& a : *rows) out.approvals.push_back(transformer::ApprovalToEnhanced(a, true));

  // Mentioned users of every entry in one read: the string elements of "user_ids" that are UUIDs.
  std::vector<std::vector<Uuid>> mentioned(discussions->size());
  // Collects every user once for the single read, while mentioned keeps the ids of each entry
  // under the entry's index. Entries naming A, B and B, C give all = A, B, C.
  std::vector<Uuid> all;
  std::unordered_set<Uuid> seen;
  for (std::size_t i = 0; i < discussions->size(); ++i) {
    // The shape of mentions is not assumed. An entry whose value is no object, or has no
    // "user_ids" array, simply mentions nobody, and the other entries are still answered.
    const auto* object = (*discussions)[i].mentions.object();
    if (!object) continue;
    auto ids = object->find("user_ids");
    if (ids == object->end() || !ids->is_array()) continue;
    // once drops repeats within an entry, seen drops them across entries. Both are needed: a user
    // already collected from an earlier entry must still be listed under this one.
    std::unordered_set<Uuid> once;
    for (const auto& item : *ids) {
      if (!item.is_string()) continue;
      auto id = Uuid::Parse(item.get_ref<const std::string&>());
      if (!id || !once.insert(*id).second) continue;
      mentioned[i].push_back(*id);
      if (seen.insert(*id).second) all.push_back(*id);
    }
  }
  // Keyed by id, so the order in which the users are returned does not matter.
  std::map<Uuid, entities::User> users;
  if (auto found = processor_->GetUsersByIDs(ctx, all))  // a failing read only loses the mentions
    for (auto& u : *found) users.emplace(u.id, std::move(u));
  // Uses the same index as the loop above, as mentioned has one slot for each discussion. The
  // users appear in the order in which the entry named them, and an id that was not found is left
  // out.
  for (std::size_t i = 0; i < discussions->size(); ++i) {
    auto entry = transformer::DiscussionToResponse((*discussions)[i]);
    for (const auto& id : mentioned[i])
      if (auto it = users.find(id); it != users.end())
        entry.mentioned_users.push_back(transformer::UserToApprovalView(it->second, transformer::UserDetail::kMentioned));
    out.discussions.push_back(std::move(entry));
  }
  return out;
}

}  // namespace korvane::service
