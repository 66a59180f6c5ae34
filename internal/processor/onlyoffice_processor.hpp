#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/repository/document_session_repository.hpp"
#include "internal/repository/document_version_repository.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::processor {

using appcontext::Context;

// Changes a session record read under its row lock: true to write it, false to leave the row as it is,
// an error to end the transaction with it.
using SessionChange = std::function<Result<bool>(entities::DocumentSession&)>;

// What opening a document in the editor needs: its session and the attachment it is.
struct EditorOpening {
  entities::DocumentSession session;
  entities::AttachmentFile attachment;
};

// The server-side state of editing a document: sessions with their keys, locks and version counters, the
// saved versions, the callback error log, and re-pointing an attachment at a saved file.
class OnlyOfficeProcessor {
 public:
  virtual ~OnlyOfficeProcessor() = default;
  virtual Result<entities::DocumentSession> GetDocumentSessionByKey(const Context& ctx, const std::string& key) = 0;
  // The document's active session (shared by everyone who opens it), or a new one with a fresh key.
  virtual Result<entities::DocumentSession> GetOrCreateDocumentSession(const Context& ctx, const Uuid& document_id,
                                                                      const Uuid& user_id) = 0;
  virtual Status UpdateDocumentSession(const Context& ctx, const entities::DocumentSession& session) = 0;
  // GetOrCreateDocumentSession and GetEditableAttachment; when a session is created, both in one
  // transaction, so an opening that fails leaves neither a session nor a metadata row behind. Errors read "failed to get document session: …"
  // and "failed to get document details: failed to get incoming|outgoing attachment: …".
  virtual Result<EditorOpening> OpenDocumentForEditing(const Context& ctx, repository::AttachmentTable table,
                                                       const Uuid& document_id, const Uuid& user_id) = 0;
  // In one transaction: locks the session row, re-reads it and hands it to `change`; when `change` answers
  // true the record it leaves is written. `change` may run more than once (a transaction is run again
  // after a deadlock), each time on a fresh read. A callback therefore never writes over a save committed
  // after the callback's session was first read.
  virtual Status ChangeDocumentSession(const Context& ctx, const Uuid& session_id,
                                       const SessionChange& change) = 0;
  // ChangeDocumentSession with an error record (LogDocumentError's) written in the same transaction; a
  // record that cannot be written is left out and the change still made.
  virtual Status RecordCallbackError(const Context& ctx, const Uuid& session_id, const std::string& error_msg,
                                     const nlohmann::ordered_json& details,
                                     const SessionChange& change) = 0;
  // Records one save of the editor in one transaction: the session row is locked and re-read, the
  // version number drawn under the document's version lock, the version stored, the attachment
  // re-pointed and the session written. Bytes equal to the active version (for a force save, also to
  // the newest version) are a repeat: nothing is written. A save for an ended session is stored all
  // the same and leaves the session's status and lock as they are.
  virtual Result<entities::EditorSaveOutcome> StoreEditorSave(const Context& ctx, const Uuid& session_id,
                                                              const entities::EditorSave& save) = 0;
  // An active version becomes the document's only active one, in one transaction.
  virtual Status CreateDocumentVersion(const Context& ctx, entities::DocumentVersion& version) = 0;
  // Points the attachment named by the document's metadata row at the URL.
  virtual Status UpdateDocumentURL(const Context& ctx, const Uuid& document_id, const std::string& url) = 0;
  virtual Status LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) = 0;
  virtual Status UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) = 0;
  virtual Status LogDocumentError(const Context& ctx, const Uuid& document_id, const std::string& error_msg,
                                  const nlohmann::ordered_json& details) = 0;
  // Re-points the outgoing letter attachment whose id is the document id (no row: nothing changes).
  virtual Status UpdateOutgoingAttachmentURL(const Context& ctx, const Uuid& document_id, const std::string& url) = 0;
  // The attachment row the editor opens; makes sure the document's metadata row exists (see
  // DocumentAttachmentRepositoryInterface::GetForEditing).
  virtual Result<entities::AttachmentFile> GetEditableAttachment(const Context& ctx,
                                                                 repository::AttachmentTable table,
                                                         const Uuid& id) = 0;
};

class OnlyOfficeProcessorImpl final : public OnlyOfficeProcessor {
 public:
  OnlyOfficeProcessorImpl(std::shared_ptr<repository::TxManager> tx,
                          std::shared_ptr<const repository::DocumentSessionRepositoryInterface> sessions,
                          std::shared_ptr<const repository::DocumentVersionRepositoryInterface> versions,
                          std::shared_ptr<const repository::DocumentMetadataRepositoryInterface> metadata,
                          std::shared_ptr<const repository::DocumentErrorRepositoryInterface> errors,
                          std::shared_ptr<const repository::DocumentAttachmentRepositoryInterface> attachments)
      : tx_(std::move(tx)), sessions_(std::move(sessions)), versions_(std::move(versions)),
        metadata_(std::move(metadata)), errors_(std::move(errors)), attachments_(std::move(attachments)) {}

  Result<entities::DocumentSession> GetDocumentSessionByKey(const Context& ctx, const std::string& key) override;
  Result<entities::DocumentSession> GetOrCreateDocumentSession(const Context& ctx, const Uuid& document_id,
                                                              const Uuid& user_id) override;
  Status UpdateDocumentSession(const Context& ctx, const entities::DocumentSession& session) override;
  Result<EditorOpening> OpenDocumentForEditing(const Context& ctx, repository::AttachmentTable table,
                                               const Uuid& document_id, const Uuid& user_id) override;
  Status ChangeDocumentSession(const Context& ctx, const Uuid& session_id,
                               const SessionChange& change) override;
  Status RecordCallbackError(const Context& ctx, const Uuid& session_id, const std::string& error_msg,
                             const nlohmann::ordered_json& details,
                             const SessionChange& change) override;
  Result<entities::EditorSaveOutcome> StoreEditorSave(const Context& ctx, const Uuid& session_id,
                                                      const entities::EditorSave& save) override;
  Status CreateDocumentVersion(const Context& ctx, entities::DocumentVersion& version) override;
  Status UpdateDocumentURL(const Context& ctx, const Uuid& document_id, const std::string& url) override;
  Status LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) override;
  Status UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) override;
  Status LogDocumentError(const Context& ctx, const Uuid& document_id, const std::string& error_msg,
                          const nlohmann::ordered_json& details) override;
  Status UpdateOutgoingAttachmentURL(const Context& ctx, const Uuid& document_id, const std::string& url) override;
  Result<entities::AttachmentFile> GetEditableAttachment(const Context& ctx, repository::AttachmentTable table,
                                                         const Uuid& id) override;

 private:
  Status WriteDocumentError(const Context& ctx, const Uuid& document_id, const std::string& error_msg,
                            const nlohmann::ordered_json& details);

  std::shared_ptr<repository::TxManager> tx_;
  std::shared_ptr<const repository::DocumentSessionRepositoryInterface> sessions_;
  std::shared_ptr<const repository::DocumentVersionRepositoryInterface> versions_;
  std::shared_ptr<const repository::DocumentMetadataRepositoryInterface> metadata_;
  std::shared_ptr<const repository::DocumentErrorRepositoryInterface> errors_;
  std::shared_ptr<const repository::DocumentAttachmentRepositoryInterface> attachments_;
};

// first 8 of the document id _ first 8 of the user id _ nanoseconds since the epoch _ 8 random hex digits.
std::string GenerateDocumentKey(const Uuid& document_id, const Uuid& user_id);

}  // namespace korvane::processor
