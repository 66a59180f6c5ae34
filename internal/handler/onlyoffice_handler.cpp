/*
 * Serves the document editor's HTTP routes: its configuration and settings, sessions, locks, and
 * the callback the editor itself sends. Readers check the body and the path key first and answer
 * their own refusals, so nullopt from one means a reply has been written. The routes for signed-in
 * callers sit on the guarded group, while the callback sits on the open one and takes its token
 * along in the request. The callback's refusals use the editor's numeric error shape instead of
 * the plain error record.
 */
#include "internal/handler/onlyoffice_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

// {"url"}: the document server's address.
struct EditorSettingsAnswer {
  std::string url;
};
// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// EditorSettingsAnswer. The member name must match the one Describe lists.
[[maybe_unused]] void to_json(Json& j, const EditorSettingsAnswer& a) { j = Json{{"url", a.url}}; }
[[maybe_unused]] schema::Object Describe(schema::Of<EditorSettingsAnswer>) {
  return schema::Object().Required<std::string>("url");
}

// The configuration request: 413 past the limit, 400 "invalid request body: <why>" when undecodable.
std::optional<contract::GetEditorConfigRequest> EditorConfigBody(HttpContext& c) {
  // Tested before parsing, so that an oversized body answers 413 and not the 400 of an undecodable
  // one.
  if (c.BodyTooLarge()) {
    router::RespondError(c, 413, "request body too large");
    return std::nullopt;
  }
  auto body = util::ParseJson(c.request().body);
  // A parse failure and a decode failure end in the same Result, so one branch below answers both
  // with their own reason.
  Result<contract::GetEditorConfigRequest> request =
      body ? contract::DecodeGetEditorConfigRequest(*body) : Fail(body.error());
  if (!request) {
    router::RespondError(c, 400, "invalid request body: " + request.error().message());
    return std::nullopt;
  }
  return std::move(*request);
}

// The path's document key; an empty one, or one the database cannot store (a NUL, invalid UTF-8), is
// refused.
std::optional<std::string> SessionKey(HttpContext& c) {
  std::string key(c.Param("key"));
  if (key.empty() || !util::StorableText(key)) {
    router::RespondError(c, 400, "document key is required");
    return std::nullopt;
  }
  return key;
}

// The editor's callback: the path's key, and the body's request bound to it (a body naming another key
// is refused). Refusals answer in the editor's shape: {"error": 1} for the key, {"error": 2} for the body.
struct Callback {
  // Equal to request.key once CallbackBody has returned.
  std::string key;
  contract::OnlyOfficeCallbackRequest request;
};
std::optional<Callback> CallbackBody(HttpContext& c) {
  std::string key(c.Param("key"));
  if (key.empty() || !util::StorableText(key)) {
    router::RespondEditor(c, 400, 1);
    return std::nullopt;
  }
  // An oversized body is made to look like a parse failure, so it answers 400 with {"error": 2};
  // this route has no 413.
  auto body = c.BodyTooLarge() ? Fail(ErrorKind::kInvalid, "body too large") : util::ParseJson(c.request().body);
  Result<contract::OnlyOfficeCallbackRequest> request =
      body ? contract::DecodeCallbackRequest(*body) : Fail(body.error());
  if (!request) {
    router::RespondEditor(c, 400, 2);
    return std::nullopt;
  }
  // A token in the body wins; the header is read only when the body has none. "Bearer abc" gives
  // "abc", as the prefix is 7 characters long. A header without that exact prefix, or one that is
  // just "Bearer " with nothing after it, is taken whole as the token.
  if (request->token.empty()) {
    std::string_view header = c.Header("Authorization");
    if (header.size() > 7 && header.starts_with("Bearer "))
      request->token = std::string(header.substr(7));
    else
      request->token = std::string(header);
  }
  // A body without a key is accepted, since the path's key is filled in below.
  if (!request->key.empty() && request->key != key) {
    router::RespondEditor(c, 400, 1);
    return std::nullopt;
  }
  // The path's key goes into both the decoded record and the raw JSON, so code reading either one
  // sees the same document. Both copies must be taken before key is moved into the result.
  request->key = key;
  request->raw["key"] = key;
  return Callback{std::move(key), std::move(*request)};
}

}  // namespace

void OnlyOfficeHandler::Register(const router::ApiGroups& groups) const {
  auto s = service_;
  Routes guarded(groups.onlyoffice_guarded, groups.access);
  // The configuration is asked for by the signed-in caller, whose id the guard has set.
  guarded.POST("/config", "OnlyOfficeHandler::GetEditorConfig")
      .From([](HttpContext& c) { return std::optional<Uuid>(appcontext::FromRequestContext(c.Context()).UserID); },
            endpoint::ReadsNothing())
      .From(EditorConfigBody, endpoint::ReadsBody<contract::GetEditorConfigRequest>() +
                                  endpoint::Refuses(400, "invalid request body: <why>") +
                                  endpoint::Refuses(413, "request body too large"))
      .Data([s](const Context& ctx, const Uuid& user, const contract::GetEditorConfigRequest& request) {
        return s->GetEditorConfig(ctx, user, request);
      });
  // The service returns a bare address with no failure case, so it is wrapped in a Result to fit
  // the shape the other routes return.
  guarded.GET("/settings", "OnlyOfficeHandler::GetOnlyOfficeConfig").Logs("failed", "").Data([s](const Context&) {
    return Result<EditorSettingsAnswer>(EditorSettingsAnswer{s->GetOnlyOfficeConfig()});
  });
  guarded.GET("/session/:key", "OnlyOfficeHandler::GetDocumentSession").From(SessionKey, endpoint::ReadsPathText("key", "the document key") +
                                                                       endpoint::Refuses(400, "document key is required")).Data(
      [s](const Context& ctx, const std::string& key) {
        return Then(s->GetDocumentSession(ctx, key), contract::ToDocumentSessionRecord);
      });
  // The values reach the lambda in the order of the steps: Id first, then Caller. Both are Uuids,
  // so swapping the steps would still compile and would exchange document and user.
  guarded.POST("/lock/:id", "OnlyOfficeHandler::LockDocument")
      .Id("id", "invalid document id")
      .Caller(400, "invalid user context")
      .Message("document locked",
               [s](const Context& ctx, const Uuid& id, const Uuid& user) { return s->LockDocument(ctx, id, user); });
  guarded.POST("/unlock/:id", "OnlyOfficeHandler::UnlockDocument")
      .Id("id", "invalid document id")
      .Caller(400, "invalid user context")
      .Message("document unlocked",
               [s](const Context& ctx, const Uuid& id, const Uuid& user) { return s->UnlockDocument(ctx, id, user); });
  // There is no Caller step, as the request comes from the editor and not from a signed-in user.
  // The token found by CallbackBody reaches the service inside callback.request.
  Routes(groups.onlyoffice, groups.access)
      .POST("/callback/:key", "OnlyOfficeHandler::ProcessCallback")
      .From(CallbackBody, endpoint::ReadsPathText("key", "the document key") +
                              endpoint::ReadsBody<contract::OnlyOfficeCallbackRequest>() +
                              endpoint::EditorRefuses(400, "{\"error\": 1}: a bad key; {\"error\": 2}: an undecodable body"))
      .EditorReply([s](const Context& ctx, const Callback& callback) {
        return s->ProcessCallback(ctx, callback.key, callback.request);
      });
}

}  // namespace korvane::handler
