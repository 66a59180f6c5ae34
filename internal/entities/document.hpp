#pragma once

#include <optional>
#include <string>

#include "internal/db/jsonb.hpp"
#include "internal/db/query.hpp"
#include "internal/entities/user.hpp"

namespace korvane::entities {

// Session status values: the editor's callback statuses. kSaved and kClosed end a session.
inline constexpr int kSessionNew = 0;
inline constexpr int kSessionEditing = 1;
inline constexpr int kSessionSaved = 2;
inline constexpr int kSessionSaveError = 3;
inline constexpr int kSessionClosed = 4;
inline constexpr int kSessionForceSaved = 6;
inline constexpr int kSessionForceSaveError = 7;

struct DocumentSession {
  Uuid id;
  Uuid document_id;
  std::string document_key;
  Uuid user_id;
  int status = 0;
  bool is_locked = false;
  std::optional<Uuid> locked_by;
  std::optional<Time> locked_at;
  std::optional<Time> last_saved_at;
  int version = 1;
  Time created_at;
  Time updated_at;

  std::optional<User> user;  // loaded relation

  bool Ended() const { return status == kSessionSaved || status == kSessionClosed; }

  static constexpr std::string_view kTable = "document_sessions";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DocumentSession::id, db::kKey), db::Col("document_id", &DocumentSession::document_id),
      db::Col("document_key", &DocumentSession::document_key), db::Col("user_id", &DocumentSession::user_id),
      db::Col("status", &DocumentSession::status, db::kWriteAlways),
      db::Col("is_locked", &DocumentSession::is_locked, db::kWriteAlways),
      db::Col("locked_by", &DocumentSession::locked_by), db::Col("locked_at", &DocumentSession::locked_at),
      db::Col("last_saved_at", &DocumentSession::last_saved_at), db::Col("version", &DocumentSession::version),
      db::Col("created_at", &DocumentSession::created_at), db::Col("updated_at", &DocumentSession::updated_at));
};

struct DocumentVersion {
  Uuid id;
  Uuid document_id;
  int version = 0;
  std::string file_url;
  std::int64_t file_size = 0;
  std::optional<std::string> changes_url;
  Uuid saved_by;
  Time saved_at;
  bool is_active = false;
  std::optional<std::string> comments;
  std::optional<std::string> content_sha256;  // lower-case hex of the stored bytes; none on rows older than it
  Time created_at;

  static constexpr std::string_view kTable = "document_versions";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DocumentVersion::id, db::kKey), db::Col("document_id", &DocumentVersion::document_id),
      db::Col("version", &DocumentVersion::version), db::Col("file_url", &DocumentVersion::file_url),
      db::Col("file_size", &DocumentVersion::file_size), db::Col("changes_url", &DocumentVersion::changes_url),
      db::Col("saved_by", &DocumentVersion::saved_by), db::Col("saved_at", &DocumentVersion::saved_at),
      db::Col("is_active", &DocumentVersion::is_active, db::kWriteAlways),
      db::Col("comments", &DocumentVersion::comments),
      db::Col("content_sha256", &DocumentVersion::content_sha256),
      db::Col("created_at", &DocumentVersion::created_at));
};

// What a document's versions say about the next save, read under the document's version lock.
struct DocumentVersionHead {
  int top = 0;                               // the highest number stored; 0 when there is none
  std::optional<std::string> active_sha256;  // of the active version, when it has one and its hash is known
  std::optional<std::string> newest_sha256;  // of the highest-numbered version, likewise
};

// One save the editor offers, with the file already in the object store.
struct EditorSave {
  bool force = false;            // a save while editing goes on (inactive version, session state kept)
  std::string file_url;          // where the bytes are stored
  std::int64_t file_size = 0;
  std::string content_sha256;
  std::optional<std::string> changes_url;
  Uuid acting_user;              // saved_by when the session has no user
};

// What became of a save.
struct EditorSaveOutcome {
  bool stored = false;         // false: the bytes are the document's current content, nothing was written
  int version = 0;             // the number stored (when stored)
  bool session_ended = false;  // the session had ended before this save arrived
};

struct DocumentMetadata {
  Uuid id;
  Uuid document_id;
  std::string document_type;  // letter_attachment, outgoing_attachment or discussion_attachment
  Uuid reference_id;
  std::string file_name;
  std::string file_type;
  std::int64_t file_size = 0;
  std::optional<std::string> mime_type;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "document_metadata";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DocumentMetadata::id, db::kKey), db::Col("document_id", &DocumentMetadata::document_id),
      db::Col("document_type", &DocumentMetadata::document_type),
      db::Col("reference_id", &DocumentMetadata::reference_id), db::Col("file_name", &DocumentMetadata::file_name),
      db::Col("file_type", &DocumentMetadata::file_type), db::Col("file_size", &DocumentMetadata::file_size),
      db::Col("mime_type", &DocumentMetadata::mime_type), db::Col("created_at", &DocumentMetadata::created_at),
      db::Col("updated_at", &DocumentMetadata::updated_at));
};

struct DocumentError {
  Uuid id;
  Uuid document_id;
  std::optional<Uuid> session_id;
  std::string error_type;
  std::string error_msg;
  db::JSONB details;
  Time created_at;

  static constexpr std::string_view kTable = "document_errors";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DocumentError::id, db::kKey), db::Col("document_id", &DocumentError::document_id),
      db::Col("session_id", &DocumentError::session_id), db::Col("error_type", &DocumentError::error_type),
      db::Col("error_msg", &DocumentError::error_msg), db::Col("details", &DocumentError::details),
      db::Col("created_at", &DocumentError::created_at));
};

// The columns of an attachment row the editor needs.
struct AttachmentFile {
  Uuid id;
  std::string file_name;
  std::string file_url;
  std::string file_type;
};

}  // namespace korvane::entities
