#pragma once

#include <string>

#include "internal/app/http_server.hpp"
#include "internal/db/postgres.hpp"
#include "internal/router/engine.hpp"
#include "internal/router/route_metrics.hpp"
#include "internal/util/outside_calls.hpp"

namespace korvane::app {

// What the metrics page reads; every source lives as long as the server.
struct MetricsSources {
  const router::Engine* engine = nullptr;         // the route table: the rows' labels
  const router::RouteMetrics* routes = nullptr;   // requests per route row and status class
  db::Pool* pool = nullptr;
  const util::OutsideCalls* outside = nullptr;
  const HttpServer* server = nullptr;
};

// The metrics page in the text exposition format. Route series carry the route's method and pattern and
// the status class, and only rows that have served a request are listed, so the page is bounded by the
// route table whatever paths clients send.
std::string RenderMetrics(const MetricsSources& sources);

}  // namespace korvane::app
