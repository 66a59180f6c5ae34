#include "internal/handler/user_handler.hpp"

#include <algorithm>

#include "internal/constants/http_error_map.hpp"
#include "internal/contract/response.hpp"
#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/response.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

const logger::ContextLogger& Log() { return logger::NonContext(); }

void sendErrorResponse(router::HttpContext& c, int status, std::string message) {
  c.WriteJson(status, Json(contract::ErrorResponse{std::move(message), "", nullptr, status}));
}

void sendValidationErrorResponse(router::HttpContext& c, const validator::ValidationError& e) {
  int status = constants::HttpErrorMap(e.code).value_or(400);
  c.WriteJson(status, Json(contract::ErrorResponse{e.message, "",
                                                   Json{{"entity", "user_validator"}, {"error_code", e.code}}, status}));
}

// The JSON body decoded into the request record; nullopt when it is absent, oversized or of the wrong shape.
template <class T>
std::optional<T> Decode(router::HttpContext& c, Error* failure) {
  if (c.BodyTooLarge()) {
    *failure = Error(ErrorKind::kInvalid, "request body too large");
    return std::nullopt;
  }
  auto body = util::ParseJson(c.request().body);
  if (!body) {
    *failure = body.error();
    return std::nullopt;
  }
  try {
    return body->get<T>();
  } catch (const Json::exception& e) {
    *failure = Error(ErrorKind::kInvalid, e.what());
    return std::nullopt;
  }
}

// The caller's user id, or nullopt after answering 401.
std::optional<Uuid> Caller(router::HttpContext& c) {
  Uuid id = appcontext::FromRequestContext(c.Context()).UserID;
  if (id.IsNil()) {
    sendErrorResponse(c, 401, "Unauthorized");
    return std::nullopt;
  }
  return id;
}

// A path user id: parsed and not nil; otherwise the validation answer has been written.
std::optional<Uuid> PathUserID(router::HttpContext& c, const validator::UserValidator& validator,
                               std::string_view method) {
  auto id = Uuid::Parse(c.Param("id"));
  if (!id) {
    Error e(ErrorKind::kInvalid, fmt::format("invalid UUID: {}", c.Param("id")));
    Log().Errorf(&e, "UserHandler::{} -> Invalid user ID", method);
    sendValidationErrorResponse(c, {"Invalid user ID", std::string(constants::kCodeOutOfRange)});
    return std::nullopt;
  }
  if (auto invalid = validator.ValidateUserID(*id)) {
    Error e(ErrorKind::kInvalid, invalid->message);
    Log().Errorf(&e, "UserHandler::{} -> user ID validation failed", method);
    sendValidationErrorResponse(c, *invalid);
    return std::nullopt;
  }
  return id;
}

// The envelope around the profile, written as text.
void RespondProfile(router::HttpContext& c, const contract::UserProfileResponse& profile) {
  std::string body(util::kSuccessOpen);
  util::JsonText w(body);
  Write(w, profile);
  body += util::kSuccessClose;
  util::RespondText(c, std::move(body));
}

}  // namespace

void UserHandler::ListUsers(router::HttpContext& c) const {
  contract::ListUsersRequest request;
  if (auto page = c.Query("page"))
    if (auto v = util::ParseInt(*page)) request.Page = *v;
  if (auto limit = c.Query("limit"))
    if (auto v = util::ParseInt(*limit)) request.Limit = *v;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto v = c.Query(key);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  request.Role = text("role");
  request.RoleCode = text("role_code");
  request.Search = text("search");
  if (auto active = c.Query("is_active")) request.IsActive = util::ParseBool(*active);
  if (!request.RoleCode && request.Role) request.RoleCode = request.Role;

  if (auto invalid = validator_->ValidateListUsersRequest(request)) {
    Error e(ErrorKind::kInvalid, invalid->message);
    Log().Errorf(&e, "UserHandler::ListUsers -> request validation failed");
    return sendValidationErrorResponse(c, *invalid);
  }
  // The data is written in place inside the envelope; the log line carries the same text.
  std::string body(util::kSuccessOpen);
  util::JsonText data(body);
  if (auto listed = users_->ListUsers(c.Context(), request, data); !listed) {
    Log().Errorf(&listed.error(), "UserHandler::ListUsers -> Failed to list users from service");
    return sendErrorResponse(c, 500, listed.error().message());
  }
  Log().Infof("UserHandler::ListUsers -> Successfully listed users = {}", util::SuccessData(body));
  body += util::kSuccessClose;
  util::RespondText(c, std::move(body));
}

void UserHandler::AnswerProfile(router::HttpContext& c, const Uuid& id, std::string_view method) const {
  auto profile = users_->GetProfile(c.Context(), id);
  if (!profile) {
    Log().Errorf(&profile.error(), "UserHandler::{} -> {}", method,
                 method == "GetProfile" ? "Failed to get profile" : "Failed to get user profile from service");
    return sendErrorResponse(c, 500, profile.error().message());
  }
  if (method == "GetUserProfile")
    Log().Infof("UserHandler::GetUserProfile -> Successfully retrieved user profile for user ID = {}", id.ToString());
  RespondProfile(c, *profile);
}

void UserHandler::GetProfile(router::HttpContext& c) const {
  auto id = Caller(c);
  if (!id) return;
  AnswerProfile(c, *id, "GetProfile");
}

void UserHandler::GetUserProfile(router::HttpContext& c) const {
  auto id = PathUserID(c, *validator_, "GetUserProfile");
  if (!id) return;
  AnswerProfile(c, *id, "GetUserProfile");
}

void UserHandler::UpdateProfile(router::HttpContext& c) const {
  auto id = Caller(c);
  if (!id) return;
  Error failure("");
  auto request = Decode<contract::UpdateUserProfileRequest>(c, &failure);
  if (!request) {
    Log().Errorf(&failure, "UserHandler::UpdateProfile -> request binding failed");
    return sendValidationErrorResponse(c, {"Invalid request body", std::string(constants::kCodeMissingInput)});
  }
  auto profile = users_->UpdateProfile(c.Context(), *id, *request);
  if (!profile) {
    Log().Errorf(&profile.error(), "UserHandler::UpdateProfile -> Failed to update profile");
    return sendErrorResponse(c, 500, profile.error().message());
  }
  RespondProfile(c, *profile);
}

void UserHandler::ChangePassword(router::HttpContext& c) const {
  auto id = PathUserID(c, *validator_, "ChangePassword");
  if (!id) return;
  // A password is changed by its owner only: knowing someone else's current password is not enough.
  if (*id != appcontext::FromRequestContext(c.Context()).UserID) {
    Log().Errorf(nullptr, "UserHandler::ChangePassword -> caller is not the user");
    return sendErrorResponse(c, 403, "Forbidden");
  }
  Error failure("");
  auto request = Decode<contract::ChangePasswordRequest>(c, &failure);
  if (!request) {
    Log().Errorf(&failure, "UserHandler::ChangePassword -> request binding failed");
    return sendValidationErrorResponse(c, {"Invalid request body", std::string(constants::kCodeMissingInput)});
  }
  if (auto invalid = validator_->ValidateChangePasswordRequest(*request)) {
    Error e(ErrorKind::kInvalid, invalid->message);
    Log().Errorf(&e, "UserHandler::ChangePassword -> request validation failed");
    return sendValidationErrorResponse(c, *invalid);
  }
  if (auto changed = users_->ChangePassword(c.Context(), *id, *request); !changed) {
    Log().Errorf(&changed.error(), "UserHandler::ChangePassword -> Failed to change password from service");
    return sendErrorResponse(c, 500, changed.error().message());
  }
  Log().Infof("UserHandler::ChangePassword -> Successfully changed password");
  util::RespondMessage(c, "Password changed successfully");
}

void UserHandler::ListTitles(router::HttpContext& c) const {
  auto titles = users_->ListTitles(c.Context());
  if (!titles) {
    Log().Errorf(&titles.error(), "UserHandler::ListTitles -> Failed to get titles from service");
    return sendErrorResponse(c, 500, titles.error().message());
  }
  Json data = *titles;
  Log().Infof("UserHandler::ListTitles -> Successfully retrieved titles = {}", util::Dump(data));
  c.WriteJson(200, data);
}

void UserHandler::GetActiveUsersForMention(router::HttpContext& c) const {
  std::optional<std::string> search = c.Query("search");
  if (search && search->empty()) search.reset();
  int limit = 50;
  if (auto text = c.Query("limit"))
    if (auto v = util::ParseInt(*text); v && *v >= 1) limit = static_cast<int>(std::min<std::int64_t>(*v, 100));
  auto users = users_->GetActiveUsersForMention(c.Context(), search, limit);
  if (!users) {
    Log().Errorf(&users.error(), "UserHandler::GetActiveUsersForMention -> Failed to get active users from service");
    return sendErrorResponse(c, 500, users.error().message());
  }
  Log().Infof("UserHandler::GetActiveUsersForMention -> Successfully retrieved {} active users", users->size());
  contract::MentionUsersResponse answer{std::move(*users), 0};
  answer.count = static_cast<int>(answer.users.size());
  c.WriteJson(200, Json(answer));
}

void UserHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.users, groups.access);
  r.GET("", "UserHandler::ListUsers").Permissions({"user.read"}).Handle([this](HttpContext& c) { ListUsers(c); });
  r.GET("/profile", "UserHandler::GetProfile").Handle([this](HttpContext& c) { GetProfile(c); });
  r.GET("/:id/profile", "UserHandler::GetUserProfile").Handle([this](HttpContext& c) { GetUserProfile(c); });
  r.PUT("/profile", "UserHandler::UpdateProfile").Handle([this](HttpContext& c) { UpdateProfile(c); });
  r.PUT("/:id/password", "UserHandler::ChangePassword").Handle([this](HttpContext& c) { ChangePassword(c); });
  r.GET("/titles", "UserHandler::ListTitles").Handle([this](HttpContext& c) { ListTitles(c); });
  r.GET("/mention", "UserHandler::GetActiveUsersForMention").Handle([this](HttpContext& c) {
    GetActiveUsersForMention(c);
  });
}

}  // namespace korvane::handler
