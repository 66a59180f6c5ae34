#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/document.hpp"

namespace korvane::repository {

using appcontext::Context;

// The saved versions of documents, the callback error log and the metadata rows naming a document's
// attachment; each on the context's transaction when it carries one.
class DocumentVersionRepositoryInterface {
 public:
  virtual ~DocumentVersionRepositoryInterface() = default;
  virtual Status Create(const Context& ctx, entities::DocumentVersion& version) const = 0;
  // Clears is_active on every version of the document. Inside a transaction it first takes the
  // document's version lock (held to the end of the transaction), so that two saves storing active
  // versions of one document at the same moment run one after the other and leave one active version.
  virtual Status DeactivateAllVersions(const Context& ctx, const Uuid& document_id) const = 0;
  // Takes the document's version lock (the one DeactivateAllVersions takes) until the transaction ends,
  // whether or not the document has versions yet.
  virtual Status LockDocumentVersions(const Context& ctx, const Uuid& document_id) const = 0;
  // The highest number and the hashes of the active and the newest version, in one statement.
  virtual Result<entities::DocumentVersionHead> GetHead(const Context& ctx, const Uuid& document_id) const = 0;
};

class DocumentVersionRepository final : public DocumentVersionRepositoryInterface {
 public:
  explicit DocumentVersionRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Status Create(const Context& ctx, entities::DocumentVersion& version) const override;
  Status DeactivateAllVersions(const Context& ctx, const Uuid& document_id) const override;
  Status LockDocumentVersions(const Context& ctx, const Uuid& document_id) const override;
  Result<entities::DocumentVersionHead> GetHead(const Context& ctx, const Uuid& document_id) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

class DocumentMetadataRepositoryInterface {
 public:
  virtual ~DocumentMetadataRepositoryInterface() = default;
  // "record not found" when the document has no metadata row.
  virtual Result<entities::DocumentMetadata> GetByDocumentID(const Context& ctx, const Uuid& document_id) const = 0;
};

class DocumentMetadataRepository final : public DocumentMetadataRepositoryInterface {
 public:
  explicit DocumentMetadataRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<entities::DocumentMetadata> GetByDocumentID(const Context& ctx, const Uuid& document_id) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

class DocumentErrorRepositoryInterface {
 public:
  virtual ~DocumentErrorRepositoryInterface() = default;
  virtual Status Create(const Context& ctx, entities::DocumentError& error) const = 0;
};

class DocumentErrorRepository final : public DocumentErrorRepositoryInterface {
 public:
  explicit DocumentErrorRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Status Create(const Context& ctx, entities::DocumentError& error) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

// The letter attachment tables a document can be: read for the editor, file_url rewritten after a save.
enum class AttachmentTable { kIncoming, kOutgoing, kOutgoingDiscussion };

class DocumentAttachmentRepositoryInterface {
 public:
  virtual ~DocumentAttachmentRepositoryInterface() = default;
  // The attachment the editor opens; in the same statement the document's metadata row (document id =
  // reference id = the attachment id, the table's document type) is written when it has none yet, so a
  // later save can re-point the attachment. "record not found" when the table has no row with the id
  // (then nothing is written).
  virtual Result<entities::AttachmentFile> GetForEditing(const Context& ctx, AttachmentTable table,
                                                         const Uuid& id) const = 0;
  // Sets file_url of the row; no row is not an error.
  virtual Status UpdateFileURL(const Context& ctx, AttachmentTable table, const Uuid& id,
                               const std::string& url) const = 0;
};

class DocumentAttachmentRepository final : public DocumentAttachmentRepositoryInterface {
 public:
  explicit DocumentAttachmentRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<entities::AttachmentFile> GetForEditing(const Context& ctx, AttachmentTable table,
                                                 const Uuid& id) const override;
  Status UpdateFileURL(const Context& ctx, AttachmentTable table, const Uuid& id,
                       const std::string& url) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace korvane::repository
