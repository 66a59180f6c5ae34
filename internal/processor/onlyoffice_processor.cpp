#include "internal/processor/onlyoffice_processor.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

namespace korvane::processor {

using entities::DocumentSession;

std::string generateDocumentKey(const Uuid& document_id, const Uuid& user_id) {
  unsigned char random[4] = {};
  RAND_bytes(random, sizeof random);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return fmt::format("{}_{}_{}_{:02x}{:02x}{:02x}{:02x}", document_id.ToString().substr(0, 8),
                     user_id.ToString().substr(0, 8), nanos, random[0], random[1], random[2], random[3]);
}

Result<DocumentSession> OnlyOfficeProcessorImpl::GetDocumentSessionByKey(const Context& ctx, const std::string& key) {
  return sessions_->GetByKey(ctx, key);
}

Result<DocumentSession> OnlyOfficeProcessorImpl::GetOrCreateDocumentSession(const Context& ctx,
                                                                           const Uuid& document_id,
                                                                           const Uuid& user_id) {
  // Everyone who opens the document while a session is active shares its key: that is what lets the
  // editor join them into one co-editing session.
  if (auto active = sessions_->GetActiveByDocument(ctx, document_id)) return active;
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DocumentSession session;
    session.document_id = document_id;
    session.user_id = user_id;
    session.status = entities::kSessionNew;
    session.version = 1;
    session.document_key = generateDocumentKey(document_id, user_id);
    auto created = sessions_->Create(ctx, session);
    if (created) return session;
    bool duplicate = created.error().Is(ErrorKind::kDuplicate) ||
                     created.error().message().find("duplicate key") != std::string::npos;
    if (!duplicate) return Fail(Wrap("failed to create document session: ", created.error()));
    last = created.error();
  }
  return Fail(Wrap("failed to create document session after retries: ", *last));
}

Status OnlyOfficeProcessorImpl::UpdateDocumentSession(const Context& ctx, const DocumentSession& session) {
  return sessions_->Update(ctx, session);
}

Status OnlyOfficeProcessorImpl::CreateDocumentVersion(const Context& ctx, entities::DocumentVersion& version) {
  if (!version.is_active) return versions_->Create(ctx, version);
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto off = versions_->DeactivateAllVersions(tx, version.document_id); !off)
      return Fail(Wrap("failed to deactivate previous versions: ", off.error()));
    if (auto created = versions_->Create(tx, version); !created)
      return Fail(Wrap("failed to create document version: ", created.error()));
    return Ok();
  });
}

Status OnlyOfficeProcessorImpl::UpdateDocumentURL(const Context& ctx, const Uuid& document_id,
                                                  const std::string& url) {
  auto metadata = metadata_->GetByDocumentID(ctx, document_id);
  if (!metadata) return Fail(Wrap("failed to get document metadata: ", metadata.error()));
  repository::AttachmentTable table;
  if (metadata->document_type == "letter_attachment")
    table = repository::AttachmentTable::kIncoming;
  else if (metadata->document_type == "outgoing_attachment")
    table = repository::AttachmentTable::kOutgoing;
  else if (metadata->document_type == "discussion_attachment")
    table = repository::AttachmentTable::kOutgoingDiscussion;
  else
    return Fail(fmt::format("unknown document type: {}", metadata->document_type));
  return attachments_->UpdateFileURL(ctx, table, metadata->reference_id, url);
}

Status OnlyOfficeProcessorImpl::LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) {
  auto session = sessions_->GetActiveByDocument(ctx, document_id);
  if (!session) return Fail(Wrap("failed to get document session: ", session.error()));
  if (session->is_locked && session->locked_by && *session->locked_by != user_id)
    return Fail(ErrorKind::kUnsupported, "document is already locked by another user");
  session->is_locked = true;
  session->locked_by = user_id;
  session->locked_at = Time::Now();
  return sessions_->Update(ctx, *session);
}

Status OnlyOfficeProcessorImpl::UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) {
  auto session = sessions_->GetActiveByDocument(ctx, document_id);
  if (!session) return Fail(Wrap("failed to get document session: ", session.error()));
  if (session->is_locked && session->locked_by && *session->locked_by != user_id)
    return Fail(ErrorKind::kUnsupported, "document is locked by another user");
  session->is_locked = false;
  session->locked_by.reset();
  session->locked_at.reset();
  return sessions_->Update(ctx, *session);
}

Status OnlyOfficeProcessorImpl::LogDocumentError(const Context& ctx, const Uuid& document_id,
                                                 const std::string& error_msg, const nlohmann::ordered_json& details) {
  entities::DocumentError record;
  record.document_id = document_id;
  record.error_type = "onlyoffice_callback";
  record.error_msg = error_msg;
  auto object = db::JSONB::FromJson(details.is_object() ? details : nlohmann::ordered_json::object());
  record.details = object ? *object : db::JSONB::Empty();
  if (auto active = sessions_->GetActiveByDocument(ctx, document_id)) record.session_id = active->id;
  return errors_->Create(ctx, record);
}

Status OnlyOfficeProcessorImpl::UpdateOutgoingAttachmentURL(const Context& ctx, const Uuid& document_id,
                                                            const std::string& url) {
  return attachments_->UpdateFileURL(ctx, repository::AttachmentTable::kOutgoing, document_id, url);
}

Result<entities::AttachmentFile> OnlyOfficeProcessorImpl::GetEditableAttachment(const Context& ctx,
                                                                                repository::AttachmentTable table,
                                                                                const Uuid& id) {
  return attachments_->GetForEditing(ctx, table, id);
}

}  // namespace korvane::processor
