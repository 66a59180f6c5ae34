/*
 * Builds signed editor configurations for OnlyOffice and acts on the callbacks the editor sends
 * back. GetEditorConfig opens a session through the processor and puts that session's document key
 * into the configuration and into the callback URL. ProcessCallback first verifies the token, then
 * finds the session by that key and dispatches on the reported status. Saves go on to HandleSave,
 * which downloads the file, stores it through StoreFile and only then records it. Changes to a
 * session are passed to the processor as functions that receive the session row.
 */
#include "internal/service/onlyoffice_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "internal/logger/logger.hpp"
#include "internal/service/file_service.hpp"
#include "internal/util/jwt.hpp"

namespace korvane::service {

using entities::DocumentSession;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char gives for non-ASCII bytes where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Uses localtime_r, which fills the caller's struct, because std::localtime shares one static
// buffer between threads. In the result tm_year counts from 1900 and tm_mon from 0, so callers add
// 1900 and 1 before printing.
std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Drop one leading "."; after the last "." if there is one, else the whole text; lower case. `whole` tells
// that there was no "." to split at.
std::string ExtensionRule(std::string_view text, bool& whole) {
  // Stripping the dot before searching makes ".docx" a text without a dot: it gives "docx" with
  // whole set. By contrast "plan.v2.DOCX" splits at its last dot and gives "docx" with whole
  // cleared.
  if (text.starts_with('.')) text.remove_prefix(1);
  auto dot = text.rfind('.');
  whole = dot == std::string_view::npos;
  return Lower(whole ? text : text.substr(dot + 1));
}

// Seconds since the Unix epoch with a fraction, the scale on which JWT time claims are expressed.
// It needs system_clock, since steady_clock has no fixed relation to calendar time.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The file name wins only if it really has an extension. "report.PDF" gives "pdf" at once, while
// "report" (no dot) and "report." (nothing after the dot) fall back to the file type, so "report"
// with type "docx" gives "docx". The fallback result is returned even when it is empty or had no
// dot.
std::string DocumentExtension(std::string_view file_name, std::string_view file_type) {
  bool whole = false;
  std::string ext = ExtensionRule(file_name, whole);
  if (ext.empty() || whole) ext = ExtensionRule(file_type, whole);
  return ext;
}

// Normalises the extension before the lookup, so ".XLSX", "xlsx" and "XLSX" all give "cell". The
// sets hold lower-case names without a dot, and a new entry has to be written the same way or it
// will never match. They are static, so they are built once, on the first call.
std::string GetDocumentType(std::string_view extension) {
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

std::string ContentFileName(std::string_view sha256_hex) { return fmt::format("{}.docx", sha256_hex); }

// The suffix is compared with its dot included, so "a.DOCX" matches ".docx", while a name without
// a dot gives an empty suffix and the generic binary type. StoreFile passes the result to the
// upload as the object's content type.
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

// Takes over the dependencies without checking them; a null storage is detected later, in
// StoreFile.
OnlyOfficeServiceImpl::OnlyOfficeServiceImpl(std::shared_ptr<processor::OnlyOfficeProcessor> processor,
                                             std::shared_ptr<const client::FileStorage> storage,
                                             std::shared_ptr<const client::DocumentDownloader> downloader,
                                             OnlyOfficeSettings settings)
    : processor_(std::move(processor)), storage_(std::move(storage)), downloader_(std::move(downloader)),
      settings_(std::move(settings)) {
  // The member is tested rather than the parameter, which has already been moved from. After this
  // line the base is non-empty, so GetEditorConfig can join it to a key without a check.
  if (settings_.callback_base_url.empty()) settings_.callback_base_url = std::string(kDefaultCallbackBaseURL);
}

// ---- editor configuration ---------------------------------------------------------------------------

Result<contract::GetEditorConfigResponse> OnlyOfficeServiceImpl::GetEditorConfig(
    const Context& ctx, const Uuid& user_id, const contract::GetEditorConfigRequest& req) {
  // The type is checked before anything is written: an opening that cannot succeed leaves no session.
  repository::AttachmentTable table;
  // Each table is reachable under two spellings of its type. The exact string still matters
  // further down, where only "incoming_attachment" selects the embedded editor type.
  if (req.document_type == "incoming_attachment" || req.document_type == "letter_incoming_attachment")
    table = repository::AttachmentTable::kIncoming;
  else if (req.document_type == "outgoing_attachment" || req.document_type == "letter_outgoing_attachment")
    table = repository::AttachmentTable::kOutgoing;
  else
    return Fail(Wrap("failed to get document details: ",
                     Error(ErrorKind::kInvalid, fmt::format("unsupported document type: {}", req.document_type))));
  auto opened = processor_->OpenDocumentForEditing(ctx, table, req.document_id, user_id);
  if (!opened) return Fail(opened.error());
  // Both pointers refer into opened, which therefore has to stay alive and unmoved until the
  // configuration is built.
  const DocumentSession* session = &opened->session;
  const entities::AttachmentFile* attachment = &opened->attachment;

  std::string ext = DocumentExtension(attachment->file_name, attachment->file_type);
  // Only the exact word "edit" grants the edit and review permissions. Any other mode opens
  // without them, though the mode itself is passed to the editor as it was given.
  bool edit = req.mode == "edit";
  std::tm now = LocalNow();
  std::string user = user_id.ToString();
  // The session's document key appears twice, as the document's key and as the last part of the
  // callback URL. Both must stay the same value, because ProcessCallback looks the session up by
  // the key it is called with.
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
      {"documentType", GetDocumentType(ext)},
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
  // Signing comes last because the token covers the configuration as it stands at this moment: a
  // member added or changed afterwards would no longer match its signature. The token itself is
  // added after signing and so is not part of what it signs.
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
    const Context& ctx, const std::string& document_key, const contract::OnlyOfficeCallbackRequest& req) const {
  // Without a shared secret nothing can prove a callback came from the editor: every one is refused.
  if (settings_.secret.empty()) return Fail(ErrorKind::kInvalid, "callbacks are refused: no editor secret configured");
  // A missing token is turned into the same kind of failed result as a bad one, so both take the
  // single logging and refusal path below.
  Result<nlohmann::json> claims =
      req.token.empty() ? Fail(ErrorKind::kInvalid, "token is missing")
                        : util::jwt::Verify(req.token, settings_.secret, NowSeconds());
  // Logged under ProcessCallback's name, the one method that calls this check. The log gets the
  // reason for the failure, not the token.
  if (!claims) {
    logger::NewContextLogger(ctx, "OnlyOfficeServiceImpl::ProcessCallback")
        .entry()
        .Log(logger::Level::kWarn, "JWT verification failed: " + claims.error().message());
    return Fail(claims.error());
  }
  // A JWT payload can be valid JSON without being an object. The merge below reads member names
  // through it.key(), which nlohmann::json allows only on objects.
  if (!claims->is_object()) return Fail(ErrorKind::kInvalid, "failed to parse JWT claims");
  // The signed members are the ones acted on: they replace what the body says.
  const nlohmann::json* members = &*claims;
  // The editor's members may stand directly in the claims or inside a nested "payload" object; the
  // nested object is preferred when there is one. The pointer refers into claims, which outlives
  // its use.
  if (auto payload = claims->find("payload"); payload != claims->end() && payload->is_object()) members = &*payload;
  // A token carrying the key of another session is refused, so a validly signed callback for one
  // document cannot be replayed against another.
  if (auto key = members->find("key"); key != members->end() && key->is_string() && *key != document_key)
    return Fail(ErrorKind::kInvalid, "document key mismatch in JWT");
  Json merged = req.raw;
  // Signed values overwrite body values of the same name: a body with status 6 and a signed status
  // of 2 is decoded with status 2. Going through text converts each value to the JSON type that
  // merged uses.
  for (auto it = members->begin(); it != members->end(); ++it) merged[it.key()] = Json::parse(it.value().dump());
  auto signed_request = contract::DecodeCallbackRequest(merged);
  if (!signed_request) return Fail(Wrap("failed to parse JWT claims: ", signed_request.error()));
  // The key the callback was addressed to is set last, in the typed field and in the raw JSON
  // alike, so the two cannot disagree about which session is meant.
  signed_request->key = document_key;
  signed_request->raw["key"] = document_key;
  return signed_request;
}

// Authentication comes before the session lookup, so a refused callback reads and changes nothing.
// From here on only the authenticated request is used, not the body as received.
Result<contract::OnlyOfficeCallbackResponse> OnlyOfficeServiceImpl::ProcessCallback(
    const Context& ctx, const std::string& document_key, const contract::OnlyOfficeCallbackRequest& body) {
  auto req = Authenticate(ctx, document_key, body);
  if (!req) return Fail(req.error());

  auto found = processor_->GetDocumentSessionByKey(ctx, document_key);
  if (!found) {
    // An unknown key is a proper answer with code 1, while other lookup failures, such as a
    // failing database, are returned as errors.
    if (found.error().Is(ErrorKind::kNotFound)) return contract::OnlyOfficeCallbackResponse{1};
    return Fail(found.error());
  }
  const DocumentSession& session = *found;
  // Every change is made on the session row as it stands under its lock, not on the copy read above,
  // so a report racing a save cannot undo it. A session ends with a final save or a close, and its key
  // must never be handed out again: the editor would open its cached copy of the old content. A report
  // that arrives late for an ended session (editing, a failed save) therefore leaves its status alone.
  // Editing carries no content, so nothing is lost by accepting it and changing nothing; a failed save
  // is still recorded.
  Status handled = Ok();
  switch (req->status) {
    case entities::kSessionEditing: {
      // Read before the lambda, which captures it by reference; the processor call has to finish
      // before these locals go out of scope.
      Uuid acting = appcontext::FromRequestContext(ctx).UserID;
      bool users = !req->users.empty();
      handled = processor_->ChangeDocumentSession(ctx, session.id, [&](DocumentSession& s) -> Result<bool> {
        if (s.Ended()) return false;
        s.status = entities::kSessionEditing;
        // An existing lock is kept with its holder and time, so repeated editing reports do not
        // move it. A report without users updates the status but takes no lock. The holder comes
        // from the request context, not from the users list.
        if (!s.is_locked && users) {
          s.is_locked = true;
          s.locked_by = acting;
          s.locked_at = Time::Now();
        }
        return true;
      });
      break;
    }
    case entities::kSessionSaved:
      handled = HandleSave(ctx, session, *req, false);
      break;
    case entities::kSessionSaveError:
      handled = HandleError(ctx, session, *req, entities::kSessionSaveError, "Save error occurred");
      break;
    case entities::kSessionClosed:
      // Unlike the editing and error reports, a close has no Ended() check: it also applies to an
      // ended session. The lock flag, holder and time are cleared together so that no unlocked row
      // still names a holder.
      handled = processor_->ChangeDocumentSession(ctx, session.id, [](DocumentSession& s) -> Result<bool> {
        s.status = entities::kSessionClosed;
        s.is_locked = false;
        s.locked_by.reset();
        s.locked_at.reset();
        return true;
      });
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
  // Code 0 tells the editor that the callback was accepted. Statuses that change nothing get here
  // too, because handled starts out as Ok.
  return contract::OnlyOfficeCallbackResponse{0};
}

// Serves both failure statuses, which differ only in the status and message passed in. The message
// and the callback's details are handed over apart from the status change, so they are recorded
// even when the lambda declines to change an ended session.
Status OnlyOfficeServiceImpl::HandleError(const Context& ctx, const DocumentSession& session,
                                          const contract::OnlyOfficeCallbackRequest& req, int status,
                                          const std::string& message) {
  return processor_->RecordCallbackError(ctx, session.id, message, contract::CallbackDetails(req),
                                         [status](DocumentSession& s) -> Result<bool> {
                                           if (s.Ended()) return false;  // see ProcessCallback
                                           s.status = status;
                                           return true;
                                         });
}

// Runs in a fixed order: download, upload, then record. A failure in either of the first two
// returns before the session or its versions are touched. Final and forced saves share this path
// and differ only in wording, the force flag and the changes URL.
Status OnlyOfficeServiceImpl::HandleSave(const Context& ctx, const DocumentSession& session,
                                         const contract::OnlyOfficeCallbackRequest& req, bool force) {
  if (!req.url)
    return Fail(ErrorKind::kInvalid, force ? "document URL is required for force save"
                                           : "document URL is required for saving");
  // Downloading and storing happen before the save's transaction, so no lock is held while the editor
  // or the object store is slow. The object is named by its content: two saves of the same bytes
  // store one object, and a save that turns out to be a repeat leaves nothing behind but that object.
  auto file = downloader_->Download(ctx, *req.url);
  if (!file) return Fail(Wrap("failed to download document: ", file.error()));
  // A reference into the download result, so file must live until the upload is done and the size
  // and hash have been copied below.
  const client::LocalFile& content = (*file)->file;
  auto url = StoreFile(ctx, session.document_id, ContentFileName(content.sha256_hex), content);
  if (!url) return Fail(Wrap("failed to save document file: ", url.error()));

  entities::EditorSave save;
  save.force = force;
  save.file_url = *url;
  save.file_size = static_cast<std::int64_t>(content.size);
  save.content_sha256 = content.sha256_hex;
  // Only a final save carries its changes URL on; for a forced save the field stays unset even if
  // the callback sent one.
  if (!force) save.changes_url = req.changesurl;
  save.acting_user = appcontext::FromRequestContext(ctx).UserID;
  auto outcome = processor_->StoreEditorSave(ctx, session.id, save);
  if (!outcome) return Fail(outcome.error());  // already says which step failed

  auto log = logger::NewContextLogger(ctx, "OnlyOfficeServiceImpl::ProcessCallback");
  // A repeat of the current content counts as success, so the editor is still answered with 0. A
  // save for an ended session is stored rather than dropped, and the warning leaves a trace of
  // this unusual order of events.
  if (!outcome->stored)
    log.Infof("{} of document {} repeats its current content: no new version", force ? "force save" : "save",
              session.document_id.ToString());
  else if (outcome->session_ended)
    log.entry().Log(logger::Level::kWarn,
                    fmt::format("{} for the ended session {} of document {} stored as version {}",
                                force ? "force save" : "save", session.document_key, session.document_id.ToString(),
                                outcome->version));
  return Ok();
}

Result<std::string> OnlyOfficeServiceImpl::StoreFile(const Context& ctx, const Uuid& document_id,
                                                     const std::string& file_name, const client::LocalFile& file) {
  // Storage may be null. Editor configurations can still be built then, and only saving fails, at
  // this point.
  if (!storage_) return Fail("failed to ensure bucket: file storage is not available");
  std::string bucket(kDocumentBucket);
  if (auto ensured = storage_->EnsureBucket(ctx, bucket); !ensured)
    return Fail(Wrap("failed to ensure bucket: ", ensured.error()));
  std::tm now = LocalNow();
  // For document D on 7 March 2024 and file "ab12.docx" the key is
  // "onlyoffice/D/2024/03/07/ab12.docx". The zero padding keeps keys in date order when sorted as
  // text. Equal bytes saved for one document on the same local day get the same key.
  std::string key = fmt::format("onlyoffice/{}/{:04}/{:02}/{:02}/{}", document_id.ToString(), now.tm_year + 1900,
                                now.tm_mon + 1, now.tm_mday, file_name);
  auto url = storage_->UploadFile(ctx, bucket, key, file, ContentTypeOf(file_name));
  if (!url) return Fail(Wrap("failed to upload to S3: ", url.error()));
  return url;
}

}  // namespace korvane::service
