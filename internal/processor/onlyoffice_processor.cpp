#include "internal/processor/onlyoffice_processor.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/logger/logger.hpp"

namespace korvane::processor {

using entities::DocumentSession;

std::string GenerateDocumentKey(const Uuid& document_id, const Uuid& user_id) {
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
    session.document_key = GenerateDocumentKey(document_id, user_id);
    // Inside a caller's transaction each attempt has a savepoint of its own: a taken key undoes only
    // that insert, and the next key can be tried.
    auto created = tx_->Optional(ctx, [&](const Context& inner) { return sessions_->Create(inner, session); });
    if (created) return session;
    // Only a taken key is worth another key; the unique index on the key says so by its SQLSTATE.
    bool duplicate = created.error().Is(ErrorKind::kDuplicate) || created.error().sqlstate() == "23505";
    if (!duplicate) return Fail(Wrap("failed to create document session: ", created.error()));
    last = created.error();
  }
  return Fail(Wrap("failed to create document session after retries: ", *last));
}

Result<EditorOpening> OnlyOfficeProcessorImpl::OpenDocumentForEditing(const Context& ctx,
                                                                     repository::AttachmentTable table,
                                                                     const Uuid& document_id, const Uuid& user_id) {
  auto attachment_of = [&](const Context& on) -> Result<entities::AttachmentFile> {
    auto attachment = attachments_->GetForEditing(on, table, document_id);
    if (attachment) return attachment;
    std::string_view kind = table == repository::AttachmentTable::kIncoming ? "incoming" : "outgoing";
    return Fail(Wrap(fmt::format("failed to get document details: failed to get {} attachment: ", kind),
                     attachment.error()));
  };
  // Joining a session that exists writes at most the metadata row, in the one statement that reads the
  // attachment: no transaction is needed for that, and the usual opening costs no more than its reads.
  if (auto active = sessions_->GetActiveByDocument(ctx, document_id)) {
    auto attachment = attachment_of(ctx);
    if (!attachment) return Fail(attachment.error());
    return EditorOpening{std::move(*active), std::move(*attachment)};
  }
  EditorOpening opening;
  auto done = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    auto session = GetOrCreateDocumentSession(tx, document_id, user_id);
    if (!session) return Fail(Wrap("failed to get document session: ", session.error()));
    auto attachment = attachment_of(tx);
    if (!attachment) return Fail(attachment.error());
    opening = EditorOpening{std::move(*session), std::move(*attachment)};
    return Ok();
  });
  if (!done) return Fail(done.error());
  return opening;
}

Status OnlyOfficeProcessorImpl::UpdateDocumentSession(const Context& ctx, const DocumentSession& session) {
  return sessions_->Update(ctx, session);
}

Status OnlyOfficeProcessorImpl::ChangeDocumentSession(const Context& ctx, const Uuid& session_id,
                                                      const SessionChange& change) {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    auto session = sessions_->GetForUpdate(tx, session_id);
    if (!session) return Fail(Wrap("failed to get document session: ", session.error()));
    auto write = change(*session);
    if (!write) return Fail(write.error());
    if (!*write) return Ok();
    return sessions_->Update(tx, *session);
  });
}

Status OnlyOfficeProcessorImpl::RecordCallbackError(const Context& ctx, const Uuid& session_id,
                                                    const std::string& error_msg,
                                                    const nlohmann::ordered_json& details,
                                                    const SessionChange& change) {
  return tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    auto session = sessions_->GetForUpdate(tx, session_id);
    if (!session) return Fail(Wrap("failed to get document session: ", session.error()));
    // The record is worth keeping but not worth the status: one that cannot be written is undone alone.
    if (auto logged = tx_->Optional(tx, [&](const Context& inner) {
          return WriteDocumentError(inner, session->document_id, error_msg, details);
        });
        !logged)
      logger::NewContextLogger(ctx, "OnlyOfficeProcessorImpl::RecordCallbackError")
          .Errorf(&logged.error(), "OnlyOfficeProcessorImpl::RecordCallbackError -> failed to record the editor's error");
    auto write = change(*session);
    if (!write) return Fail(write.error());
    if (!*write) return Ok();
    return sessions_->Update(tx, *session);
  });
}

Result<entities::EditorSaveOutcome> OnlyOfficeProcessorImpl::StoreEditorSave(const Context& ctx,
                                                                            const Uuid& session_id,
                                                                            const entities::EditorSave& save) {
  entities::EditorSaveOutcome outcome;
  auto done = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    outcome = {};
    // Locks, taken in this order by every transaction that takes more than one of them:
    //   1. the session row: callbacks of one session queue here, and each reads what the one before it
    //      committed (an ended session, the number it stored);
    //   2. the document's version lock: every session of the document takes it (two first openings can
    //      make two sessions), so numbers are drawn and the active version switched one save at a time;
    //   3. the attachment rows a save re-points (the UPDATEs' row locks).
    // No transaction holding 2 or 3 waits for 1, so saves cannot deadlock one another. The file is
    // downloaded and stored before this transaction begins; the locks last only these statements.
    auto session = sessions_->GetForUpdate(tx, session_id);
    if (!session) return Fail(Wrap("failed to get document session: ", session.error()));
    const Uuid document_id = session->document_id;
    if (auto locked = versions_->LockDocumentVersions(tx, document_id); !locked)
      return Fail(Wrap("failed to lock document versions: ", locked.error()));
    auto head = versions_->GetHead(tx, document_id);
    if (!head) return Fail(Wrap("failed to read document versions: ", head.error()));
    outcome.session_ended = session->Ended();

    // The same bytes again: the editor repeating a save it did not see answered. A final save still
    // ends the session (the editors have closed), but stores nothing.
    bool repeat = head->active_sha256 == save.content_sha256 ||
                  (save.force && head->newest_sha256 == save.content_sha256);
    if (repeat) {
      if (save.force || session->Ended()) return Ok();
      session->status = entities::kSessionSaved;
      session->is_locked = false;
      session->locked_by.reset();
      session->locked_at.reset();
      return sessions_->Update(tx, *session);
    }

    entities::DocumentVersion version;
    version.document_id = document_id;
    // Past every number the document has used and the session has reported: a later session of the
    // document starts at 1 again, but its saves continue the document's numbering.
    version.version = std::max(head->top, session->version) + 1;
    version.file_url = save.file_url;
    version.file_size = save.file_size;
    version.saved_by = session->user_id.IsNil() ? save.acting_user : session->user_id;
    version.saved_at = Time::Now();
    version.is_active = !save.force;
    version.content_sha256 = save.content_sha256;
    if (save.force)
      version.comments = "Auto-save during editing";
    else
      version.changes_url = save.changes_url;
    if (version.is_active) {
      if (auto off = versions_->DeactivateAllVersions(tx, document_id); !off)
        return Fail(Wrap("failed to deactivate previous versions: ", off.error()));
    }
    if (auto created = versions_->Create(tx, version); !created)
      return Fail(Wrap("failed to create document version: ", created.error()));

    // An outgoing attachment with the document's id names the newest file of either kind of save; a
    // failure here is reported and the save goes on without it.
    if (auto repointed = tx_->Optional(tx, [&](const Context& inner) {
          return attachments_->UpdateFileURL(inner, repository::AttachmentTable::kOutgoing, document_id,
                                             save.file_url);
        });
        !repointed)
      logger::NewContextLogger(ctx, "OnlyOfficeProcessorImpl::StoreEditorSave")
          .Errorf(&repointed.error(), "Warning: Failed to update attachment URL: {}", repointed.error().message());

    session->version = version.version;
    session->last_saved_at = Time::Now();
    if (!save.force) {
      if (auto repointed = UpdateDocumentURL(tx, document_id, save.file_url); !repointed)
        return Fail(Wrap("failed to update document URL: ", repointed.error()));
      if (!session->Ended()) {
        session->status = entities::kSessionSaved;
        session->is_locked = false;
        session->locked_by.reset();
        session->locked_at.reset();
      }
    }
    if (auto updated = sessions_->Update(tx, *session); !updated)
      return Fail(Wrap("failed to update document session: ", updated.error()));
    outcome.stored = true;
    outcome.version = version.version;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return outcome;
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

namespace {

// The lock rule shared by locking and unlocking: a session held by someone else is refused.
Status CheckHolder(const DocumentSession& session, const Uuid& user_id, std::string_view refusal) {
  if (session.is_locked && session.locked_by && *session.locked_by != user_id)
    return Fail(ErrorKind::kUnsupported, std::string(refusal));
  return Ok();
}

}  // namespace

Status OnlyOfficeProcessorImpl::LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) {
  auto active = sessions_->GetActiveByDocument(ctx, document_id);
  if (!active) return Fail(Wrap("failed to get document session: ", active.error()));
  // The holder is checked on the locked row, so two users locking at once cannot both succeed.
  return ChangeDocumentSession(ctx, active->id, [&](DocumentSession& session) -> Result<bool> {
    if (session.Ended()) return Fail(Wrap("failed to get document session: ", NotFound()));
    if (auto held = CheckHolder(session, user_id, "document is already locked by another user"); !held)
      return Fail(held.error());
    session.is_locked = true;
    session.locked_by = user_id;
    session.locked_at = Time::Now();
    return true;
  });
}

Status OnlyOfficeProcessorImpl::UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) {
  auto active = sessions_->GetActiveByDocument(ctx, document_id);
  if (!active) return Fail(Wrap("failed to get document session: ", active.error()));
  return ChangeDocumentSession(ctx, active->id, [&](DocumentSession& session) -> Result<bool> {
    if (session.Ended()) return Fail(Wrap("failed to get document session: ", NotFound()));
    if (auto held = CheckHolder(session, user_id, "document is locked by another user"); !held)
      return Fail(held.error());
    session.is_locked = false;
    session.locked_by.reset();
    session.locked_at.reset();
    return true;
  });
}

Status OnlyOfficeProcessorImpl::LogDocumentError(const Context& ctx, const Uuid& document_id,
                                                 const std::string& error_msg, const nlohmann::ordered_json& details) {
  return WriteDocumentError(ctx, document_id, error_msg, details);
}

Status OnlyOfficeProcessorImpl::WriteDocumentError(const Context& ctx, const Uuid& document_id,
                                                   const std::string& error_msg,
                                                   const nlohmann::ordered_json& details) {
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
