/*
 * Steps of the request chain, each a function over one shared HttpContext that does its part and
 * hands on with c.Next(). Code before that call acts on the way in, code after it on the way out,
 * when the later steps have left their status in the response. Recover turns an exception from the
 * steps it wraps into a 500 answer, so it has to be registered ahead of them. CORS can end the
 * chain early by returning without c.Next().
 */
#include "internal/router/middleware.hpp"

#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <cxxabi.h>

#include "internal/constants/http_error_map.hpp"
#include "internal/logger/logger.hpp"
#include "internal/router/answer.hpp"

namespace korvane::router::middleware {

namespace {

// Starts at frame 1 to leave out StackTrace itself. backtrace_symbols returns one allocated block,
// so only the array is freed, not its strings. If it returns null, each frame becomes "?" and
// freeing null does nothing.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// Rethrows to learn the type, so `fault` must not be null. Anything not derived from
// std::exception is named by its ABI type name: `throw 42` gives "exception of type i".
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? std::string("exception of type ") + type->name() : "unknown exception";
  }
}

}  // namespace

void JsonAPI(HttpContext& c) {
  c.SetHeader("Content-Type", "application/json");
  c.Next();
}

void CorrelationID(HttpContext& c) {
  std::string id(c.Header("debug-id"));
  if (id.empty()) id = Uuid::NewV4().ToString();
  // The value is stored before the move below gives the string up to the header.
  c.SetValue(appcontext::kCorrelationID, id);
  c.SetHeader("debug-id", std::move(id));
  c.Next();
}

void Recover(HttpContext& c) {
  std::exception_ptr fault;
  try {
    c.Next();
    return;
  } catch (...) {
    // Holding the exception_ptr keeps the exception alive after the catch block, so the answer is
    // built outside the handler.
    fault = std::current_exception();
  }
  std::string trace = StackTrace();
  logger::FromContext(c.Context())
      .Log(logger::Level::kError,
           "Recovered from panic " + logger::FormatMap({{"error", FaultText(fault)}, {"stack_trace", trace}}));
  std::fputs(trace.c_str(), stderr);
  // Whatever the faulting step had begun to write is replaced by the fault's answer, which is JSON.
  c.response().body.clear();
  // Set again because the faulting step may already have chosen another content type.
  c.SetHeader("Content-Type", "application/json");
  router::WriteResponse(c,
                      router::BuildErrorResponse({router::NewResponseError(std::string(constants::kCodePanic), "", trace)}),
                      500, "Middleware::Recover");
  c.Abort();
}

void HTTPStatLogger(HttpContext& c) {
  if (c.request().path == "/health") {
    c.Next();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  c.Next();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!logger::Enabled(logger::Level::kInfo)) return;
  // Read after c.Next(), since the later steps set it.
  int status = c.response().status;
  // The text logger::FormatMap gives for these fields (keys in name order), written straight into the
  // line: every request but /health writes it.
  const auto& request = c.request();
  std::string msg;
  msg.reserve(160 + request.path.size() + request.raw_query.size());
  msg += "CompletedHTTPRequest map[RequestMethod:";
  msg += request.method;
  msg += " RequestPath:";
  msg += request.path;
  msg += " RequestURLQueryParam:";
  msg += request.raw_query;
  fmt::format_to(std::back_inserter(msg), " ResponseStatusCode:{} ResponseStatusText:{} ResponseTimeTaken:{:.6f}]",
                 status, StatusText(status), seconds);
  logger::NewContextLogger(c.Context(), "HTTPStatLogger").entry().Log(logger::Level::kInfo, msg);
}

void PopulateContext(HttpContext& c) {
  using namespace appcontext;
  std::string_view locale = c.Header("x-user-locale");
  if (locale.empty()) locale = c.Header("accept-language");
  if (locale.empty()) locale = c.Header("locale");
  // The context is replaced before c.Next(), so later steps see these values, and so does
  // HTTPStatLogger, which reads c.Context() on its way out.
  c.SetContext(c.Context().WithValues({
      {kAppID, std::string(c.Header("x-appid"))},
      {kAppVersion, std::string(c.Header("x-appversion"))},
      {kAppType, std::string(c.Header("X-AppType"))},
      {kOrganizationID, std::string(c.Header("x_organization_id"))},
      {kDepartmentID, std::string(c.Header("x_department_id"))},
      {kDeviceOS, std::string(c.Header("X-DeviceOS"))},
      {kPlatform, std::string(c.Header("X-Platform"))},
      {kUserLocale, std::string(locale)},
  }));
  c.Next();
}

void CORS(HttpContext& c) {
  c.SetHeader("Access-Control-Allow-Origin", "*");
  c.SetHeader("Access-Control-Allow-Credentials", "true");
  c.SetHeader("Access-Control-Allow-Headers",
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
              "Cache-Control, X-Requested-With");
  c.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE");
  // A browser's preflight carries no credentials, so it is answered here, before any sign-in
  // guard; the headers above must already be set.
  if (c.request().method == "OPTIONS") {
    c.AbortWithStatus(204);
    return;
  }
  c.Next();
}

}  // namespace korvane::router::middleware
