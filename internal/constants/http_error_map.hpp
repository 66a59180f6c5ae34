#pragma once

#include <optional>
#include <string_view>

#include "internal/util/error.hpp"

// How every error becomes an answer, in one place: the envelope's error codes, the kind a failed database
// statement takes from its SQLSTATE, and the status and public text each answering component gives a
// service error of each kind. Handlers, the guard and the editor callback only look answers up here.
namespace korvane::constants {

inline constexpr std::string_view kCodePanic = "900";
inline constexpr std::string_view kCodeMissingInput = "303";
inline constexpr std::string_view kCodeOutOfRange = "310";

// Error codes of the envelope and the HTTP status each stands for.
inline std::optional<int> HttpErrorMap(std::string_view code) {
  if (code == "900") return 500;
  if (code == "303" || code == "310" || code == "304" || code == "305") return 400;
  if (code == "404") return 404;
  return std::nullopt;
}

// ---- database errors ------------------------------------------------------------------------------

// A SQLSTATE, or a two-character class of them, and the kind of error it is.
struct SqlStateKind {
  std::string_view state;
  ErrorKind kind;
};

// The five-character states are looked up first, then the class (the first two characters); a state in
// neither is kInternal.
inline constexpr SqlStateKind kSqlStateKinds[] = {
    {"23505", ErrorKind::kDuplicate},    // a unique index refused the row
    {"23503", ErrorKind::kInvalid},      // a foreign key names no row
    {"23514", ErrorKind::kInvalid},      // a check constraint refused the row
    {"22", ErrorKind::kInvalid},         // data exception: a value the column cannot hold
    {"40001", ErrorKind::kRetry},        // serialisation failure
    {"40P01", ErrorKind::kRetry},        // deadlock
    {"08", ErrorKind::kUnavailable},     // the connection failed or was lost
    {"57", ErrorKind::kUnavailable},     // operator intervention: shutdown, termination, statement time-out
    {"53", ErrorKind::kUnavailable},     // insufficient resources: too many connections, disk or memory full
};

ErrorKind KindOfSqlState(std::string_view sqlstate);

// ---- service errors as answers --------------------------------------------------------------------

// The components that answer service errors, each in a body shape of its own.
enum class Answerer {
  kHandler,  // every route's handler
  kSignIn,   // the sign-in, the token refresh and the token's profile
  kGuard,    // the sign-in guard of the route groups
  kEditor,   // the document editor's callback
};

// The body an answer is written in.
enum class Shape {
  kPlain,   // {"error": text, "message": "", "code": status}
  kSignIn,  // {"error": "error", "message": text, "code": status}
  kGuard,   // {"error": "auth_error", "message": text, "details": {"entity": "auth_handler"}, "code": status}
  kEditor,  // {"error": editor_code}
};

struct ErrorAnswer {
  int status;
  Shape shape;
  std::string_view text;  // empty: the error's own text
  int editor_code = 0;    // the editor's {"error": n}
};

// One row of the table: what the answerer gives an error of the kind (nullopt: of any other kind).
struct ErrorRule {
  Answerer answerer;
  std::optional<ErrorKind> kind;
  ErrorAnswer answer;
};

inline constexpr std::string_view kServiceUnavailable = "service unavailable";
inline constexpr ErrorAnswer kUnavailableAnswer{503, Shape::kPlain, kServiceUnavailable};

// A database (or another service this one depends on) that cannot answer is 503 for every answerer, so
// the client retries instead of reporting a fault or signing its user out; what libpq says about the
// connection (host and port included) stays in the log. Every other service error keeps its answerer's
// shape: a handler's 500 with the error's text, the sign-in's 401 with it, the guard's fixed refusal, and
// the editor's {"error": 1} (an answer other than 0 makes the editor send the callback again).
inline constexpr ErrorRule kErrorRules[] = {
    {Answerer::kHandler, ErrorKind::kUnavailable, kUnavailableAnswer},
    {Answerer::kHandler, std::nullopt, {500, Shape::kPlain, {}}},
    {Answerer::kSignIn, ErrorKind::kUnavailable, kUnavailableAnswer},
    {Answerer::kSignIn, std::nullopt, {401, Shape::kSignIn, {}}},
    {Answerer::kGuard, ErrorKind::kUnavailable, kUnavailableAnswer},
    {Answerer::kGuard, std::nullopt, {401, Shape::kGuard, "Invalid or expired token"}},
    {Answerer::kEditor, ErrorKind::kUnavailable, {503, Shape::kEditor, {}, 1}},
    {Answerer::kEditor, std::nullopt, {200, Shape::kEditor, {}, 1}},
};

// The answer the answerer gives an error of the kind.
const ErrorAnswer& AnswerFor(Answerer answerer, ErrorKind kind);

// A route that names an answer of its own for one kind of service error, instead of its answerer's:
// `.Fails(constants::kLetterNotFound)`.
struct RouteError {
  ErrorKind kind;
  int status;
  std::string_view text;  // empty: the error's own text
};

// An outgoing letter's approval history and its approval discussions tell a missing letter apart.
inline constexpr RouteError kLetterNotFound{ErrorKind::kNotFound, 404, "letter not found"};

}  // namespace korvane::constants
