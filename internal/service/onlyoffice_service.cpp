#include "internal/service/onlyoffice_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <set>

#include "internal/logger/logger.hpp"
#include "internal/service/file_service.hpp"
#include "internal/util/jwt.hpp"

namespace korvane::service {

using entities::DocumentSession;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Drop one leading "."; after the last "." if there is one, else the whole text; lower case. `whole` tells
// that there was no "." to split at.
std::string ExtensionRule(std::string_view text, bool& whole) {
  if (text.starts_with('.')) text.remove_prefix(1);
  auto dot = text.rfind('.');
  whole = dot == std::string_view::npos;
  return Lower(whole ? text : text.substr(dot + 1));
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string DocumentExtension(std::string_view file_name, std::string_view file_type) {
  bool whole = false;
  std::string ext = ExtensionRule(file_name, whole);
  if (ext.empty() || whole) ext = ExtensionRule(file_type, whole);
  return ext;
}

std::string getDocumentType(std::string_view extension) {
  static const std::set<std::string, std::less<>> word = {"doc", "docx", "docm", "dot",  "dotx", "dotm", "odt",
                                                          "fodt", "ott", "rtf",  "txt",  "html", "htm",  "mht",
                                                          "pdf", "djvu", "fb2",  "epub", "xps"};
  static const std::set<std::string, std::less<>> cell = {"xls", "xlsx", "xlsm", "xlt", "xltx",
                                                          "xltm", "ods", "fods", "ots", "csv"};
  static const std::set<std::string, std::less<>> presentation = {"pps", "ppsx", "ppsm", "ppt",  "pptx", "pptm",
                                                                  "pot", "potx", "potm", "odp",  "fodp", "otp"};
  std::string ext = Lower(extension);
  if (ext.starts_with('.')) ext.erase(0, 1);
  if (word.contains(ext)) return "word";
  if (cell.contains(ext)) return "cell";
  if (presentation.contains(ext)) return "presentation";
  return "slide";
}

std::string ContentTypeOf(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : Lower(file_name.substr(dot));
  if (ext == ".doc") return "application/msword";
  if (ext == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == ".xls") return "application/vnd.ms-excel";
  if (ext == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == ".ppt") return "application/vnd.ms-powerpoint";
  if (ext == ".pptx") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  if (ext == ".pdf") return "application/pdf";
  return "application/octet-stream";
}

OnlyOfficeServiceImpl::OnlyOfficeServiceImpl(std::shared_ptr<processor::OnlyOfficeProcessor> processor,
                                             std::shared_ptr<const client::FileStorage> storage,
                                             std::shared_ptr<const client::DocumentDownloader> downloader,
                                             OnlyOfficeSettings settings)
    : processor_(std::move(processor)), storage_(std::move(storage)), downloader_(std::move(downloader)),
      settings_(std::move(settings)) {
  if (settings_.callback_base_url.empty()) settings_.callback_base_url = std::string(kDefaultCallbackBaseURL);
}

// ---- editor configuration ---------------------------------------------------------------------------

Result<contract::GetEditorConfigResponse> OnlyOfficeServiceImpl::GetEditorConfig(
    const Context& ctx, const Uuid& user_id, const contract::GetEditorConfigRequest& req) {
  auto session = processor_->GetOrCreateDocumentSession(ctx, req.document_id, user_id);
  if (!session) return Fail(Wrap("failed to get document session: ", session.error()));

  Result<entities::AttachmentFile> attachment = Fail("");
  if (req.document_type == "incoming_attachment" || req.document_type == "letter_incoming_attachment") {
    attachment = processor_->GetEditableAttachment(ctx, repository::AttachmentTable::kIncoming, req.document_id);
    if (!attachment) attachment = Fail(Wrap("failed to get incoming attachment: ", attachment.error()));
  } else if (req.document_type == "outgoing_attachment" || req.document_type == "letter_outgoing_attachment") {
    attachment = processor_->GetEditableAttachment(ctx, repository::AttachmentTable::kOutgoing, req.document_id);
    if (!attachment) attachment = Fail(Wrap("failed to get outgoing attachment: ", attachment.error()));
  } else {
    attachment = Fail(ErrorKind::kInvalid, fmt::format("unsupported document type: {}", req.document_type));
  }
  if (!attachment) return Fail(Wrap("failed to get document details: ", attachment.error()));

  std::string ext = DocumentExtension(attachment->file_name, attachment->file_type);
  bool edit = req.mode == "edit";
  std::tm now = LocalNow();
  std::string user = user_id.ToString();
  Json config{
      {"document",
       {{"fileType", ext},
        {"key", session->document_key},
        {"title", attachment->file_name},
        {"url", attachment->file_url},
        {"permissions",
         {{"comment", true},
          {"download", true},
          {"edit", edit},
          {"fillForms", true},
          {"modifyContentControl", false},
          {"modifyFilter", false},
          {"print", true},
          {"review", edit}}},
        {"info",
         {{"owner", "User-" + user},
          {"uploaded", fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", now.tm_year + 1900, now.tm_mon + 1,
                                   now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec)}}}}},
      {"documentType", getDocumentType(ext)},
      {"editorConfig",
       {{"callbackUrl", fmt::format("{}/{}", settings_.callback_base_url, session->document_key)},
        {"lang", "en"},
        {"mode", req.mode},
        {"user", {{"id", user}, {"name", "User-" + user}}},
        {"customization",
         {{"autosave", true},
          {"comments", true},
          {"compactHeader", false},
          {"compactToolbar", false},
          {"forcesave", true},
          {"showReviewChanges", false},
          {"zoom", 100}}}}},
      {"type", req.document_type == "incoming_attachment" ? "embedded" : "desktop"},
  };
  if (!settings_.secret.empty()) {
    auto token = util::jwt::SignHS256(config, settings_.secret);
    if (!token) return Fail(Wrap("failed to generate JWT: ", token.error()));
    config["token"] = *token;
  }
  return contract::GetEditorConfigResponse{settings_.document_server_url, std::move(config)};
}

Result<DocumentSession> OnlyOfficeServiceImpl::GetDocumentSession(const Context& ctx, const std::string& key) {
  return processor_->GetDocumentSessionByKey(ctx, key);
}

Status OnlyOfficeServiceImpl::LockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) {
  return processor_->LockDocument(ctx, document_id, user_id);
}

Status OnlyOfficeServiceImpl::UnlockDocument(const Context& ctx, const Uuid& document_id, const Uuid& user_id) {
  return processor_->UnlockDocument(ctx, document_id, user_id);
}

// ---- callbacks --------------------------------------------------------------------------------------

Result<contract::OnlyOfficeCallbackRequest> OnlyOfficeServiceImpl::Authenticate(
    const std::string& document_key, const contract::OnlyOfficeCallbackRequest& req) const {
  // Without a shared secret nothing can prove a callback came from the editor: every one is refused.
  if (settings_.secret.empty()) return Fail(ErrorKind::kInvalid, "callbacks are refused: no editor secret configured");
  Result<nlohmann::json> claims =
      req.token.empty() ? Fail(ErrorKind::kInvalid, "token is missing")
                        : util::jwt::Verify(req.token, settings_.secret, NowSeconds());
  if (!claims) {
    std::cout << "JWT verification failed: " << claims.error().message() << std::endl;
    return Fail(claims.error());
  }
  if (!claims->is_object()) return Fail(ErrorKind::kInvalid, "failed to parse JWT claims");
  // The signed members are the ones acted on: they replace what the body says.
  const nlohmann::json* members = &*claims;
  if (auto payload = claims->find("payload"); payload != claims->end() && payload->is_object()) members = &*payload;
  if (auto key = members->find("key"); key != members->end() && key->is_string() && *key != document_key)
    return Fail(ErrorKind::kInvalid, "document key mismatch in JWT");
  Json merged = req.raw;
  for (auto it = members->begin(); it != members->end(); ++it) merged[it.key()] = Json::parse(it.value().dump());
  auto signed_request = contract::DecodeCallbackRequest(merged);
  if (!signed_request) return Fail(Wrap("failed to parse JWT claims: ", signed_request.error()));
  signed_request->key = document_key;
  signed_request->raw["key"] = document_key;
  return signed_request;
}

Result<contract::OnlyOfficeCallbackResponse> OnlyOfficeServiceImpl::ProcessCallback(
    const Context& ctx, const std::string& document_key, const contract::OnlyOfficeCallbackRequest& body) {
  auto req = Authenticate(document_key, body);
  if (!req) return Fail(req.error());

  auto found = processor_->GetDocumentSessionByKey(ctx, document_key);
  if (!found) {
    if (found.error().Is(ErrorKind::kNotFound)) return contract::OnlyOfficeCallbackResponse{1};
    return Fail(found.error());
  }
  DocumentSession session = std::move(*found);
  // A session ends with a final save or a close, and its key must never be handed out again: the editor
  // would open its cached copy of the old content. A report that arrives late for an ended session
  // (editing, a failed save) therefore leaves its status alone. Editing carries no content, so nothing is
  // lost by accepting it and changing nothing; a failed save is still recorded.
  Status handled = Ok();
  switch (req->status) {
    case entities::kSessionEditing:
      if (session.Ended()) break;
      session.status = entities::kSessionEditing;
      if (!session.is_locked && !req->users.empty()) {
        session.is_locked = true;
        session.locked_by = appcontext::FromRequestContext(ctx).UserID;
        session.locked_at = Time::Now();
      }
      handled = processor_->UpdateDocumentSession(ctx, session);
      break;
    case entities::kSessionSaved:
      handled = HandleSave(ctx, session, *req, false);
      break;
    case entities::kSessionSaveError:
      handled = HandleError(ctx, session, *req, entities::kSessionSaveError, "Save error occurred");
      break;
    case entities::kSessionClosed:
      session.status = entities::kSessionClosed;
      session.is_locked = false;
      session.locked_by.reset();
      session.locked_at.reset();
      handled = processor_->UpdateDocumentSession(ctx, session);
      break;
    case entities::kSessionForceSaved:
      handled = HandleSave(ctx, session, *req, true);
      break;
    case entities::kSessionForceSaveError:
      handled = HandleError(ctx, session, *req, entities::kSessionForceSaveError, "Force save error occurred");
      break;
    case 0:
    case 5:
      // No document to act on (none found, or a command answer): accepted, nothing changes.
      break;
    default:
      handled = Fail(ErrorKind::kInvalid, fmt::format("unknown status: {}", req->status));
  }
  if (!handled) return Fail(handled.error());
  return contract::OnlyOfficeCallbackResponse{0};
}

Status OnlyOfficeServiceImpl::HandleError(const Context& ctx, DocumentSession& session,
                                          const contract::OnlyOfficeCallbackRequest& req, int status,
                                          const std::string& message) {
  if (auto logged = processor_->LogDocumentError(ctx, session.document_id, message, contract::CallbackDetails(req));
      !logged)
    logger::NewContextLogger(ctx, "OnlyOfficeServiceImpl::ProcessCallback")
        .Errorf(&logged.error(), "OnlyOfficeServiceImpl::ProcessCallback -> failed to record the editor's error");
  if (session.Ended()) return Ok();  // see ProcessCallback
  session.status = status;
  return processor_->UpdateDocumentSession(ctx, session);
}

Status OnlyOfficeServiceImpl::HandleSave(const Context& ctx, DocumentSession& session,
                                         const contract::OnlyOfficeCallbackRequest& req, bool force) {
  if (!req.url)
    return Fail(ErrorKind::kInvalid, force ? "document URL is required for force save"
                                           : "document URL is required for saving");
  auto file = downloader_->Download(ctx, *req.url);
  if (!file) return Fail(Wrap("failed to download document: ", file.error()));

  entities::DocumentVersion version;
  version.document_id = session.document_id;
  version.version = session.version + 1;
  version.file_size = static_cast<std::int64_t>((*file)->file.size);
  version.saved_by = session.user_id.IsNil() ? appcontext::FromRequestContext(ctx).UserID : session.user_id;
  version.saved_at = Time::Now();
  version.is_active = !force;
  if (force) version.comments = "Auto-save during editing";

  std::tm now = LocalNow();
  std::string stamp = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                                  now.tm_hour, now.tm_min, now.tm_sec);
  std::string name = fmt::format("{}v{}_{}_{}.docx", force ? "autosave_" : "", version.version, stamp,
                                 session.document_key);
  auto url = StoreFile(ctx, session.document_id, name, (*file)->file);
  if (!url) return Fail(Wrap("failed to save document file: ", url.error()));
  version.file_url = *url;
  if (!force) version.changes_url = req.changesurl;

  if (auto created = processor_->CreateDocumentVersion(ctx, version); !created)
    return Fail(Wrap("failed to create document version: ", created.error()));

  session.version = version.version;
  session.last_saved_at = Time::Now();
  if (!force) {
    session.status = entities::kSessionSaved;
    session.is_locked = false;
    session.locked_by.reset();
    session.locked_at.reset();
    if (auto repointed = processor_->UpdateDocumentURL(ctx, session.document_id, *url); !repointed)
      return Fail(Wrap("failed to update document URL: ", repointed.error()));
  }
  return processor_->UpdateDocumentSession(ctx, session);
}

Result<std::string> OnlyOfficeServiceImpl::StoreFile(const Context& ctx, const Uuid& document_id,
                                                     const std::string& file_name, const client::LocalFile& file) {
  if (!storage_) return Fail("failed to ensure bucket: file storage is not available");
  std::string bucket(kDocumentBucket);
  if (auto ensured = storage_->EnsureBucket(ctx, bucket); !ensured)
    return Fail(Wrap("failed to ensure bucket: ", ensured.error()));
  std::tm now = LocalNow();
  std::string key = fmt::format("onlyoffice/{}/{:04}/{:02}/{:02}/{}", document_id.ToString(), now.tm_year + 1900,
                                now.tm_mon + 1, now.tm_mday, file_name);
  auto url = storage_->UploadFile(ctx, bucket, key, file, ContentTypeOf(file_name));
  if (!url) return Fail(Wrap("failed to upload to S3: ", url.error()));
  if (auto repointed = processor_->UpdateOutgoingAttachmentURL(ctx, document_id, *url); !repointed)
    std::cout << "Warning: Failed to update attachment URL: " << repointed.error().message() << std::endl;
  return url;
}

}  // namespace korvane::service
