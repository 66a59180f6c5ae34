#pragma once

// The engine's own parts, shared by its sources only (they bring asio in): the server's state, its event
// loops, and the connections they serve.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/body_budget.hpp"
#include "internal/app/http_server.hpp"
#include "internal/logger/logger.hpp"
#include "internal/router/engine.hpp"
#include "internal/util/thread_pool.hpp"

namespace korvane::app {

namespace engine {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Connection;

struct Loop {
  // Requests begun on this loop's connections and not yet answered on the wire. One count per loop, on a
  // line of its own, so loops answering at once do not pass it between their cores twice a request;
  // first, so it outlives the handlers the loop's io_context lets go when it goes.
  alignas(64) std::atomic<std::size_t> in_flight{0};
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  asio::steady_timer sweep{io};  // closes the connections whose time is up
  std::list<std::weak_ptr<Connection>> connections;  // touched on this loop's thread only
  bool accept_failing = false;
  std::thread thread;
};

// A connection accepted on the loop: registered there, and reading from now on.
void StartConnection(HttpServer::Impl& server, Loop& loop, tcp::socket socket);
// When the connection is to be closed for silence or slowness (0: not while a request is served); read
// by the loop's sweep, which then lets the connection decide.
Clock::rep ExpiryOf(const Connection& connection);
void Expire(Connection& connection, Clock::rep now);
// The shutdown's turn: an idle connection is closed; a busy one closes after its answer.
void Drain(Connection& connection);

}  // namespace engine

struct HttpServer::Impl {
  const router::Engine& engine;
  HttpServerOptions options;
  std::vector<std::unique_ptr<engine::Loop>> loops;
  std::unique_ptr<util::ThreadPool> workers;

  std::atomic<std::size_t> queued{0};       // requests waiting for a worker
  std::atomic<std::size_t> connections{0};  // open connections, all loops
  BodyBudget bodies;                        // request body bytes held, all connections
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> open_streams{0};  // connections that have become event streams
  std::atomic<std::uint64_t> refused_queue{0};
  std::atomic<std::uint64_t> refused_connections{0};
  std::atomic<std::uint64_t> refused_bodies{0};

  Impl(const router::Engine& e, HttpServerOptions o) : engine(e), options(std::move(o)) {}
  ~Impl();

  void StopLoops();
  // Requests begun and not yet answered on the wire, all loops.
  std::size_t InFlight() const noexcept {
    std::size_t n = 0;
    for (const auto& loop : loops) n += loop->in_flight.load(std::memory_order_acquire);
    return n;
  }

  // Counts an answer under its route and status class (when the server keeps route metrics).
  void Count(int route, int status, engine::Clock::time_point began) const noexcept {
    if (options.route_metrics) options.route_metrics->Record(route, status, engine::Clock::now() - began);
  }

  // The task boundary: a fault that got past the chain's own guard (or came before it) is answered 500
  // like any other fault, and the thread goes on serving.
  template <class F>
  void Guarded(router::HttpResponse& response, F&& run) {
    std::string what;
    try {
      run();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    logger::Entry().Log(logger::Level::kError,
                        "Recovered from panic " + logger::FormatMap({{"error", what}, {"stack_trace", ""}}));
    router::Engine::Fault(response, what);
  }
};

}  // namespace korvane::app
