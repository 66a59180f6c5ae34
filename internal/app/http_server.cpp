#include "internal/app/http_server.hpp"

#include <fmt/format.h>
#include <restinio/all.hpp>

#include <atomic>
#include <charconv>
#include <future>
#include <thread>

#include "internal/logger/logger.hpp"
#include "internal/util/thread_pool.hpp"

namespace korvane::app {

namespace {

// One event loop per I/O thread, each with its own acceptor on the shared port: connections never move
// between threads, so nothing on a loop needs a strand or a lock.
using Traits = restinio::single_thread_traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t>;
using Server = restinio::http_server_t<Traits>;
using ReusePort = restinio::asio_ns::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Several loops share the port through SO_REUSEPORT, which would also let a second server bind it.
// A plain bind first keeps "port taken" a failure to start.
Status CheckPortFree(std::uint16_t port) {
  restinio::asio_ns::io_context io;
  restinio::asio_ns::ip::tcp::acceptor probe(io);
  restinio::asio_ns::error_code ec;
  restinio::asio_ns::ip::tcp::endpoint endpoint(restinio::asio_ns::ip::address_v4::any(), port);
  probe.open(endpoint.protocol(), ec);
  if (!ec) probe.set_option(restinio::asio_ns::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp :{}: bind: {}", port, ec.message()));
  return Ok();
}

struct Loop {
  restinio::asio_ns::io_context io{1};
  std::unique_ptr<Server> server;
  std::thread thread;
};

std::uint16_t ParsePort(const std::string& text, bool& ok) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  ok = !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= 65535;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

struct HttpServer::Impl {
  const router::Engine& engine;
  HttpServerOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<util::ThreadPool> workers;

  std::atomic<std::size_t> in_flight{0};       // accepted and not yet answered
  std::atomic<std::size_t> pending_writes{0};  // answered and not yet on the wire
  std::atomic<bool> draining{false};

  Impl(const router::Engine& e, HttpServerOptions o) : engine(e), options(std::move(o)) {}

  void Begin() { in_flight.fetch_add(1, std::memory_order_relaxed); }
  void End() { in_flight.fetch_sub(1, std::memory_order_release); }
  void Written() { pending_writes.fetch_sub(1, std::memory_order_release); }

  // Waits until the counter is zero or the time is up; true when it reached zero.
  static bool WaitZero(const std::atomic<std::size_t>& counter, std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (counter.load(std::memory_order_acquire) != 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void StopLoops() {
    for (auto& loop : loops) loop->io.stop();
    for (auto& loop : loops)
      if (loop->thread.joinable()) loop->thread.join();
  }

  restinio::request_handling_status_t Handle(const restinio::request_handle_t& req) {
    Begin();
    // One allocation holds what the request needs until it is answered.
    struct Exchange {
      router::HttpRequest request;
      router::Dispatch dispatch;
    };
    auto exchange = std::make_shared<Exchange>();
    router::HttpRequest& request = exchange->request;
    const auto& header = req->header();
    request.method = header.method().c_str();
    request.raw_path = std::string(header.path());
    request.raw_query = std::string(header.query());
    header.for_each_field([&](const restinio::http_header_field_t& field) {
      request.headers.Add(std::string(field.name()), std::string(field.value()));
    });
    request.body = req->body();
    request.deadline = std::chrono::steady_clock::now() + options.request_timeout;

    exchange->dispatch = engine.Resolve(request);
    if (exchange->dispatch.options.run_inline) {
      router::HttpResponse response;
      Run(exchange->dispatch, request, response);
      Reply(req, response);
    } else {
      workers->Post([this, req, exchange = std::move(exchange)] {
        router::HttpResponse response;
        Run(exchange->dispatch, exchange->request, response);
        Reply(req, response);
      });
    }
    return restinio::request_accepted();
  }

  // The task boundary: a fault that got past the chain's own guard (or came before it) is answered 500
  // like any other fault, and the thread goes on serving.
  void Run(const router::Dispatch& dispatch, router::HttpRequest& request, router::HttpResponse& response) {
    std::string what;
    try {
      engine.Execute(dispatch, request, response);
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

  void Reply(const restinio::request_handle_t& req, router::HttpResponse& response) {
    try {
      restinio::http_status_line_t status{restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
                                          std::string(router::StatusText(response.status))};
      auto send = [&](auto builder, auto&& put_body) {
        for (auto& [name, value] : response.headers.fields()) builder.append_header(name, value);
        if (draining.load()) builder.connection_close();
        put_body(builder);
        pending_writes.fetch_add(1, std::memory_order_relaxed);
        builder.done([this](const auto&) { Written(); });
      };
      if (req->header().method() == restinio::http_method_head()) {
        // The answer to HEAD is the header of the answer to GET: the length is told, the body is not sent
        // (on a kept-alive connection it would be read as the start of the next answer).
        send(req->create_response<restinio::user_controlled_output_t>(status),
             [&](auto& builder) { builder.set_content_length(response.body.size()); });
      } else {
        send(req->create_response(status), [&](auto& builder) { builder.set_body(std::move(response.body)); });
      }
    } catch (...) {
      // The connection went away while the request ran: there is nobody left to answer.
    }
    End();
  }
};

HttpServer::HttpServer(const router::Engine& engine, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->StopLoops();
  if (impl_->workers) impl_->workers->Stop();
}

Status HttpServer::Start() {
  Impl& s = *impl_;
  bool ok = false;
  std::uint16_t port = ParsePort(s.options.port, ok);
  if (!ok) return Fail(fmt::format("listen tcp: address {}: invalid port", s.options.port));

  auto limits = restinio::incoming_http_msg_limits_t{}
                    .max_url_size(64 * 1024)
                    .max_field_name_size(8 * 1024)
                    .max_field_value_size(64 * 1024)
                    .max_field_count(200)
                    .max_body_size(s.options.max_body);
  if (auto free = CheckPortFree(port); !free) return free;
  s.workers = std::make_unique<util::ThreadPool>(s.options.workers);
  std::size_t loops = std::max<std::size_t>(1, s.options.io_threads);
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>();
    auto settings = restinio::server_settings_t<Traits>{}
                        .port(port)
                        .address("0.0.0.0")
                        .buffer_size(16 * 1024)
                        .read_next_http_message_timelimit(s.options.idle_timeout)
                        .write_http_response_timelimit(s.options.write_timeout)
                        .handle_request_timeout(s.options.request_timeout + std::chrono::seconds(5))
                        .max_pipelined_requests(16)
                        .incoming_http_msg_limits(limits)
                        .acceptor_options_setter([](restinio::acceptor_options_t& options) {
                          options.set_option(restinio::asio_ns::socket_base::reuse_address(true));
                          options.set_option(ReusePort(true));
                        })
                        .request_handler([&s](auto req) { return s.Handle(req); });
    loop->server = std::make_unique<Server>(restinio::external_io_context(loop->io), std::move(settings));
    try {
      loop->server->open_sync();
    } catch (const std::exception& e) {
      s.loops.push_back(std::move(loop));
      s.StopLoops();
      return Fail(fmt::format("listen tcp :{}: {}", s.options.port, e.what()));
    }
    s.loops.push_back(std::move(loop));
  }
  for (auto& loop : s.loops) loop->thread = std::thread([io = &loop->io] { io->run(); });
  return Ok();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  Impl& s = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  s.draining = true;
  // Every loop closes its acceptor on its own thread; the closing tasks own what they signal, so a loop
  // that is late (a long inline answer) cannot touch anything this call has already left behind.
  std::vector<std::future<void>> closed;
  for (auto& loop : s.loops) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    restinio::asio_ns::post(loop->io, [server = loop->server.get(), done] {
      try {
        server->close_sync();
      } catch (...) {
        // A loop whose acceptor cannot be closed still stops with the others below.
      }
      done->set_value();
    });
  }
  // One deadline for the whole shutdown, however many loops there are.
  for (auto& f : closed) f.wait_until(until);

  bool finished = Impl::WaitZero(s.in_flight, until - std::chrono::steady_clock::now());
  // Give the last answers a moment to reach the wire before the loops stop.
  if (finished) Impl::WaitZero(s.pending_writes, std::chrono::seconds(2));
  s.StopLoops();
  if (!finished) return Fail("context deadline exceeded");
  s.workers->Stop();
  return Ok();
}

}  // namespace korvane::app
