#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Counters and histograms as relaxed atomics, cheap enough for every request, and the text format the
// metrics collector reads ("# HELP", "# TYPE", one sample per line).
namespace korvane::util {

// Upper bounds of the duration buckets, in microseconds: half a millisecond to thirty seconds (the
// longest a request may take). A duration past the last falls into +Inf only.
inline constexpr std::array<std::uint64_t, 15> kDurationBoundsUs{
    500, 1'000, 2'500, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000,
    10'000'000, 30'000'000};

// One histogram of durations: a count per bucket (not cumulative; +Inf last) and the sum. The total is
// the buckets' sum, so an observation costs two relaxed additions.
struct DurationHistogram {
  std::array<std::atomic<std::uint64_t>, kDurationBoundsUs.size() + 1> buckets{};
  std::atomic<std::uint64_t> sum_us{0};

  void Observe(std::uint64_t us) noexcept {
    std::size_t i = 0;
    while (i < kDurationBoundsUs.size() && us > kDurationBoundsUs[i]) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    sum_us.fetch_add(us, std::memory_order_relaxed);
  }
  std::uint64_t Count() const noexcept {
    std::uint64_t n = 0;
    for (const auto& b : buckets) n += b.load(std::memory_order_relaxed);
    return n;
  }

  // The counts as read at one moment, plain numbers (sums of several histograms).
  struct Snapshot {
    std::array<std::uint64_t, kDurationBoundsUs.size() + 1> buckets{};
    std::uint64_t sum_us = 0;
    void Add(const DurationHistogram& h) noexcept {
      for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.buckets[i].load(std::memory_order_relaxed);
      sum_us += h.sum_us.load(std::memory_order_relaxed);
    }
    std::uint64_t Count() const noexcept {
      std::uint64_t n = 0;
      for (auto b : buckets) n += b;
      return n;
    }
  };
  Snapshot Read() const noexcept {
    Snapshot s;
    s.Add(*this);
    return s;
  }
};

using Label = std::pair<std::string_view, std::string_view>;

// Writes the exposition text into `out`. Families are written whole, one after the other: HELP and TYPE,
// then their samples.
class MetricsText {
 public:
  explicit MetricsText(std::string& out) : out_(out) {}

  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void SampleOf(std::string_view name, std::span<const Label> labels, double value);
  // A histogram's lines (name_bucket with "le", name_sum in seconds, name_count) under the labels.
  void Histogram(std::string_view name, std::span<const Label> labels, const DurationHistogram::Snapshot& h);

 private:
  void Labels(std::span<const Label> labels, std::string_view le = {});
  void Value(double value);
  std::string& out_;
};

}  // namespace korvane::util
