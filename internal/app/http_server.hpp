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
  std::chrono::seconds read_timeout{15};
  std::chrono::seconds write_timeout{15};
  std::chrono::seconds idle_timeout{60};
  // The time a request may take from its arrival to its answer; the request context carries it as deadline.
  std::chrono::seconds request_timeout{30};
  std::size_t max_body = 24 * 1024 * 1024;  // a little above the largest upload
};

// The HTTP engine behind our own request and answer types. The I/O threads only read, write and accept;
// requests run on a worker pool, except the cheap ones the engine marks to run inline.
class HttpServer {
 public:
  HttpServer(const router::Engine& engine, HttpServerOptions options);
  ~HttpServer();

  // Binds the port and starts serving.
  Status Start();
  // Stops accepting, lets the requests in flight finish (answers carry "Connection: close") until none is
  // left or the deadline passes, then stops. Fails when the deadline passed with requests still running.
  Status Shutdown(std::chrono::steady_clock::duration deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::app
