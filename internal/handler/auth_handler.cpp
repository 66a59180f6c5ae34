#include "internal/handler/auth_handler.hpp"

#include "internal/contract/response.hpp"
#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/response.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

void sendErrorResponse(router::HttpContext& c, int status, std::string message) {
  c.WriteJson(status, Json(contract::ErrorResponse{"error", std::move(message), nullptr, status}));
}

// A database that cannot answer is told apart from refused credentials: the client retries instead of
// signing its user out.
bool sendUnavailable(router::HttpContext& c, const Error& error) {
  if (!error.Is(ErrorKind::kUnavailable)) return false;
  util::RespondError(c, 503, "service unavailable");
  return true;
}

void sendValidationErrorResponse(router::HttpContext& c, std::string message, std::string_view code) {
  c.WriteJson(400, Json(contract::ErrorResponse{"validation_error", std::move(message),
                                                Json{{"entity", "auth_handler"}, {"error_code", code}}, 400}));
}

}  // namespace

void AuthHandler::Login(router::HttpContext& c) const {
  const auto& log = logger::NonContext();
  contract::LoginRequest request;
  auto body = c.BodyTooLarge() ? Result<Json>(Fail(ErrorKind::kInvalid, "request body too large"))
                               : util::ParseJson(c.request().body);
  if (body) {
    try {
      request = body->get<contract::LoginRequest>();
    } catch (const Json::exception& e) {
      body = Fail(ErrorKind::kInvalid, e.what());
    }
  }
  if (!body) {
    log.Errorf(&body.error(), "AuthHandler::Login -> request binding failed");
    return sendValidationErrorResponse(c, "Invalid request body", "303");
  }
  if (util::TrimSpace(request.email).empty()) {
    log.Errorf(nullptr, "AuthHandler::Login -> email is required");
    return sendValidationErrorResponse(c, "Email is required", "303");
  }
  if (util::TrimSpace(request.password).empty()) {
    log.Errorf(nullptr, "AuthHandler::Login -> password is required");
    return sendValidationErrorResponse(c, "Password is required", "303");
  }
  auto login = auth_->Login(c.Context(), request);
  if (!login) {
    log.Errorf(&login.error(), "AuthHandler::Login -> Failed to login");
    if (sendUnavailable(c, login.error())) return;
    return sendErrorResponse(c, 401, login.error().message());
  }
  log.Infof("AuthHandler::Login -> Successfully logged in user = {}", request.email);
  contract::Response envelope;
  envelope.Success = true;
  envelope.Data = *login;
  util::HandleResponse(c, envelope, "AuthHandler::Login");
}

void AuthHandler::RefreshToken(router::HttpContext& c) const {
  const auto& log = logger::NonContext();
  auto token = service::ExtractBearerToken(c.Header("Authorization"));
  if (!token) {
    log.Errorf(nullptr, "AuthHandler::RefreshToken -> token is required");
    return sendErrorResponse(c, 401, "Token is required");
  }
  auto refreshed = auth_->RefreshToken(c.Context(), *token);
  if (!refreshed) {
    log.Errorf(&refreshed.error(), "AuthHandler::RefreshToken -> Failed to refresh token");
    if (sendUnavailable(c, refreshed.error())) return;
    return sendErrorResponse(c, 401, refreshed.error().message());
  }
  log.Infof("AuthHandler::RefreshToken -> Successfully refreshed token for user = {}", refreshed->user.email);
  c.WriteJson(200, Json(*refreshed));
}

void AuthHandler::GetProfile(router::HttpContext& c) const {
  const auto& log = logger::NonContext();
  auto token = service::ExtractBearerToken(c.Header("Authorization"));
  if (!token) {
    log.Errorf(nullptr, "AuthHandler::GetProfile -> token is required");
    return sendErrorResponse(c, 401, "Token is required");
  }
  auto user = auth_->ValidateToken(c.Context(), *token);
  if (!user) {
    log.Errorf(&user.error(), "AuthHandler::GetProfile -> Failed to get profile");
    if (sendUnavailable(c, user.error())) return;
    return sendErrorResponse(c, 401, user.error().message());
  }
  log.Infof("AuthHandler::GetProfile -> Successfully retrieved profile for user = {}", user->email);
  // {"message", "data"} written as text; a user record is never empty, so data is always there.
  std::string body;
  util::JsonText w(body);
  w.BeginObject().Key("message").String("success get user profile").Key("data");
  Write(w, *user);
  w.EndObject();
  util::RespondText(c, std::move(body));
}

// Public rows: the sign-in, the refresh and the profile read their token themselves.
void AuthHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.auth, groups.access);
  r.POST("/login", "AuthHandler::Login").Handle([this](HttpContext& c) { Login(c); });
  r.POST("/refresh", "AuthHandler::RefreshToken").Handle([this](HttpContext& c) { RefreshToken(c); });
  r.GET("/profile", "AuthHandler::GetProfile").Handle([this](HttpContext& c) { GetProfile(c); });
}

}  // namespace korvane::handler
