#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/util/metrics_text.hpp"

namespace korvane::router {

// The request counter and duration histogram of every route row and status class, in fixed arrays made
// when the route table is complete: recording a request is an index and two relaxed additions, with no
// lock and no allocation. Requests without a route (404s, redirects, heads refused before a route was
// known) share one extra row, so the series are bounded by the route table.
//
// The arrays come in a few shards, each thread adding to one of its own (drawn in turn when the thread
// first records), so the event loops and workers answering the same route at once do not pass one
// cache line between their cores; a reader sums the shards.
class RouteMetrics {
 public:
  static constexpr int kStatusClasses = 5;  // 1xx .. 5xx
  static constexpr std::size_t kShards = 8;

  explicit RouteMetrics(std::size_t routes)
      : routes_(routes), cells_(std::make_unique<util::DurationHistogram[]>(kShards * Cells(routes))) {}

  // route: a Dispatch's row, or -1 (or anything out of range) for none.
  void Record(int route, int status, std::chrono::steady_clock::duration took) noexcept {
    std::size_t row = route >= 0 && static_cast<std::size_t>(route) < routes_ ? static_cast<std::size_t>(route) : routes_;
    int status_class = status / 100;
    if (status_class < 1 || status_class > kStatusClasses) status_class = 5;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    Shard(ThreadShard())[Index(row, status_class)].Observe(us > 0 ? static_cast<std::uint64_t>(us) : 0);
  }

  std::size_t routes() const noexcept { return routes_; }

  // The counts of a row (0 .. routes(); the last: requests without a route) and status class (1 .. 5),
  // summed over the shards.
  util::DurationHistogram::Snapshot Read(std::size_t row, int status_class) const noexcept {
    util::DurationHistogram::Snapshot total;
    for (std::size_t s = 0; s < kShards; ++s) total.Add(Shard(s)[Index(row, status_class)]);
    return total;
  }

 private:
  static std::size_t Cells(std::size_t routes) { return (routes + 1) * kStatusClasses; }
  static std::size_t Index(std::size_t row, int status_class) {
    return row * kStatusClasses + static_cast<std::size_t>(status_class - 1);
  }
  static std::size_t ThreadShard() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }
  util::DurationHistogram* Shard(std::size_t s) const noexcept { return cells_.get() + s * Cells(routes_); }

  std::size_t routes_;
  std::unique_ptr<util::DurationHistogram[]> cells_;
};

}  // namespace korvane::router
