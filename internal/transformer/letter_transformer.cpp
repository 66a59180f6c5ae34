/*
 * Copies stored incoming letters, dispositions and discussion posts into the records an answer
 * carries, field by field. A letter is taken by value so its texts can be moved out, while the
 * other conversions copy from a record they only read. Departments and users inside a disposition
 * go through DepartmentToContract and EntityToContract, so they look the same as elsewhere. A
 * relation that the record does not carry stays unset in the answer. The functions share no state
 * and can be called in any order.
 */
#include "internal/transformer/letter_transformer.hpp"

#include "internal/transformer/common_transformer.hpp"
#include "internal/transformer/user_transformer.hpp"

namespace korvane::transformer {

contract::IncomingLetterResponse IncomingLetterToResponse(entities::LetterIncoming l) {
  contract::IncomingLetterResponse out;
  out.id = l.id;
  out.letter_number = std::move(l.letter_number);
  out.reference_number = std::move(l.reference_number);
  out.subject = std::move(l.subject);
  out.description = std::move(l.description);
  out.priority = std::move(l.priority);
  out.sender_institution = std::move(l.sender_institution);
  out.received_date = l.received_date;
  out.due_date = l.due_date;
  out.status = std::move(l.status);
  out.created_by = l.created_by;
  out.created_at = l.created_at;
  out.updated_at = l.updated_at;
  // The attachment list is sized once up front, then each attachment's texts are moved, since the
  // letter is this function's own copy.
  out.attachments.reserve(l.attachments.size());
  for (auto& a : l.attachments)
    out.attachments.push_back(
        {a.id, std::move(a.file_url), std::move(a.file_name), std::move(a.file_type), a.uploaded_at});
  return out;
}

// A disposition without a department answers a default-constructed Uuid here, while
// EnhancedDispositionToResponse passes the optional on and so keeps the absence visible.
contract::DispositionResponse DispositionToResponse(const entities::LetterIncomingDisposition& d) {
  return {d.id, d.letter_id, d.department_id.value_or(Uuid{}), d.notes, d.read_at, d.created_by, d.created_at,
          d.updated_at};
}

contract::EnhancedDispositionResponse EnhancedDispositionToResponse(const entities::LetterIncomingDisposition& d) {
  contract::EnhancedDispositionResponse out;
  out.id = d.id;
  out.letter_id = d.letter_id;
  out.department_id = d.department_id;
  out.notes = d.notes;
  out.read_at = d.read_at;
  out.created_by = d.created_by;
  out.created_at = d.created_at;
  out.updated_at = d.updated_at;
  if (d.department) out.department = DepartmentToContract(*d.department);
  for (const auto& t : d.departments) {
    // The link's own ids are answered even when its department was not loaded; only the nested
    // record then stays unset.
    contract::DispositionDepartmentResponse r{t.id, t.department_id, t.created_at, std::nullopt};
    if (t.department) r.department = DepartmentToContract(*t.department);
    out.departments.push_back(std::move(r));
  }
  for (const auto& s : d.action_selections) {
    contract::DispositionActionSelectionResponse r{s.id, s.action_id, std::nullopt, s.note, s.created_by, s.created_at};
    if (s.action) r.action = *s.action;
    out.actions.push_back(std::move(r));
  }
  for (const auto& n : d.disposition_notes) {
    contract::DispositionNoteResponse r{n.id, n.user_id, n.note, n.created_at, std::nullopt};
    if (n.user) {
      // The user is copied and stripped before conversion, because EntityToContract would
      // otherwise answer the profile and departments and take the name from the profile. The note
      // therefore shows the user's own name.
      entities::User plain = *n.user;
      plain.profile.reset();
      plain.departments.clear();
      r.user = EntityToContract(plain);
    }
    out.disposition_notes.push_back(std::move(r));
  }
  return out;
}

contract::LetterDiscussionResponse DiscussionToResponse(const entities::LetterDiscussion& d) {
  contract::LetterDiscussionResponse out;
  out.id = d.id;
  out.letter_id = d.letter_id;
  out.parent_id = d.parent_id;
  out.user_id = d.user_id;
  out.message = d.message;
  out.mentions = d.mentions;
  out.created_at = d.created_at;
  out.updated_at = d.updated_at;
  out.edited_at = d.edited_at;
  return out;
}

// Converts a stripped copy first, so no departments appear, then puts back the name and a reduced
// profile. With the user name "amy" and the profile name "Amy Lee" the answer says "Amy Lee"; with
// an empty profile name it stays "amy".
contract::UserResponse DiscussionUserToResponse(const entities::User& user) {
  entities::User plain = user;
  plain.profile.reset();
  plain.departments.clear();
  contract::UserResponse out = EntityToContract(plain);
  if (user.profile) {
    out.name = EntityToContract(user).name;
    const auto& p = *user.profile;
    // Filled by hand instead of through ProfileToContract, which would also set preferences,
    // notification_prefs, last_seen_at and the two record times; here those keep their defaults.
    contract::UserProfileResponse profile;
    profile.user_id = p.user_id;
    profile.full_name = p.full_name;
    profile.display_name = p.display_name;
    profile.phone = p.phone;
    profile.avatar_url = p.avatar_url;
    profile.job_title = p.job_title;
    profile.employee_no = p.employee_no;
    profile.bio = p.bio;
    profile.timezone = p.timezone;
    profile.locale = p.locale;
    out.profile = std::move(profile);
  }
  return out;
}

}  // namespace korvane::transformer
