#include "internal/handler/onlyoffice_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"

namespace korvane::handler {

void OnlyOfficeHandler::Register(const router::ApiGroups& groups) const {
  auto self = this;
  Routes guarded(groups.onlyoffice_guarded, groups.access);
  guarded.POST("/config", "OnlyOfficeHandler::GetEditorConfig").Handle([self](HttpContext& c) {
    self->GetEditorConfig(c);
  });
  guarded.GET("/settings", "OnlyOfficeHandler::GetOnlyOfficeConfig").Handle([self](HttpContext& c) {
    self->GetOnlyOfficeConfig(c);
  });
  guarded.GET("/session/:key", "OnlyOfficeHandler::GetDocumentSession").Handle([self](HttpContext& c) {
    self->GetDocumentSession(c);
  });
  guarded.POST("/lock/:id", "OnlyOfficeHandler::LockDocument").Handle([self](HttpContext& c) { self->LockDocument(c); });
  guarded.POST("/unlock/:id", "OnlyOfficeHandler::UnlockDocument").Handle([self](HttpContext& c) {
    self->UnlockDocument(c);
  });
  Routes(groups.onlyoffice, groups.access).POST("/callback/:key", "OnlyOfficeHandler::ProcessCallback").Handle(
      [self](HttpContext& c) { self->ProcessCallback(c); });
}

void OnlyOfficeHandler::GetEditorConfig(HttpContext& c) const {
  constexpr std::string_view kMethod = "OnlyOfficeHandler::GetEditorConfig";
  if (c.BodyTooLarge()) return util::RespondError(c, 413, "request body too large");
  auto body = util::ParseJson(c.request().body);
  Result<contract::GetEditorConfigRequest> request =
      body ? contract::DecodeGetEditorConfigRequest(*body) : Fail(body.error());
  if (!request) return util::RespondError(c, 400, "invalid request body: " + request.error().message());
  Uuid user = appcontext::FromRequestContext(c.Context()).UserID;
  auto config = service_->GetEditorConfig(c.Context(), user, *request);
  if (!config) return util::RespondFailure(c, kMethod, config.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, Json(*config));
}

void OnlyOfficeHandler::GetOnlyOfficeConfig(HttpContext& c) const {
  util::RespondData(c, Json{{"url", service_->GetOnlyOfficeConfig()}});
}

void OnlyOfficeHandler::GetDocumentSession(HttpContext& c) const {
  constexpr std::string_view kMethod = "OnlyOfficeHandler::GetDocumentSession";
  std::string key(c.Param("key"));
  if (key.empty()) return util::RespondError(c, 400, "document key is required");
  auto session = service_->GetDocumentSession(c.Context(), key);
  if (!session) return util::RespondFailure(c, kMethod, session.error());
  util::LogSuccess(c, kMethod);
  util::RespondData(c, contract::DocumentSessionResponse(*session));
}

void OnlyOfficeHandler::Lock(HttpContext& c, bool lock) const {
  std::string_view method = lock ? "OnlyOfficeHandler::LockDocument" : "OnlyOfficeHandler::UnlockDocument";
  auto id = util::PathUuid(c, "id", "invalid document id");
  if (!id) return;
  Uuid user = appcontext::FromRequestContext(c.Context()).UserID;
  if (user.IsNil()) return util::RespondError(c, 400, "invalid user context");
  auto done = lock ? service_->LockDocument(c.Context(), *id, user) : service_->UnlockDocument(c.Context(), *id, user);
  if (!done) return util::RespondFailure(c, method, done.error());
  util::LogSuccess(c, method);
  util::RespondMessage(c, lock ? "document locked" : "document unlocked");
}

void OnlyOfficeHandler::LockDocument(HttpContext& c) const { Lock(c, true); }
void OnlyOfficeHandler::UnlockDocument(HttpContext& c) const { Lock(c, false); }

void OnlyOfficeHandler::ProcessCallback(HttpContext& c) const {
  constexpr std::string_view kMethod = "OnlyOfficeHandler::ProcessCallback";
  auto answer = [&](int status, int error) { c.WriteJson(status, Json(contract::OnlyOfficeCallbackResponse{error})); };
  std::string key(c.Param("key"));
  if (key.empty()) return answer(400, 1);
  auto body = c.BodyTooLarge() ? Fail(ErrorKind::kInvalid, "body too large") : util::ParseJson(c.request().body);
  Result<contract::OnlyOfficeCallbackRequest> request =
      body ? contract::DecodeCallbackRequest(*body) : Fail(body.error());
  if (!request) return answer(400, 2);
  if (request->token.empty()) {
    std::string_view header = c.Header("Authorization");
    if (header.size() > 7 && header.starts_with("Bearer "))
      request->token = std::string(header.substr(7));
    else
      request->token = std::string(header);
  }
  if (!request->key.empty() && request->key != key) return answer(400, 1);
  request->key = key;
  request->raw["key"] = key;
  auto result = service_->ProcessCallback(c.Context(), key, *request);
  if (!result) {
    // The editor drops a callback answered with success: a refused or failed one must never read as accepted.
    logger::NewContextLogger(c.Context(), kMethod).Errorf(&result.error(), "{} -> callback refused or failed", kMethod);
    return answer(200, 1);
  }
  util::LogSuccess(c, kMethod);
  answer(200, result->error);
}

}  // namespace korvane::handler
