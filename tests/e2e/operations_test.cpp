/*
 * Each test builds a YAML configuration by replacing text in the default one, starts a server
 * process from it, and judges the result by exit status, captured output or HTTP answers.
 * Processes come in two kinds: runs that should end by themselves, and servers that are waited for
 * until they listen and are then probed. Where the database has to stop answering, a proxy is put
 * in the server's path to it and frozen. The test database is shared through one accessor, so rows
 * a test removes have to be put back before it ends.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/constants/build_info.hpp"
#include "tests/support/db_proxy.hpp"
#include "tests/support/test_env.hpp"

// What operators and deploy scripts use: the readiness probe, the metrics listener, --version and
// --check-config, against the real binary.
namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// The default configuration with the database reached at host:port instead.
std::string YamlWithDatabase(int port, const std::string& db_host, int db_port) {
  const auto& d = TestDatabase::Get().Settings();
  std::string yaml = ServerProcess::DefaultYaml(port);
  // The search text has to match the default YAML to the character: two-space indent, bare host,
  // quoted port. Host and port are matched as a pair, so a section with a different pair is left
  // alone.
  yaml = ReplaceFirst(yaml, fmt::format("  host: {}\n  port: \"{}\"", d.Host, d.Port),
                 fmt::format("  host: {}\n  port: \"{}\"", db_host, db_port));
  return yaml;
}

std::string WithMetrics(std::string yaml, int metrics_port) {
  return ReplaceFirst(yaml, "server:\n", fmt::format("server:\n  metrics-port: \"127.0.0.1:{}\"\n", metrics_port));
}

// A port nothing listens on.
int ClosedPort() { return FreePort(); }

struct Outcome {
  // Stays outside the exit codes 0, 1 and 2 that the tests expect, so a run that did not end
  // cannot pass for one that did.
  int status = -1;
  std::string out, err;
  std::chrono::milliseconds took{};
};

// A server process of the options: the configuration (the default one when empty) on the port (a free
// one when 0), with the arguments.
ServerProcess::Options With(std::string yaml, int port = 0, std::vector<std::string> args = {}, bool wait = true) {
  ServerProcess::Options options;
  options.yaml = std::move(yaml);
  options.port = port;
  options.args = std::move(args);
  // Must be false for a process that is expected to exit, since it may never listen.
  options.wait_listening = wait;
  return options;
}

// Runs the binary to its end and collects what it left behind. The clock starts before the process
// is created, so the time taken includes its start, and the streams are read after the wait so
// that they hold the output up to the exit.
Outcome RunBinary(std::vector<std::string> args, const std::string& yaml = "") {
  auto start = std::chrono::steady_clock::now();
  ServerProcess process(With(yaml, 0, std::move(args), false));
  auto status = process.Wait(30s);
  Outcome run;
  // No status within the 30 s becomes -1.
  run.status = status.value_or(-1);
  run.out = process.Stdout();
  run.err = process.Stderr();
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

TEST(CommandLine, VersionUsageAndUnknownOptions) {
  Outcome version = RunBinary({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, fmt::format("korvane-server {} (commit {})\n", constants::BuildVersion(), constants::BuildCommit()));
  // The equality above would hold for whatever text both builds share; this pins the form of the
  // commit, 12 lowercase hex digits or the word unknown.
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(commit ([0-9a-f]{12}|unknown)\))"))) << version.out;

  // An unknown flag, a bare word, and two options that are valid only one at a time. The first
  // element spells out its type because the list's type is deduced from it; the braces after it
  // convert to that type.
  for (std::vector<std::string> args : {std::vector<std::string>{"--verbose"}, {"serve"}, {"--version", "--check-config"}}) {
    SCOPED_TRACE(args.front());
    Outcome unknown = RunBinary(args);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("usage: korvane-server"), std::string::npos) << unknown.err;
    EXPECT_EQ(unknown.out, "");
  }
}

TEST(CommandLine, CheckConfigNamesTheFirstFaultOnOneLineWithinItsBound) {
  DbProxy frozen(TestDatabase::Get().Settings().Host, std::stoi(TestDatabase::Get().Settings().Port));
  frozen.Freeze();
  std::string yaml = ServerProcess::DefaultYaml(FreePort());
  // Has to yield the same endpoint the default YAML carries, because the two store cases search
  // for it.
  std::string s3 = Env("KORVANE_TEST_S3_ENDPOINT", "http://127.0.0.1:1");
  // Each failing case plants a single fault in a good configuration, so the fault reported can be
  // no other. For example, "too-short" is 9 bytes, under the 32 the secret needs.
  struct Case {
    const char* name;
    std::string yaml;
    int status;
    std::string line_start;  // the one line's beginning (stdout when 0, stderr otherwise)
  } cases[] = {
      {"good", yaml, 0, "configuration ok"},
      {"weak secret", ReplaceFirst(yaml, kTestJwtSecret, "too-short"), 1, "jwt.token.secret must be at least 32 bytes"},
      {"database refuses", YamlWithDatabase(FreePort(), "127.0.0.1", ClosedPort()), 1, "database: "},
      {"database never answers", YamlWithDatabase(FreePort(), "127.0.0.1", frozen.port()), 1, "database: "},
      {"store refuses", ReplaceFirst(yaml, fmt::format("endpoint: \"{}\"", s3), fmt::format("endpoint: \"http://127.0.0.1:{}\"", ClosedPort())), 1,
       "object store: "},
      {"store is no URL", ReplaceFirst(yaml, fmt::format("endpoint: \"{}\"", s3), "endpoint: \"store\""), 1,
       "object store: s3.endpoint must be an http(s) URL"},
      {"metrics port with a host name", ReplaceFirst(yaml, "server:\n", "server:\n  metrics-port: \"localhost:9464\"\n"), 1,
       "failed to unmarshal config: 'server.metrics-port' needs an IP address"},
      {"unreadable file", "server: [", 1, "failed to unmarshal config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = RunBinary({"--check-config"}, c.yaml);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& line = c.status == 0 ? run.out : run.err;
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with the expected text.
    EXPECT_EQ(line.rfind(c.line_start, 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // The checks of the database and the store are bounded by 5 s together (the start of the process
    // and a loaded machine given a margin).
    EXPECT_LT(run.took, 9s);
    // The test database needs a non-empty password, since an empty one would be found in every
    // line.
    EXPECT_EQ(line.find(TestDatabase::Get().Settings().Password), std::string::npos) << "a secret in the line";
  }
  frozen.Thaw();
}

TEST(Readiness, ReadyOnlyWithEveryMigrationAndADatabaseThatAnswers) {
  TestDatabase::Get().TruncateAll();
  const auto& d = TestDatabase::Get().Settings();
  // Only the server goes through this proxy, so freezing it cuts the server off without touching
  // the database itself.
  DbProxy proxy(d.Host, std::stoi(d.Port));
  int port = FreePort();
  ServerProcess server(With(YamlWithDatabase(port, "127.0.0.1", proxy.port()), port));
  ASSERT_TRUE(server.Listening()) << server.Stderr();

  auto ready = Http(port, "GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  EXPECT_EQ(ready.Header("Content-Type").value_or(""), "application/json");

  // The database stops answering: the probe says so within its bound, while /health, which asks
  // nothing of the database, stays as it is.
  proxy.Freeze();
  auto started = std::chrono::steady_clock::now();
  auto cut = Http(port, "GET", "/ready");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.body, R"({"status":"not ready","reason":"database unavailable"})");
  auto health = Http(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"Healthy!!"})");
  proxy.Thaw();
  // The first probe after the thaw has to succeed, with no retry: an earlier failure must not
  // linger.
  EXPECT_EQ(Http(port, "GET", "/ready").status, 200) << "ready again once the database answers";

  // A migration the binary was built with is missing from the database.
  auto expected = constants::ExpectedMigrations();
  // With a single migration, front and back would be the same name and the expected reason would
  // list it twice.
  ASSERT_GE(expected.size(), 2u);
  for (auto name : {expected.front(), expected.back()})
    TestDatabase::Get().AdminExec(fmt::format("DELETE FROM schema_migrations WHERE filename = '{}'", name));
  // The server was started with the table complete and is not restarted, so this passes only if
  // the probe looks at the table again.
  auto behind = Http(port, "GET", "/ready");
  EXPECT_EQ(behind.status, 503);
  EXPECT_EQ(behind.body, fmt::format(R"({{"status":"not ready","reason":"migrations not applied: {}, {}"}})",
                                     expected.front(), expected.back()));
  // Later tests use the same table. The checks in between are EXPECT, not ASSERT, so a mismatch
  // does not skip this.
  for (auto name : {expected.front(), expected.back()})
    TestDatabase::Get().AdminExec(fmt::format("INSERT INTO schema_migrations (filename) VALUES ('{}')", name));
  EXPECT_EQ(Http(port, "GET", "/ready").status, 200);
}

// Returns the command's standard output followed by a last line such as "exit 0"; a command killed
// by a signal gives -1, and a pipe that could not be opened gives an empty string. Standard error
// is captured only if the command redirects it.
std::string Shell(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The result is a wait status, not an exit code, hence the macros below.
    int status = ::pclose(pipe);
    out += fmt::format("\nexit {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return out;
}

TEST(Metrics, ALoopbackListenerOfItsOwnWithRoutePatternsOnlyAndAValidPage) {
  TestDatabase::Get().TruncateAll();
  int port = FreePort(), metrics = FreePort();
  ServerProcess server(With(WithMetrics(ServerProcess::DefaultYaml(port), metrics), port));
  ASSERT_TRUE(server.Listening()) << server.Stderr();

  // This request is also counted: with the unknown path below it makes the 2 expected for the
  // unmatched route.
  EXPECT_EQ(Http(port, "GET", "/metrics").status, 404) << "the main port has no metrics page";
  const std::string raw_id = "3f1e7a52-95c4-4c4e-9a51-0f2f0d6b7c11";
  EXPECT_EQ(Http(port, "GET", "/health").status, 200);
  // The route matches but the request carries no credentials, so it counts as 4xx under the
  // pattern with :id.
  EXPECT_EQ(Http(port, "GET", "/api/v1/letters/incoming/" + raw_id).status, 401);
  EXPECT_EQ(Http(port, "GET", "/no/such/" + raw_id).status, 404);

  auto page = Http(metrics, "GET", "/metrics");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = page.body;
  // Whole sample lines with exact values, so another request to the main port before the page is
  // read would change the counts. The newline added in the search keeps a value of 1 from matching
  // 10.
  for (const char* line : {
           R"(korvane_http_requests_total{method="GET",route="/health",status="2xx"} 1)",
           R"(korvane_http_requests_total{method="GET",route="/api/v1/letters/incoming/:id",status="4xx"} 1)",
           // The main port's /metrics and the path without a route.
           R"(korvane_http_requests_total{method="",route="unmatched",status="4xx"} 2)",
           R"(korvane_http_request_duration_seconds_count{method="GET",route="/health",status="2xx"} 1)",
           R"(korvane_http_request_duration_seconds_bucket{method="GET",route="/health",status="2xx",le="+Inf"} 1)",
           "korvane_db_pool_max_open_connections 8",
           "korvane_http_refusals_total{reason=\"queue_full\"} 0",
           "korvane_event_streams_open 0",
       })
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  // These values vary from run to run, so just the presence of a sample is checked. The newline in
  // front skips the HELP and TYPE lines, and the trailing space rules out longer names.
  for (const char* name : {"korvane_db_pool_open_connections ", "korvane_db_pool_idle_connections ",
                           "korvane_db_pool_in_use_connections ", "korvane_db_pool_waiters ",
                           "korvane_db_pool_acquire_wait_seconds_count ", "korvane_db_statement_errors_total{kind=\"unavailable\"} ",
                           "korvane_http_queued_requests ", "korvane_http_body_budget_bytes_in_use ",
                           "korvane_outside_call_slots_in_use ", "korvane_http_open_connections ",
                           "process_resident_memory_bytes ", "process_cpu_seconds_total ", "process_open_fds ",
                           "process_start_time_seconds "})
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  EXPECT_NE(text.find(fmt::format("korvane_build_info{{version=\"{}\",commit=\"{}\"}} 1\n", constants::BuildVersion(),
                                  constants::BuildCommit())),
            std::string::npos);
  // A path with its id in a label would create a new time series for each letter requested.
  EXPECT_EQ(text.find(raw_id), std::string::npos) << "a raw path in a label";
  EXPECT_EQ(Http(metrics, "GET", "/other").status, 404);

  // The collector's own checker reads the page as valid (format, names, types, help texts).
  char file[] = "/tmp/korvane-metrics.XXXXXX";
  // The template is rewritten in place with the real name, so it must be a writable array and not
  // a literal.
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // The redirection brings the checker's complaints into the failure message. It needs promtool on
  // the path; otherwise the shell's own non-zero exit fails the test.
  std::string checked = Shell(fmt::format("promtool check metrics < {} 2>&1", file));
  ::unlink(file);
  EXPECT_TRUE(checked.ends_with("\nexit 0")) << checked;
}

TEST(Metrics, OffWithoutTheSettingAndAStartFailureWhenItsPortIsTaken) {
  int port = FreePort();
  // The empty text selects the default configuration, which the check below expects to start no
  // metrics listener.
  ServerProcess plain(With("", port));
  ASSERT_TRUE(plain.Listening()) << plain.Stderr();
  EXPECT_EQ(plain.Stderr().find("Metrics listening"), std::string::npos);

  // The metrics port is the main server's: the second listener cannot bind, and the start fails.
  int other = FreePort();
  // The first server is still running and holds this port. The new one gets a free main port, so
  // the metrics address is the one in conflict.
  ServerProcess clash(With(WithMetrics(ServerProcess::DefaultYaml(other), port), other, {}, false));
  // A process still running after 20 s yields no value, which does not equal 1 and so fails too.
  EXPECT_EQ(clash.Wait(20s), 1) << clash.Stderr();
  EXPECT_NE(clash.Stderr().find("Failed to start the metrics listener"), std::string::npos) << clash.Stderr();
}

}  // namespace
}  // namespace korvane::testing
