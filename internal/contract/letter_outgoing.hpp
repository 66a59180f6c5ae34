/*
 * Holds the records that JSON bodies and query strings about outgoing letters are decoded into,
 * the records that answers are encoded from, and the functions that describe both for the API
 * document. A body reaches its record through a from_json overload. An answer leaves either
 * through Write, straight to text, or through to_json, as a Json tree. The schema functions repeat
 * the member names as string literals, so nothing but care keeps them in step: a renamed or added
 * field has to be carried into its reader or writer and into its schema.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/discussion.hpp"
#include "internal/contract/master.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/user.hpp"
#include "internal/db/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::util {
// A forward declaration is enough, because the Write overloads below take the writer by reference;
// a source that calls its methods has to include the full definition.
class JsonText;
}  // namespace korvane::util

// Request and answer records of outgoing letters.
namespace korvane::contract {

// ---- requests -----------------------------------------------------------------------------------------
// Strict about types (a malformed UUID, a time that is not RFC 3339 text: the body does not decode),
// lenient about unknown members; absent and null members mean "not given".

struct CreateOutgoingLetterAttachment {
  // Plain strings, so a member that was not given and one sent as an empty text look the same once
  // decoded.
  std::string file_url;
  std::string file_name;
  std::string file_type;
};

// The members that must hold something for the record to make sense, subject and issue_date, are
// plain values, yet the schema lists them as optional. Decoding therefore succeeds without them,
// and a check for their presence has to look at the decoded values.
struct CreateOutgoingLetterRequest {
  std::optional<std::string> reference_number;
  std::string subject;
  std::optional<std::string> description;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> receiver_institution_id;
  // Not an optional, unlike the same member of UpdateOutgoingLetterRequest: a body without a date
  // leaves the default Time here, and there is no has_value to ask.
  Time issue_date;
  std::vector<CreateOutgoingLetterAttachment> attachments;
  // Decoding leaves this at its default, so the code that takes the request has to set it before
  // the record is used. The schema of this record leaves it out as well.
  Uuid UserID;  // never read from the body: the caller
};

// Each member is optional, so that "leave as it is" can be told from a new value. Since null also
// counts as not given, a body such as {"subject":"A","description":null} carries a new subject and
// no word about the description; an empty text is still a given value.
struct UpdateOutgoingLetterRequest {
  std::optional<std::string> reference_number;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> receiver_institution_id;
  std::optional<Time> issue_date;
};

// The remarks are a true optional, so an approval without any can be told from one with an empty
// text; the reason of a rejection has no such distinction.
struct ApproveLetterRequest {
  std::optional<std::string> remarks;
};

struct RejectLetterRequest {
  // Absent, null and empty all arrive as an empty string, so a single test for emptiness covers
  // the three cases.
  std::string reason;
};

// Read from the query string by the handler, page and limit defaults applied.
struct ListOutgoingLettersRequest {
  // These initial values are the ones a request without the parameters ends up with: the first
  // page, ten rows. The fields are signed, so zero and negative numbers fit the type and the range
  // is not guaranteed by it.
  std::int64_t page = 1;
  std::int64_t limit = 10;
  std::string status;
  // Comes from the parameter named "q", which is how DescribeQuery lists it; the field name does
  // not appear in the query string.
  std::string query;
  std::optional<Uuid> created_by;
  std::optional<Uuid> department_id;
  std::optional<Uuid> receiver_institution_id;
  std::optional<Uuid> priority_id;
  // Both date bounds stay text here, unlike issue_date in the body records, so holding this record
  // does not mean that they parse as dates.
  std::string from_date;
  std::string to_date;
  std::string sort_by;
  // The schema names asc and desc, but the type admits other text, as it does for sort_by.
  std::string sort_order;
};

struct CreateOutgoingLetterRecipient {
  std::optional<Uuid> letter_id;  // read but ignored: the letter is the one in the path
  // The two ids are independent optionals: the type neither demands one of them nor rules out that
  // both are set.
  std::optional<Uuid> user_id;
  std::optional<Uuid> department_id;
  bool is_primary = false;
  std::string status;  // empty: the table's default "pending"
  std::optional<std::string> flag;
  // A plain bool, so leaving it out of a new recipient means false. UpdateRecipientRequest uses an
  // optional for the same member, where not given has to stay distinct from false.
  bool is_archived = false;
};

struct AddRecipientsRequest {
  // A missing list and an empty one both give an empty vector. The record does not limit the
  // length itself; kMaxListItems is the bound for it.
  std::vector<CreateOutgoingLetterRecipient> recipients;
};

struct UpdateRecipientRequest {
  std::optional<Uuid> user_id;
  std::optional<Uuid> department_id;
  // The one member of this record that holds a value whatever the body said: without it in the
  // body the field is false, while the others stay nullopt.
  bool is_primary = false;
  std::optional<std::string> status;
  std::optional<std::string> flag;
  std::optional<bool> is_archived;
};

struct AddAttachmentsRequest {
  // Shares its element type with the creation of a letter and of a discussion entry, so a change
  // to that type alters all three bodies.
  std::vector<CreateOutgoingLetterAttachment> attachments;
};

struct CreateDiscussionRequest {
  std::optional<Uuid> parent_id;
  // A plain string: a missing message arrives as an empty one.
  std::string message;
  std::optional<db::JSONB> mentions;  // a JSON object; anything else does not decode
  std::vector<CreateOutgoingLetterAttachment> attachments;
};

// Narrower than the creation: there is no parent and no attachment list, so this body can change
// neither the place of an entry in its thread nor its files.
struct UpdateDiscussionRequest {
  std::string message;
  std::optional<db::JSONB> mentions;
};

// The most rows one request may add to a list (recipients, attachments): they are stored in one
// statement, whose parameters the database bounds.
inline constexpr std::size_t kMaxListItems = 1000;

// Free functions in the namespace of the records, so that argument-dependent lookup finds them
// from code in other namespaces. ListOutgoingLettersRequest has no overload, because it is built
// from the query string and not from a body.
void from_json(const Json& j, CreateOutgoingLetterRecipient& r);
void from_json(const Json& j, AddRecipientsRequest& r);
void from_json(const Json& j, UpdateRecipientRequest& r);
void from_json(const Json& j, AddAttachmentsRequest& r);
void from_json(const Json& j, CreateDiscussionRequest& r);
void from_json(const Json& j, UpdateDiscussionRequest& r);
void from_json(const Json& j, CreateOutgoingLetterAttachment& r);
void from_json(const Json& j, CreateOutgoingLetterRequest& r);
void from_json(const Json& j, UpdateOutgoingLetterRequest& r);
void from_json(const Json& j, ApproveLetterRequest& r);
void from_json(const Json& j, RejectLetterRequest& r);

// ---- answers ------------------------------------------------------------------------------------------

struct OutgoingLetterRecipientResponse {
  Uuid id;
  Uuid letter_id;
  // As in the request, either id may be missing. The loaded records further down are separate
  // optionals, so an id can be present while its record is not.
  std::optional<Uuid> user_id;
  std::optional<Uuid> department_id;
  bool is_primary = false;
  std::string status;
  std::optional<Time> read_at;
  std::optional<std::string> flag;
  bool is_archived = false;
  Time created_at;
  std::optional<UserResponse> user;              // left out when not loaded
  std::optional<DepartmentResponse> department;  // left out when not loaded
};

// Carries no letter id, because it is nested in the letter it belongs to; the recipient record
// does repeat its letter_id.
struct OutgoingLetterAttachmentResponse {
  Uuid id;
  std::string file_url;
  std::string file_name;
  std::string file_type;
  Time uploaded_at;
};

// The short form, nested in a letter. The approval views use
// EnhancedOutgoingLetterApprovalResponse, which adds the letter and step ids, the step and the
// approver as records.
struct OutgoingLetterApprovalResponse {
  Uuid id;
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;
  bool is_required = false;
  std::optional<Uuid> approver_id;
  std::string status;
  std::optional<std::string> remarks;
  std::optional<Time> acted_at;
  Time created_at;
};

// Serves the list as well as the single-letter view, so a member added here shows up in both.
struct OutgoingLetterResponse {
  Uuid id;
  std::string letter_number;
  std::optional<std::string> reference_number;
  std::string subject;
  std::optional<std::string> description;
  std::optional<Uuid> priority_id;
  // Optional independently of priority_id, as receiver_institution is of its own id: a missing
  // record does not prove that the id is missing too.
  std::optional<PriorityResponse> priority;
  std::optional<Uuid> receiver_institution_id;
  std::optional<InstitutionResponse> receiver_institution;
  Time issue_date;
  std::string status;
  std::optional<Uuid> approval_flow_id;
  Uuid created_by;
  Time created_at;
  Time updated_at;
  // Because an empty list is left out, a client cannot tell a letter without recipients from an
  // answer for which they were not loaded; the same goes for attachments and approvals.
  std::vector<OutgoingLetterRecipientResponse> recipients;  // each list left out when empty
  std::vector<OutgoingLetterAttachmentResponse> attachments;
  std::vector<OutgoingLetterApprovalResponse> approvals;
};

// Holds the rows and the count only. The page and limit are not echoed, as they are in
// ListDepartmentsResponse.
struct ListOutgoingLettersResponse {
  std::vector<OutgoingLetterResponse> items;  // [] when empty
  std::int64_t total = 0;
};

struct ApprovalAction {
  std::string type;
  std::string href;
  std::string method;
};

struct LetterApprovalInfoResponse {
  // Separate from can_approve: the two flags are set independently, and the type does not derive
  // one from the other.
  bool is_approver_on_active_step = false;
  std::string decision_status;
  bool can_approve = false;
  // The key is there even without actions, with null as its value. The approvals list of
  // GetLetterApprovalsResponse behaves differently and gives [], so a client has to handle both
  // forms.
  std::vector<ApprovalAction> actions;  // null when empty
  std::string notes_visibility;
};

// The step as the approval views show it.
struct LetterApprovalStepResponse {
  Uuid id;
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;
  std::optional<Uuid> approver_role_id;  // left out when not set (the history leaves both ids out)
  std::optional<Uuid> approver_user_id;
  std::optional<RoleResponse> approver_role;
  std::optional<UserResponse> approver_user;
  // Spelled "required" here but "is_required" in the approval records, and the schemas follow the
  // two spellings. Making them alike would change the JSON that clients read.
  bool required = false;
  Time created_at;
  Time updated_at;
};

struct EnhancedOutgoingLetterApprovalResponse {
  Uuid id;
  Uuid letter_id;
  Uuid step_id;
  // The order, group and required flag are repeated outside the nested step, so they remain
  // available when step is left out.
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;
  bool is_required = false;
  std::optional<Uuid> approver_id;
  std::string status;
  std::optional<std::string> remarks;
  std::optional<Time> acted_at;
  Time created_at;
  std::optional<LetterApprovalStepResponse> step;
  std::optional<UserResponse> approver;
};

struct GetLetterApprovalsResponse {
  Uuid letter_id;
  std::string letter_number;
  std::string letter_status;
  // Both counters are written even when they are 0, as the schema marks them required.
  std::int64_t total_steps = 0;
  std::int64_t current_step = 0;
  std::vector<EnhancedOutgoingLetterApprovalResponse> approvals;  // [] when empty
};

// Differs from the attachment of a letter in naming its parent entry and, where known, the user in
// uploaded_by.
struct OutgoingLetterDiscussionAttachmentResponse {
  Uuid id;
  Uuid discussion_id;
  std::string file_url;
  std::string file_name;
  std::string file_type;
  std::optional<Uuid> uploaded_by;
  Time uploaded_at;
};

struct OutgoingLetterDiscussionResponse {
  Uuid id;
  Uuid letter_id;
  std::optional<Uuid> parent_id;
  Uuid user_id;
  std::string message;
  // Not wrapped in an optional: the value's own emptiness decides whether the key is written.
  db::JSONB mentions;  // left out when absent or empty
  Time created_at;
  Time updated_at;
  std::optional<Time> edited_at;
  std::optional<UserResponse> user;
  std::vector<UserResponse> mentioned_users;  // left out when empty
  std::vector<OutgoingLetterDiscussionAttachmentResponse> attachments;  // left out when empty
};

// The answer of a discussion entry's creation.
struct DiscussionResponse {
  // The same entry as OutgoingLetterDiscussionResponse, but without the letter id, the author's
  // record, the mentioned users and the attachments.
  Uuid id;
  std::optional<Uuid> parent_id;
  Uuid user_id;
  std::string message;
  db::JSONB mentions;  // left out when absent or empty
  Time created_at;
  Time updated_at;
  std::optional<Time> edited_at;
};

// Two independent lists side by side; an entry of one holds no reference to an entry of the other.
struct OutgoingLetterApprovalDiscussionsResponse {
  std::vector<EnhancedOutgoingLetterApprovalResponse> approvals;  // [] when empty
  std::vector<OutgoingLetterDiscussionResponse> discussions;      // [] when empty
};

// The letter answers are written straight to text (one writer for the list and the single-letter
// views, so they cannot drift apart); they have no tree form.
void Write(util::JsonText& w, const OutgoingLetterRecipientResponse& r);
void Write(util::JsonText& w, const OutgoingLetterAttachmentResponse& r);
void Write(util::JsonText& w, const OutgoingLetterApprovalResponse& r);
void Write(util::JsonText& w, const OutgoingLetterResponse& r);
void Write(util::JsonText& w, const ListOutgoingLettersResponse& r);
// The approval and discussion answers take the other route: they have to_json and no Write, while
// the letter answers above have Write and no to_json. A record that nests one from the other group
// would need the missing form first.
void to_json(Json& j, const ApprovalAction& r);
void to_json(Json& j, const LetterApprovalInfoResponse& r);
void to_json(Json& j, const LetterApprovalStepResponse& r);
void to_json(Json& j, const EnhancedOutgoingLetterApprovalResponse& r);
void to_json(Json& j, const GetLetterApprovalsResponse& r);
void to_json(Json& j, const OutgoingLetterDiscussionAttachmentResponse& r);
void to_json(Json& j, const OutgoingLetterDiscussionResponse& r);
void to_json(Json& j, const OutgoingLetterApprovalDiscussionsResponse& r);
void to_json(Json& j, const DiscussionResponse& r);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<ApproveLetterRequest>) { return schema::Object().Optional<std::string>("remarks"); }
// The parameter is an unnamed tag that only selects the overload by record type. Being an ordinary
// function defined in a header, it needs inline, or several sources including it would break the
// one-definition rule. "Optional" matches decoding, where a missing reason is not an error.
inline schema::Object Describe(schema::Of<RejectLetterRequest>) { return schema::Object().Optional<std::string>("reason"); }
// Has a name of its own because it describes parameters of the query string, not members of a
// body, and returns a Query. The dates appear as strings, as the record holds them.
inline schema::Query DescribeQuery(schema::Of<ListOutgoingLettersRequest>) {
  return schema::Query()
      .Param<std::int64_t>("page", "an integer; anything else is refused")
      .Param<std::int64_t>("limit", "an integer; anything else is refused")
      .Param<std::string>("status")
      .Param<std::string>("q", "a part of the subject, reference or letter number")
      .Param<Uuid>("created_by")
      .Param<Uuid>("department_id")
      .Param<Uuid>("receiver_institution_id")
      .Param<Uuid>("priority_id")
      .Param<std::string>("from_date", "issue date from")
      .Param<std::string>("to_date", "issue date to")
      .Param<std::string>("sort_by")
      .Param<std::string>("sort_order", "asc or desc");
}
// Required stands for a key that is in the answer whatever its value, Optional for one that may be
// left out. So is_primary is required, since false is still shown, while read_at is optional,
// since an unset time has no key.
inline schema::Object Describe(schema::Of<OutgoingLetterRecipientResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("letter_id")
      .Optional<std::optional<Uuid>>("user_id")
      .Optional<std::optional<Uuid>>("department_id")
      .Required<bool>("is_primary")
      .Required<std::string>("status")
      .Optional<std::optional<Time>>("read_at")
      .Optional<std::optional<std::string>>("flag")
      .Required<bool>("is_archived")
      .Required<Time>("created_at")
      .Optional<std::optional<UserResponse>>("user")
      .Optional<std::optional<DepartmentResponse>>("department");
}
inline schema::Object Describe(schema::Of<OutgoingLetterAttachmentResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("file_url")
      .Required<std::string>("file_name")
      .Required<std::string>("file_type")
      .Required<Time>("uploaded_at");
}
// The step's order and group are required even when 0; the approver, remarks and acted_at appear
// only once they are set.
inline schema::Object Describe(schema::Of<OutgoingLetterApprovalResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::int64_t>("step_order")
      .Required<std::int64_t>("parallel_group")
      .Required<bool>("is_required")
      .Optional<std::optional<Uuid>>("approver_id")
      .Required<std::string>("status")
      .Optional<std::optional<std::string>>("remarks")
      .Optional<std::optional<Time>>("acted_at")
      .Required<Time>("created_at");
}
// The nested records are named by type and not spelled out, so their members are not repeated
// here. The three lists are optional although the fields are plain vectors, because an empty one
// has no key.
inline schema::Object Describe(schema::Of<OutgoingLetterResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("letter_number")
      .Optional<std::optional<std::string>>("reference_number")
      .Required<std::string>("subject")
      .Optional<std::optional<std::string>>("description")
      .Optional<std::optional<Uuid>>("priority_id")
      .Optional<std::optional<PriorityResponse>>("priority")
      .Optional<std::optional<Uuid>>("receiver_institution_id")
      .Optional<std::optional<InstitutionResponse>>("receiver_institution")
      .Required<Time>("issue_date")
      .Required<std::string>("status")
      .Optional<std::optional<Uuid>>("approval_flow_id")
      .Required<Uuid>("created_by")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Optional<std::vector<OutgoingLetterRecipientResponse>>("recipients", "left out when empty")
      .Optional<std::vector<OutgoingLetterAttachmentResponse>>("attachments", "left out when empty")
      .Optional<std::vector<OutgoingLetterApprovalResponse>>("approvals", "left out when empty");
}
// Here the list is required, in contrast to the lists inside a letter: no match gives "items":[]
// together with the total.
inline schema::Object Describe(schema::Of<ListOutgoingLettersResponse>) {
  return schema::Object()
      .Required<std::vector<OutgoingLetterResponse>>("items")
      .Required<std::int64_t>("total");
}
inline schema::Object Describe(schema::Of<CreateOutgoingLetterAttachment>) {
  return schema::Object()
      .Optional<std::string>("file_url")
      .Optional<std::string>("file_name")
      .Optional<std::string>("file_type");
}
// Everything is optional because that is what decoding accepts; it says nothing about the checks
// that follow. UserID is absent on purpose of the record: a client does not supply it.
inline schema::Object Describe(schema::Of<CreateOutgoingLetterRequest>) {
  return schema::Object()
      .Optional<std::optional<std::string>>("reference_number")
      .Optional<std::string>("subject")
      .Optional<std::optional<std::string>>("description")
      .Optional<std::optional<Uuid>>("priority_id")
      .Optional<std::optional<Uuid>>("receiver_institution_id")
      .Optional<Time>("issue_date")
      .Optional<std::vector<CreateOutgoingLetterAttachment>>("attachments");
}
// Still lists letter_id, as a body that holds it decodes, although the path decides which letter
// is meant.
inline schema::Object Describe(schema::Of<CreateOutgoingLetterRecipient>) {
  return schema::Object()
      .Optional<std::optional<Uuid>>("letter_id")
      .Optional<std::optional<Uuid>>("user_id")
      .Optional<std::optional<Uuid>>("department_id")
      .Optional<bool>("is_primary")
      .Optional<std::string>("status")
      .Optional<std::optional<std::string>>("flag")
      .Optional<bool>("is_archived");
}
inline schema::Object Describe(schema::Of<AddRecipientsRequest>) {
  return schema::Object()
      .Optional<std::vector<CreateOutgoingLetterRecipient>>("recipients");
}
inline schema::Object Describe(schema::Of<UpdateRecipientRequest>) {
  return schema::Object()
      .Optional<std::optional<Uuid>>("user_id")
      .Optional<std::optional<Uuid>>("department_id")
      .Optional<bool>("is_primary")
      .Optional<std::optional<std::string>>("status")
      .Optional<std::optional<std::string>>("flag")
      .Optional<std::optional<bool>>("is_archived");
}
inline schema::Object Describe(schema::Of<AddAttachmentsRequest>) {
  return schema::Object()
      .Optional<std::vector<CreateOutgoingLetterAttachment>>("attachments");
}
// Mentions are typed as plain JSONB although the field is an optional of it; Optional already says
// that the key may be missing.
inline schema::Object Describe(schema::Of<CreateDiscussionRequest>) {
  return schema::Object()
      .Optional<std::optional<Uuid>>("parent_id")
      .Optional<std::string>("message")
      .Optional<db::JSONB>("mentions")
      .Optional<std::vector<CreateOutgoingLetterAttachment>>("attachments");
}
inline schema::Object Describe(schema::Of<UpdateDiscussionRequest>) {
  return schema::Object()
      .Optional<std::string>("message")
      .Optional<db::JSONB>("mentions");
}
inline schema::Object Describe(schema::Of<UpdateOutgoingLetterRequest>) {
  return schema::Object()
      .Optional<std::optional<std::string>>("reference_number")
      .Optional<std::optional<std::string>>("subject")
      .Optional<std::optional<std::string>>("description")
      .Optional<std::optional<Uuid>>("priority_id")
      .Optional<std::optional<Uuid>>("receiver_institution_id")
      .Optional<std::optional<Time>>("issue_date");
}
inline schema::Object Describe(schema::Of<ApprovalAction>) {
  return schema::Object()
      .Required<std::string>("type")
      .Required<std::string>("href")
      .Required<std::string>("method");
}
// For actions the schema type departs from the field type: the optional inside Required describes
// a key that is present but may be null, which a plain vector would not express.
inline schema::Object Describe(schema::Of<LetterApprovalInfoResponse>) {
  return schema::Object()
      .Required<bool>("is_approver_on_active_step")
      .Required<std::string>("decision_status")
      .Required<bool>("can_approve")
      .Required<std::optional<std::vector<ApprovalAction>>>("actions", "null when none")
      .Required<std::string>("notes_visibility");
}
inline schema::Object Describe(schema::Of<LetterApprovalStepResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::int64_t>("step_order")
      .Required<std::int64_t>("parallel_group")
      .Optional<std::optional<Uuid>>("approver_role_id")
      .Optional<std::optional<Uuid>>("approver_user_id")
      .Optional<std::optional<RoleResponse>>("approver_role")
      .Optional<std::optional<UserResponse>>("approver_user")
      .Required<bool>("required")
      .Required<Time>("created_at")
      .Required<Time>("updated_at");
}
// Both step and approver are optional, so a consumer has to be ready for an approval that gives
// just their ids.
inline schema::Object Describe(schema::Of<EnhancedOutgoingLetterApprovalResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("letter_id")
      .Required<Uuid>("step_id")
      .Required<std::int64_t>("step_order")
      .Required<std::int64_t>("parallel_group")
      .Required<bool>("is_required")
      .Optional<std::optional<Uuid>>("approver_id")
      .Required<std::string>("status")
      .Optional<std::optional<std::string>>("remarks")
      .Optional<std::optional<Time>>("acted_at")
      .Required<Time>("created_at")
      .Optional<std::optional<LetterApprovalStepResponse>>("step")
      .Optional<std::optional<UserResponse>>("approver");
}
inline schema::Object Describe(schema::Of<GetLetterApprovalsResponse>) {
  return schema::Object()
      .Required<Uuid>("letter_id")
      .Required<std::string>("letter_number")
      .Required<std::string>("letter_status")
      .Required<std::int64_t>("total_steps")
      .Required<std::int64_t>("current_step")
      .Required<std::vector<EnhancedOutgoingLetterApprovalResponse>>("approvals");
}
inline schema::Object Describe(schema::Of<OutgoingLetterDiscussionAttachmentResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("discussion_id")
      .Required<std::string>("file_url")
      .Required<std::string>("file_name")
      .Required<std::string>("file_type")
      .Optional<std::optional<Uuid>>("uploaded_by")
      .Required<Time>("uploaded_at");
}
// Starts from the shared description of a discussion entry and adds the one member whose type
// belongs to outgoing letters. A change to the common members belongs in DescribeDiscussionEntry
// and reaches the schemas built on it.
inline schema::Object Describe(schema::Of<OutgoingLetterDiscussionResponse>) {
  return DescribeDiscussionEntry()
      .Optional<std::vector<OutgoingLetterDiscussionAttachmentResponse>>("attachments");
}
inline schema::Object Describe(schema::Of<OutgoingLetterApprovalDiscussionsResponse>) {
  return schema::Object()
      .Required<std::vector<EnhancedOutgoingLetterApprovalResponse>>("approvals")
      .Required<std::vector<OutgoingLetterDiscussionResponse>>("discussions");
}
// Listed member by member, so a change to DescribeDiscussionEntry does not reach this schema and
// has to be repeated here where it applies.
inline schema::Object Describe(schema::Of<DiscussionResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Optional<std::optional<Uuid>>("parent_id")
      .Required<Uuid>("user_id")
      .Required<std::string>("message")
      .Optional<db::JSONB>("mentions")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Optional<std::optional<Time>>("edited_at");
}

}  // namespace korvane::contract
