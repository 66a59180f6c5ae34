#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/util/event_stream.hpp"
#include "internal/util/json.hpp"

namespace korvane::router {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  std::optional<std::string_view> Get(std::string_view name) const;
  void Set(std::string_view name, std::string value);  // replaces every field of the name
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;
  std::string path;       // percent-decoded
  std::string raw_path;   // as received
  std::string raw_query;  // without "?"
  Headers headers;
  std::string body;
  // When the answer is due; database work of the request is bounded by it.
  std::optional<appcontext::Clock::time_point> deadline;
};

// A body made piece by piece while it is sent (chunked), for answers too large to hold whole. The
// connection asks for the next piece only once the one before has gone to the socket, and asks on a worker
// (making a piece may wait on the database), so a client that reads slowly holds back the producer and
// costs one piece of memory. The last owner may let it go on any thread but an I/O loop's.
class BodyStream {
 public:
  enum class Step { kMore, kDone, kFailed };
  virtual ~BodyStream() = default;
  // Appends the next bytes to `out`. kDone: the body ends with them; kFailed: it cannot be finished, and
  // the connection is closed without the body's end, so the client sees it cut rather than complete.
  virtual Step Next(std::string& out) = 0;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> body_stream;  // when set, the body is this stream's and `body` is not sent
  bool written = false;  // a status or body has been committed by some step of the chain
  // Set by a route whose answer stays open as an event stream (the server then frames it itself).
  std::shared_ptr<util::EventStreamStart> stream;
};

class HttpContext;
using HandlerFunc = std::function<void(HttpContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

// What a request carries through the chain: the request, the answer being built, the path parameters,
// the request context (immutable; replaced when a step adds a value) and the per-request store.
class HttpContext {
 public:
  HttpContext(HttpRequest& request, HttpResponse& response, const HandlersChain* chain,
              std::vector<std::pair<std::string, std::string>> params, std::size_t body_limit);

  HttpRequest& request() noexcept { return request_; }
  const HttpRequest& request() const noexcept { return request_; }
  HttpResponse& response() noexcept { return response_; }

  // Runs the remaining steps of the chain, then returns to the caller.
  void Next();
  // Stops the chain after the current step.
  void Abort() noexcept { index_ = kAborted; }

  const appcontext::Context& Context() const noexcept { return ctx_; }
  void SetContext(appcontext::Context ctx) { ctx_ = std::move(ctx); }
  void SetValue(appcontext::Key key, std::string value) { ctx_ = ctx_.WithValue(key, std::move(value)); }
  appcontext::RequestStore& Store() noexcept { return store_; }

  // A path parameter by name (":id" → "id"), percent-decoded; empty when the route has none.
  std::string_view Param(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  std::string_view Header(std::string_view name) const { return request_.headers.Get(name).value_or(""); }

  // The largest body the route accepts.
  std::size_t BodyLimit() const noexcept { return body_limit_; }
  bool BodyTooLarge() const noexcept { return request_.body.size() > body_limit_; }

  void SetHeader(std::string_view name, std::string value) { response_.headers.Set(name, std::move(value)); }
  // Commits a status with no body.
  void Status(int status);
  // Commits a status and a body; the content type stays as the chain set it unless one is given.
  void Write(int status, std::string body, std::optional<std::string> content_type = std::nullopt);
  // Commits a status and a body streamed from the producer, sent chunked.
  void WriteStream(int status, std::shared_ptr<BodyStream> stream, std::string content_type);
  // Encodes the value (odd bytes replaced, never thrown) and writes it.
  void WriteJson(int status, const Json& value);
  void AbortWithStatus(int status) {
    Status(status);
    Abort();
  }

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;
  HttpRequest& request_;
  HttpResponse& response_;
  const HandlersChain* chain_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  std::vector<std::pair<std::string, std::string>> params_;
  std::size_t body_limit_;
  appcontext::Context ctx_;
  appcontext::RequestStore store_;
};

// Percent-decoding; "+" stays "+" in paths and becomes a blank in query values. nullopt for a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);
// A lenient query parser: "a=1&flag&x=(*)" gives a=1, flag="", x="(*)"; undecodable values stay raw.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The standard reason phrase of a status ("OK", "Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

}  // namespace korvane::router
