#include "internal/handler/auth_handler.hpp"

#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"
#include "internal/router/answer.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

const logger::ContextLogger& Log() { return logger::NonContext(); }

// Refused input of the sign-in routes: {"error": "validation_error", "message": text, "details": …}.
void RefuseInput(HttpContext& c, std::string message, std::string_view code) {
  router::RespondError(c, 400, "validation_error", std::move(message),
                     Json{{"entity", "auth_handler"}, {"error_code", code}});
}

// The sign-in body: decodable, with an e-mail and a password that are not blank.
std::optional<contract::LoginRequest> LoginBody(HttpContext& c, std::string_view name) {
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
    Log().Errorf(&body.error(), "{} -> request binding failed", name);
    RefuseInput(c, "Invalid request body", "303");
    return std::nullopt;
  }
  if (util::TrimSpace(request.email).empty()) {
    Log().Errorf(nullptr, "{} -> email is required", name);
    RefuseInput(c, "Email is required", "303");
    return std::nullopt;
  }
  if (util::TrimSpace(request.password).empty()) {
    Log().Errorf(nullptr, "{} -> password is required", name);
    RefuseInput(c, "Password is required", "303");
    return std::nullopt;
  }
  return request;
}

// The bearer token of the request, which these public routes read themselves.
std::optional<std::string> BearerToken(HttpContext& c, std::string_view name) {
  auto token = service::ExtractBearerToken(c.Header("Authorization"));
  if (!token) {
    Log().Errorf(nullptr, "{} -> token is required", name);
    router::RespondError(c, 401, "error", "Token is required");
  }
  return token;
}

// {"message", "data"}: a user record is never empty, so data is always there.
struct ProfileAnswer {
  contract::UserResponse user;
};
[[maybe_unused]] schema::Object Describe(schema::Of<ProfileAnswer>) {
  return schema::Object().RequiredSchema("message", {{"const", "success get user profile"}}).Required<contract::UserResponse>("data");
}
void Write(util::JsonText& w, const ProfileAnswer& answer) {
  w.BeginObject().Key("message").String("success get user profile").Key("data");
  Write(w, answer.user);
  w.EndObject();
}

}  // namespace

// Public rows: the sign-in, the refresh and the profile read their token themselves. A refused credential
// is 401 with its text; a database that cannot answer is told apart (503), so the client retries instead
// of signing its user out.
void AuthHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.auth, groups.access);
  auto s = auth_;
  const auto kReadsToken = endpoint::ReadsHeader("Authorization", "Bearer <token>: the token to refresh or read") +
                           endpoint::Refuses(401, "Token is required");
  r.POST("/login", "AuthHandler::Login")
      .From(LoginBody, endpoint::ReadsBody<contract::LoginRequest>() +
                           endpoint::Refuses(400, "validation_error: the body is undecodable, or its email or password is blank"))
      .AnswersAs(constants::Answerer::kSignIn)
      .Logs("Failed to login")
      .Data([s](const Context& ctx, const contract::LoginRequest& request) {
        auto login = s->Login(ctx, request);
        if (login) Log().Infof("AuthHandler::Login -> Successfully logged in user = {}", request.email);
        return login;
      });
  r.POST("/refresh", "AuthHandler::RefreshToken")
      .From(BearerToken, kReadsToken)
      .AnswersAs(constants::Answerer::kSignIn)
      .Logs("Failed to refresh token")
      .Plain([s](const Context& ctx, const std::string& token) {
        auto refreshed = s->RefreshToken(ctx, token);
        if (refreshed)
          Log().Infof("AuthHandler::RefreshToken -> Successfully refreshed token for user = {}", refreshed->user.email);
        return refreshed;
      });
  r.GET("/profile", "AuthHandler::GetProfile")
      .From(BearerToken, kReadsToken)
      .AnswersAs(constants::Answerer::kSignIn)
      .Logs("Failed to get profile")
      .Plain([s](const Context& ctx, const std::string& token) -> Result<ProfileAnswer> {
        auto user = s->ValidateToken(ctx, token);
        if (!user) return Fail(user.error());
        Log().Infof("AuthHandler::GetProfile -> Successfully retrieved profile for user = {}", user->email);
        return ProfileAnswer{std::move(*user)};
      });
}

}  // namespace korvane::handler
