/*
 * Builds the answer records for outgoing letters, their approvals and their discussions. The
 * letter converter consumes its own copy of the entity and moves the strings out, while the
 * approval and discussion converters read a const entity and copy. People in these records pass
 * through one shared view function, whose detail level decides how much of the user and profile is
 * shown. Related records appear only when the entity holds them; otherwise the field keeps its
 * default.
 */
#include "internal/transformer/letter_outgoing_transformer.hpp"

namespace korvane::transformer {

namespace {

// With all_optional false, the phone, avatar, job title, employee number and bio keep their
// defaults; names, time zone and locale are copied either way.
contract::UserProfileResponse Profile(const entities::UserProfile& p, bool all_optional) {
  contract::UserProfileResponse out;
  out.user_id = p.user_id;
  out.full_name = p.full_name;
  out.display_name = p.display_name;
  if (all_optional) {
    out.phone = p.phone;
    out.avatar_url = p.avatar_url;
    out.job_title = p.job_title;
    out.employee_no = p.employee_no;
    out.bio = p.bio;
  }
  out.timezone = p.timezone;
  out.locale = p.locale;
  return out;
}

}  // namespace

// The level selects two independent parts. kBrief gives id, name and e-mail only; kWithProfile
// adds the whole profile but neither the active flag nor the timestamps; kFull adds both;
// kMentioned adds the flag and timestamps with a reduced profile.
contract::UserResponse UserToApprovalView(const entities::User& user, UserDetail detail) {
  contract::UserResponse out;
  out.id = user.id;
  out.name = user.name;
  out.email = user.email;
  if (detail == UserDetail::kFull || detail == UserDetail::kMentioned) {
    out.is_active = user.is_active;
    out.created_at = user.created_at;
    out.updated_at = user.updated_at;
  }
  // For kMentioned the second argument is false, so the profile comes without its optional fields;
  // for kFull and kWithProfile it is true. A user whose profile is not loaded gets none at any
  // level.
  if (detail != UserDetail::kBrief && user.profile) out.profile = Profile(*user.profile, detail != UserDetail::kMentioned);
  return out;
}

// Taken by value so that the moves below empty this function's own copy: a caller that passes an
// lvalue keeps its letter intact, and one that passes an rvalue can avoid copying the strings.
contract::OutgoingLetterResponse TransformLetterToResponse(entities::LetterOutgoing letter) {
  contract::OutgoingLetterResponse out;
  out.id = letter.id;
  out.letter_number = std::move(letter.letter_number);
  out.reference_number = std::move(letter.reference_number);
  out.subject = std::move(letter.subject);
  out.description = std::move(letter.description);
  out.priority_id = letter.priority_id;
  out.priority = std::move(letter.priority);
  out.receiver_institution_id = letter.receiver_institution_id;
  out.receiver_institution = std::move(letter.receiver_institution);
  out.issue_date = letter.issue_date;
  out.status = std::move(letter.status);
  out.approval_flow_id = letter.approval_flow_id;
  out.created_by = letter.created_by;
  out.created_at = letter.created_at;
  out.updated_at = letter.updated_at;
  out.recipients.reserve(letter.recipients.size());
  // The reference is not const because the strings are moved out of each element; through a const
  // reference the same std::move calls would quietly copy.
  for (auto& r : letter.recipients) {
    // Designated initialisers have to appear in the order the fields are declared, so reordering
    // the record means reordering this list.
    contract::OutgoingLetterRecipientResponse item{.id = r.id,
                                                    .letter_id = r.letter_id,
                                                    .user_id = r.user_id,
                                                    .department_id = r.department_id,
                                                    .is_primary = r.is_primary,
                                                    .status = std::move(r.status),
                                                    .read_at = r.read_at,
                                                    .flag = std::move(r.flag),
                                                    .is_archived = r.is_archived,
                                                    .created_at = r.created_at};
    // Recipients are shown briefly, so even a loaded profile is left out here.
    if (r.user) item.user = UserToApprovalView(*r.user, UserDetail::kBrief);
    // The name and code are moved from the loaded department, which is not read again; the path is
    // set to empty.
    if (r.department)
      item.department = contract::DepartmentResponse{.id = r.department->id, .name = std::move(r.department->name),
                                                     .code = std::move(r.department->code), .path = ""};
    // The item is complete at this point, since it must not be used after the move.
    out.recipients.push_back(std::move(item));
  }
  out.attachments.reserve(letter.attachments.size());
  for (auto& a : letter.attachments)
    out.attachments.push_back({.id = a.id, .file_url = std::move(a.file_url), .file_name = std::move(a.file_name),
                               .file_type = std::move(a.file_type), .uploaded_at = a.uploaded_at});
  out.approvals.reserve(letter.approvals.size());
  // Approvals inside a letter carry only their own fields; the step and approver details come from
  // ApprovalToEnhanced.
  for (auto& a : letter.approvals)
    out.approvals.push_back({.id = a.id,
                             .step_order = a.step_order,
                             .parallel_group = a.parallel_group,
                             .is_required = a.is_required,
                             .approver_id = a.approver_id,
                             .status = std::move(a.status),
                             .remarks = std::move(a.remarks),
                             .acted_at = a.acted_at,
                             .created_at = a.created_at});
  return out;
}

// The flag controls two things at once: whether the step shows its approver role and user ids, and
// whether the approver is shown with a profile. The entity is const, so everything is copied.
contract::EnhancedOutgoingLetterApprovalResponse ApprovalToEnhanced(const entities::LetterOutgoingApproval& a,
                                                                    bool with_ids) {
  contract::EnhancedOutgoingLetterApprovalResponse out{.id = a.id,
                                                        .letter_id = a.letter_id,
                                                        .step_id = a.step_id,
                                                        .step_order = a.step_order,
                                                        .parallel_group = a.parallel_group,
                                                        .is_required = a.is_required,
                                                        .approver_id = a.approver_id,
                                                        .status = a.status,
                                                        .remarks = a.remarks,
                                                        .acted_at = a.acted_at,
                                                        .created_at = a.created_at};
  if (a.step) {
    const auto& s = *a.step;
    contract::LetterApprovalStepResponse step{.id = s.id,
                                              .step_order = s.step_order,
                                              .parallel_group = s.parallel_group,
                                              .required = s.required,
                                              .created_at = s.created_at,
                                              .updated_at = s.updated_at};
    // Without the flag both ids keep their defaults, even when the role and user objects below are
    // filled in.
    if (with_ids) {
      step.approver_role_id = s.approver_role_id;
      step.approver_user_id = s.approver_user_id;
    }
    // Depends only on the role being loaded, not on with_ids, so the role's own id can still
    // appear inside the nested record.
    if (s.approver_role)
      step.approver_role = contract::RoleResponse{.id = s.approver_role->id, .name = s.approver_role->name,
                                                  .code = s.approver_role->code};
    if (s.approver_user) step.approver_user = UserToApprovalView(*s.approver_user, UserDetail::kBrief);
    out.step = std::move(step);
  }
  // With the flag set the approver's loaded profile is included in full, optional fields too;
  // otherwise only id, name and e-mail are given. The step's user above stays brief in both cases.
  if (a.approver) out.approver = UserToApprovalView(*a.approver, with_ids ? UserDetail::kWithProfile : UserDetail::kBrief);
  return out;
}

// Copies the discussion and its attachments in their stored order. Mentions are carried over as
// stored and are not resolved to users here.
contract::OutgoingLetterDiscussionResponse DiscussionToResponse(const entities::LetterOutgoingDiscussion& d) {
  contract::OutgoingLetterDiscussionResponse out{.id = d.id,
                                                  .letter_id = d.letter_id,
                                                  .parent_id = d.parent_id,
                                                  .user_id = d.user_id,
                                                  .message = d.message,
                                                  .mentions = d.mentions,
                                                  .created_at = d.created_at,
                                                  .updated_at = d.updated_at,
                                                  .edited_at = d.edited_at};
  // The writer of the message gets the fullest view: active flag, timestamps and, when loaded, the
  // whole profile.
  if (d.user) out.user = UserToApprovalView(*d.user, UserDetail::kFull);
  for (const auto& a : d.attachments)
    out.attachments.push_back({.id = a.id,
                               .discussion_id = a.discussion_id,
                               .file_url = a.file_url,
                               .file_name = a.file_name,
                               .file_type = a.file_type,
                               .uploaded_by = a.uploaded_by,
                               .uploaded_at = a.uploaded_at});
  return out;
}

}  // namespace korvane::transformer
