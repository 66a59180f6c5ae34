#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/router/engine.hpp"
#include "internal/util/error.hpp"

namespace korvane::app {

struct HttpServerOptions {
  std::string port;
  std::size_t io_threads = 1;
  std::size_t workers = 8;
  // A request begun must keep arriving: at most this long without a byte of it.
  std::chrono::seconds read_timeout{15};
  std::chrono::seconds write_timeout{15};
  // A kept-alive connection waits this long for its next request.
  std::chrono::seconds idle_timeout{60};
  // The time a request may take from its arrival to its answer; the request context carries it as deadline.
  std::chrono::seconds request_timeout{30};
  // Requests waiting for a worker; past it the answer is 503 at once. 0: 4 per worker: room for bursts of a
  // few times the workers, while a queue that only grows (the workers cannot keep up) makes a request
  // wait about four of its own run times before it starts, not sixteen.
  std::size_t max_queued = 0;
  // Open connections across all loops; the newest beyond it is answered 503 and closed. 0: 10 000, and
  // never more than the descriptor limit leaves room for (the limit less 256 for everything else).
  std::size_t max_connections = 0;
  // Bytes of request bodies held at once across all connections; a body that would pass it is refused
  // with 503 before it is read.
  std::size_t body_budget = 256 * 1024 * 1024;
};

// Our own HTTP/1.1 server on asio and http_parser. One event loop and acceptor per I/O thread; each
// connection stays on its loop. Requests run on a worker pool, except the cheap ones the engine marks to
// run inline. A connection serves its requests one after the other, so pipelined requests are answered
// in order. A request's route is known once its header has arrived, so its body limit (and the memory
// budget) is applied before the body is read, and "Expect: 100-continue" is answered only for a body the
// route will take.
class HttpServer {
 public:
  HttpServer(const router::Engine& engine, HttpServerOptions options);
  ~HttpServer();

  // Raises the soft descriptor limit to the hard one, binds the port and starts serving.
  Status Start();
  // Stops accepting and closes the idle connections; every request already begun is answered (with
  // "Connection: close") until none is left or the deadline passes, then stops. Fails when the deadline
  // passed with requests still running.
  Status Shutdown(std::chrono::steady_clock::duration deadline);

  // The limits in force once started (the defaults resolved).
  std::size_t max_connections() const noexcept;
  std::size_t max_queued() const noexcept;

  struct Impl;  // the source's own

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::app
