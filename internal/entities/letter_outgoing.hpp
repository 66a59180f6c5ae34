#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/db/query.hpp"
#include "internal/entities/approval_flow.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/institution.hpp"
#include "internal/entities/priority.hpp"
#include "internal/entities/user.hpp"

namespace korvane::entities {

// The statuses a letter moves through; a rejection returns it to "draft", never to a status of its own.
namespace letter_status {
inline constexpr std::string_view kDraft = "draft";
inline constexpr std::string_view kPendingApproval = "pending_approval";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kArchived = "archived";
}  // namespace letter_status

// A person or department the letter is routed to; approvers of an open stage are added automatically.
struct LetterOutgoingRecipient {
  Uuid id;
  Uuid letter_id;
  std::optional<Uuid> user_id;
  std::optional<Uuid> department_id;
  bool is_primary = false;  // stored as given, false included
  std::string status;       // empty on insert: the column default "pending"
  std::optional<Time> read_at;
  std::optional<std::string> flag;
  bool is_archived = false;  // stored as given, false included
  Time created_at;

  // Loaded relations, not columns: the user with id, name and email only; the department without path.
  std::optional<User> user;
  std::optional<Department> department;

  static constexpr std::string_view kTable = "letter_outgoing_recipients";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoingRecipient::id, db::kKey), db::Col("letter_id", &LetterOutgoingRecipient::letter_id),
      db::Col("user_id", &LetterOutgoingRecipient::user_id),
      db::Col("department_id", &LetterOutgoingRecipient::department_id),
      db::Col("is_primary", &LetterOutgoingRecipient::is_primary),
      db::Col("status", &LetterOutgoingRecipient::status, db::kDbDefault),
      db::Col("read_at", &LetterOutgoingRecipient::read_at), db::Col("flag", &LetterOutgoingRecipient::flag),
      db::Col("is_archived", &LetterOutgoingRecipient::is_archived),
      db::Col("created_at", &LetterOutgoingRecipient::created_at));
};

struct LetterOutgoingAttachment {
  Uuid id;
  Uuid letter_id;
  std::string file_url;
  std::string file_name;
  std::string file_type;
  std::optional<Uuid> uploaded_by;
  Time uploaded_at;

  static constexpr std::string_view kTable = "letter_outgoing_attachments";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoingAttachment::id, db::kKey), db::Col("letter_id", &LetterOutgoingAttachment::letter_id),
      db::Col("file_url", &LetterOutgoingAttachment::file_url),
      db::Col("file_name", &LetterOutgoingAttachment::file_name),
      db::Col("file_type", &LetterOutgoingAttachment::file_type),
      db::Col("uploaded_by", &LetterOutgoingAttachment::uploaded_by),
      db::Col("uploaded_at", &LetterOutgoingAttachment::uploaded_at, db::kDbDefault));
};

struct LetterOutgoingDiscussionAttachment {
  Uuid id;
  Uuid discussion_id;
  std::string file_url;
  std::string file_name;
  std::string file_type;
  std::optional<Uuid> uploaded_by;
  Time uploaded_at;

  static constexpr std::string_view kTable = "letter_outgoing_discussion_attachments";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoingDiscussionAttachment::id, db::kKey),
      db::Col("discussion_id", &LetterOutgoingDiscussionAttachment::discussion_id),
      db::Col("file_url", &LetterOutgoingDiscussionAttachment::file_url),
      db::Col("file_name", &LetterOutgoingDiscussionAttachment::file_name),
      db::Col("file_type", &LetterOutgoingDiscussionAttachment::file_type),
      db::Col("uploaded_by", &LetterOutgoingDiscussionAttachment::uploaded_by),
      db::Col("uploaded_at", &LetterOutgoingDiscussionAttachment::uploaded_at, db::kDbDefault));
};

// A comment on a letter; parent_id names the entry it answers and may outlive it.
struct LetterOutgoingDiscussion {
  Uuid id;
  Uuid letter_id;
  std::optional<Uuid> parent_id;
  Uuid user_id;
  std::string message;
  db::JSONB mentions;  // absent on insert: SQL NULL
  Time created_at;
  Time updated_at;
  std::optional<Time> edited_at;

  // Loaded relations, not columns.
  std::optional<User> user;
  std::vector<LetterOutgoingDiscussionAttachment> attachments;

  static constexpr std::string_view kTable = "letter_outgoing_discussions";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoingDiscussion::id, db::kKey), db::Col("letter_id", &LetterOutgoingDiscussion::letter_id),
      db::Col("parent_id", &LetterOutgoingDiscussion::parent_id), db::Col("user_id", &LetterOutgoingDiscussion::user_id),
      db::Col("message", &LetterOutgoingDiscussion::message), db::Col("mentions", &LetterOutgoingDiscussion::mentions, db::kDbDefault),
      db::Col("created_at", &LetterOutgoingDiscussion::created_at),
      db::Col("updated_at", &LetterOutgoingDiscussion::updated_at),
      db::Col("edited_at", &LetterOutgoingDiscussion::edited_at));
};

struct LetterOutgoing {
  Uuid id;
  std::string letter_number;
  std::optional<std::string> reference_number;
  std::string subject;
  std::optional<std::string> description;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> receiver_institution_id;
  Time issue_date;  // always written; the zero time when the client sent none
  std::string status;  // empty on insert: the column default "draft"
  std::optional<Uuid> approval_flow_id;
  Uuid created_by;
  Time created_at;
  Time updated_at;
  std::optional<Time> deleted_at;

  // Loaded relations, not columns (each read loads only what its answer shows).
  std::optional<Priority> priority;
  std::optional<Institution> receiver_institution;
  std::vector<LetterOutgoingRecipient> recipients;
  std::vector<LetterOutgoingAttachment> attachments;
  std::vector<LetterOutgoingApproval> approvals;

  static constexpr std::string_view kTable = "letters_outgoing";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoing::id, db::kKey), db::Col("letter_number", &LetterOutgoing::letter_number),
      db::Col("reference_number", &LetterOutgoing::reference_number), db::Col("subject", &LetterOutgoing::subject),
      db::Col("description", &LetterOutgoing::description), db::Col("priority_id", &LetterOutgoing::priority_id),
      db::Col("receiver_institution_id", &LetterOutgoing::receiver_institution_id),
      db::Col("issue_date", &LetterOutgoing::issue_date), db::Col("status", &LetterOutgoing::status, db::kDbDefault),
      db::Col("approval_flow_id", &LetterOutgoing::approval_flow_id), db::Col("created_by", &LetterOutgoing::created_by),
      db::Col("created_at", &LetterOutgoing::created_at), db::Col("updated_at", &LetterOutgoing::updated_at),
      db::Col("deleted_at", &LetterOutgoing::deleted_at));
};

// Members are all optional; DepartmentID is carried but narrows nothing.
struct ListOutgoingLettersFilter {
  std::optional<std::string> Status;
  std::optional<std::string> Query;
  std::optional<Uuid> CreatedBy;
  std::optional<Uuid> DepartmentID;
  std::optional<Uuid> UserID;
  std::optional<Uuid> ReceiverInstitutionID;
  std::optional<Time> FromDate;
  std::optional<Time> ToDate;
  std::optional<Uuid> PriorityID;
  std::optional<std::string> SortBy;
  std::optional<std::string> SortOrder;
};

}  // namespace korvane::entities
