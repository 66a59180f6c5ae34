#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/router/http_context.hpp"

namespace korvane::app {

// The largest parts of a request head; past them the request is refused and the connection closed.
inline constexpr std::size_t kMaxTarget = 64 * 1024;      // 414
inline constexpr std::size_t kMaxFieldName = 8 * 1024;    // 431
inline constexpr std::size_t kMaxFieldValue = 64 * 1024;  // 431
inline constexpr std::size_t kMaxFields = 200;            // 431
// The whole head, request line and fields: it is parsed in one piece, so the read buffer grows to this
// size for a head that needs it.
inline constexpr std::size_t kMaxHead = 128 * 1024;  // 431

// A request refused while it is read: answered with this status and text, then the connection is closed.
struct Refusal {
  int status = 400;
  std::string text = "malformed request";
};

// Where the body of a request goes, piece by piece. A refusal stops the reading.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A chunk of this many bytes is announced (chunked bodies only), before any of its bytes.
  virtual std::optional<Refusal> OnChunk(std::uint64_t size) = 0;
  virtual std::optional<Refusal> OnBody(std::string_view bytes) = 0;
};

// What the head says about the body and the framing of the answer.
struct HeadFacts {
  int version = 11;  // 10 or 11
  bool keep_alive = true;
  bool head_method = false;
  bool chunked = false;
  std::uint64_t content_length = 0;  // when not chunked
  bool expect_continue = false;
  bool has_body() const noexcept { return chunked || content_length > 0; }
};

// One request after the other from the bytes of a connection. The head is checked by our own rules as it
// arrives (request line, field-name bytes, obs-fold, bare CR, NUL, the limits above), parsed once whole,
// and its framing decided by our own rules (Host, Content-Length against Transfer-Encoding, the codings,
// Upgrade and CONNECT); the body follows, each chunk's size line and extensions checked too.
class RequestParser {
 public:
  enum class Step {
    kNeedMore,  // every byte given was taken (or is kept for the next call): more are needed
    kHead,      // the head is complete and in the request; the body, if any, follows
    kComplete,  // the request is complete
    kRefused,   // see refusal()
  };

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // A new request, whose head is written into `request`.
  void Begin(router::HttpRequest* request);
  // True once a byte of the current request's head has been seen.
  bool started() const noexcept { return scanned_ > 0; }
  bool in_body() const noexcept { return phase_ == Phase::kBody; }

  // Bytes of the connection from where the last call left off (the untaken ones of that call first):
  // `taken` says how many are done with. The head is taken whole once it is complete, so until then
  // nothing is taken and the caller keeps them in one piece.
  Step Feed(const char* data, std::size_t size, std::size_t& taken);
  // The body's destination, set after kHead and before the body is fed.
  void SetSink(BodySink* sink) noexcept { sink_ = sink; }

  const HeadFacts& facts() const noexcept { return facts_; }
  const Refusal& refusal() const noexcept { return refusal_; }

 private:
  enum class Phase { kHead, kBody, kDone };
  enum class Line { kRequest, kField };
  struct Beast;

  Step Refuse(int status, std::string text);
  Step Refuse(Refusal refusal) { return Refuse(refusal.status, std::move(refusal.text)); }
  // The head's bytes from scanned_ on; kHead once the blank line closes it.
  Step ScanHead(const char* data, std::size_t size, std::size_t& taken);
  std::optional<Refusal> CheckRequestLine(std::string_view line);
  std::optional<Refusal> CheckFraming();
  Step ParseHead(const char* data, std::size_t size, std::size_t& taken);
  Step FeedBody(const char* data, std::size_t size, std::size_t& taken);

  friend struct Beast;
  std::unique_ptr<Beast> beast_;
  router::HttpRequest* request_ = nullptr;
  BodySink* sink_ = nullptr;
  Phase phase_ = Phase::kHead;
  HeadFacts facts_;
  Refusal refusal_;
  std::optional<Refusal> sink_refusal_;

  // Where the scan of the head stands: bytes looked at, the line being read and its start, fields seen.
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t fields_ = 0;
  Line line_ = Line::kRequest;
};

}  // namespace korvane::app
