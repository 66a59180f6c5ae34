/*
 * Covers the path of a request metric from settings to printed text. The first test turns the
 * metrics port setting into an optional host and port, or an error. The second writes a counter
 * and a histogram into a string and compares the text. The third records requests by route index,
 * status and duration, then reads the counts back per row and status class, including under twelve
 * concurrent writers.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "internal/router/route_metrics.hpp"
#include "internal/util/metrics_text.hpp"

namespace korvane {
namespace {

TEST(MetricsListenAddress, PortAloneOrAnIpAndAPort) {
  struct Case {
    const char* value;
    bool ok;
    bool on;
    const char* host;
    const char* port;
  } cases[] = {
      {"", true, false, "", ""},
      {"0", true, false, "", ""},
      {"9464", true, true, "", "9464"},
      {"127.0.0.1:9464", true, true, "127.0.0.1", "9464"},
      {"[::1]:9464", true, true, "::1", "9464"},
      {"localhost:9464", false, false, "", ""},
      {":9464", false, false, "", ""},
      {"127.0.0.1:", false, false, "", ""},
      {"127.0.0.1:0", false, false, "", ""},
      {"65536", false, false, "", ""},
      {"94x4", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    config::Server server;
    server.MetricsPort = c.value;
    auto address = config::MetricsListenAddress(server);
    ASSERT_EQ(address.has_value(), c.ok);
    if (!c.ok) {
      // rfind with start position 0 can match only at the very beginning, so this checks that the
      // message opens with the setting's name.
      EXPECT_EQ(address.error().message().rfind("'server.metrics-port' ", 0), 0u) << address.error().message();
      continue;
    }
    // Two levels are told apart here: the outer result says the setting is valid, the inner
    // optional says metrics are on. An empty value and "0" are both valid and off.
    ASSERT_EQ(address->has_value(), c.on);
    if (c.on) {
      EXPECT_EQ((*address)->host, c.host);
      EXPECT_EQ((*address)->port, c.port);
    }
  }
  // A bad value stops the configuration from loading.
  auto parsed = config::ParseConfig("server:\n  metrics-port: \"nine\"\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "failed to unmarshal config: 'server.metrics-port' cannot parse 'nine' as a port");
}

TEST(MetricsText, EscapesLabelValuesAndWritesCumulativeBuckets) {
  std::string out;
  util::MetricsText m(out);
  m.Family("x_total", "counter", "Help with \\ and\nline.");
  m.Sample("x_total", {{"path", "a\"b\\c\nd"}}, 3);
  util::DurationHistogram h;
  h.Observe(0);          // first bucket (le 0.0005)
  h.Observe(500);        // on the bound: still the first
  h.Observe(501);        // the second (le 0.001)
  h.Observe(60'000'000);  // past the last bound: +Inf only
  std::array<util::Label, 1> labels{util::Label{"route", "/r"}};
  m.Histogram("d_seconds", labels, h.Read());
  // Cutting at the first "d_seconds" leaves just the counter's text, compared byte for byte. Help
  // text escapes backslash and newline, while a label value also escapes the double quote.
  EXPECT_EQ(out.substr(0, out.find("d_seconds")),
            "# HELP x_total Help with \\\\ and\\nline.\n# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\"} 3\n");
  EXPECT_NE(out.find("d_seconds_bucket{route=\"/r\",le=\"0.0005\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("d_seconds_bucket{route=\"/r\",le=\"0.001\"} 3\n"), std::string::npos) << out;
  // Buckets are cumulative, so the 30 second bucket still holds 3 and the 60 second observation
  // first appears in +Inf, which equals the count.
  EXPECT_NE(out.find("d_seconds_bucket{route=\"/r\",le=\"30\"} 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("d_seconds_bucket{route=\"/r\",le=\"+Inf\"} 4\n"), std::string::npos) << out;
  // Observations are in microseconds and the output in seconds: 0 + 500 + 501 + 60000000 =
  // 60001001, printed as 60.001001.
  EXPECT_NE(out.find("d_seconds_sum{route=\"/r\"} 60.001001\n"), std::string::npos) << out;
  EXPECT_NE(out.find("d_seconds_count{route=\"/r\"} 4\n"), std::string::npos) << out;
}

TEST(RouteMetrics, StatusClassesAndOneRowForRequestsWithoutARoute) {
  // Two routes give rows 0 and 1; row 2, one past the last route, gathers the requests without a
  // route.
  router::RouteMetrics metrics(2);
  using std::chrono::milliseconds;
  metrics.Record(0, 200, milliseconds(1));
  metrics.Record(0, 204, milliseconds(1));
  metrics.Record(1, 503, milliseconds(1));
  metrics.Record(-1, 404, milliseconds(1));
  metrics.Record(7, 301, milliseconds(1));  // no such row: counted as without a route
  metrics.Record(1, 999, milliseconds(1));  // no class of its own: counted with the server's faults
  EXPECT_EQ(metrics.Read(0, 2).Count(), 2u);
  EXPECT_EQ(metrics.Read(1, 5).Count(), 2u);
  EXPECT_EQ(metrics.Read(2, 4).Count(), 1u);
  EXPECT_EQ(metrics.Read(2, 3).Count(), 1u);
  EXPECT_EQ(metrics.Read(0, 5).Count(), 0u);

  // Threads add to shards of their own; a read sums them all.
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) metrics.Record(1, 201, milliseconds(2));
    });
  for (auto& t : threads) t.join();
  auto read = metrics.Read(1, 2);
  // Row 1 had no 2xx requests before the threads ran, so 12 threads of 1000 records give exactly
  // 12000, at 2000 microseconds apiece.
  EXPECT_EQ(read.Count(), 12'000u);
  EXPECT_EQ(read.sum_us, 12'000u * 2'000u);
}

}  // namespace
}  // namespace korvane
