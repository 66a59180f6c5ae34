#pragma once

// One way to write a route: its row binds the inputs, calls the service and writes the answer.
//
//   void MasterHandler::Register(const router::ApiGroups& groups) const {
//     Routes r(groups.master, groups.access);
//     auto s = service_;  // rows keep the service alive, not the handler
//     r.GET("/labels", "MasterHandler::ListLabels").Data([s](const Context& ctx) { return s->ListLabels(ctx); });
//     r.POST("/labels", "MasterHandler::CreateLabel").Admin().Body<contract::CreateLabelRequest>()
//         .Created([s](const Context& ctx, const auto& req) { return s->CreateLabel(ctx, req); });
//     r.PUT("/labels/:id", "MasterHandler::UpdateLabel").Admin().Id().Body<contract::UpdateLabelRequest>()
//         .Data([s](const Context& ctx, const Uuid& id, const auto& req) { return s->UpdateLabel(ctx, id, req); });
//     r.DELETE("/labels/:id", "MasterHandler::DeleteLabel").Admin().Id()
//         .Message("deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteLabel(ctx, id); });
//   }
//
// A row is: method, path (relative to the group) and the "Class::Method" name of its log lines; then its
// guards, then its inputs in the order the call takes them (each refuses the request with its own 400
// before the service runs), then one answer that takes the service call as (ctx, inputs...):
//   guards   .Admin()  .Permissions({"user.read"})  .BodyLimit(10 << 20)  .Inline()
//   inputs   .Id()  .Id("letter_id")  (400 {"error": "invalid letter_id"}; the text can be given)
//            .Body<T>()  .Body<T>("invalid request body")  (413 past the route's limit, 400 when undecodable)
//            .From([](HttpContext& c) -> std::optional<T> {...})  (anything else: query records, the
//                caller; on nullopt the binder has already answered)
//   answers  .Data(call)      Result<T> → 200 envelope {"success": true, "data": T, "errors": null}; a T
//                             with a Write(util::JsonText&, const T&) and no to_json is written as text
//            .Created(call)   Result<T> → the same with 201
//            .Message("deleted", call)  Status or Result<…> → 200 {"message": "deleted"}
//            .Plain(call)     Result<T> → 200 with T's JSON as it stands (no envelope)
//            .Handle(fn)      a hand-written HandlerFunc for the odd route
// A service error answers 500 {"error": its text, "message": "", "code": 500}, or, for a kind listed with
// .Fails(ErrorKind::kNotFound, 404, "letter not found") before the answer, that status and text. Success
// and failure are logged as "Name -> success" / "Name -> failed". Nothing is written after the answer.
// A row is one expression ending in its answer; a row left without one stops the start with its name.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/appcontext/context.hpp"
#include "internal/logger/logger.hpp"
#include "internal/router/router.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/response.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::handler {

using appcontext::Context;
using router::HttpContext;

namespace endpoint {

// A path parameter read as a UUID.
struct PathId {
  std::string name;
  std::string invalid;
  std::optional<Uuid> operator()(HttpContext& c) const { return util::PathUuid(c, name, invalid); }
};

// The JSON body decoded into T with its from_json.
template <class T>
struct JsonBody {
  std::string invalid;
  std::optional<T> operator()(HttpContext& c) const { return util::BindBody<T>(c, invalid); }
};

// What a result puts into an answer: the value's JSON; an absent optional is null.
template <class T>
Json ToJson(const T& value) {
  return Json(value);
}
template <class T>
Json ToJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A result written straight to text: its type has a Write(util::JsonText&, const T&) of its own and no
// tree form (no to_json), so no tree is built, copied into the envelope or dumped.
template <class T>
concept WrittenAsText = !std::is_convertible_v<const T&, Json> && requires(util::JsonText& w, const T& v) {
  Write(w, v);
};

// The success envelope around such a result.
template <WrittenAsText T>
std::string SuccessText(const T& value) {
  std::string body(util::kSuccessOpen);
  body.reserve(4096);
  util::JsonText w(body);
  Write(w, value);
  body += util::kSuccessClose;
  return body;
}

// A service error's answer: the first listed kind it has gives its status and text; otherwise 500 with
// the error's text. Logged as "Name -> failed" either way.
struct ErrorAnswer {
  ErrorKind kind;
  int status;
  std::string text;
};
inline void RespondError(HttpContext& c, std::string_view name, const Error& error,
                         const std::vector<ErrorAnswer>& answers) {
  for (const auto& a : answers) {
    if (!error.Is(a.kind)) continue;
    logger::NewContextLogger(c.Context(), name).Errorf(&error, "{} -> failed", name);
    return util::RespondError(c, a.status, a.text.empty() ? error.message() : a.text);
  }
  util::RespondFailure(c, name, error);
}

// Runs the binders in order, stopping at the first refusal, then the call with ctx and every value.
template <class Call, class Tuple, std::size_t... I>
auto Invoke(HttpContext& c, const Call& call, const Tuple& binders, std::index_sequence<I...>)
    -> std::optional<decltype(call(c.Context(), *std::get<I>(binders)(c)...))> {
  std::tuple<decltype(std::get<I>(binders)(c))...> values;
  bool ok = true;
  ((ok = ok && (std::get<I>(values) = std::get<I>(binders)(c)).has_value()), ...);
  if (!ok) return std::nullopt;
  return call(c.Context(), *std::get<I>(values)...);
}

}  // namespace endpoint

// The value of a result passed through fn (an entity turned into its answer record); an error passes as
// it is: `return Then(s->GetFlow(ctx, id), transformer::ToResponse);`
template <class T, class F>
auto Then(Result<T> result, F fn) -> Result<std::decay_t<decltype(fn(*result))>> {
  if (!result) return std::unexpected(std::move(result.error()));
  return fn(*result);
}

class Routes;

template <class... Binders>
class [[nodiscard]] Route {
 public:
  Route(Route&& other) noexcept = default;
  Route& operator=(Route&&) = delete;
  // A row written without an answer would be silently missing from the table: stop at start-up instead.
  ~Route() {
    if (!pending_.armed) return;
    fmt::print(stderr, "route {} {} ({}) declared without an answer\n", method_, path_, name_);
    std::abort();
  }

  // ---- guards and limits -------------------------------------------------------------------------
  // Only callers holding the "admin" or "superadmin" role pass (after the group's sign-in guard).
  Route Admin() && {
    if (access_) guards_.push_back(access_->RequireAdmin());
    return std::move(*this);
  }
  // Only callers whose token grants every listed code pass.
  Route Permissions(std::vector<std::string> codes) && {
    if (access_) guards_.push_back(access_->RequirePermissions(std::move(codes)));
    return std::move(*this);
  }
  Route BodyLimit(std::size_t bytes) && {
    options_.body_limit = bytes;
    return std::move(*this);
  }
  // The error text of the 413 for a body past the limit (refused before it is read).
  Route TooLargeError(std::string_view text) && {
    options_.too_large_error = text;
    return std::move(*this);
  }
  // Runs on the I/O thread: only for answers that never wait on the database.
  Route Inline() && {
    options_.run_inline = true;
    return std::move(*this);
  }

  // ---- inputs, in the order the call takes them ---------------------------------------------------
  Route<Binders..., endpoint::PathId> Id(std::string_view param = "id", std::string_view invalid = {}) && {
    std::string text = invalid.empty() ? "invalid " + std::string(param) : std::string(invalid);
    return std::move(*this).With(endpoint::PathId{std::string(param), std::move(text)});
  }
  template <class T>
  Route<Binders..., endpoint::JsonBody<T>> Body(std::string_view invalid = "invalid body") && {
    return std::move(*this).With(endpoint::JsonBody<T>{std::string(invalid)});
  }
  // A binder of its own: F(HttpContext&) → std::optional<T>, which has answered when it gives nullopt.
  template <class F>
  Route<Binders..., F> From(F binder) && {
    return std::move(*this).With(std::move(binder));
  }

  // ---- errors ------------------------------------------------------------------------------------
  // A service error of this kind answers the status with the text (the error's own text when none is
  // given) instead of 500: .Fails(ErrorKind::kNotFound, 404, "letter not found").
  Route Fails(ErrorKind kind, int status, std::string_view text = {}) && {
    errors_.push_back({kind, status, std::string(text)});
    return std::move(*this);
  }

  // ---- the answer; each registers the row ---------------------------------------------------------
  template <class Call>
  void Data(Call call, int status = 200) && {
    std::move(*this).Register(std::move(call), [status](HttpContext& c, const auto& result) {
      using Value = std::decay_t<decltype(*result)>;
      if constexpr (endpoint::WrittenAsText<Value>)
        util::RespondText(c, endpoint::SuccessText(*result), status);
      else
        util::RespondData(c, endpoint::ToJson(*result), status);
    });
  }
  template <class Call>
  void Created(Call call) && {
    std::move(*this).Data(std::move(call), 201);
  }
  template <class Call>
  void Message(std::string_view text, Call call) && {
    std::move(*this).Register(std::move(call), [text = std::string(text)](HttpContext& c, const auto&) {
      util::RespondMessage(c, text);
    });
  }
  template <class Call>
  void Plain(Call call) && {
    std::move(*this).Register(std::move(call), [](HttpContext& c, const auto& result) {
      c.WriteJson(200, endpoint::ToJson(*result));
    });
  }
  void Handle(router::HandlerFunc handler) && {
    pending_.armed = false;
    guards_.push_back(std::move(handler));
    group_.Handle(method_, path_, std::move(guards_), options_);
  }

 private:
  friend class Routes;
  template <class...>
  friend class Route;

  Route(router::RouterGroup group, const router::AccessMiddleware* access, std::string_view method,
        std::string_view path, std::string_view name, std::tuple<Binders...> binders = {})
      : group_(std::move(group)), access_(access), method_(method), path_(path), name_(name),
        binders_(std::move(binders)) {}

  template <class B>
  Route<Binders..., B> With(B binder) && {
    Route<Binders..., B> next(std::move(group_), access_, method_, path_, name_,
                              std::tuple_cat(std::move(binders_), std::tuple<B>(std::move(binder))));
    next.guards_ = std::move(guards_);
    next.options_ = options_;
    next.errors_ = std::move(errors_);
    pending_.armed = false;
    return next;
  }

  // The row's handler: binds the inputs (a refused one has answered), calls the service, answers its
  // error, or logs the success and writes the result.
  template <class Call, class Write>
  void Register(Call call, Write write) && {
    std::move(*this).Handle([call = std::move(call), write = std::move(write), binders = binders_, name = name_,
                             errors = errors_](HttpContext& c) {
      auto result = endpoint::Invoke(c, call, binders, std::index_sequence_for<Binders...>{});
      if (!result) return;
      if (!*result) return endpoint::RespondError(c, name, result->error(), errors);
      util::LogSuccess(c, name);
      write(c, *result);
    });
  }

  router::RouterGroup group_;
  const router::AccessMiddleware* access_;
  std::string method_;
  std::string path_;
  std::string name_;
  std::tuple<Binders...> binders_;
  router::HandlersChain guards_;
  router::RouteOptions options_;
  std::vector<endpoint::ErrorAnswer> errors_;
  // Set while this object still owes the row its answer; a move hands the debt on.
  struct Pending {
    bool armed = true;
    Pending() = default;
    Pending(Pending&& other) noexcept : armed(std::exchange(other.armed, false)) {}
  } pending_;
};

// The rows of one route group (its own guard, such as the sign-in check, is the group's).
class Routes {
 public:
  Routes(router::RouterGroup group, const router::AccessMiddleware* access)
      : group_(std::move(group)), access_(access) {}

  Route<> GET(std::string_view path, std::string_view name) const { return Row("GET", path, name); }
  Route<> POST(std::string_view path, std::string_view name) const { return Row("POST", path, name); }
  Route<> PUT(std::string_view path, std::string_view name) const { return Row("PUT", path, name); }
  Route<> DELETE(std::string_view path, std::string_view name) const { return Row("DELETE", path, name); }

 private:
  Route<> Row(std::string_view method, std::string_view path, std::string_view name) const {
    return Route<>(group_, access_, method, path, name);
  }
  router::RouterGroup group_;
  const router::AccessMiddleware* access_;
};

}  // namespace korvane::handler
