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
//            .Caller()  the signed-in user's id (401 {"error": "Unauthorized"} when the context has none;
//                the status and text can be given)
//            .Upload(limit)  the multipart body's part "file" (413 "file too large", 400 "file is required")
//            .Page(policy)  page and limit from the query, read by one of the named paging policies
//            .From([](HttpContext& c) -> std::optional<T> {...})  (anything else: query records; on
//                nullopt the binder has already answered; a binder that also takes the row's name,
//                (HttpContext&, std::string_view name), can log its refusal under it)
//   answers  .Data(call)      Result<T> → 200 envelope {"success": true, "data": T, "errors": null}; a T
//                             with a Write(util::JsonText&, const T&) and no to_json is written as text
//            .Created(call)   Result<T> → the same with 201
//            .Message("deleted", call)  Status or Result<…> → 200 {"message": "deleted"}
//            .Plain(call)     Result<T> → 200 with T's JSON as it stands (no envelope)
//            .Raw(call)       Result<std::string> → 200 with the text as it stands
//            .Probe(call)     Result<T> → T's JSON as it stands, 200 when T.Ready, else 503
//            .Written(call)   the call writes the data into the envelope itself: (ctx, inputs..., JsonText&)
//                             → Status; 200 envelope around what it wrote
//            .EditorReply(call)  Result<{error}> → 200 {"error": n}; a service error answers {"error": 1}
//            .Streamed(call)  Result<endpoint::StreamedBody> → 200 with the producer's body, sent chunked
// A service error answers as the error map (constants/http_error_map.hpp) says for a handler: 500
// {"error": its text, "message": "", "code": 500}, or 503 {"error": "service unavailable", ...} when the
// database cannot answer. A kind listed with .Fails(constants::kLetterNotFound) (or .Fails(kind, status,
// text)) before the answer takes that status and text instead; a row that answers as another component of
// the map says so with .AnswersAs(constants::Answerer::kSignIn). Success and failure are logged as "Name -> success" /
// "Name -> failed"; .Logs("Failed to login", "") words them otherwise (an empty success text writes no
// success line: the call writes its own). Nothing is written after the answer.
// A row is one expression ending in its answer; a row left without one stops the start with its name.

#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "internal/constants/http_error_map.hpp"
#include "internal/logger/logger.hpp"
#include "internal/router/router.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/multipart.hpp"
#include "internal/router/answer.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::handler {

using appcontext::Context;
using router::HttpContext;

namespace endpoint {

// ---- the API document ------------------------------------------------------------------------------
// Every binder tells the document what it reads and how it refuses: the binders below with a
// Document(router::RouteDoc&) of their own, a binder given to .From with it or with a Reads beside it.
// Every answer tells its schema from the type the call gives, so a row whose body or answer type has no
// description does not build.

inline schema::Ref ErrorShape() { return schema::RefTo<contract::ErrorResponse>(); }
inline schema::Ref EditorShape() { return schema::RefTo<contract::EditorAnswer>(); }

template <class B>
concept Documented = requires(const B& b, router::RouteDoc& doc) { b.Document(doc); };

// What a binder given to .From reads and how it refuses; several add up with +.
class Reads {
 public:
  Reads() = default;
  explicit Reads(std::function<void(router::RouteDoc&)> step) { steps_.push_back(std::move(step)); }
  Reads operator+(const Reads& other) const {
    Reads out = *this;
    out.steps_.insert(out.steps_.end(), other.steps_.begin(), other.steps_.end());
    return out;
  }
  void Document(router::RouteDoc& doc) const {
    for (const auto& step : steps_) step(doc);
  }

 private:
  std::vector<std::function<void(router::RouteDoc&)>> steps_;
};

// Refuses with the status in the error shape {"error", "message", "details", "code"}.
inline Reads Refuses(int status, std::string note) {
  return Reads([status, note = std::move(note)](router::RouteDoc& doc) { doc.AddAnswer(status, note, ErrorShape()); });
}
// Refuses in the editor's shape {"error": n}.
inline Reads EditorRefuses(int status, std::string note) {
  return Reads([status, note = std::move(note)](router::RouteDoc& doc) { doc.AddAnswer(status, note, EditorShape()); });
}
// Nothing the client sends (a value of the request context).
inline Reads ReadsNothing() { return Reads(); }
// The query parameters of a request record (its DescribeQuery).
template <class T>
Reads ReadsQuery() {
  static_assert(schema::HasQueryDescription<T>, "the query record has no DescribeQuery(schema::Of<T>)");
  return Reads([](router::RouteDoc& doc) {
    const schema::Query query = DescribeQuery(schema::Of<T>{});
    for (const auto& item : query.items())
      doc.AddParam({"query", item.name, item.schema, item.required, item.note});
  });
}
// One query parameter.
template <class T>
Reads ReadsQueryParam(std::string name, std::string note = {}) {
  return Reads([name = std::move(name), note = std::move(note)](router::RouteDoc& doc) {
    doc.AddParam({"query", name, schema::RefTo<T>(), false, note});
  });
}
// A JSON body decoded into T.
template <class T>
Reads ReadsBody() {
  static_assert(schema::Known<T>, "the body record has no Describe(schema::Of<T>)");
  return Reads([](router::RouteDoc& doc) { doc.body = router::RouteDoc::Body{"application/json", schema::RefTo<T>()}; });
}
// A header of the request.
inline Reads ReadsHeader(std::string name, std::string note) {
  return Reads([name = std::move(name), note = std::move(note)](router::RouteDoc& doc) {
    doc.AddParam({"header", name, schema::RefTo<std::string>(), false, note});
  });
}
// A path parameter read as text.
inline Reads ReadsPathText(std::string name, std::string note = {}) {
  return Reads([name = std::move(name), note = std::move(note)](router::RouteDoc& doc) {
    doc.AddParam({"path", name, schema::RefTo<std::string>(), true, note});
  });
}

// A path parameter read as a UUID.
struct PathId {
  std::string name;
  std::string invalid;
  std::optional<Uuid> operator()(HttpContext& c) const { return router::PathUuid(c, name, invalid); }
  void Document(router::RouteDoc& doc) const {
    doc.AddParam({"path", name, schema::RefTo<Uuid>(), true, {}});
    doc.AddAnswer(400, invalid, ErrorShape());
  }
};

// The JSON body decoded into T with its from_json.
template <class T>
struct JsonBody {
  std::string invalid;
  std::optional<T> operator()(HttpContext& c) const { return router::BindBody<T>(c, invalid); }
  void Document(router::RouteDoc& doc) const {
    ReadsBody<T>().Document(doc);
    doc.AddAnswer(400, invalid, ErrorShape());
    doc.AddAnswer(413, "request body too large", ErrorShape());
  }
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

// A result that has a tree form too, written as text all the same: `return endpoint::AsText(s->Get(ctx));`
template <class T>
struct Text {
  T value;
};
template <class T>
void Write(util::JsonText& w, const Text<T>& text) {
  Write(w, text.value);
}
template <class T>
Result<Text<T>> AsText(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Text<T>{std::move(*result)};
}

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

// A body made while it is sent, and its content type.
struct StreamedBody {
  std::string content_type;
  std::shared_ptr<router::BodyStream> producer;
};

// The signed-in caller's user id from the request context (set by the group's sign-in guard).
struct CallerId {
  int status = 401;
  std::string refused = "Unauthorized";
  std::optional<Uuid> operator()(HttpContext& c) const {
    Uuid id = appcontext::FromRequestContext(c.Context()).UserID;
    if (id.IsNil()) {
      router::RespondError(c, status, refused);
      return std::nullopt;
    }
    return id;
  }
  void Document(router::RouteDoc& doc) const { doc.AddAnswer(status, refused, ErrorShape()); }
};

// The part "file" of a multipart/form-data body, its content a view into the request body.
struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string_view content;
};
struct FileUpload {
  std::size_t limit;
  std::optional<UploadedFile> operator()(HttpContext& c) const {
    if (c.BodyTooLarge()) {
      router::RespondError(c, 413, "file too large");
      return std::nullopt;
    }
    // Only the first file part is kept while the whole body is checked: the other parts, however many,
    // are dropped as they are read.
    std::optional<util::FormPart> file;
    bool whole = util::ForEachPart(c.Header("Content-Type"), c.request().body, [&](util::FormPart&& part) {
      // A file name the database cannot store (a NUL, invalid UTF-8: it goes into the object's key and
      // the avatar's address) makes the part unreadable.
      if (!file && part.name == "file" && part.filename && util::StorableText(*part.filename)) file = std::move(part);
    });
    if (!whole) file.reset();
    if (!file) {
      router::RespondError(c, 400, "file is required");
      return std::nullopt;
    }
    if (file->content.size() > limit) {
      router::RespondError(c, 413, "file too large");
      return std::nullopt;
    }
    // The part's content type goes to the store as a request header: one holding control bytes (a lone
    // line break would start a header of the sender's choosing) is no content type, and the file is
    // stored as plain bytes.
    std::string content_type = std::move(file->content_type);
    for (unsigned char ch : content_type)
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
        content_type = "application/octet-stream";
        break;
      }
    return UploadedFile{std::move(*file->filename), std::move(content_type), file->content};
  }
  void Document(router::RouteDoc& doc) const {
    Json form{{"type", "object"},
              {"properties", {{"file", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}}},
              {"required", {"file"}}};
    doc.body = router::RouteDoc::Body{"multipart/form-data", [form](schema::Registry&) { return form; }};
    doc.AddAnswer(400, "file is required", ErrorShape());
    doc.AddAnswer(413, "file too large", ErrorShape());
  }
};

// ---- paging ----------------------------------------------------------------------------------------
// Each paged list reads `page` and `limit` by a rule of its own; a policy names one, and one binder reads
// them all. Absent is the policy's default. Then, per value:
//   not an integer (past 64 bits included) → the default (kDefault), 0 (kZero), or the request is refused
//       (kRefuse; an empty value is then taken as absent, not refused)
//   0 or less → the default when non_positive_is_default, else kept as it is (a later step decides)
//   limit above max_limit (when set) → max_limit
struct PagePolicy {
  enum class NotANumber { kDefault, kZero, kRefuse };
  std::int64_t page = 1;
  std::int64_t limit = 10;
  NotANumber not_a_number = NotANumber::kDefault;
  bool non_positive_is_default = false;
  std::int64_t max_limit = 0;  // 0: no bound
  bool reads_page = true;      // false: the list has a size but no pages
};

// The user list: a value that is no integer keeps the default; what is out of range is refused later by
// the request's validation (page below 1, limit below 1 or above 100).
inline constexpr PagePolicy kPagesValidatedLater{};
// The incoming letters: never refused; what is not a positive number is the default; limit at most 100.
inline constexpr PagePolicy kPagesClamped{.not_a_number = PagePolicy::NotANumber::kZero,
                                          .non_positive_is_default = true,
                                          .max_limit = 100};
// The outgoing letters: a value that is no integer refuses the request; 0 or less is the default; no
// upper bound.
inline constexpr PagePolicy kPagesStrictUnbounded{.not_a_number = PagePolicy::NotANumber::kRefuse,
                                                  .non_positive_is_default = true};
// The departments: a value that is no integer refuses the request; absent is 0, and the service
// normalises what it gets (0 or less, above 100).
inline constexpr PagePolicy kPagesStrictNormalisedLater{
    .page = 0, .limit = 0, .not_a_number = PagePolicy::NotANumber::kRefuse};
// The approval flows: what is not an integer counts as 0, and no bound is applied at all (a limit of 0
// gives no items, a negative one all of them).
inline constexpr PagePolicy kPagesRaw{.not_a_number = PagePolicy::NotANumber::kZero};
// The mention list: a size only, 50 unless a number from 1 to 100 is given (above 100 is 100).
inline constexpr PagePolicy kMentionSize{.limit = 50,
                                         .non_positive_is_default = true,
                                         .max_limit = 100,
                                         .reads_page = false};

struct PageQuery {
  std::int64_t page = 0;
  std::int64_t limit = 0;
};

// Page and limit read by the policy; nullopt when a refusing policy met a value that is no integer.
inline std::optional<PageQuery> ReadPage(const PagePolicy& policy, const std::optional<std::string>& page_text,
                                         const std::optional<std::string>& limit_text) {
  bool refused = false;
  auto read = [&](const std::optional<std::string>& text, std::int64_t fallback) {
    if (!text) return fallback;
    std::optional<std::int64_t> value = util::ParseInt(*text);
    if (!value) {
      switch (policy.not_a_number) {
        case PagePolicy::NotANumber::kDefault: return fallback;
        case PagePolicy::NotANumber::kZero: value = 0; break;
        case PagePolicy::NotANumber::kRefuse:
          if (!text->empty()) refused = true;
          return fallback;
      }
    }
    if (*value <= 0 && policy.non_positive_is_default) return fallback;
    return *value;
  };
  PageQuery out;
  out.page = policy.reads_page ? read(page_text, policy.page) : policy.page;
  out.limit = read(limit_text, policy.limit);
  if (policy.max_limit > 0 && out.limit > policy.max_limit) out.limit = policy.max_limit;
  if (refused) return std::nullopt;
  return out;
}

inline std::optional<PageQuery> ReadPage(HttpContext& c, const PagePolicy& policy) {
  return ReadPage(policy, policy.reads_page ? c.Query("page") : std::nullopt, c.Query("limit"));
}

// The binder: refuses with 400 {"error": refused} where the policy refuses.
struct Paging {
  PagePolicy policy;
  std::string refused = "invalid query parameters";
  std::optional<PageQuery> operator()(HttpContext& c) const {
    auto page = ReadPage(c, policy);
    if (!page) router::RespondError(c, 400, refused);
    return page;
  }
  void Document(router::RouteDoc& doc) const {
    if (policy.reads_page) doc.AddParam({"query", "page", schema::RefTo<std::int64_t>(), false, "the page, from 1"});
    doc.AddParam({"query", "limit", schema::RefTo<std::int64_t>(), false, "rows per page"});
    if (policy.not_a_number == PagePolicy::NotANumber::kRefuse) doc.AddAnswer(400, refused, ErrorShape());
  }
};

// ---- errors and log lines ----------------------------------------------------------------------------
// A listed error kind and its answer.
struct ErrorAnswer {
  ErrorKind kind;
  int status;
  std::string text;
};
// The row's log lines: "Name -> failed" and "Name -> success", with the request's fields. A row whose
// lines are worded otherwise writes them as the handler's own lines, without request fields; no
// success line when its text is empty.
struct LogTexts {
  std::string failed = "failed";
  std::string succeeded = "success";
  bool request_fields = true;
};
inline logger::ContextLogger RowLogger(HttpContext& c, std::string_view name, const LogTexts& logs) {
  return logs.request_fields ? logger::NewContextLogger(c.Context(), name) : logger::NonContext();
}

// A service error's answer: the first listed kind it has gives its status and text; otherwise the error
// map's answer of the row's answerer. Logged as "Name -> failed" (or the row's text) either way.
inline void RespondError(HttpContext& c, std::string_view name, const Error& error,
                         const std::vector<ErrorAnswer>& answers, constants::Answerer answerer,
                         const LogTexts& logs) {
  RowLogger(c, name, logs).Errorf(&error, "{} -> {}", name, logs.failed);
  for (const auto& a : answers)
    if (error.Is(a.kind)) return router::RespondError(c, a.status, a.text.empty() ? error.message() : a.text);
  router::RespondServiceError(c, error, answerer);
}

inline void LogSuccess(HttpContext& c, std::string_view name, const LogTexts& logs) {
  if (!logs.succeeded.empty()) RowLogger(c, name, logs).Infof("{} -> {}", name, logs.succeeded);
}

// One binder's value: a binder that takes the row's name gets it.
template <class B>
auto Bind(const B& binder, HttpContext& c, std::string_view name) {
  if constexpr (std::is_invocable_v<const B&, HttpContext&, std::string_view>)
    return binder(c, name);
  else
    return binder(c);
}

// Runs the binders in order, stopping at the first refusal, then the call with ctx, every value and the
// extra arguments.
template <class Call, class Tuple, std::size_t... I, class... Extra>
auto Invoke(HttpContext& c, std::string_view name, const Call& call, const Tuple& binders,
            std::index_sequence<I...>, Extra&... extra)
    -> std::optional<decltype(call(c.Context(), *Bind(std::get<I>(binders), c, name)..., extra...))> {
  std::tuple<decltype(Bind(std::get<I>(binders), c, name))...> values;
  bool ok = true;
  ((ok = ok && (std::get<I>(values) = Bind(std::get<I>(binders), c, name)).has_value()), ...);
  if (!ok) return std::nullopt;
  return call(c.Context(), *std::get<I>(values)..., extra...);
}

}  // namespace endpoint

// The value of a result passed through fn (an entity turned into its answer record); an error passes as
// it is: `return Then(s->GetFlow(ctx, id), transformer::ToResponse);`
template <class T, class F>
auto Then(Result<T> result, F fn) -> Result<std::decay_t<decltype(fn(*result))>> {
  if (!result) return std::unexpected(std::move(result.error()));
  return fn(*result);
}

namespace endpoint {

// The value a binder gives the call.
template <class B>
using Bound = std::remove_cvref_t<decltype(*Bind(std::declval<const B&>(), std::declval<HttpContext&>(),
                                                 std::string_view{}))>;

// The type an answer's schema is told by: a result written as text tells its value's.
template <class T>
struct Answered {
  using type = T;
};
template <class T>
struct Answered<Text<T>> {
  using type = T;
};
template <class T>
using AnsweredType = typename Answered<std::remove_cvref_t<T>>::type;

// The success envelope {"success": true, "data": …, "errors": null} around a schema.
inline schema::Ref Envelope(schema::Ref data) {
  return [data = std::move(data)](schema::Registry& r) {
    return Json{{"type", "object"},
                {"properties",
                 {{"success", {{"const", true}}}, {"data", data(r)}, {"errors", {{"type", "null"}}}}},
                {"required", {"success", "data", "errors"}}};
  };
}

// The schema of an answer's value; a bare Json says nothing of its shape, so it is refused.
template <class V>
schema::Ref AnswerSchema() {
  using T = AnsweredType<V>;
  static_assert(!std::is_same_v<T, Json>,
                "an answer given as bare Json has no described shape: answer a record with a Describe");
  static_assert(schema::Known<T>, "the answer's type has no schema description: give it a Describe(schema::Of<T>)");
  return schema::RefTo<T>();
}

// The answers of the error map's component for service errors.
inline void DescribeServiceErrors(router::RouteDoc& doc, constants::Answerer answerer) {
  for (const auto& rule : constants::kErrorRules) {
    if (rule.answerer != answerer) continue;
    std::string note = rule.kind ? "the database or a service it needs cannot answer" : "the service refused or failed";
    if (!rule.answer.text.empty()) note = std::string(rule.answer.text);
    doc.AddAnswer(rule.answer.status, note, rule.answer.shape == constants::Shape::kEditor ? EditorShape() : ErrorShape());
  }
}

}  // namespace endpoint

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
    doc_.admin = true;
    doc_.AddAnswer(401, "Authentication required", endpoint::ErrorShape());
    doc_.AddAnswer(403, "Insufficient permissions", endpoint::ErrorShape());
    return std::move(*this);
  }
  // Only callers whose token grants every listed code pass.
  Route Permissions(std::vector<std::string> codes) && {
    doc_.permissions.insert(doc_.permissions.end(), codes.begin(), codes.end());
    doc_.AddAnswer(401, "Authentication required", endpoint::ErrorShape());
    doc_.AddAnswer(403, "Insufficient permissions", endpoint::ErrorShape());
    if (access_) guards_.push_back(access_->RequirePermissions(std::move(codes)));
    return std::move(*this);
  }
  // The summary line of the route in the API document.
  Route Summary(std::string_view text) && {
    doc_.summary = text;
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
  Route<Binders..., endpoint::CallerId> Caller(int status = 401, std::string_view refused = "Unauthorized") && {
    return std::move(*this).With(endpoint::CallerId{status, std::string(refused)});
  }
  Route<Binders..., endpoint::FileUpload> Upload(std::size_t limit) && {
    return std::move(*this).With(endpoint::FileUpload{limit});
  }
  Route<Binders..., endpoint::Paging> Page(const endpoint::PagePolicy& policy,
                                           std::string_view refused = "invalid query parameters") && {
    return std::move(*this).With(endpoint::Paging{policy, std::string(refused)});
  }
  template <class T>
  Route<Binders..., endpoint::JsonBody<T>> Body(std::string_view invalid = "invalid body") && {
    return std::move(*this).With(endpoint::JsonBody<T>{std::string(invalid)});
  }
  // A binder of its own: F(HttpContext&) → std::optional<T>, which has answered when it gives nullopt. It
  // tells the API document what it reads with a Document(router::RouteDoc&) of its own, or by the
  // Reads given beside it: .From(ListQuery, endpoint::ReadsQuery<ListRequest>()).
  template <class F>
  Route<Binders..., F> From(F binder) && {
    static_assert(endpoint::Documented<F>,
                  "say what the binder reads for the API document: .From(binder, endpoint::Reads...)");
    return std::move(*this).With(std::move(binder));
  }
  template <class F>
  Route<Binders..., F> From(F binder, const endpoint::Reads& reads) && {
    reads.Document(doc_);
    return std::move(*this).With(std::move(binder));
  }

  // ---- errors ------------------------------------------------------------------------------------
  // A service error of this kind answers the status with the text (the error's own text when none is
  // given) instead of the map's answer: .Fails(ErrorKind::kNotFound, 404, "item not found").
  Route Fails(ErrorKind kind, int status, std::string_view text = {}) && {
    errors_.push_back({kind, status, std::string(text)});
    doc_.AddAnswer(status, text.empty() ? std::string("the service's error") : std::string(text), endpoint::ErrorShape());
    return std::move(*this);
  }
  // An answer the error map names for a route: .Fails(constants::kLetterNotFound).
  Route Fails(const constants::RouteError& answer) && {
    return std::move(*this).Fails(answer.kind, answer.status, answer.text);
  }
  // The component of the error map whose answers the row gives (a handler's by default).
  Route AnswersAs(constants::Answerer answerer) && {
    answerer_ = answerer;
    return std::move(*this);
  }
  // The row's log lines worded otherwise: "Name -> <failed>" and "Name -> <succeeded>" (none if empty),
  // written as the handler's own lines, without the request's fields.
  Route Logs(std::string_view failed, std::string_view succeeded = {}) && {
    logs_ = {std::string(failed), std::string(succeeded), false};
    return std::move(*this);
  }

  // ---- the answer; each registers the row ---------------------------------------------------------
  template <class Call>
  void Data(Call call, int status = 200) && {
    doc_.AddAnswer(status, "success", endpoint::Envelope(endpoint::AnswerSchema<ValueOf<Call>>()));
    std::move(*this).Register(std::move(call), [status](HttpContext& c, const auto& result) {
      using Value = std::decay_t<decltype(*result)>;
      if constexpr (endpoint::WrittenAsText<Value>)
        router::RespondText(c, endpoint::SuccessText(*result), status);
      else
        router::RespondData(c, endpoint::ToJson(*result), status);
    });
  }
  template <class Call>
  void Created(Call call) && {
    std::move(*this).Data(std::move(call), 201);
  }
  template <class Call>
  void Message(std::string_view text, Call call) && {
    doc_.AddAnswer(200, "success", [text = std::string(text)](schema::Registry&) {
      return Json{{"type", "object"}, {"properties", {{"message", {{"const", text}}}}}, {"required", {"message"}}};
    });
    std::move(*this).Register(std::move(call), [text = std::string(text)](HttpContext& c, const auto&) {
      router::RespondMessage(c, text);
    });
  }
  template <class Call>
  void Plain(Call call) && {
    doc_.AddAnswer(200, "success", endpoint::AnswerSchema<ValueOf<Call>>());
    std::move(*this).Register(std::move(call), [](HttpContext& c, const auto& result) {
      using Value = std::decay_t<decltype(*result)>;
      if constexpr (endpoint::WrittenAsText<Value>) {
        std::string body;
        util::JsonText w(body);
        Write(w, *result);
        router::RespondText(c, std::move(body));
      } else {
        c.WriteJson(200, endpoint::ToJson(*result));
      }
    });
  }
  // The text is told in the document as an Answer (a record with a Describe, or Json for any JSON).
  template <class Answer, class Call>
  void Raw(Call call) && {
    static_assert(schema::Known<Answer>, "the answer's type has no schema description");
    doc_.AddAnswer(200, "success", schema::RefTo<Answer>());
    std::move(*this).Register(std::move(call), [](HttpContext& c, auto& result) {
      router::RespondText(c, std::move(*result));
    });
  }
  // A probe's answer: Result<T> with T's JSON as it stands, 200 when T says it holds (T.Ready), else 503.
  template <class Call>
  void Probe(Call call) && {
    doc_.AddAnswer(200, "ready", endpoint::AnswerSchema<ValueOf<Call>>());
    doc_.AddAnswer(503, "not ready", endpoint::AnswerSchema<ValueOf<Call>>());
    std::move(*this).Register(std::move(call), [](HttpContext& c, const auto& result) {
      c.WriteJson(result->Ready ? 200 : 503, endpoint::ToJson(*result));
    });
  }
  // The call writes the data in place inside the envelope: no copy of it is made. The document tells the
  // data by Answer, the record whose text the call writes.
  template <class Answer, class Call>
  void Written(Call call) && {
    doc_.AddAnswer(200, "success", endpoint::Envelope(endpoint::AnswerSchema<Answer>()));
    pending_.armed = false;
    Add([call = std::move(call), binders = binders_, name = name_, errors = errors_, answerer = answerer_,
         logs = logs_](HttpContext& c) {
      std::string body(util::kSuccessOpen);
      util::JsonText data(body);
      auto result = endpoint::Invoke(c, name, call, binders, std::index_sequence_for<Binders...>{}, data);
      if (!result) return;
      if (!*result) return endpoint::RespondError(c, name, result->error(), errors, answerer, logs);
      endpoint::LogSuccess(c, name, logs);
      body += util::kSuccessClose;
      router::RespondText(c, std::move(body));
    });
  }
  // A body produced while it is sent; the document lists the content types the call may give.
  template <class Call>
  void Streamed(Call call, std::initializer_list<std::string_view> content_types) && {
    for (auto type : content_types) doc_.AddAnswer(200, "the streamed body", {}, std::string(type));
    std::move(*this).Register(std::move(call), [](HttpContext& c, auto& result) {
      c.WriteStream(200, std::move(result->producer), std::move(result->content_type));
    });
  }
  // A file of the server's own (the API explorer's page and scripts): the call gives its bytes, written
  // with the content type.
  template <class Call>
  void File(std::string_view content_type, Call call) && {
    doc_.AddAnswer(200, "the file", {}, std::string(content_type));
    std::move(*this).Register(std::move(call), [type = std::string(content_type)](HttpContext& c, const auto& result) {
      c.Write(200, std::string(*result), type);
    });
  }
  // The document editor's answer: {"error": n} with 200; a service error is {"error": 1} (the editor drops
  // a callback answered with success, so a refused or failed one never reads as taken), with 503 when the
  // database cannot answer.
  template <class Call>
  void EditorReply(Call call) && {
    doc_.AddAnswer(200, "{\"error\": 0} when taken", endpoint::EditorShape());
    answerer_ = constants::Answerer::kEditor;
    pending_.armed = false;
    Add([call = std::move(call), binders = binders_, name = name_, logs = logs_](HttpContext& c) {
      auto result = endpoint::Invoke(c, name, call, binders, std::index_sequence_for<Binders...>{});
      if (!result) return;
      if (!*result) {
        logger::NewContextLogger(c.Context(), name)
            .Errorf(&result->error(), "{} -> callback refused or failed", name);
        return router::RespondServiceError(c, result->error(), constants::Answerer::kEditor);
      }
      endpoint::LogSuccess(c, name, logs);
      router::RespondEditor(c, 200, (*result)->error);
    });
  }

 private:
  friend class Routes;
  template <class...>
  friend class Route;

  Route(router::RouterGroup group, const router::AccessMiddleware* access, std::string_view method,
        std::string_view path, std::string_view name, std::tuple<Binders...> binders = {})
      : group_(std::move(group)), access_(access), method_(method), path_(path), name_(name),
        binders_(std::move(binders)) {
    doc_.method = method_;
    doc_.path = path_;
    doc_.name = name_;
  }

  // What the call gives (a Result of it), called with the binders' values.
  template <class Call>
  using CallResult = std::invoke_result_t<const Call&, const Context&, endpoint::Bound<Binders>&...>;
  template <class Call>
  using ValueOf = std::remove_cvref_t<decltype(*std::declval<CallResult<Call>&>())>;

  template <class B>
  Route<Binders..., B> With(B binder) && {
    if constexpr (endpoint::Documented<B>) binder.Document(doc_);
    Route<Binders..., B> next(std::move(group_), access_, method_, path_, name_,
                              std::tuple_cat(std::move(binders_), std::tuple<B>(std::move(binder))));
    next.guards_ = std::move(guards_);
    next.options_ = options_;
    next.errors_ = std::move(errors_);
    next.answerer_ = answerer_;
    next.logs_ = std::move(logs_);
    next.doc_ = std::move(doc_);
    pending_.armed = false;
    return next;
  }

  // The row's handler: binds the inputs (a refused one has answered), calls the service, answers its
  // error, or logs the success and writes the result.
  template <class Call, class Write>
  void Register(Call call, Write write) && {
    pending_.armed = false;
    Add([call = std::move(call), write = std::move(write), binders = binders_, name = name_, errors = errors_,
         answerer = answerer_, logs = logs_](HttpContext& c) {
      auto result = endpoint::Invoke(c, name, call, binders, std::index_sequence_for<Binders...>{});
      if (!result) return;
      if (!*result) return endpoint::RespondError(c, name, result->error(), errors, answerer, logs);
      endpoint::LogSuccess(c, name, logs);
      write(c, *result);
    });
  }
  void Add(router::HandlerFunc handler) {
    guards_.push_back(std::move(handler));
    group_.Handle(method_, path_, std::move(guards_), options_);
    endpoint::DescribeServiceErrors(doc_, answerer_);
    group_.Describe(std::move(doc_));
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
  constants::Answerer answerer_ = constants::Answerer::kHandler;
  endpoint::LogTexts logs_;
  router::RouteDoc doc_;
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
