#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/repository/document_session_repository.hpp"
#include "internal/repository/document_version_repository.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::processor {

using appcontext::Context;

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
  std::shared_ptr<repository::TxManager> tx_;
  std::shared_ptr<const repository::DocumentSessionRepositoryInterface> sessions_;
  std::shared_ptr<const repository::DocumentVersionRepositoryInterface> versions_;
  std::shared_ptr<const repository::DocumentMetadataRepositoryInterface> metadata_;
  std::shared_ptr<const repository::DocumentErrorRepositoryInterface> errors_;
  std::shared_ptr<const repository::DocumentAttachmentRepositoryInterface> attachments_;
};

// first 8 of the document id _ first 8 of the user id _ nanoseconds since the epoch _ 8 random hex digits.
std::string generateDocumentKey(const Uuid& document_id, const Uuid& user_id);

}  // namespace korvane::processor
