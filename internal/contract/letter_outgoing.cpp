/*
 * Decodes the request bodies for outgoing letters and encodes their answers. The small readers in
 * the unnamed namespace look a member up, leave the target untouched when there is none and throw
 * when its kind is wrong, so a from_json is mostly a list of reader calls. Letters, with their
 * recipients, attachments and approvals, are written directly as text, where the order of calls is
 * the order of members; approval details and discussions are built as Json trees. Whether an empty
 * list is left out, written as [] or written as null differs between answers, and clients can see
 * the difference.
 */
#include "internal/contract/letter_outgoing.hpp"

#include "internal/contract/request_json.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::contract {

namespace {

// Throws the JSON library's own type_error with id 302, the one it uses for type mismatches, so a
// handler that catches the library's errors catches these too. For "priority_id" and "a UUID" the
// message contains "priority_id must be a UUID". Because it never returns, callers may use the
// checked value right after the call without an else branch.
[[noreturn]] void Refuse(const Json& j, std::string_view key, std::string_view what) {
  throw Json::type_error::create(302, std::string(key) + " must be " + std::string(what), &j);
}

// Assigns only when the member is found, so a default set in the request struct survives a body
// without it.
void Text(const Json& j, std::string_view key, std::string& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_string()) Refuse(j, key, "a string");
  out = v->get<std::string>();
}

// Looks the member up before delegating, as otherwise a missing one would end up as empty text. An
// empty string in the body does set the optional, which keeps "not given" and "given as empty"
// apart.
void Text(const Json& j, std::string_view key, std::optional<std::string>& out) {
  if (!request::Member(j, key)) return;
  std::string text;
  Text(j, key, text);
  out = std::move(text);
}

// Refuses in two steps: a value that is not a string, then a string that does not parse. The first
// check has to come before get_ref, which would otherwise throw an error of its own that does not
// name the key.
void Id(const Json& j, std::string_view key, std::optional<Uuid>& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_string()) Refuse(j, key, "a UUID");
  auto id = Uuid::Parse(v->get_ref<const std::string&>());
  if (!id) Refuse(j, key, "a UUID");
  out = *id;
}

// RFC 3339 date-time text only: a bare date does not decode.
void When(const Json& j, std::string_view key, std::optional<Time>& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_string()) Refuse(j, key, "an RFC 3339 time");
  const auto& text = v->get_ref<const std::string&>();
  // A bare date in the form YYYY-MM-DD is exactly 10 characters, so it fails the size test and
  // never reaches Time::Parse. Longer text is left for Time::Parse to judge.
  auto t = text.size() > 10 ? Time::Parse(text) : std::nullopt;
  if (!t) Refuse(j, key, "an RFC 3339 time");
  out = *t;
}

// Accepts only JSON true and false; the number 1 or the string "true" is refused.
void Boolean(const Json& j, std::string_view key, bool& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_boolean()) Refuse(j, key, "a boolean");
  out = v->get<bool>();
}

// The initial false is never what a missing member yields, since that case has already returned.
// An unset optional means "not given", and false means the body said so.
void Boolean(const Json& j, std::string_view key, std::optional<bool>& out) {
  if (!request::Member(j, key)) return;
  bool value = false;
  Boolean(j, key, value);
  out = value;
}

// Returns its result instead of filling a target, so a caller that assigns it overwrites its field
// even when the member is missing. Lists, strings and numbers are refused although they are valid
// JSON.
std::optional<db::JSONB> Object(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) Refuse(j, key, "an object");
  return db::JSONB::FromJson(*v).value();
}

// Each item is decoded by the conversion for T, and an exception from one item leaves this
// function, so a single bad entry refuses the whole body. Items are appended without clearing
// first, which relies on the vector being empty at the start; order and duplicates are kept.
template <class T>
void List(const Json& j, std::string_view key, std::vector<T>& out) {
  const Json* list = request::Member(j, key);
  if (!list) return;
  if (!list->is_array()) Refuse(j, key, "a list");
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(item.get<T>());
}

// The writing counterpart of request::Member, which reads. Write is chosen by the type of the
// value when the template is instantiated, so overloads defined further down are reached as well.
template <class T>
void Member(util::JsonText& w, std::string_view key, const T& value) {
  w.Key(key);
  Write(w, value);
}

// A member written only when the value is there.
template <class T>
void MemberIfSet(util::JsonText& w, std::string_view key, const std::optional<T>& value) {
  if (value) Member(w, key, *value);
}

// A list member left out when the list is empty.
template <class T>
void ListIfAny(util::JsonText& w, std::string_view key, const std::vector<T>& items) {
  // Has to return before the key is written: a key without a value would break the JSON text.
  if (items.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& item : items) Write(w, item);
  w.EndArray();
}

// For the tree answers, does what MemberIfSet does for the text ones: an unset value leaves the
// key out instead of writing null. PutTime follows the same rule.
void PutId(Json& j, const char* key, const std::optional<Uuid>& id) {
  if (id) j[key] = id->ToString();
}
void PutTime(Json& j, const char* key, const std::optional<Time>& t) {
  if (t) j[key] = t->ToRfc3339();
}

}  // namespace

void from_json(const Json& j, CreateOutgoingLetterAttachment& r) {
  Text(j, "file_url", r.file_url);
  Text(j, "file_name", r.file_name);
  Text(j, "file_type", r.file_type);
}

void from_json(const Json& j, CreateOutgoingLetterRequest& r) {
  Text(j, "reference_number", r.reference_number);
  Text(j, "subject", r.subject);
  Text(j, "description", r.description);
  Id(j, "priority_id", r.priority_id);
  Id(j, "receiver_institution_id", r.receiver_institution_id);
  // The reader for times fills only an optional, so the date passes through a local one. Without
  // issue_date in the body, r.issue_date keeps its initial value.
  std::optional<Time> issue_date;
  When(j, "issue_date", issue_date);
  if (issue_date) r.issue_date = *issue_date;
  List(j, "attachments", r.attachments);
}

// Only the kinds of the values are checked. An entry with neither user_id nor department_id, or
// with both, decodes without error, so any rule about that belongs to the code using the request.
void from_json(const Json& j, CreateOutgoingLetterRecipient& r) {
  Id(j, "letter_id", r.letter_id);
  Id(j, "user_id", r.user_id);
  Id(j, "department_id", r.department_id);
  Boolean(j, "is_primary", r.is_primary);
  Text(j, "status", r.status);
  Text(j, "flag", r.flag);
  Boolean(j, "is_archived", r.is_archived);
}

// "body" is not a member name here; it fills the key position so that the message reads "body must
// be an object". A bare list is refused: the entries have to be wrapped, as in {"recipients":
// [...]}.
void from_json(const Json& j, AddRecipientsRequest& r) {
  if (!j.is_object()) Refuse(j, "body", "an object");
  List(j, "recipients", r.recipients);
}

// Takes the members of a new recipient except letter_id, so this body cannot move a recipient to
// another letter.
void from_json(const Json& j, UpdateRecipientRequest& r) {
  Id(j, "user_id", r.user_id);
  Id(j, "department_id", r.department_id);
  Boolean(j, "is_primary", r.is_primary);
  Text(j, "status", r.status);
  Text(j, "flag", r.flag);
  Boolean(j, "is_archived", r.is_archived);
}

void from_json(const Json& j, AddAttachmentsRequest& r) {
  if (!j.is_object()) Refuse(j, "body", "an object");
  List(j, "attachments", r.attachments);
}

void from_json(const Json& j, CreateDiscussionRequest& r) {
  Id(j, "parent_id", r.parent_id);
  Text(j, "message", r.message);
  // Assigned in both cases: without the member the field receives the empty result, unlike the
  // readers above, which leave their target alone.
  r.mentions = Object(j, "mentions");
  List(j, "attachments", r.attachments);
}

void from_json(const Json& j, UpdateDiscussionRequest& r) {
  Text(j, "message", r.message);
  r.mentions = Object(j, "mentions");
}

// Neither status nor attachments is read here, so sending them in this body has no effect. The
// date goes straight into its optional field, which lets later code tell a missing date from a
// given one.
void from_json(const Json& j, UpdateOutgoingLetterRequest& r) {
  Text(j, "reference_number", r.reference_number);
  Text(j, "subject", r.subject);
  Text(j, "description", r.description);
  Id(j, "priority_id", r.priority_id);
  Id(j, "receiver_institution_id", r.receiver_institution_id);
  When(j, "issue_date", r.issue_date);
}

void from_json(const Json& j, ApproveLetterRequest& r) { Text(j, "remarks", r.remarks); }

// The key differs from the approval body: "reason" here, "remarks" there. Text sent under the
// other name is not picked up.
void from_json(const Json& j, RejectLetterRequest& r) { Text(j, "reason", r.reason); }

// The flags are written even when false, while unset optionals disappear. user_id and user are
// tested separately, so an id can appear without its record.
void Write(util::JsonText& w, const OutgoingLetterRecipientResponse& r) {
  w.BeginObject();
  Member(w, "id", r.id);
  Member(w, "letter_id", r.letter_id);
  MemberIfSet(w, "user_id", r.user_id);
  MemberIfSet(w, "department_id", r.department_id);
  Member(w, "is_primary", r.is_primary);
  Member(w, "status", r.status);
  MemberIfSet(w, "read_at", r.read_at);
  MemberIfSet(w, "flag", r.flag);
  Member(w, "is_archived", r.is_archived);
  Member(w, "created_at", r.created_at);
  MemberIfSet(w, "user", r.user);
  MemberIfSet(w, "department", r.department);
  w.EndObject();
}

void Write(util::JsonText& w, const OutgoingLetterAttachmentResponse& r) {
  w.BeginObject();
  Member(w, "id", r.id);
  Member(w, "file_url", r.file_url);
  Member(w, "file_name", r.file_name);
  Member(w, "file_type", r.file_type);
  Member(w, "uploaded_at", r.uploaded_at);
  w.EndObject();
}

// The short form of an approval, used inside a letter. The tree form for
// EnhancedOutgoingLetterApprovalResponse adds letter_id, step_id, step and approver.
void Write(util::JsonText& w, const OutgoingLetterApprovalResponse& r) {
  w.BeginObject();
  Member(w, "id", r.id);
  Member(w, "step_order", r.step_order);
  Member(w, "parallel_group", r.parallel_group);
  Member(w, "is_required", r.is_required);
  MemberIfSet(w, "approver_id", r.approver_id);
  Member(w, "status", r.status);
  MemberIfSet(w, "remarks", r.remarks);
  MemberIfSet(w, "acted_at", r.acted_at);
  Member(w, "created_at", r.created_at);
  w.EndObject();
}

void Write(util::JsonText& w, const OutgoingLetterResponse& r) {
  w.BeginObject();
  Member(w, "id", r.id);
  Member(w, "letter_number", r.letter_number);
  MemberIfSet(w, "reference_number", r.reference_number);
  Member(w, "subject", r.subject);
  MemberIfSet(w, "description", r.description);
  MemberIfSet(w, "priority_id", r.priority_id);
  MemberIfSet(w, "priority", r.priority);
  MemberIfSet(w, "receiver_institution_id", r.receiver_institution_id);
  MemberIfSet(w, "receiver_institution", r.receiver_institution);
  Member(w, "issue_date", r.issue_date);
  Member(w, "status", r.status);
  MemberIfSet(w, "approval_flow_id", r.approval_flow_id);
  Member(w, "created_by", r.created_by);
  Member(w, "created_at", r.created_at);
  Member(w, "updated_at", r.updated_at);
  // These three keys vanish when their list is empty, so a client has to read a missing key as
  // "none".
  ListIfAny(w, "recipients", r.recipients);
  ListIfAny(w, "attachments", r.attachments);
  ListIfAny(w, "approvals", r.approvals);
  w.EndObject();
}

// The array is opened and closed whatever it holds, so no letters gives "items": []. The total is
// copied from the answer, not counted: with 10 items and a total of 25 it writes 10 entries and
// 25.
void Write(util::JsonText& w, const ListOutgoingLettersResponse& r) {
  w.BeginObject().Key("items").BeginArray();
  for (const auto& item : r.items) Write(w, item);
  w.EndArray();
  Member(w, "total", r.total);
  w.EndObject();
}

void to_json(Json& j, const ApprovalAction& r) {
  j = Json{{"type", r.type}, {"href", r.href}, {"method", r.method}};
}

void to_json(Json& j, const LetterApprovalInfoResponse& r) {
  j = Json::object();
  j["is_approver_on_active_step"] = r.is_approver_on_active_step;
  j["decision_status"] = r.decision_status;
  j["can_approve"] = r.can_approve;
  // An empty list becomes null here, not [], while the key itself is always present. Building Json
  // from the empty vector would give [] and change what clients receive.
  j["actions"] = r.actions.empty() ? Json(nullptr) : Json(r.actions);
  j["notes_visibility"] = r.notes_visibility;
}

// The role and the user of the approver are independent: either id, both or neither can appear.
void to_json(Json& j, const LetterApprovalStepResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["step_order"] = r.step_order;
  j["parallel_group"] = r.parallel_group;
  PutId(j, "approver_role_id", r.approver_role_id);
  PutId(j, "approver_user_id", r.approver_user_id);
  util::PutIfSet(j, "approver_role", r.approver_role);
  util::PutIfSet(j, "approver_user", r.approver_user);
  j["required"] = r.required;
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const EnhancedOutgoingLetterApprovalResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["letter_id"] = r.letter_id.ToString();
  j["step_id"] = r.step_id.ToString();
  j["step_order"] = r.step_order;
  j["parallel_group"] = r.parallel_group;
  j["is_required"] = r.is_required;
  PutId(j, "approver_id", r.approver_id);
  j["status"] = r.status;
  util::PutIfSet(j, "remarks", r.remarks);
  PutTime(j, "acted_at", r.acted_at);
  j["created_at"] = r.created_at.ToRfc3339();
  util::PutIfSet(j, "step", r.step);
  util::PutIfSet(j, "approver", r.approver);
}

// The step numbers are copied as the caller set them and are not derived from the approvals, so
// the caller has to keep them in agreement. An empty approvals list is written as [].
void to_json(Json& j, const GetLetterApprovalsResponse& r) {
  j = Json::object();
  j["letter_id"] = r.letter_id.ToString();
  j["letter_number"] = r.letter_number;
  j["letter_status"] = r.letter_status;
  j["total_steps"] = r.total_steps;
  j["current_step"] = r.current_step;
  j["approvals"] = r.approvals.empty() ? Json::array() : Json(r.approvals);
}

void to_json(Json& j, const OutgoingLetterDiscussionAttachmentResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["discussion_id"] = r.discussion_id.ToString();
  j["file_url"] = r.file_url;
  j["file_name"] = r.file_name;
  j["file_type"] = r.file_type;
  PutId(j, "uploaded_by", r.uploaded_by);
  j["uploaded_at"] = r.uploaded_at.ToRfc3339();
}

void to_json(Json& j, const OutgoingLetterDiscussionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["letter_id"] = r.letter_id.ToString();
  PutId(j, "parent_id", r.parent_id);
  j["user_id"] = r.user_id.ToString();
  j["message"] = r.message;
  // The presence test must stay first, since the second test dereferences the object. Absent
  // mentions and an empty object give the same answer: no key.
  if (r.mentions.object() && !r.mentions.object()->empty()) j["mentions"] = *r.mentions.object();
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
  PutTime(j, "edited_at", r.edited_at);
  util::PutIfSet(j, "user", r.user);
  if (!r.mentioned_users.empty()) j["mentioned_users"] = r.mentioned_users;
  if (!r.attachments.empty()) j["attachments"] = r.attachments;
}

// Both keys are always lists, so a letter with neither gives {"approvals": [], "discussions": []}
// and clients need no test for null.
void to_json(Json& j, const OutgoingLetterApprovalDiscussionsResponse& r) {
  j = Json::object();
  j["approvals"] = r.approvals.empty() ? Json::array() : Json(r.approvals);
  j["discussions"] = r.discussions.empty() ? Json::array() : Json(r.discussions);
}

// The lean form of a discussion entry: compared with OutgoingLetterDiscussionResponse it has no
// letter_id, user, mentioned_users or attachments. The rule for mentions is repeated here, so a
// change to it has to be made in both functions.
void to_json(Json& j, const DiscussionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  PutId(j, "parent_id", r.parent_id);
  j["user_id"] = r.user_id.ToString();
  j["message"] = r.message;
  if (r.mentions.object() && !r.mentions.object()->empty()) j["mentions"] = *r.mentions.object();
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
  PutTime(j, "edited_at", r.edited_at);
}

}  // namespace korvane::contract
