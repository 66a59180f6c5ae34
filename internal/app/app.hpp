#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "internal/db/listener.hpp"
#include "internal/db/postgres.hpp"
#include "internal/processor/audit_processor.hpp"
#include "internal/router/route_metrics.hpp"
#include "internal/router/router.hpp"
#include "internal/util/outside_calls.hpp"
#include "internal/util/error.hpp"

namespace korvane::app {

class HttpServer;
}  // namespace korvane::app

namespace korvane::service {
class NotificationStreamHub;
}  // namespace korvane::service

namespace korvane::app {
class AuditAnchorer;

// Builds every component once, in a fixed order, and serves until SIGINT or SIGTERM.
class App {
 public:
  explicit App(std::shared_ptr<db::Pool> db);
  ~App();

  Status Initialize(const config::Config& config);
  // Serves until a signal, then shuts down gracefully within 30 seconds; returns only after shutdown.
  Status Start(const std::string& port);

 private:
  std::shared_ptr<db::Pool> db_;
  // The database's notifications, on a connection of their own; shared by whatever keeps copies of
  // database state or waits for changes (subscribe before Start, or accept one reconnection).
  std::shared_ptr<db::Listener> listener_;
  config::Server server_settings_;
  std::unique_ptr<router::Router> router_;
  std::unique_ptr<router::Engine> engine_;
  std::unique_ptr<HttpServer> server_;
  // Feeds this process's event streams; declared after the server, so it goes first.
  std::shared_ptr<service::NotificationStreamHub> stream_hub_;
  std::shared_ptr<const processor::AuditProcessor> audit_;
  std::shared_ptr<util::OutsideCalls> outside_calls_;
  std::unique_ptr<router::RouteMetrics> route_metrics_;
  // The metrics listener (server.metrics-port): an engine and a server of its own, so scraping never
  // waits behind the API's connections or workers.
  std::unique_ptr<router::Engine> metrics_engine_;
  std::unique_ptr<HttpServer> metrics_server_;
  // Starts the metrics listener when the settings ask for one.
  Status StartMetrics();
  // The user a request's bearer token names, checked without the database (see HttpServerOptions).
  std::function<std::optional<std::string>(std::string_view)> signed_in_user_;
};

}  // namespace korvane::app
