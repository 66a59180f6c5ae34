/*
 * Holds the data shapes that cross the HTTP boundary for incoming letters, their dispositions and
 * their discussions, together with the conversions to and from JSON. A request body enters through
 * from_json into a request struct; an answer leaves either through Write, straight into a text
 * writer, or through to_json, as a Json tree. The inline Describe functions state the members once
 * more for the API document. The compiler does not compare these places, so a member that is
 * added, renamed or made optional has to change in the struct, its conversion and its Describe
 * together.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/discussion.hpp"
#include "internal/contract/master.hpp"
#include "internal/contract/response.hpp"
#include "internal/contract/user.hpp"
#include "internal/db/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// Requests and answers of the incoming-letter endpoints: letters, dispositions and discussions.
namespace korvane::contract {

// ---- letters ------------------------------------------------------------------------------------------

struct IncomingLetterAttachmentRequest {
  // Plain strings rather than optionals, so code reading this struct cannot tell a member that was
  // left out from one sent as empty text.
  std::string file_url;
  std::string file_name;
  std::string file_type;
};

// Ids are UUID texts and dates RFC 3339 date-times; anything else in them refuses the body.
struct CreateIncomingLetterRequest {
  // Optional, so "not given" stays distinct from empty text; subject, a plain string, has no such
  // distinction.
  std::optional<std::string> reference_number;
  std::string subject;  // absent: empty text
  std::optional<std::string> description;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> sender_institution_id;
  Time received_date;  // absent: the zero time
  std::optional<Time> due_date;
  std::vector<IncomingLetterAttachmentRequest> attachments;
};

// Every member optional; an absent member (or null) leaves the field as it is.
struct UpdateIncomingLetterRequest {
  // An optional has two states only, "leave alone" and "set to this value". Since null counts as
  // absent, this body has no way to say "set back to null"; a text field can at most be set to
  // empty text.
  std::optional<std::string> reference_number;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  // Free text at this level: the type limits it to no set of values, so a check of allowed
  // statuses has to happen where the request is used.
  std::optional<std::string> status;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> sender_institution_id;
  std::optional<Time> received_date;
  std::optional<Time> due_date;
};

// The initial values apply when a parameter is not given: page 1 with 10 rows. They do not cover a
// bad one, since a page that is not a number reads as 0, not 1. Both numbers are signed and
// unbounded here, so code that derives an offset or a row count from them has to cope with zero
// and negative values.
struct ListIncomingLettersRequest {
  std::int64_t page = 1;
  std::int64_t limit = 10;
  std::optional<std::string> status;
  // Arrives as the query parameter "q", not under the name of this field.
  std::optional<std::string> query;
};

struct IncomingLetterAttachmentResponse {
  Uuid id;
  std::string file_url;
  std::string file_name;
  std::string file_type;
  Time uploaded_at;
};

// Priority and sender institution are carried as whole nested records. There is no separate
// priority_id or sender_institution_id member as in the create and update bodies, so without the
// nested record the answer says nothing about them.
struct IncomingLetterResponse {
  Uuid id;
  std::string letter_number;
  std::optional<std::string> reference_number;
  std::string subject;
  std::optional<std::string> description;
  std::optional<PriorityResponse> priority;
  std::optional<InstitutionResponse> sender_institution;
  Time received_date;
  std::optional<Time> due_date;
  std::string status;
  Uuid created_by;
  Time created_at;
  Time updated_at;
  std::vector<IncomingLetterAttachmentResponse> attachments;  // [] when none
};

struct ListIncomingLettersResponse {
  std::vector<IncomingLetterResponse> letters;  // [] when none
  PaginationResponse pagination;
};

// ---- dispositions -------------------------------------------------------------------------------------

struct SelectedDispositionAction {
  Uuid action_id;
  std::optional<std::string> note;
};

// Decoding fills this struct but leaves its meaning open: to_department_ids and selected_actions
// are plain vectors, which can be empty or hold the same id twice.
struct CreateLetterDispositionRequest {
  Uuid from_department;  // replaced by the caller's department
  Uuid letter_id;
  std::vector<Uuid> to_department_ids;
  std::optional<std::string> notes;
  std::vector<SelectedDispositionAction> selected_actions;
};

struct DispositionResponse {
  Uuid id;
  Uuid letter_id;
  Uuid department_id;  // always written; the nil id when the caller has no department
  std::optional<std::string> notes;
  std::optional<Time> read_at;
  Uuid created_by;
  Time created_at;
  Time updated_at;
};

// Has no pagination member, unlike the letter list, so the answer cannot tell a client about
// further pages.
struct ListDispositionsResponse {
  std::vector<DispositionResponse> dispositions;
};

// The id names this record and department_id the department it points to; they are not
// interchangeable. The nested department is optional, so the id can be present without the
// details.
struct DispositionDepartmentResponse {
  Uuid id;
  Uuid department_id;
  Time created_at;
  std::optional<DepartmentResponse> department;
};

struct DispositionActionSelectionResponse {
  Uuid id;
  Uuid action_id;
  std::optional<DispositionActionResponse> action;
  std::optional<std::string> note;
  Uuid created_by;
  Time created_at;
};

// Both user_id and user are optional and independent of each other: a note may name no user, or
// name one whose record is not included.
struct DispositionNoteResponse {
  Uuid id;
  std::optional<Uuid> user_id;
  std::string note;
  Time created_at;
  std::optional<UserResponse> user;
};

// Three members speak of departments. department_id is optional, department is a single record
// that is present even without data, and departments is a list. A filled-in department object is
// therefore no proof that a department was found; its values have to be looked at. Likewise notes
// is one text, while disposition_notes is a list of records.
struct EnhancedDispositionResponse {
  Uuid id;
  Uuid letter_id;
  std::optional<Uuid> department_id;
  std::optional<std::string> notes;
  std::optional<Time> read_at;
  Uuid created_by;
  Time created_at;
  Time updated_at;
  DepartmentResponse department;  // empty values when the row is missing
  std::vector<DispositionDepartmentResponse> departments;
  std::vector<DispositionActionSelectionResponse> actions;
  std::vector<DispositionNoteResponse> disposition_notes;
};

// ---- discussions --------------------------------------------------------------------------------------

struct LetterDiscussionResponse {
  Uuid id;
  Uuid letter_id;
  // Threads are flat in the answer: a reply names its parent by id and is not nested inside it, so
  // a client builds the tree itself.
  std::optional<Uuid> parent_id;
  Uuid user_id;
  std::string message;
  db::JSONB mentions;  // left out when absent or empty
  Time created_at;
  Time updated_at;
  // Separate from updated_at, which is present on every entry; this one can be missing.
  std::optional<Time> edited_at;
  std::optional<UserResponse> user;
  std::vector<UserResponse> mentioned_users;  // left out when empty
};

// The discussions stand beside the dispositions, not inside them. An entry carries a letter_id but
// no disposition id, so it cannot be assigned to a single disposition.
struct ListEnhancedDispositionsResponse {
  std::vector<EnhancedDispositionResponse> dispositions;
  std::vector<LetterDiscussionResponse> discussions;
};

struct CreateLetterDiscussionRequest {
  std::optional<Uuid> parent_id;
  std::string message;  // absent: empty text
  db::JSONB mentions;   // absent when not given
};

// The two members treat absence differently. A body with only mentions, such as {"mentions": {"a":
// 1}}, also empties the stored message, so a client that changes mentions has to send the current
// text again. A body with only a message keeps the stored mentions.
struct UpdateLetterDiscussionRequest {
  std::string message;  // always replaces the stored text, absent meaning empty
  std::optional<db::JSONB> mentions;  // replaces the stored mentions only when given
};

// The letter answers are written straight to text (one writer for the list and the single-letter
// views, so they cannot drift apart); they have no tree form.
void Write(util::JsonText& w, const IncomingLetterAttachmentResponse& r);
void Write(util::JsonText& w, const IncomingLetterResponse& r);
void Write(util::JsonText& w, const ListIncomingLettersResponse& r);
// The JSON library finds these by argument-dependent lookup when a Json is built from one of the
// structs or from a vector of them. They have to stay in the namespace of the structs, or that
// conversion no longer compiles.
void to_json(Json& j, const DispositionResponse& r);
void to_json(Json& j, const ListDispositionsResponse& r);
void to_json(Json& j, const DispositionDepartmentResponse& r);
void to_json(Json& j, const DispositionActionSelectionResponse& r);
void to_json(Json& j, const DispositionNoteResponse& r);
void to_json(Json& j, const EnhancedDispositionResponse& r);
void to_json(Json& j, const LetterDiscussionResponse& r);
void to_json(Json& j, const ListEnhancedDispositionsResponse& r);

// Strict about types (a wrong JSON type, a malformed UUID or a date-time that is not RFC 3339 throws,
// and the handler answers "invalid request body"); lenient about unknown members.
void from_json(const Json& j, CreateIncomingLetterRequest& r);
// The library's get<T>() passes in a default-constructed struct, so a member that the decoder does
// not assign keeps the initial value given in the struct above.
void from_json(const Json& j, UpdateIncomingLetterRequest& r);
void from_json(const Json& j, CreateLetterDispositionRequest& r);
void from_json(const Json& j, CreateLetterDiscussionRequest& r);
void from_json(const Json& j, UpdateLetterDiscussionRequest& r);

// A request date-time: RFC 3339 only ("T" between date and time, "Z" or a ±hh:mm offset).
std::optional<Time> ParseRequestTime(std::string_view text);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Query DescribeQuery(schema::Of<ListIncomingLettersRequest>) {
  // Describes URL parameters instead of a JSON body, hence the separate name and the schema::Query
  // result.
  return schema::Query()
      .Param<std::int64_t>("page", "from 1; not a number reads as 0")
      .Param<std::int64_t>("limit", "rows per page")
      .Param<std::string>("status")
      .Param<std::string>("q", "a part of the subject, reference or letter number");
}
// The unnamed schema::Of argument is not read; its type alone selects the overload. The same holds
// for the other Describe functions here.
inline schema::Object Describe(schema::Of<IncomingLetterAttachmentResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("file_url")
      .Required<std::string>("file_name")
      .Required<std::string>("file_type")
      .Required<Time>("uploaded_at");
}
// Optional marks the std::optional fields of the struct and Required the others. The attachments
// are Required because an empty list is still written, as [].
inline schema::Object Describe(schema::Of<IncomingLetterResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("letter_number")
      .Optional<std::optional<std::string>>("reference_number")
      .Required<std::string>("subject")
      .Optional<std::optional<std::string>>("description")
      .Optional<std::optional<PriorityResponse>>("priority")
      .Optional<std::optional<InstitutionResponse>>("sender_institution")
      .Required<Time>("received_date")
      .Optional<std::optional<Time>>("due_date")
      .Required<std::string>("status")
      .Required<Uuid>("created_by")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Required<std::vector<IncomingLetterAttachmentResponse>>("attachments");
}
inline schema::Object Describe(schema::Of<ListIncomingLettersResponse>) {
  return schema::Object()
      .Required<std::vector<IncomingLetterResponse>>("letters")
      .Required<PaginationResponse>("pagination");
}
inline schema::Object Describe(schema::Of<IncomingLetterAttachmentRequest>) {
  return schema::Object()
      .Optional<std::string>("file_url")
      .Optional<std::string>("file_name")
      .Optional<std::string>("file_type");
}
// In the request schemas Optional means "may be left out of the body", whatever the C++ type. That
// is why subject and received_date are Optional although their fields are plain: absence gives
// them empty text and the zero time.
inline schema::Object Describe(schema::Of<CreateIncomingLetterRequest>) {
  return schema::Object()
      .Optional<std::string>("reference_number")
      .Optional<std::string>("subject")
      .Optional<std::string>("description")
      .Optional<Uuid>("priority_id")
      .Optional<Uuid>("sender_institution_id")
      .Optional<Time>("received_date")
      .Optional<Time>("due_date")
      .Optional<std::vector<IncomingLetterAttachmentRequest>>("attachments");
}
// Differs from the create body in two members: status can be sent only here, and attachments only
// on create.
inline schema::Object Describe(schema::Of<UpdateIncomingLetterRequest>) {
  return schema::Object()
      .Optional<std::string>("reference_number")
      .Optional<std::string>("subject")
      .Optional<std::string>("description")
      .Optional<std::string>("status")
      .Optional<Uuid>("priority_id")
      .Optional<Uuid>("sender_institution_id")
      .Optional<Time>("received_date")
      .Optional<Time>("due_date");
}
inline schema::Object Describe(schema::Of<SelectedDispositionAction>) {
  return schema::Object().Optional<Uuid>("action_id").Optional<std::string>("note");
}
inline schema::Object Describe(schema::Of<CreateLetterDispositionRequest>) {
  return schema::Object()
      .Optional<Uuid>("from_department", "not read: the caller's department is taken")
      .Optional<Uuid>("letter_id")
      .Optional<std::vector<Uuid>>("to_department_ids")
      .Optional<std::string>("notes")
      .Optional<std::vector<SelectedDispositionAction>>("selected_actions");
}
inline schema::Object Describe(schema::Of<CreateLetterDiscussionRequest>) {
  return schema::Object()
      .Optional<Uuid>("parent_id")
      .Optional<std::string>("message")
      .Optional<db::JSONB>("mentions");
}
inline schema::Object Describe(schema::Of<UpdateLetterDiscussionRequest>) {
  return schema::Object()
      .Optional<std::string>("message")
      .Optional<std::optional<db::JSONB>>("mentions");
}
// department_id is Required here but Optional in EnhancedDispositionResponse, following the plain
// Uuid in one struct and the std::optional in the other.
inline schema::Object Describe(schema::Of<DispositionResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("letter_id")
      .Required<Uuid>("department_id")
      .Optional<std::optional<std::string>>("notes")
      .Optional<std::optional<Time>>("read_at")
      .Required<Uuid>("created_by")
      .Required<Time>("created_at")
      .Required<Time>("updated_at");
}
inline schema::Object Describe(schema::Of<ListDispositionsResponse>) {
  return schema::Object()
      .Required<std::vector<DispositionResponse>>("dispositions");
}
inline schema::Object Describe(schema::Of<DispositionDepartmentResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("department_id")
      .Required<Time>("created_at")
      .Optional<std::optional<DepartmentResponse>>("department");
}
inline schema::Object Describe(schema::Of<DispositionActionSelectionResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("action_id")
      .Optional<std::optional<DispositionActionResponse>>("action")
      .Optional<std::optional<std::string>>("note")
      .Required<Uuid>("created_by")
      .Required<Time>("created_at");
}
inline schema::Object Describe(schema::Of<DispositionNoteResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Optional<std::optional<Uuid>>("user_id")
      .Required<std::string>("note")
      .Required<Time>("created_at")
      .Optional<std::optional<UserResponse>>("user");
}
// The three lists and department are Required, so a client may count on these keys even when there
// is nothing to show; department_id is the one that may be missing.
inline schema::Object Describe(schema::Of<EnhancedDispositionResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("letter_id")
      .Optional<std::optional<Uuid>>("department_id")
      .Optional<std::optional<std::string>>("notes")
      .Optional<std::optional<Time>>("read_at")
      .Required<Uuid>("created_by")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Required<DepartmentResponse>("department")
      .Required<std::vector<DispositionDepartmentResponse>>("departments")
      .Required<std::vector<DispositionActionSelectionResponse>>("actions")
      .Required<std::vector<DispositionNoteResponse>>("disposition_notes");
}
// The call passes neither a value nor a type, so the shared description knows nothing of
// LetterDiscussionResponse. A member added to the struct does not appear in the API document until
// that shared description changes too.
inline schema::Object Describe(schema::Of<LetterDiscussionResponse>) { return DescribeDiscussionEntry(); }
inline schema::Object Describe(schema::Of<ListEnhancedDispositionsResponse>) {
  return schema::Object()
      .Required<std::vector<EnhancedDispositionResponse>>("dispositions")
      .Required<std::vector<LetterDiscussionResponse>>("discussions");
}

}  // namespace korvane::contract
