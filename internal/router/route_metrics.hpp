#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/util/metrics_text.hpp"

namespace korvane::router {

// The request counter and duration histogram of every route row and status class, in one fixed array
// made when the route table is complete: recording a request is an index and two relaxed additions, with
// no lock and no allocation. Requests without a route (404s, redirects, heads refused before a route
// was known) share one extra row, so the series are bounded by the route table.
class RouteMetrics {
 public:
  static constexpr int kStatusClasses = 5;  // 1xx .. 5xx

  explicit RouteMetrics(std::size_t routes)
      : routes_(routes), cells_(std::make_unique<util::DurationHistogram[]>((routes + 1) * kStatusClasses)) {}

  // route: a Dispatch's row, or -1 (or anything out of range) for none.
  void Record(int route, int status, std::chrono::steady_clock::duration took) noexcept {
    std::size_t row = route >= 0 && static_cast<std::size_t>(route) < routes_ ? static_cast<std::size_t>(route) : routes_;
    int status_class = status / 100;
    if (status_class < 1 || status_class > kStatusClasses) status_class = 5;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    cells_[row * kStatusClasses + static_cast<std::size_t>(status_class - 1)].Observe(us > 0 ? static_cast<std::uint64_t>(us) : 0);
  }

  std::size_t routes() const noexcept { return routes_; }
  // row: 0 .. routes() (the last: requests without a route); status_class: 1 .. 5.
  const util::DurationHistogram& Cell(std::size_t row, int status_class) const noexcept {
    return cells_[row * kStatusClasses + static_cast<std::size_t>(status_class - 1)];
  }

 private:
  std::size_t routes_;
  std::unique_ptr<util::DurationHistogram[]> cells_;
};

}  // namespace korvane::router
