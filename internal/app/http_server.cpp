#include "internal/app/http_server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <future>

#include "internal/app/answer_renderer.hpp"
#include "internal/app/http_connection.hpp"
#include "internal/logger/line_writer.hpp"

namespace korvane::app {

namespace {

using engine::Clock;
using engine::Connection;
using engine::Loop;
using engine::tcp;

// A failed accept (descriptors exhausted, memory short) is tried again after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Several loops share the port through SO_REUSEPORT, which would also let a second server bind it.
// A plain bind first keeps "port taken" a failure to start.
Status CheckPortFree(const tcp::endpoint& endpoint) {
  std::uint16_t port = endpoint.port();
  asio::io_context io;
  tcp::acceptor probe(io);
  asio::error_code ec;
  probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp :{}: bind: {}", port, ec.message()));
  return Ok();
}

std::uint16_t ParsePort(const std::string& text, bool& ok) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= 65535;
  return static_cast<std::uint16_t>(value);
}

// The soft descriptor limit raised to the hard one; the limit in force afterwards.
std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

// A few times a second each loop closes its connections whose deadline has passed.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

void Sweep(Loop& loop) {
  loop.sweep.expires_after(kSweepEvery);
  loop.sweep.async_wait([&loop](const asio::error_code& ec) {
    if (ec) return;
    Clock::rep now = Clock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<Connection>> due;
    for (auto& weak : loop.connections) {
      auto c = weak.lock();
      if (!c) continue;
      Clock::rep at = engine::ExpiryOf(*c);
      if (at != 0 && at <= now) due.push_back(std::move(c));
    }
    for (auto& c : due) engine::Expire(*c, now);
    Sweep(loop);
  });
}

void Accept(HttpServer::Impl& s, Loop& loop) {
  loop.acceptor.async_accept([&s, &loop](const asio::error_code& ec, tcp::socket socket) {
    if (!loop.acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or memory): the pending connections stay in the backlog; try again shortly,
      // once something has been closed.
      if (!loop.accept_failing)
        logger::StdLogf("http: accept failed: {}; retrying every {} ms", ec.message(), kAcceptRetry.count());
      loop.accept_failing = true;
      loop.retry.expires_after(kAcceptRetry);
      loop.retry.async_wait([&s, &loop](const asio::error_code& wait_ec) {
        if (!wait_ec) Accept(s, loop);
      });
      return;
    }
    loop.accept_failing = false;
    if (s.connections.fetch_add(1, std::memory_order_relaxed) >= s.options.max_connections || s.draining) {
      s.connections.fetch_sub(1, std::memory_order_relaxed);
      s.refused_connections.fetch_add(1, std::memory_order_relaxed);
      // Over the cap: a short answer if the socket takes it at once, then closed.
      static const std::string bytes = RenderTooManyConnections();
      asio::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(bytes), ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      engine::StartConnection(s, loop, std::move(socket));
    }
    Accept(s, loop);
  });
}

}  // namespace

void HttpServer::Impl::StopLoops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops)
    if (loop->thread.joinable()) loop->thread.join();
}

HttpServer::Impl::~Impl() {
  StopLoops();
  if (workers) workers->Stop();
  // Connections still held by unfinished handlers go with their loop; they must not count any more.
  loops.clear();
}

HttpServer::HttpServer(const router::Engine& engine, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::max_connections() const noexcept { return impl_->options.max_connections; }
std::size_t HttpServer::max_queued() const noexcept { return impl_->options.max_queued; }

HttpServer::Gauges HttpServer::Read() const noexcept {
  const Impl& s = *impl_;
  constexpr auto relaxed = std::memory_order_relaxed;
  return Gauges{.connections = s.connections.load(relaxed),
                .queued = s.queued.load(relaxed),
                .in_flight = s.InFlight(),
                .body_bytes = s.bodies.held(),
                .event_streams = s.open_streams.load(relaxed),
                .refused_queue = s.refused_queue.load(relaxed),
                .refused_connections = s.refused_connections.load(relaxed),
                .refused_bodies = s.refused_bodies.load(relaxed)};
}

Status HttpServer::Start() {
  Impl& s = *impl_;
  bool ok = false;
  std::uint16_t port = ParsePort(s.options.port, ok);
  if (!ok) return Fail(fmt::format("listen tcp: address {}: invalid port", s.options.port));
  asio::ip::address address = asio::ip::address_v4::any();
  if (!s.options.address.empty()) {
    asio::error_code bad;
    address = asio::ip::make_address(s.options.address, bad);
    if (bad) return Fail(fmt::format("listen tcp: address {}: invalid address", s.options.address));
  }
  tcp::endpoint endpoint(address, port);

  // Bodies of a MiB or more get a mapping of their own, given back to the system when the request ends,
  // instead of staying in the heap after a burst of uploads.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  std::size_t descriptors = RaiseDescriptorLimit();
  std::size_t room = descriptors > 512 ? descriptors - 256 : descriptors / 2;
  if (s.options.max_connections == 0) s.options.max_connections = 10000;
  s.options.max_connections = std::max<std::size_t>(1, std::min(s.options.max_connections, room));
  if (s.options.workers == 0) s.options.workers = 1;
  if (s.options.max_queued == 0) s.options.max_queued = 4 * s.options.workers;

  std::size_t budget = s.options.body_budget;
  if (s.options.signed_in_user) {
    if (s.options.anonymous_body_share == 0) s.options.anonymous_body_share = budget / 16;
    if (s.options.user_body_share == 0) s.options.user_body_share = budget / 4;
  }
  s.bodies.Configure(budget, s.options.anonymous_body_share, s.options.user_body_share);

  if (auto free = CheckPortFree(endpoint); !free) return free;
  s.workers = std::make_unique<util::ThreadPool>(s.options.workers);
  std::size_t loops = std::max<std::size_t>(1, s.options.io_threads);
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>();
    asio::error_code ec;
    loop->acceptor.open(endpoint.protocol(), ec);
    if (!ec) loop->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) loop->acceptor.set_option(ReusePort(true), ec);
    if (!ec) loop->acceptor.bind(endpoint, ec);
    if (!ec) loop->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      s.loops.clear();
      return Fail(fmt::format("listen tcp :{}: {}", s.options.port, ec.message()));
    }
    Accept(s, *loop);
    Sweep(*loop);
    s.loops.push_back(std::move(loop));
  }
  for (auto& loop : s.loops)
    loop->thread = std::thread([io = &loop->io] {
      // The log lines of the answers made on the loop in one wake-up go out in one write, once those
      // answers are made; what is left when the loop stops is written as it ends.
      logger::GatherLines(
          [](void* context) {
            asio::post(*static_cast<asio::io_context*>(context), [] { logger::FlushGathered(); });
          },
          io);
      io->run();
      logger::FlushGathered();
    });
  return Ok();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  Impl& s = *impl_;
  auto until = Clock::now() + deadline;
  s.draining = true;
  // Every loop closes its acceptor and its idle connections on its own thread; the closing tasks own what
  // they signal, so a loop that is late (a long inline answer) cannot touch anything this call has left.
  std::vector<std::future<void>> closed;
  for (auto& loop : s.loops) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(loop->io, [loop = loop.get(), done] {
      asio::error_code ec;
      loop->acceptor.close(ec);
      loop->retry.cancel();
      std::vector<std::shared_ptr<Connection>> open;
      for (auto& weak : loop->connections)
        if (auto c = weak.lock()) open.push_back(std::move(c));
      for (auto& c : open) engine::Drain(*c);
      done->set_value();
    });
  }
  // One deadline for the whole shutdown, however many loops there are.
  for (auto& f : closed) f.wait_until(until);

  bool finished = true;
  while (s.InFlight() != 0) {
    if (Clock::now() >= until) {
      finished = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s.StopLoops();
  if (!finished) return Fail("context deadline exceeded");
  s.workers->Stop();
  return Ok();
}

}  // namespace korvane::app
