#include "internal/app/http_server.hpp"

#include <fmt/format.h>
#include <restinio/all.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/util/thread_pool.hpp"

namespace korvane::app {

namespace {

using Traits = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t>;
using Server = restinio::http_server_t<Traits>;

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
  restinio::asio_ns::io_context io{static_cast<int>(options.io_threads)};
  std::unique_ptr<Server> server;
  std::unique_ptr<util::ThreadPool> workers;
  std::vector<std::thread> io_threads;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;       // accepted and not yet answered
  std::size_t pending_writes = 0;  // answered and not yet on the wire
  std::atomic<bool> draining{false};

  Impl(const router::Engine& e, HttpServerOptions o) : engine(e), options(std::move(o)) {}

  void Begin() {
    std::lock_guard lock(mutex);
    ++in_flight;
  }

  void End() {
    std::lock_guard lock(mutex);
    --in_flight;
    idle.notify_all();
  }

  void Written() {
    std::lock_guard lock(mutex);
    --pending_writes;
    idle.notify_all();
  }

  restinio::request_handling_status_t Handle(const restinio::request_handle_t& req) {
    Begin();
    auto request = std::make_shared<router::HttpRequest>();
    const auto& header = req->header();
    request->method = header.method().c_str();
    request->raw_path = std::string(header.path());
    request->raw_query = std::string(header.query());
    header.for_each_field([&](const restinio::http_header_field_t& field) {
      request->headers.Add(std::string(field.name()), std::string(field.value()));
    });
    request->body = req->body();
    request->deadline = std::chrono::steady_clock::now() + options.request_timeout;

    auto dispatch = std::make_shared<router::Dispatch>(engine.Resolve(*request));
    auto run = [this, req, request, dispatch] {
      router::HttpResponse response;
      engine.Execute(*dispatch, *request, response);
      Reply(req, response);
    };
    if (dispatch->options.run_inline)
      run();
    else
      workers->Post(std::move(run));
    return restinio::request_accepted();
  }

  void Reply(const restinio::request_handle_t& req, router::HttpResponse& response) {
    try {
      restinio::http_status_line_t status{restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
                                          std::string(router::StatusText(response.status))};
      auto send = [&](auto builder, auto&& put_body) {
        for (auto& [name, value] : response.headers.fields()) builder.append_header(name, value);
        if (draining.load()) builder.connection_close();
        put_body(builder);
        {
          std::lock_guard lock(mutex);
          ++pending_writes;
        }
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
    }
    End();
  }
};

HttpServer::HttpServer(const router::Engine& engine, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->io.stop();
  for (auto& t : impl_->io_threads)
    if (t.joinable()) t.join();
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
  auto settings = restinio::server_settings_t<Traits>{}
                      .port(port)
                      .address("0.0.0.0")
                      .buffer_size(16 * 1024)
                      .read_next_http_message_timelimit(s.options.idle_timeout)
                      .write_http_response_timelimit(s.options.write_timeout)
                      .handle_request_timeout(s.options.request_timeout + std::chrono::seconds(5))
                      .max_pipelined_requests(16)
                      .concurrent_accepts_count(s.options.io_threads)
                      .incoming_http_msg_limits(limits)
                      .request_handler([&s](auto req) { return s.Handle(req); });
  s.workers = std::make_unique<util::ThreadPool>(s.options.workers);
  s.server = std::make_unique<Server>(restinio::external_io_context(s.io), std::move(settings));
  try {
    s.server->open_sync();
  } catch (const std::exception& e) {
    return Fail(fmt::format("listen tcp :{}: {}", s.options.port, e.what()));
  }
  for (std::size_t i = 0; i < s.options.io_threads; ++i) s.io_threads.emplace_back([&s] { s.io.run(); });
  return Ok();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  Impl& s = *impl_;
  s.draining = true;
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  restinio::asio_ns::post(s.io, [&] {
    try {
      s.server->close_sync();
    } catch (...) {
    }
    closed.set_value();
  });
  closed_future.wait_for(std::chrono::seconds(5));

  bool finished;
  {
    std::unique_lock lock(s.mutex);
    finished = s.idle.wait_for(lock, deadline, [&] { return s.in_flight == 0; });
    // Give the last answers a moment to reach the wire before the I/O threads stop.
    if (finished) s.idle.wait_for(lock, std::chrono::seconds(2), [&] { return s.pending_writes == 0; });
  }
  s.io.stop();
  for (auto& t : s.io_threads)
    if (t.joinable()) t.join();
  s.io_threads.clear();
  if (!finished) return Fail("context deadline exceeded");
  s.workers->Stop();
  return Ok();
}

}  // namespace korvane::app
