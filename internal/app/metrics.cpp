/*
 * Builds the metrics page as one string, read from the live sources at the moment of the call.
 * RenderMetrics passes a single text writer through the groups in turn: routes, server, outside
 * calls, database pool, statement errors, process and build. A group that depends on a source
 * pointer is left out when that pointer is null; the last three need none. Each family is declared
 * before its samples are written. The groups are read one after another, so figures from different
 * groups can be moments apart.
 */
#include "internal/app/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/constants/build_info.hpp"

namespace korvane::app {

namespace {

using util::Label;

// Readings of the running process, in the units the page shows. A reading that fails leaves its
// field at 0, so 0 here can mean unknown.
struct ProcessFacts {
  double resident_bytes = 0;
  double cpu_seconds = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time = 0;
};

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's start in seconds since the epoch: its start in clock ticks after boot plus the boot time.
double StartTime() {
  // Worked out on the first call and kept: the start cannot change while the process runs, and the
  // initialisation of a local static is safe when several threads arrive at once.
  static const double start = [] {
    std::string stat = ReadFile("/proc/self/stat");
    // The second field is the program name in parentheses, which may itself hold blanks and
    // parentheses, so counting fields from the start could go wrong. The last ")" ends the name
    // for certain; skipping it and the blank after it lands on field 3.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; starttime is field 22.
    unsigned long long ticks = 0;
    // The counter carries the field's own number: the first word read is field 3, and the
    // twentieth is field 22, the only one converted.
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) ticks = std::stoull(field);
    std::istringstream boot(ReadFile("/proc/stat"));
    std::string line;
    double btime = 0;
    // The prefix with its blank is six characters long, so "btime 1700000000" gives 1700000000.
    while (std::getline(boot, line))
      if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
    // Ticks become seconds through the system's tick rate: 12345 ticks at 100 a second add 123.45
    // to the boot time.
    return btime + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }();
  return start;
}

// Gathers each reading on its own, so one that fails does not stop the others.
ProcessFacts ReadProcess() {
  ProcessFacts facts;
  unsigned long long size = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The second number is the resident size in pages, not bytes: 2560 pages of 4096 bytes are
    // 10485760 bytes.
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
      facts.resident_bytes = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }
  rusage usage{};
  // User and system time are added part by part: 1 s 700000 us and 0 s 600000 us give 1 + 1.3 =
  // 2.3 seconds.
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    facts.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    int count = 0;
    // Each open descriptor is one entry named by its number; the names beginning with a dot are
    // the directory's own "." and "..".
    while (dirent* entry = ::readdir(fds))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(fds);
    facts.open_fds = count - 1;  // less the directory being read
  }
  rlimit limit{};
  // Only the soft limit is reported, as it is the one enforced. With no limit set the field stays
  // 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    facts.max_fds = static_cast<double>(limit.rlim_cur);
  facts.start_time = StartTime();
  return facts;
}

// Indexed by status class less one, so class 2 finds "2xx" at index 1. The order must follow the
// classes.
constexpr std::array<std::string_view, router::RouteMetrics::kStatusClasses> kStatusClassLabels{"1xx", "2xx", "3xx",
                                                                                                  "4xx", "5xx"};

// Writes the two route families from the same cells. Row numbers of the counters must match the
// positions in the engine's route table, since the labels are looked up by row.
void RouteSeries(util::MetricsText& m, const MetricsSources& s) {
  const auto& labels = s.engine->Routes();
  std::size_t rows = s.routes->routes();
  auto each = [&](auto&& fn) {
    // The bound is inclusive: with 40 routes, rows 0 to 39 are routes and row 40 holds the
    // requests that matched none.
    for (std::size_t row = 0; row <= rows; ++row) {
      std::string_view method = row < rows && row < labels.size() ? std::string_view(labels[row].method) : "";
      std::string_view route = row < rows && row < labels.size() ? std::string_view(labels[row].pattern) : "unmatched";
      for (int c = 1; c <= router::RouteMetrics::kStatusClasses; ++c) {
        auto cell = s.routes->Read(row, c);
        std::uint64_t count = cell.Count();
        if (count == 0) continue;
        std::array<Label, 3> l{Label{"method", method}, Label{"route", route}, Label{"status", kStatusClassLabels[c - 1]}};
        fn(l, cell, count);
      }
    }
  };
  m.Family("korvane_http_requests_total", "counter",
           "Requests answered, by route pattern and status class (route \"unmatched\": no route).");
  each([&](const auto& l, const auto&, std::uint64_t count) {
    m.SampleOf("korvane_http_requests_total", l, static_cast<double>(count));
  });
  m.Family("korvane_http_request_duration_seconds", "histogram",
           "Time from a request's first byte to its answer, by route pattern and status class.");
  // A second walk over the cells, because the text format wants all samples of a family together.
  // The cells are read anew, so a request answered between the walks may appear here and not in
  // the counter above.
  each([&](const auto& l, const auto& cell, std::uint64_t) { m.Histogram("korvane_http_request_duration_seconds", l, cell); });
}

}  // namespace

std::string RenderMetrics(const MetricsSources& s) {
  std::string out;
  out.reserve(64 * 1024);
  util::MetricsText m(out);

  // Both are needed: the engine gives the labels, the counters give the numbers.
  if (s.engine && s.routes) RouteSeries(m, s);

  if (s.server) {
    HttpServer::Gauges g = s.server->Read();
    m.Family("korvane_http_open_connections", "gauge", "Client connections open now.");
    m.Sample("korvane_http_open_connections", {}, static_cast<double>(g.connections));
    m.Family("korvane_http_max_connections", "gauge", "Most client connections open at once.");
    m.Sample("korvane_http_max_connections", {}, static_cast<double>(s.server->max_connections()));
    m.Family("korvane_http_requests_in_flight", "gauge", "Requests begun and not yet answered.");
    m.Sample("korvane_http_requests_in_flight", {}, static_cast<double>(g.in_flight));
    m.Family("korvane_http_queued_requests", "gauge", "Requests waiting for a request worker.");
    m.Sample("korvane_http_queued_requests", {}, static_cast<double>(g.queued));
    m.Family("korvane_http_max_queued_requests", "gauge", "Most requests waiting for a worker before 503.");
    m.Sample("korvane_http_max_queued_requests", {}, static_cast<double>(s.server->max_queued()));
    m.Family("korvane_http_refusals_total", "counter",
             "Requests or connections refused at once: the workers' queue full, the connection cap reached, "
             "the body budget spent.");
    // One family split by its reason label, so the three can be summed or watched apart.
    m.Sample("korvane_http_refusals_total", {{"reason", "queue_full"}}, static_cast<double>(g.refused_queue));
    m.Sample("korvane_http_refusals_total", {{"reason", "connection_limit"}}, static_cast<double>(g.refused_connections));
    m.Sample("korvane_http_refusals_total", {{"reason", "body_budget"}}, static_cast<double>(g.refused_bodies));
    m.Family("korvane_http_body_budget_bytes_in_use", "gauge", "Request body bytes held now.");
    m.Sample("korvane_http_body_budget_bytes_in_use", {}, static_cast<double>(g.body_bytes));
    m.Family("korvane_event_streams_open", "gauge", "Event streams held open now.");
    m.Sample("korvane_event_streams_open", {}, static_cast<double>(g.event_streams));
  }

  if (s.outside) {
    m.Family("korvane_outside_call_slots_in_use", "gauge", "Calls to outside services (object store, editor) running now.");
    // A refused entry counts itself for an instant before it gives the slot back: never more than the slots.
    m.Sample("korvane_outside_call_slots_in_use", {}, static_cast<double>(std::min(s.outside->in_use(), s.outside->slots())));
    m.Family("korvane_outside_call_slots", "gauge", "Most calls to outside services at once.");
    m.Sample("korvane_outside_call_slots", {}, static_cast<double>(s.outside->slots()));
  }

  if (s.pool) {
    // Taken once, so the open, idle, in-use and waiter figures come from the same reading.
    db::Pool::Stats stats = s.pool->GetStats();
    m.Family("korvane_db_pool_open_connections", "gauge", "Database connections open (idle, in use, being opened).");
    m.Sample("korvane_db_pool_open_connections", {}, stats.open);
    m.Family("korvane_db_pool_idle_connections", "gauge", "Database connections idle in the pool.");
    m.Sample("korvane_db_pool_idle_connections", {}, stats.idle);
    m.Family("korvane_db_pool_in_use_connections", "gauge", "Database connections leased to requests.");
    // Derived, not read: 10 open with 4 idle gives 6. The floor of 0 keeps a negative number off
    // the page should idle ever exceed open.
    m.Sample("korvane_db_pool_in_use_connections", {}, std::max(0, stats.open - stats.idle));
    m.Family("korvane_db_pool_max_open_connections", "gauge", "Most database connections open at once (0: no limit).");
    m.Sample("korvane_db_pool_max_open_connections", {}, s.pool->MaxOpen());
    m.Family("korvane_db_pool_waiters", "gauge", "Checkouts waiting for a database connection.");
    m.Sample("korvane_db_pool_waiters", {}, stats.waiters);
    m.Family("korvane_db_pool_acquire_wait_seconds", "histogram", "Time a checkout took to get a database connection.");
    m.Histogram("korvane_db_pool_acquire_wait_seconds", {}, s.pool->AcquireWait().Read());
  }
  // Outside the pool's condition, as these counts come from a free function and not from the pool.
  m.Family("korvane_db_statement_errors_total", "counter", "Failed database statements, by the kind of their error.");
  // Turns each index into a kind, which relies on the kinds being numbered from 0 without gaps.
  for (std::size_t k = 0; k < db::kErrorKinds; ++k) {
    auto kind = static_cast<ErrorKind>(k);
    if (kind == ErrorKind::kNotFound || kind == ErrorKind::kOutside) continue;  // never a statement's
    // Kinds with no errors are written too, as 0, unlike the route series, which leave out empty
    // cells.
    m.Sample("korvane_db_statement_errors_total", {{"kind", db::ErrorKindLabel(kind)}},
             static_cast<double>(db::StatementErrors(kind)));
  }

  ProcessFacts p = ReadProcess();
  m.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  m.Sample("process_resident_memory_bytes", {}, p.resident_bytes);
  m.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  m.Sample("process_cpu_seconds_total", {}, p.cpu_seconds);
  m.Family("process_open_fds", "gauge", "Open file descriptors.");
  m.Sample("process_open_fds", {}, p.open_fds);
  m.Family("process_max_fds", "gauge", "Most open file descriptors.");
  m.Sample("process_max_fds", {}, p.max_fds);
  m.Family("process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.");
  m.Sample("process_start_time_seconds", {}, p.start_time);

  m.Family("korvane_build_info", "gauge", "The build: its version and commit (always 1).");
  // The facts are in the labels; the value 1 lets a query multiply by this series to attach them
  // to others.
  m.Sample("korvane_build_info", {{"version", constants::BuildVersion()}, {"commit", constants::BuildCommit()}}, 1);
  return out;
}

}  // namespace korvane::app
