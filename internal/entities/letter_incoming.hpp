/*
 * Describes the database rows of a received letter: the letter, its attachments, recipients,
 * activity log and discussion, and its dispositions with their departments, chosen actions and
 * notes. Child rows point to their parent by id, through letter_id on the letter's own rows and a
 * disposition id on those of a disposition. The fields named in a struct's kColumns travel to and
 * from its table, and the rest are relations filled in by a separate load. The structs are plain
 * data and do not enforce the links between them.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/db/query.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/disposition_action.hpp"
#include "internal/entities/institution.hpp"
#include "internal/entities/priority.hpp"
#include "internal/entities/user.hpp"

// The rows of an incoming letter and everything hung on it.
namespace korvane::entities {

using LetterIncomingStatus = std::string;
using LetterIncomingRecipientStatus = std::string;

// Statuses are plain strings and both status aliases name the same type, so the compiler catches
// neither a misspelt value nor a recipient status put on a letter.
inline constexpr std::string_view kLetterIncomingStatusNew = "new";

struct LetterIncomingAttachment {
  Uuid id;
  Uuid letter_id;
  std::string file_url;
  std::string file_name;
  std::string file_type;
  std::optional<Uuid> uploaded_by;
  // Carries kDbDefault, so a zero time on insert leaves the upload time to the column default.
  Time uploaded_at;

  static constexpr std::string_view kTable = "letter_incoming_attachments";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterIncomingAttachment::id, db::kKey), db::Col("letter_id", &LetterIncomingAttachment::letter_id),
      db::Col("file_url", &LetterIncomingAttachment::file_url),
      db::Col("file_name", &LetterIncomingAttachment::file_name),
      db::Col("file_type", &LetterIncomingAttachment::file_type),
      db::Col("uploaded_by", &LetterIncomingAttachment::uploaded_by),
      db::Col("uploaded_at", &LetterIncomingAttachment::uploaded_at, db::kDbDefault));
};

struct LetterIncoming {
  Uuid id;
  std::string letter_number;
  std::optional<std::string> reference_number;
  std::string subject;
  std::optional<std::string> description;
  std::optional<Uuid> priority_id;
  std::optional<Uuid> sender_institution_id;
  Time received_date;  // always written; the zero time when not given
  std::optional<Time> due_date;
  LetterIncomingStatus status;
  Uuid created_by;
  Time created_at;
  Time updated_at;

  // Loaded relations, not columns (LoadRelations).
  std::optional<Priority> priority;
  // Holds the row that sender_institution_id names. Changing it stores nothing, since only the id
  // is a column.
  std::optional<Institution> sender_institution;
  // An empty list can mean a letter without attachments or one whose relations were not loaded.
  std::vector<LetterIncomingAttachment> attachments;  // by upload time

  static constexpr std::string_view kTable = "letters_incoming";
  // Optional columns without a flag follow the zero rule in an update from a record: priority_id
  // or due_date can be set or replaced that way, but an absent value does not clear what is
  // stored.
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterIncoming::id, db::kKey), db::Col("letter_number", &LetterIncoming::letter_number),
      db::Col("reference_number", &LetterIncoming::reference_number), db::Col("subject", &LetterIncoming::subject),
      db::Col("description", &LetterIncoming::description), db::Col("priority_id", &LetterIncoming::priority_id),
      db::Col("sender_institution_id", &LetterIncoming::sender_institution_id),
      db::Col("received_date", &LetterIncoming::received_date), db::Col("due_date", &LetterIncoming::due_date),
      db::Col("status", &LetterIncoming::status, db::kDbDefault), db::Col("created_by", &LetterIncoming::created_by),
      db::Col("created_at", &LetterIncoming::created_at), db::Col("updated_at", &LetterIncoming::updated_at));
};

// One addressee of a letter. Both recipient ids are optional and the type demands neither, so code
// reading a row must cope with a missing user or department.
struct LetterIncomingRecipient {
  Uuid id;
  Uuid letter_id;
  std::optional<Uuid> recipient_user_id;
  std::optional<Uuid> recipient_department_id;
  LetterIncomingRecipientStatus status;
  std::optional<Time> read_at;
  std::optional<Time> completed_at;
  Time created_at;

  static constexpr std::string_view kTable = "letter_incoming_recipients";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterIncomingRecipient::id, db::kKey), db::Col("letter_id", &LetterIncomingRecipient::letter_id),
      db::Col("recipient_user_id", &LetterIncomingRecipient::recipient_user_id),
      db::Col("recipient_department_id", &LetterIncomingRecipient::recipient_department_id),
      db::Col("status", &LetterIncomingRecipient::status, db::kDbDefault),
      db::Col("read_at", &LetterIncomingRecipient::read_at),
      db::Col("completed_at", &LetterIncomingRecipient::completed_at),
      db::Col("created_at", &LetterIncomingRecipient::created_at));
};

// One event in a letter's history. Actor, target and statuses may each be absent and are then sent
// as NULL, and a zero occurred_at takes the column default on insert.
struct LetterIncomingActivityLog {
  Uuid id;
  Uuid letter_id;
  std::string action_type;
  std::optional<Uuid> actor_user_id;
  std::optional<Uuid> actor_department_id;
  // The id alone does not tell what kind of row it names, so set target_type along with target_id.
  std::optional<std::string> target_type;
  std::optional<Uuid> target_id;
  std::optional<std::string> from_status;
  std::optional<std::string> to_status;
  db::JSONB context;
  Time occurred_at;

  static constexpr std::string_view kTable = "letter_incoming_activity_logs";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterIncomingActivityLog::id, db::kKey),
      db::Col("letter_id", &LetterIncomingActivityLog::letter_id),
      db::Col("action_type", &LetterIncomingActivityLog::action_type),
      db::Col("actor_user_id", &LetterIncomingActivityLog::actor_user_id),
      db::Col("actor_department_id", &LetterIncomingActivityLog::actor_department_id),
      db::Col("target_type", &LetterIncomingActivityLog::target_type),
      db::Col("target_id", &LetterIncomingActivityLog::target_id),
      db::Col("from_status", &LetterIncomingActivityLog::from_status),
      db::Col("to_status", &LetterIncomingActivityLog::to_status),
      db::Col("context", &LetterIncomingActivityLog::context),
      db::Col("occurred_at", &LetterIncomingActivityLog::occurred_at, db::kDbDefault));
};

// Links one disposition to one department, so a disposition sent to three departments has three of
// these rows.
struct LetterIncomingDispositionDepartment {
  Uuid id;
  Uuid letter_incoming_disposition_id;
  Uuid department_id;
  Time created_at;

  std::optional<Department> department;  // loaded relation

  static constexpr std::string_view kTable = "letter_incoming_dispositions_department";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterIncomingDispositionDepartment::id, db::kKey),
      db::Col("letter_incoming_disposition_id", &LetterIncomingDispositionDepartment::letter_incoming_disposition_id),
      db::Col("department_id", &LetterIncomingDispositionDepartment::department_id),
      db::Col("created_at", &LetterIncomingDispositionDepartment::created_at));
};

// One action chosen for a disposition. The note stays optional whatever requires_note says on the
// loaded action, as the type does not compare the two.
struct LetterDispositionActionSelection {
  Uuid id;
  Uuid disposition_id;
  Uuid action_id;
  std::optional<std::string> note;
  Uuid created_by;
  Time created_at;

  std::optional<DispositionAction> action;  // loaded relation

  static constexpr std::string_view kTable = "letter_disposition_actions";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterDispositionActionSelection::id, db::kKey),
      db::Col("disposition_id", &LetterDispositionActionSelection::disposition_id),
      db::Col("action_id", &LetterDispositionActionSelection::action_id),
      db::Col("note", &LetterDispositionActionSelection::note),
      db::Col("created_by", &LetterDispositionActionSelection::created_by),
      db::Col("created_at", &LetterDispositionActionSelection::created_at));
};

struct DispositionNote {
  Uuid id;
  Uuid disposition_id;
  // A note can lack a user, so test the loaded user before reading it.
  std::optional<Uuid> user_id;
  std::string note;
  Time created_at;

  std::optional<User> user;  // loaded relation: public columns only

  static constexpr std::string_view kTable = "disposition_notes";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DispositionNote::id, db::kKey), db::Col("disposition_id", &DispositionNote::disposition_id),
      db::Col("user_id", &DispositionNote::user_id), db::Col("note", &DispositionNote::note),
      db::Col("created_at", &DispositionNote::created_at));
};

struct LetterIncomingDisposition {
  Uuid id;
  Uuid letter_id;
  // A single column of this row, separate from the departments list below, whose elements are link
  // rows carrying this disposition's id.
  std::optional<Uuid> department_id;
  std::optional<std::string> notes;
  // An absent time counts as not set, so an update from a record loaded while unread does not wipe
  // a read time stored since.
  std::optional<Time> read_at;
  Time created_at;
  Uuid created_by;
  Time updated_at;

  // Loaded relations.
  std::optional<Department> department;
  // This list and the two below hold rows of other tables. Adding an element here stores nothing:
  // it needs an insert of its own, with this disposition's id in it.
  std::vector<LetterIncomingDispositionDepartment> departments;
  std::vector<LetterDispositionActionSelection> action_selections;
  std::vector<DispositionNote> disposition_notes;

  static constexpr std::string_view kTable = "letter_incoming_dispositions";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterIncomingDisposition::id, db::kKey),
      db::Col("letter_id", &LetterIncomingDisposition::letter_id),
      db::Col("department_id", &LetterIncomingDisposition::department_id),
      db::Col("notes", &LetterIncomingDisposition::notes), db::Col("read_at", &LetterIncomingDisposition::read_at),
      db::Col("created_at", &LetterIncomingDisposition::created_at),
      db::Col("created_by", &LetterIncomingDisposition::created_by),
      db::Col("updated_at", &LetterIncomingDisposition::updated_at));
};

struct LetterDiscussion {
  Uuid id;  // set by the program before the insert
  Uuid letter_id;
  std::optional<Uuid> parent_id;
  Uuid user_id;
  std::string message;
  db::JSONB mentions;
  Time created_at;
  Time updated_at;
  // Optional, unlike updated_at, so a NULL reads back as absent and not as a zero time.
  std::optional<Time> edited_at;

  std::optional<User> user;  // loaded relation, with its profile; public columns only

  static constexpr std::string_view kTable = "letter_incoming_discussions";
  // Marks the id as supplied by the program, which no other row type here does.
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterDiscussion::id, db::kKey), db::Col("letter_id", &LetterDiscussion::letter_id),
      db::Col("parent_id", &LetterDiscussion::parent_id), db::Col("user_id", &LetterDiscussion::user_id),
      db::Col("message", &LetterDiscussion::message), db::Col("mentions", &LetterDiscussion::mentions),
      db::Col("created_at", &LetterDiscussion::created_at), db::Col("updated_at", &LetterDiscussion::updated_at),
      db::Col("edited_at", &LetterDiscussion::edited_at));
};

}  // namespace korvane::entities
