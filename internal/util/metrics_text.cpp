/*
 * Appends metric families to a caller's string, in the order the calls are made. Family writes the
 * heading; Sample, SampleOf and Histogram write lines made of a name, the label set from Labels
 * and the number from Value, which also ends the line. The caller must call Family before the
 * samples, as nothing here checks it.
 */
#include "internal/util/metrics_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace korvane::util {

namespace {

// Label values escape the backslash, the double quote and the line feed; HELP texts the first and last.
void Escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  Escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsText::Labels(std::span<const Label> labels, std::string_view le) {
  if (labels.empty() && le.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    Escaped(out_, value, true);
    out_ += '"';
  }
  // When there were no other labels, first is still true here, so no stray comma opens the set.
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_ += "le=\"";
    out_ += le;
    out_ += '"';
  }
  out_ += '}';
}

void MetricsText::Value(double value) {
  out_ += ' ';
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // Whole numbers below 1e15 fit a long long with room to spare, so 1200000.0 is written as
    // 1200000.
    fmt::format_to(std::back_inserter(out_), "{}", static_cast<long long>(value));
  } else {
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  out_ += '\n';
}

void MetricsText::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  SampleOf(name, std::span<const Label>(labels.begin(), labels.size()), value);
}

void MetricsText::SampleOf(std::string_view name, std::span<const Label> labels, double value) {
  out_ += name;
  Labels(labels);
  Value(value);
}

void MetricsText::Histogram(std::string_view name, std::span<const Label> labels, const DurationHistogram::Snapshot& h) {
  std::uint64_t cumulative = 0;
  std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    // The snapshot counts each bucket alone but the text wants running totals: counts 2, 3, 1 come
    // out as 2, 5, 6.
    cumulative += h.buckets[i];
    // Bounds go from microseconds to seconds, 2500 giving 0.0025.
    std::string le = i < kDurationBoundsUs.size() ? fmt::format("{}", static_cast<double>(kDurationBoundsUs[i]) / 1e6)
                                                  : std::string("+Inf");
    out_ += bucket;
    Labels(labels, le);
    Value(static_cast<double>(cumulative));
  }
  out_ += name;
  out_ += "_sum";
  Labels(labels);
  Value(static_cast<double>(h.sum_us) / 1e6);
  out_ += name;
  out_ += "_count";
  Labels(labels);
  // The same running total as the +Inf line, so the two agree even if observations arrived while
  // the snapshot was read.
  Value(static_cast<double>(cumulative));
}

}  // namespace korvane::util
