#include "internal/repository/document_version_repository.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {

std::string_view TableName(AttachmentTable table) {
  switch (table) {
    case AttachmentTable::kIncoming:
      return "letter_incoming_attachments";
    case AttachmentTable::kOutgoing:
      return "letter_outgoing_attachments";
    case AttachmentTable::kOutgoingDiscussion:
      return "letter_outgoing_discussion_attachments";
  }
  return "letter_outgoing_attachments";
}

// The document_type a metadata row gives the table (what UpdateDocumentURL maps back).
std::string_view MetadataType(AttachmentTable table) {
  switch (table) {
    case AttachmentTable::kIncoming:
      return "letter_attachment";
    case AttachmentTable::kOutgoing:
      return "outgoing_attachment";
    case AttachmentTable::kOutgoingDiscussion:
      return "discussion_attachment";
  }
  return "outgoing_attachment";
}

}  // namespace

Status DocumentVersionRepository::Create(const Context& ctx, entities::DocumentVersion& version) const {
  return db::Create(DBFromContext(ctx, *pool_), ctx, version);
}

Status DocumentVersionRepository::LockDocumentVersions(const Context& ctx, const Uuid& document_id) const {
  // A transaction-scoped advisory lock keyed by the document: it exists before the document's first
  // version does, which no row lock could. Taken again in the same transaction it is already held.
  auto locked = db::Query(DBFromContext(ctx, *pool_), ctx, "SELECT pg_advisory_xact_lock(hashtextextended(?::text, 7))",
                          document_id);
  if (!locked) return Fail(locked.error());
  return Ok();
}

Result<entities::DocumentVersionHead> DocumentVersionRepository::GetHead(const Context& ctx,
                                                                        const Uuid& document_id) const {
  static constexpr std::string_view sql =
      "SELECT coalesce(max(version), 0), "
      "(SELECT content_sha256 FROM document_versions WHERE document_id = $1 AND is_active "
      "ORDER BY version DESC LIMIT 1), "
      "(SELECT content_sha256 FROM document_versions WHERE document_id = $1 ORDER BY version DESC LIMIT 1) "
      "FROM document_versions WHERE document_id = $1";
  auto rows = db::Query(DBFromContext(ctx, *pool_), ctx, sql, document_id);
  if (!rows) return Fail(rows.error());
  entities::DocumentVersionHead head;
  head.top = std::stoi(std::string(rows->Text(0, 0)));
  if (auto active = rows->Value(0, 1)) head.active_sha256 = std::string(*active);
  if (auto newest = rows->Value(0, 2)) head.newest_sha256 = std::string(*newest);
  return head;
}

Status DocumentVersionRepository::DeactivateAllVersions(const Context& ctx, const Uuid& document_id) const {
  db::Executor& ex = DBFromContext(ctx, *pool_);
  if (auto locked = LockDocumentVersions(ctx, document_id); !locked) return locked;
  auto updated = db::Exec(ex, ctx, "UPDATE document_versions SET is_active = false WHERE document_id = ?", document_id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Result<entities::DocumentMetadata> DocumentMetadataRepository::GetByDocumentID(const Context& ctx,
                                                                              const Uuid& document_id) const {
  return db::First<entities::DocumentMetadata>(DBFromContext(ctx, *pool_), ctx, "document_id = ?", document_id);
}

Status DocumentErrorRepository::Create(const Context& ctx, entities::DocumentError& error) const {
  return db::Create(DBFromContext(ctx, *pool_), ctx, error);
}

Result<entities::AttachmentFile> DocumentAttachmentRepository::GetForEditing(const Context& ctx,
                                                                            AttachmentTable table,
                                                                            const Uuid& id) const {
  // The metadata row is written by the same statement that reads the attachment, so every attachment
  // the editor has been given (also those uploaded before anything wrote these rows) is named by one
  // before the editor can call back with a save. A row already there is left as it is. Attachment rows
  // carry no size: 0 stands for unknown; a file type that is a media type doubles as the mime type.
  std::string sql = fmt::format(
      "WITH a AS (SELECT id, file_name, file_url, file_type FROM {} WHERE id = ? LIMIT 1), "
      "m AS (INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, "
      "file_size, mime_type) SELECT id, ?, id, file_name, file_type, 0, "
      "CASE WHEN strpos(file_type, '/') > 0 THEN file_type END FROM a ON CONFLICT (document_id) DO NOTHING) "
      "SELECT id, file_name, file_url, file_type FROM a",
      TableName(table));
  auto rows = db::Query(DBFromContext(ctx, *pool_), ctx, sql, id, std::string(MetadataType(table)));
  if (!rows) return Fail(rows.error());
  if (rows->size() == 0) return Fail(NotFound());
  entities::AttachmentFile file;
  file.id = id;
  file.file_name = std::string(rows->Text(0, 1));
  file.file_url = std::string(rows->Text(0, 2));
  file.file_type = std::string(rows->Text(0, 3));
  return file;
}

Status DocumentAttachmentRepository::UpdateFileURL(const Context& ctx, AttachmentTable table, const Uuid& id,
                                                   const std::string& url) const {
  std::string sql = fmt::format("UPDATE {} SET file_url = ? WHERE id = ?", TableName(table));
  auto updated = db::Exec(DBFromContext(ctx, *pool_), ctx, sql, url, id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

}  // namespace korvane::repository
