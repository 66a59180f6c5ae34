#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/router/engine.hpp"
#include "internal/router/route_metrics.hpp"
#include "internal/util/error.hpp"

namespace korvane::app {

struct HttpServerOptions {
  std::string port;
  // The address to listen on (IPv4 or IPv6 text); empty: every IPv4 interface.
  std::string address;
  // When set, every answer is counted under its route row and status class with its duration (from
  // the request's first byte to its answer).
  router::RouteMetrics* route_metrics = nullptr;
  std::size_t io_threads = 1;
  std::size_t workers = 8;
  // A request begun must keep arriving: at most this long without a byte of it.
  std::chrono::seconds read_timeout{15};
  // The whole head of a request must have arrived this long after its first byte.
  std::chrono::seconds head_timeout{10};
  // A body must arrive at body_min_rate bytes a second at least, averaged over windows of body_window,
  // once its first window (the grace period) has passed; a slower one loses its share of the budget.
  std::chrono::seconds body_window{5};
  std::size_t body_min_rate = 16 * 1024;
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
  // The user named by a request's Authorization field when it holds a bearer token whose signature and
  // expiry hold, found without the database; nullopt for none or a bad one. When set, a body for a route that needs sign-in is taken only with a good token (else the
  // route's own sign-in answer is given at the head), bodies of routes without sign-in draw on an
  // anonymous share of the budget of their own, and one user's bodies hold at most a share of it.
  std::function<std::optional<std::string>(std::string_view authorization)> signed_in_user;
  // 0: a sixteenth of the budget (with signed_in_user set; else one pool for all).
  std::size_t anonymous_body_share = 0;
  // 0: a quarter of the budget (with signed_in_user set).
  std::size_t user_body_share = 0;
};

// Our own HTTP/1.1 server on asio, its requests read by our parser adapter. One event loop and acceptor per I/O thread; each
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

  // What the server holds now, and what it has refused since it started.
  struct Gauges {
    std::size_t connections = 0;     // open connections
    std::size_t queued = 0;          // requests waiting for a worker
    std::size_t in_flight = 0;       // requests begun and not yet answered
    std::size_t body_bytes = 0;      // request body bytes held (the body budget in use)
    std::size_t event_streams = 0;   // answers held open as event streams
    std::uint64_t refused_queue = 0;        // answered 503 at once: the workers' queue was full
    std::uint64_t refused_connections = 0;  // closed at accept: over the connection cap
    std::uint64_t refused_bodies = 0;       // answered 503 before the body: the body budget was spent
  };
  Gauges Read() const noexcept;

  struct Impl;  // the source's own

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::app
