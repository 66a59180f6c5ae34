#pragma once

#include <string>

#include "internal/router/http_context.hpp"

namespace korvane::app {

// How an answer is to be framed, taken from its request.
struct Framing {
  bool head = false;
  bool keep_alive = true;
  bool http10 = false;
};

// An answer as bytes on their way to the socket.
struct Piece {
  std::string head;
  std::string body;
  bool ends_answer = false;  // false for an interim answer (100 Continue) and a stream's head
};

// The answer as bytes: its head, and its body unless the request or the status has none. The engine
// frames it (Content-Length, Connection); the same fields set by a handler are dropped.
Piece RenderAnswer(router::HttpResponse& response, Framing framing, bool close);

// The head of an answer kept open as an event stream, with the answer's body as its first bytes: chunked
// for HTTP/1.1, delimited by the connection's closing for HTTP/1.0. The handler's own framing fields are
// dropped.
Piece RenderStreamHead(router::HttpResponse& response, Framing framing);
// Bytes of an open stream, framed as its head said (a chunk of its own, or as they are).
std::string FrameStreamBytes(std::string_view bytes, bool chunked);

// The interim answer that invites a body the route will take.
Piece RenderContinue();

// The whole answer given to a connection past the cap, before it is closed.
std::string RenderTooManyConnections();

}  // namespace korvane::app
