/*
 * Turns incoming letter requests into records, and letters, dispositions and discussions into
 * answers. Letters and their attachments are written straight to text through Write, while
 * dispositions and discussions build a Json value through to_json. Ids, times, objects and lists
 * of a request are read through helpers that yield an empty result when the member is not given
 * and throw type error 302 when its form is wrong, so one bad member ends the decoding. Times also
 * go through ParseRequestTime, which checks the shape of the text before the general parser sees
 * it.
 */
#include "internal/contract/letter_incoming.hpp"

#include <cctype>

#include "internal/contract/request_json.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::contract {

namespace {

// The message names the member and the form it needs, as in "due_date must be an RFC 3339
// date-time"; v is the refused value itself.
[[noreturn]] void Refuse(const Json* v, std::string_view key, std::string_view what) {
  throw Json::type_error::create(302, std::string(key) + " must be " + std::string(what), v);
}

// Returns nullopt, not the nil id, for a missing member; callers whose field is a plain Uuid
// choose the nil id with value_or.
std::optional<Uuid> IdMember(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  if (!v) return std::nullopt;
  auto id = Uuid::Parse(v->get<std::string>());
  if (!id) Refuse(v, key, "a UUID");
  return *id;
}

// An item has no "not given" case: a null in the list is no string, so get throws and the whole
// body is refused.
Uuid IdItem(const Json& v, std::string_view key) {
  auto id = Uuid::Parse(v.get<std::string>());
  if (!id) Refuse(&v, key, "a list of UUIDs");
  return *id;
}

std::optional<Time> TimeMember(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  if (!v) return std::nullopt;
  auto t = ParseRequestTime(v->get<std::string>());
  if (!t) Refuse(v, key, "an RFC 3339 date-time");
  return *t;
}

db::JSONB ObjectMember(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  if (!v) return db::JSONB();
  if (!v->is_object()) Refuse(v, key, "an object");
  return db::JSONB::FromJson(*v).value();
}

// The result is null when the member is not given, so test it before iterating. The array check
// matters because a loop over a Json object would quietly walk its values.
const Json* ListMember(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  if (v && !v->is_array()) Refuse(v, key, "a list");
  return v;
}

template <class T>
Json ArrayOf(const std::vector<T>& items) {
  // Starts as an array because a default Json is null, which is what an empty vector would
  // otherwise give.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

void PutTime(Json& j, const char* key, const std::optional<Time>& t) {
  if (t) j[key] = t->ToRfc3339();
}

void PutId(Json& j, const char* key, const std::optional<Uuid>& id) {
  if (id) j[key] = id->ToString();
}

// Writes a member, where request::Member reads one. The Write overload is picked by the type of
// value, so a field of a new type needs an overload of its own.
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

// False for empty text, so a missing digit group never counts as a number. The cast is needed
// because isdigit is undefined for a negative char.
bool Digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

}  // namespace

// Checks the shape by position, then leaves the value to Time::Parse. The shortest form,
// 2024-05-06T07:08:09Z, has 20 characters, so the length test must come first to make the fixed
// indexes valid.
std::optional<Time> ParseRequestTime(std::string_view text) {
  // date "T" time [fraction] zone, with the zone "Z" or ±hh:mm.
  if (text.size() < 20 || !Digits(text.substr(0, 4)) || text[4] != '-' || !Digits(text.substr(5, 2)) ||
      text[7] != '-' || !Digits(text.substr(8, 2)) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text.substr(11, 2)) || text[13] != ':' || !Digits(text.substr(14, 2)) || text[16] != ':' ||
      !Digits(text.substr(17, 2)))
    return std::nullopt;
  // What follows the seconds: for 2024-05-06T07:08:09.250+07:00 this is ".250+07:00", and once the
  // fraction is removed "+07:00" is left, the six characters the zone test expects.
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    // n still at 1 means a dot without digits, as in "09.Z".
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  bool zone_ok = rest == "Z" || rest == "z" ||
                 (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && Digits(rest.substr(1, 2)) &&
                  rest[3] == ':' && Digits(rest.substr(4, 2)));
  if (!zone_ok) return std::nullopt;
  // Only the shape is known here: month 13 has passed the tests above, and it is for this call to
  // judge it.
  return Time::Parse(text);
}

// ---- answers ------------------------------------------------------------------------------------------

void Write(util::JsonText& w, const IncomingLetterAttachmentResponse& r) {
  w.BeginObject();
  Member(w, "id", r.id);
  Member(w, "file_url", r.file_url);
  Member(w, "file_name", r.file_name);
  Member(w, "file_type", r.file_type);
  Member(w, "uploaded_at", r.uploaded_at);
  w.EndObject();
}

// Optional members lose their key when unset, while attachments is written even when empty, as [].
void Write(util::JsonText& w, const IncomingLetterResponse& r) {
  w.BeginObject();
  Member(w, "id", r.id);
  Member(w, "letter_number", r.letter_number);
  MemberIfSet(w, "reference_number", r.reference_number);
  Member(w, "subject", r.subject);
  MemberIfSet(w, "description", r.description);
  MemberIfSet(w, "priority", r.priority);
  MemberIfSet(w, "sender_institution", r.sender_institution);
  Member(w, "received_date", r.received_date);
  MemberIfSet(w, "due_date", r.due_date);
  Member(w, "status", r.status);
  Member(w, "created_by", r.created_by);
  Member(w, "created_at", r.created_at);
  Member(w, "updated_at", r.updated_at);
  w.Key("attachments").BeginArray();
  for (const auto& a : r.attachments) Write(w, a);
  w.EndArray();
  w.EndObject();
}

void Write(util::JsonText& w, const ListIncomingLettersResponse& r) {
  w.BeginObject().Key("letters").BeginArray();
  for (const auto& letter : r.letters) Write(w, letter);
  w.EndArray();
  // Must follow EndArray: pagination is a member of the outer object, beside letters.
  Member(w, "pagination", r.pagination);
  w.EndObject();
}

void to_json(Json& j, const DispositionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["letter_id"] = r.letter_id.ToString();
  j["department_id"] = r.department_id.ToString();
  util::PutIfSet(j, "notes", r.notes);
  PutTime(j, "read_at", r.read_at);
  j["created_by"] = r.created_by.ToString();
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const ListDispositionsResponse& r) {
  j = Json::object();
  j["dispositions"] = ArrayOf(r.dispositions);
}

void to_json(Json& j, const DispositionDepartmentResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["department_id"] = r.department_id.ToString();
  j["created_at"] = r.created_at.ToRfc3339();
  util::PutIfSet(j, "department", r.department);
}

void to_json(Json& j, const DispositionActionSelectionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["action_id"] = r.action_id.ToString();
  util::PutIfSet(j, "action", r.action);
  util::PutIfSet(j, "note", r.note);
  j["created_by"] = r.created_by.ToString();
  j["created_at"] = r.created_at.ToRfc3339();
}

void to_json(Json& j, const DispositionNoteResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  PutId(j, "user_id", r.user_id);
  j["note"] = r.note;
  j["created_at"] = r.created_at.ToRfc3339();
  util::PutIfSet(j, "user", r.user);
}

void to_json(Json& j, const EnhancedDispositionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["letter_id"] = r.letter_id.ToString();
  PutId(j, "department_id", r.department_id);
  util::PutIfSet(j, "notes", r.notes);
  PutTime(j, "read_at", r.read_at);
  j["created_by"] = r.created_by.ToString();
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
  // Assigned directly, unlike notes, so the key is present in every answer; the three lists below
  // are too, as [] when empty.
  j["department"] = r.department;
  j["departments"] = ArrayOf(r.departments);
  j["actions"] = ArrayOf(r.actions);
  j["disposition_notes"] = ArrayOf(r.disposition_notes);
}

void to_json(Json& j, const LetterDiscussionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["letter_id"] = r.letter_id.ToString();
  PutId(j, "parent_id", r.parent_id);
  j["user_id"] = r.user_id.ToString();
  j["message"] = r.message;
  // Empty mentions are left out, as mentioned_users is below, so a reader must accept both keys
  // missing.
  util::PutOmitEmpty(j, "mentions", r.mentions.ToJson());
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
  PutTime(j, "edited_at", r.edited_at);
  util::PutIfSet(j, "user", r.user);
  if (!r.mentioned_users.empty()) j["mentioned_users"] = ArrayOf(r.mentioned_users);
}

void to_json(Json& j, const ListEnhancedDispositionsResponse& r) {
  j = Json::object();
  j["dispositions"] = ArrayOf(r.dispositions);
  j["discussions"] = ArrayOf(r.discussions);
}

// ---- requests -----------------------------------------------------------------------------------------

void from_json(const Json& j, CreateIncomingLetterRequest& r) {
  request::Text(j, "reference_number", r.reference_number);
  request::Text(j, "subject", r.subject);
  request::Text(j, "description", r.description);
  r.priority_id = IdMember(j, "priority_id");
  r.sender_institution_id = IdMember(j, "sender_institution_id");
  // A missing received_date becomes a default Time and is not refused here, while a missing
  // due_date stays unset.
  r.received_date = TimeMember(j, "received_date").value_or(Time());
  r.due_date = TimeMember(j, "due_date");
  // Cleared before the member is looked up, so a reused record drops its old attachments even when
  // the body has none.
  r.attachments.clear();
  if (const Json* list = ListMember(j, "attachments"))
    for (const auto& item : *list) {
      // A fresh record for each item, so a member one item lacks cannot carry over from the item
      // before.
      IncomingLetterAttachmentRequest a;
      request::Text(item, "file_url", a.file_url);
      request::Text(item, "file_name", a.file_name);
      request::Text(item, "file_type", a.file_type);
      r.attachments.push_back(std::move(a));
    }
}

// Unlike the create body, this one reads a status and no attachments, and received_date stays
// optional so that leaving it out differs from giving a date.
void from_json(const Json& j, UpdateIncomingLetterRequest& r) {
  request::Text(j, "reference_number", r.reference_number);
  request::Text(j, "subject", r.subject);
  request::Text(j, "description", r.description);
  request::Text(j, "status", r.status);
  r.priority_id = IdMember(j, "priority_id");
  r.sender_institution_id = IdMember(j, "sender_institution_id");
  r.received_date = TimeMember(j, "received_date");
  r.due_date = TimeMember(j, "due_date");
}

void from_json(const Json& j, CreateLetterDispositionRequest& r) {
  // A missing id decodes as the nil id, here and for letter_id, so its absence has to be noticed
  // by whoever uses the record.
  r.from_department = IdMember(j, "from_department").value_or(Uuid{});
  r.letter_id = IdMember(j, "letter_id").value_or(Uuid{});
  r.to_department_ids.clear();
  // Keeps the order of the body and any repeated id.
  if (const Json* list = ListMember(j, "to_department_ids"))
    for (const auto& item : *list) r.to_department_ids.push_back(IdItem(item, "to_department_ids"));
  request::Text(j, "notes", r.notes);
  r.selected_actions.clear();
  if (const Json* list = ListMember(j, "selected_actions"))
    for (const auto& item : *list) {
      SelectedDispositionAction a;
      // An action without an id is kept with the nil id; only malformed text is refused.
      a.action_id = IdMember(item, "action_id").value_or(Uuid{});
      request::Text(item, "note", a.note);
      r.selected_actions.push_back(std::move(a));
    }
}

void from_json(const Json& j, CreateLetterDiscussionRequest& r) {
  r.parent_id = IdMember(j, "parent_id");
  request::Text(j, "message", r.message);
  r.mentions = ObjectMember(j, "mentions");
}

void from_json(const Json& j, UpdateLetterDiscussionRequest& r) {
  request::Text(j, "message", r.message);
  // Keeps "not given" apart from a given {}: ObjectMember alone would return an absent JSONB for a
  // missing member, and the optional would then count as set.
  r.mentions.reset();
  if (request::Member(j, "mentions")) r.mentions = ObjectMember(j, "mentions");
}

}  // namespace korvane::contract
