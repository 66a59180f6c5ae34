/*
 * Puts the user service behind HTTP: listing, profiles, password change, titles and the mention
 * search. Small function objects read and check the input, each holding the shared validator where
 * it needs one. On bad input they log the detail, write the answer and return nullopt; otherwise
 * their value becomes the next argument of the route's lambda. Most also carry a Document method
 * that describes the same input and refusals, so the two halves must change together.
 */
#include "internal/handler/user_handler.hpp"

#include "internal/constants/http_error_map.hpp"
#include "internal/handler/endpoint.hpp"
#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"
#include "internal/router/answer.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

// This logger is not tied to a request, so the log lines name their endpoint themselves, through
// the name argument passed to the readers.
const logger::ContextLogger& Log() { return logger::NonContext(); }

constexpr std::string_view kValidator = "user_validator";

// The answer takes the code before the message, while the ValidationError values built in this
// code list the message first.
void RefuseInput(HttpContext& c, const validator::ValidationError& e) {
  router::RespondValidationError(c, kValidator, e.code, e.message);
}

// A path user id: parsed and not nil; otherwise the validation answer has been written.
struct PathUserId {
  // Must not be null: the call operator uses it without a test. The copy held here keeps the
  // validator alive with the route.
  std::shared_ptr<const validator::UserValidator> validator;
  std::optional<Uuid> operator()(HttpContext& c, std::string_view name) const {
    // The parameter is fixed to "id"; name is only the prefix of the log lines.
    auto id = Uuid::Parse(c.Param("id"));
    if (!id) {
      // The rejected text goes to the log only. The caller gets a fixed message.
      Error e(ErrorKind::kInvalid, fmt::format("invalid UUID: {}", c.Param("id")));
      Log().Errorf(&e, "{} -> Invalid user ID", name);
      RefuseInput(c, {"Invalid user ID", std::string(constants::kCodeOutOfRange)});
      return std::nullopt;
    }
    if (auto invalid = validator->ValidateUserID(*id)) {
      Error e(ErrorKind::kInvalid, invalid->message);
      Log().Errorf(&e, "{} -> user ID validation failed", name);
      RefuseInput(c, *invalid);
      return std::nullopt;
    }
    return id;
  }
  void Document(router::RouteDoc& doc) const {
    doc.AddParam({"path", "id", schema::RefTo<Uuid>(), true, "the user's id"});
    doc.AddAnswer(400, "validation error: Invalid user ID", endpoint::ErrorShape());
  }
};

// The path user id of a route only its owner may use: someone else's id answers 403.
struct OwnUserId {
  PathUserId path;
  std::optional<Uuid> operator()(HttpContext& c, std::string_view name) const {
    // The path check comes first, so a malformed id answers 400 and only a valid one is compared
    // with the caller's. On nullopt the answer is already written, so nothing more may be sent.
    auto id = path(c, name);
    if (!id) return std::nullopt;
    // Knowing someone else's current password is not enough to change it.
    if (*id != appcontext::FromRequestContext(c.Context()).UserID) {
      // There is no underlying error to log, hence the null pointer.
      Log().Errorf(nullptr, "{} -> caller is not the user", name);
      router::RespondError(c, 403, "Forbidden");
      return std::nullopt;
    }
    return id;
  }
  void Document(router::RouteDoc& doc) const {
    path.Document(doc);
    doc.AddAnswer(403, "Forbidden: the id is not the caller's", endpoint::ErrorShape());
  }
};

// The JSON body decoded into the request record, then checked by the validator when one is given;
// an absent, oversized or wrongly shaped body answers the validation error "Invalid request body".
template <class T>
struct UserBody {
  std::shared_ptr<const validator::UserValidator> validator;
  // The validator method for this body, or null for a body that only has to decode. The validator
  // is used only when this is set.
  std::optional<validator::ValidationError> (validator::UserValidator::*check)(const T&) const = nullptr;

  std::optional<T> operator()(HttpContext& c, std::string_view name) const {
    auto request = Decode(c);
    if (!request) {
      // The precise cause, be it size, syntax or a wrong member, is kept for the log; the answer
      // is the same for the three.
      Log().Errorf(&request.error(), "{} -> request binding failed", name);
      RefuseInput(c, {"Invalid request body", std::string(constants::kCodeMissingInput)});
      return std::nullopt;
    }
    // Checked only after decoding has succeeded, since the validator needs a filled record. The
    // raw pointer is fetched because shared_ptr has no ->* operator for calling through a member
    // pointer.
    if (check)
      if (auto invalid = (validator.get()->*check)(*request)) {
        Error e(ErrorKind::kInvalid, invalid->message);
        Log().Errorf(&e, "{} -> request validation failed", name);
        RefuseInput(c, *invalid);
        return std::nullopt;
      }
    return std::move(*request);
  }

  void Document(router::RouteDoc& doc) const {
    endpoint::ReadsBody<T>().Document(doc);
    doc.AddAnswer(400, "validation error: Invalid request body, or a member the validator refuses", endpoint::ErrorShape());
  }

  // Turns each way of failing into a Result, the JSON library's exceptions included, so the call
  // operator has one failure path. The size is tested first to spare parsing a body that will be
  // refused.
  static Result<T> Decode(HttpContext& c) {
    if (c.BodyTooLarge()) return Fail(ErrorKind::kInvalid, "request body too large");
    auto body = util::ParseJson(c.request().body);
    if (!body) return Fail(body.error());
    try {
      return body->template get<T>();
    } catch (const Json::exception& e) {
      return Fail(ErrorKind::kInvalid, e.what());
    }
  }
};

// The list's query: page and limit by the list's policy (out-of-range values are the validator's to
// refuse), the text filters when not empty, and is_active read as a boolean.
struct ListUsersQuery {
  std::shared_ptr<const validator::UserValidator> validator;
  std::optional<contract::ListUsersRequest> operator()(HttpContext& c, std::string_view name) const {
    contract::ListUsersRequest request;
    auto page = endpoint::ReadPage(c, endpoint::kPagesValidatedLater);
    request.page = page->page;
    request.limit = page->limit;
    // Treats an empty value like an absent one, so "?search=" sets no filter instead of searching
    // for an empty text.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto v = c.Query(key);
      if (!v || v->empty()) return std::nullopt;
      return v;
    };
    request.role = text("role");
    request.role_code = text("role_code");
    request.search = text("search");
    if (auto active = c.Query("is_active")) request.is_active = util::ParseBool(*active);
    // role stands in for role_code when that is missing: "?role=staff" sets both to "staff", while
    // "?role=staff&role_code=admin" keeps "admin". This has to happen before validation, so that
    // the validator sees the final values.
    if (!request.role_code && request.role) request.role_code = request.role;
    if (auto invalid = validator->ValidateListUsersRequest(request)) {
      Error e(ErrorKind::kInvalid, invalid->message);
      Log().Errorf(&e, "{} -> request validation failed", name);
      RefuseInput(c, *invalid);
      return std::nullopt;
    }
    return request;
  }
  void Document(router::RouteDoc& doc) const {
    endpoint::ReadsQuery<contract::ListUsersRequest>().Document(doc);
    doc.AddAnswer(400, "validation error: a query value out of range", endpoint::ErrorShape());
  }
};

// The mention list's search text: a filter only when not empty; refused only when the database cannot
// store it (a NUL, invalid UTF-8).
std::optional<std::optional<std::string>> SearchQuery(HttpContext& c) {
  std::optional<std::string> search = c.Query("search");
  // An empty text is dropped before the storability test, so it means no filter and cannot be
  // refused.
  if (search && search->empty()) search.reset();
  if (search && !util::StorableText(*search)) {
    router::RespondError(c, 400, "invalid query parameters");
    return std::nullopt;
  }
  // Two levels are needed: an empty outer optional means the request was refused, an empty inner
  // one means there is no filter. Building in place keeps the outer one filled even when search is
  // empty.
  return std::optional<std::optional<std::string>>(std::in_place, std::move(search));
}

}  // namespace

void UserHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.users, groups.access);
  // The lambdas and readers below copy these two pointers and do not capture the handler itself,
  // so the routes do not depend on its lifetime.
  auto s = users_;
  auto v = validator_;
  using contract::ChangePasswordRequest;
  using contract::UpdateUserProfileRequest;

  // The data is written in place inside the envelope; the log line carries the same text.
  r.GET("", "UserHandler::ListUsers")
      .Permissions({"user.read"})
      .From(ListUsersQuery{v})
      .Logs("Failed to list users from service")
      .Written<contract::ListUsersResponse>([s](const Context& ctx, const contract::ListUsersRequest& request, util::JsonText& data) {
        auto listed = s->ListUsers(ctx, request, data);
        if (listed)
          Log().Infof("UserHandler::ListUsers -> Successfully listed users = {}", util::SuccessData(data.text()));
        return listed;
      });
  // The id is the caller's own here; the next route makes the same service call with the id from
  // the path.
  r.GET("/profile", "UserHandler::GetProfile").Caller().Logs("Failed to get profile").Data(
      [s](const Context& ctx, const Uuid& id) { return endpoint::AsText(s->GetProfile(ctx, id)); });
  r.GET("/:id/profile", "UserHandler::GetUserProfile")
      .From(PathUserId{v})
      .Logs("Failed to get user profile from service")
      .Data([s](const Context& ctx, const Uuid& id) {
        // Held in a variable so that success can be logged before the result is moved into AsText.
        auto profile = s->GetProfile(ctx, id);
        if (profile)
          Log().Infof("UserHandler::GetUserProfile -> Successfully retrieved user profile for user ID = {}",
                      id.ToString());
        return endpoint::AsText(std::move(profile));
      });
  // No validator method is given, so the body step refuses only what cannot be decoded; further
  // rules are left to the service call.
  r.PUT("/profile", "UserHandler::UpdateProfile")
      .Caller()
      .From(UserBody<UpdateUserProfileRequest>{v})
      .Logs("Failed to update profile")
      .Data([s](const Context& ctx, const Uuid& id, const UpdateUserProfileRequest& request) {
        return endpoint::AsText(s->UpdateProfile(ctx, id, request));
      });
  // The id step both checks the path and ties it to the caller, so the service receives an id that
  // equals the signed-in user's. The id must stay ahead of the body to match the lambda's
  // parameters.
  r.PUT("/:id/password", "UserHandler::ChangePassword")
      .From(OwnUserId{PathUserId{v}})
      .From(UserBody<ChangePasswordRequest>{v, &validator::UserValidator::ValidateChangePasswordRequest})
      .Logs("Failed to change password from service", "Successfully changed password")
      .Message("Password changed successfully", [s](const Context& ctx, const Uuid& id,
                                                    const ChangePasswordRequest& request) {
        return s->ChangePassword(ctx, id, request);
      });
  r.GET("/titles", "UserHandler::ListTitles").Logs("Failed to get titles from service").Plain([s](const Context& ctx) {
    auto titles = s->ListTitles(ctx);
    // The titles are dumped to JSON for the log only after the result is known to hold a value,
    // since dereferencing a failed one is not allowed.
    if (titles) Log().Infof("UserHandler::ListTitles -> Successfully retrieved titles = {}", util::Dump(Json(*titles)));
    return titles;
  });
  r.GET("/mention", "UserHandler::GetActiveUsersForMention")
      .From(SearchQuery, endpoint::ReadsQueryParam<std::string>("search", "a part of the name; empty: every user") +
                             endpoint::Refuses(400, "invalid query parameters"))
      .Page(endpoint::kMentionSize)
      .Logs("Failed to get active users from service")
      .Plain([s](const Context& ctx, const std::optional<std::string>& search,
                 const endpoint::PageQuery& size) -> Result<contract::MentionUsersResponse> {
        // Only the limit of the page query is used, so this route gives the first matches and has
        // no further pages.
        auto users = s->GetActiveUsersForMention(ctx, search, static_cast<int>(size.limit));
        // The error is passed on by hand because the service's result holds a list and this lambda
        // returns a different record. The two kinds of return value are also why the return type
        // is spelled out.
        if (!users) return Fail(users.error());
        Log().Infof("UserHandler::GetActiveUsersForMention -> Successfully retrieved {} active users", users->size());
        contract::MentionUsersResponse answer{std::move(*users), 0};
        // Counted from the answer, because the list was moved out of users just above. It is the
        // number of users sent: with 3 in the list it is 3, however many others might match beyond
        // the limit.
        answer.count = static_cast<int>(answer.users.size());
        return answer;
      });
}

}  // namespace korvane::handler
