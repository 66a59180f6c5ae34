/*
 * Turns a handler's response into the bytes of an HTTP/1.x answer. A complete answer gets its
 * length up front, while a stream gets a head that leaves the length open and later bytes framed
 * to match it. Framing fields set by a handler are left out in both cases, so the head cannot
 * contradict what is sent. Rendering empties or moves out the response's body, so a response can
 * be rendered once.
 */
#include "internal/app/answer_renderer.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <charconv>

#include "internal/router/engine.hpp"

namespace korvane::app {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The handler's header fields, less the framing ones the engine writes itself.
void AppendFields(std::string& head, const router::HttpResponse& response) {
  for (const auto& [name, value] : response.headers.fields()) {
    if (SameText(name, "Content-Length") || SameText(name, "Connection") || SameText(name, "Transfer-Encoding"))
      continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
}

}  // namespace

Piece RenderAnswer(router::HttpResponse& response, Framing framing, bool close) {
  std::string_view reason = router::StatusText(response.status);
  // A size hint to avoid regrowth: the fixed text takes at most 59 bytes, which leaves five for
  // the body length's digits. The 4 per field is its ": " and line end.
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : response.headers.fields()) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  char digits[24];
  head += "HTTP/1.1 ";
  head.append(digits, std::to_chars(digits, digits + sizeof digits, response.status).ptr);
  head += ' ';
  head += reason;
  head += "\r\n";
  AppendFields(head, response);
  bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  if (!bodiless) {
    head += "Content-Length: ";
    head.append(digits, std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr);
    head += "\r\n";
  }
  if (close) {
    head += "Connection: close\r\n";
  } else if (framing.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  // Cleared after Content-Length was written, so the answer to a HEAD request still states the
  // size of the body it leaves out.
  if (framing.head || bodiless) response.body.clear();
  return Piece{std::move(head), std::move(response.body), true};
}

Piece RenderStreamHead(router::HttpResponse& response, Framing framing) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, router::StatusText(response.status));
  AppendFields(head, response);
  head += framing.http10 ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
  std::string body = response.body.empty() ? std::string() : FrameStreamBytes(response.body, !framing.http10);
  response.body.clear();
  return Piece{std::move(head), std::move(body), false};
}

std::string FrameStreamBytes(std::string_view bytes, bool chunked) {
  // Chunk sizes are hexadecimal: 16 bytes go out under "10". Empty input must give no chunk,
  // because a chunk of size zero ends the stream.
  if (!chunked || bytes.empty()) return std::string(bytes);
  return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

Piece RenderContinue() { return Piece{"HTTP/1.1 100 Continue\r\n\r\n", "", false}; }

std::string RenderTooManyConnections() {
  router::HttpResponse refused;
  router::Engine::Error(refused, 503, "too many connections");
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      refused.body.size(), refused.body);
}

}  // namespace korvane::app
