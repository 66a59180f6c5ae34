/*
 * Starts the server as a process of its own and judges it by its HTTP answers, its two output
 * streams and its exit status. Tests on the Server fixture get a fresh process each, so the log
 * they read comes from their own requests; the lifecycle and configuration tests build theirs,
 * often with changed YAML or mode. Request log lines are read from stdout through JsonLines and
 * Completions, after a call to Settle, while start-up and shutdown messages are looked for on
 * stderr. An HTTP status of 0 stands for no answer.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/util/time.hpp"
#include "tests/support/test_env.hpp"

// The real binary on a free port: the wire form of the pipeline, the log lines it writes, start-up
// configuration and its failures, and the signal-driven shutdown.
namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stdout mixes JSON log lines with plain text such as the database connection message. Lines that
// do not parse, or that parse to something other than an object, are dropped.
std::vector<json> JsonLines(const ServerProcess& server) {
  std::vector<json> out;
  for (const auto& line : server.StdoutLines()) {
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_object()) out.push_back(std::move(parsed));
  }
  return out;
}

// Keeps the lines written on completing a request, in log order. Each JSON line needs a string
// "msg": get would throw on anything else.
std::vector<json> Completions(const ServerProcess& server) {
  std::vector<json> out;
  for (auto& line : JsonLines(server))
    if (line["msg"].get<std::string>().starts_with("CompletedHTTPRequest ")) out.push_back(line);
  return out;
}

// Log lines are written after the answer: give the last one a moment.
void Settle() { std::this_thread::sleep_for(100ms); }

// A missing header compares unequal to the expected text, so it fails here just as a wrong value
// does. The last argument names the request in the failure message.
void ExpectCors(const HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(a.Header("Access-Control-Allow-Credentials"), "true") << what;
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"),
            "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
            "X-Requested-With")
      << what;
  EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT, DELETE") << what;
}

// Sends the bytes on one connection and reads until the server closes it (or the time is up).
std::string Exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
  // A plain socket lets several requests go out in one write and gives the answers back as raw
  // bytes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No connection gives an empty string, the same result as a server that closes without
  // answering.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
  // limit holds for each recv, not for the whole exchange.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buffer[8192];
  // Ends on 0, when the server has closed, or on -1, on a timeout or error. What arrived until
  // then is returned in each case.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The process is an ordinary member, and gtest makes a new fixture object per test, so no log line
// or state carries over from one test to the next. When the ASSERT in SetUp fails, gtest does not
// run the test body.
class Server : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Listening()) << server_.Stderr(); }
  HttpAnswer Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return Http(server_.port(), "GET", target, headers);
  }
  ServerProcess server_;
};

TEST_F(Server, HealthAnswersAndLogsOnlyItsOwnLine) {
  auto a = Get("/health", {{"debug-id", "health-check-1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body), json({{"status", "Healthy!!"}}));
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("debug-id"), "health-check-1");
  ExpectCors(a, "/health");
  Settle();
  // Health requests are left out of the completion lines; the line looked for below takes their
  // place.
  EXPECT_TRUE(Completions(server_).empty());
  // Set inside the loop, so that a log without the line fails instead of passing with nothing
  // checked.
  bool health_line = false;
  for (auto& line : JsonLines(server_))
    if (line["msg"] == "Health Check success") {
      health_line = true;
      EXPECT_EQ(line["level"], "info");
      EXPECT_EQ(line["Method"], "healthCheck");
      EXPECT_EQ(line["CorrelationID"], "health-check-1");
    }
  EXPECT_TRUE(health_line) << server_.Stdout();
  // Searched in the raw output, because JsonLines drops this plain-text line.
  EXPECT_NE(server_.Stdout().find("Successfully connected to PostgreSQL database\n"), std::string::npos);
}

TEST_F(Server, CorrelationIdIsEchoedOrGeneratedPerRequest) {
  EXPECT_EQ(Get("/health", {{"debug-id", "abc-123"}}).Header("debug-id"), "abc-123");
  EXPECT_EQ(Get("/nowhere", {{"debug-id", "on-a-404"}}).Header("debug-id"), "on-a-404");
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    // A missing header becomes an empty string, which the pattern refuses.
    auto id = Get("/health").Header("debug-id").value_or("");
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  // The set merges equal ids, so five entries mean five different ones.
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(Server, EveryAnswerThroughTheChainCarriesCorsAndTheCorrelationId) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A known path with the wrong method gets 404 and not 405. OPTIONS is answered with 204 for a
  // path that does not exist too, with or without a query.
  const Case cases[] = {
      {"GET", "/health", 200},
      {"GET", "/no/such/route", 404},
      {"PATCH", "/health", 404},
      {"PATCH", "/api/v1/letters/incoming", 404},
      {"DELETE", "/health", 404},
      {"OPTIONS", "/api/v1/letters/incoming", 204},
      {"OPTIONS", "/anything/at/all?x=1", 204},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.target;
    auto a = Http(server_.port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status) << what;
    // Tests that the header is there at all; its value is generated, since no debug-id was sent.
    EXPECT_TRUE(a.Header("debug-id")) << what;
    ExpectCors(a, what);
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found") << what;
      EXPECT_EQ(a.Header("Content-Type"), "text/plain") << what;
    }
    if (c.status == 204) {
      EXPECT_EQ(a.body, "") << what;
    }
  }
}

TEST_F(Server, TrailingSlashIsRedirectedWithoutTheChain) {
  // The slash goes and the query stays: "/health/?verbose=1" leads to "/health?verbose=1".
  for (auto [target, location] : {std::pair{"/health/", "/health"}, {"/health/?verbose=1", "/health?verbose=1"}}) {
    auto a = Get(target);
    EXPECT_EQ(a.status, 301) << target;
    EXPECT_EQ(a.Header("Location"), location) << target;
    // The correlation id and the CORS headers are added by the chain, so their absence shows that
    // the redirect was answered outside it.
    EXPECT_FALSE(a.Header("debug-id")) << target;
    EXPECT_FALSE(a.Header("Access-Control-Allow-Origin")) << target;
  }
  // The wait matters even more when no line is expected: without it, a line written late would be
  // missed and the check would pass.
  Settle();
  EXPECT_TRUE(Completions(server_).empty()) << "a redirect writes no completion line";
}

TEST_F(Server, CompletionLineCarriesTheRequestAndItsContextFields) {
  // The header names mix dashes, underscores and letter case as clients send them, and each value
  // differs from the others, so a value logged under the wrong field is noticed.
  Get("/api/v1/nothing/here?page=1&q=%2A", {{"debug-id", "corr-e2e"},
                                             {"x-appid", "portal"},
                                             {"x-appversion", "2.4.1"},
                                             {"X-AppType", "web"},
                                             {"x_organization_id", "org-9"},
                                             {"x_department_id", "99999999-9999-4999-8999-999999999999"},
                                             {"X-DeviceOS", "android"},
                                             {"X-Platform", "mobile"},
                                             {"locale", "id"}});
  // Sent second and without headers; lines[0] and lines[1] below rely on this order.
  Get("/bare");
  Settle();
  auto lines = Completions(server_);
  ASSERT_EQ(lines.size(), 2u) << server_.Stdout();

  const json& full = lines[0];
  // The query is logged as it was sent, with %2A not decoded. The time taken has six decimals, and
  // the dots and brackets are escaped because regex_match reads them otherwise.
  std::regex shape(
      R"(CompletedHTTPRequest map\[RequestMethod:GET RequestPath:/api/v1/nothing/here RequestURLQueryParam:page=1&q=%2A )"
      R"(ResponseStatusCode:404 ResponseStatusText:Not Found ResponseTimeTaken:\d+\.\d{6}\])");
  EXPECT_TRUE(std::regex_match(full["msg"].get<std::string>(), shape)) << full["msg"];
  EXPECT_EQ(full["level"], "info");
  EXPECT_EQ(full["Method"], "HTTPStatLogger");
  EXPECT_EQ(full["CorrelationID"], "corr-e2e");
  EXPECT_EQ(full["AppID"], "portal");
  EXPECT_EQ(full["AppVersion"], "2.4.1");
  EXPECT_EQ(full["AppType"], "web");
  EXPECT_EQ(full["OrganizationIDKey"], "org-9");
  EXPECT_EQ(full["DepartmentID"], "99999999-9999-4999-8999-999999999999");
  EXPECT_EQ(full["deviceOS"], "android");
  EXPECT_EQ(full["platform"], "mobile");
  EXPECT_EQ(full["userLocale"], "id");
  // Empty because the request carried no sign-in.
  EXPECT_EQ(full["UserID"], "");
  // The timestamp has to be readable by the project's own parser.
  EXPECT_TRUE(Time::Parse(full["time"].get<std::string>())) << full["time"];

  // Without client headers every field is there, empty.
  const json& bare = lines[1];
  for (const char* field : {"AppID", "AppType", "AppVersion", "DepartmentID", "OrganizationIDKey", "UserID", "deviceOS",
                            "platform", "userLocale"})
    EXPECT_EQ(bare[field], "") << field;
  // The one context field that is filled without a client header, since an id is generated.
  EXPECT_FALSE(bare["CorrelationID"].get<std::string>().empty());
}

TEST_F(Server, KeptAliveConnectionsStayInStepIncludingAfterHead) {
  // Pipelined on one connection: each answer must end where its framing says.
  std::string out = Exchange(server_.port(),
                             "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                             "HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The answers arrive as one run of bytes, and this loop cuts it up. The last request asks for
  // the connection to close, which lets Exchange finish without waiting for its timeout.
  std::vector<std::string> status_lines;
  std::size_t at = 0;
  while (at < out.size()) {
    // When the position is out of step with the answers, the end of the next head may not be
    // found; the ASSERT then stops the loop.
    auto head_end = out.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << out.substr(at);
    std::string head = out.substr(at, head_end - at);
    status_lines.push_back(head.substr(0, head.find("\r\n")));
    std::size_t length = 0;
    std::smatch m;
    // Header names are matched in any letter case, and an answer without the header counts as
    // having no body.
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) length = std::stoul(m[1]);
    // The status line has just been added, so sizes 1 and 2 are the two HEAD requests. Their
    // answers may state a length, but no body follows.
    bool head_request = status_lines.size() <= 2;
    // Skips the blank line's four bytes and then the body. With a head ending at 100 and the 18
    // bytes of "404 page not found", the next answer starts at 122, or at 104 after a HEAD.
    at = head_end + 4 + (head_request ? 0 : length);
  }
  // HEAD /health is a 404 as well: the route answers GET and is not extended to HEAD.
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found",
                                                    "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}))
      << out;
  // Nothing may follow the body of the last answer.
  EXPECT_TRUE(out.ends_with(R"({"status":"Healthy!!"})")) << out;
}

TEST(ServerLifecycle, SigtermStopsGracefullyWithTheLifecycleLines) {
  ServerProcess server;
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  ASSERT_EQ(Http(server.port(), "GET", "/health").status, 200);
  // The result is empty when the process has not ended in time, so it is tested before it is read.
  auto status = server.Stop(SIGTERM, 35s);
  ASSERT_TRUE(status) << "did not stop";
  EXPECT_EQ(*status, 0) << server.Stderr();

  std::vector<std::string> lifecycle;
  std::istringstream err(server.Stderr());
  // Captures the text after the date and time; stderr lines without that prefix are ignored.
  std::regex prefixed(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  for (std::string line; std::getline(err, line);) {
    std::smatch m;
    if (std::regex_match(line, m, prefixed)) lifecycle.push_back(m[1]);
  }
  // Exactly these three lines in this order; a further line with the prefix would fail the
  // comparison too.
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"Server starting on port " + std::to_string(server.port()),
                                                 "Shutting down server...", "Server exited gracefully"}))
      << server.Stderr();
  EXPECT_EQ(Http(server.port(), "GET", "/health", {}, "", 1s).status, 0) << "no longer listening";

  // No secret of the configuration reaches either stream.
  const std::string& password = TestDatabase::Get().Settings().Password;
  for (const std::string& stream : {server.Stdout(), server.Stderr()}) {
    // Searching for an empty string finds it at position 0, so a database without a password would
    // otherwise fail this check.
    if (!password.empty()) {
      EXPECT_EQ(stream.find(password), std::string::npos);
    }
    EXPECT_EQ(stream.find("test-secret"), std::string::npos);
    EXPECT_EQ(stream.find("editor-secret"), std::string::npos);
  }
}

// Ctrl+C in a terminal sends this signal; it must end in the same graceful exit as SIGTERM.
TEST(ServerLifecycle, SigintAlsoStopsGracefully) {
  ServerProcess server;
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  auto status = server.Stop(SIGINT, 35s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(server.Stderr().find("Server exited gracefully"), std::string::npos) << server.Stderr();
}

// ---- configuration ----------------------------------------------------------------------------------

TEST(ServerConfig, PortGivenAsANumberIsUsed) {
  int port = FreePort();
  ServerProcess::Options options;
  options.port = port;
  // The default file has the port in quotes; this takes them off, so port: "8080" becomes port:
  // 8080 and YAML reads an integer instead of a string.
  options.yaml = ReplaceFirst(ServerProcess::DefaultYaml(port), "port: \"" + std::to_string(port) + "\"", "port: " + std::to_string(port));
  ServerProcess server(options);
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  EXPECT_EQ(Http(port, "GET", "/health").status, 200);
}

TEST(ServerConfig, TheModeChoosesTheFileAndAnythingElseIsDevelopment) {
  struct Case {
    // nullopt leaves the variable unset, which differs from setting it to an empty text.
    std::optional<std::string> env_mode;
    std::string file;
  };
  // The names are matched exactly, letter case included: "Local" and "PRODUCTION" are unknown
  // modes and lead to the development file.
  const Case cases[] = {
      {std::nullopt, "development"}, {"", "development"}, {"Local", "development"}, {"PRODUCTION", "development"},
      {"staging", "development"},    {"local", "local"},  {"production", "production"},
  };
  for (const auto& c : cases) {
    ServerProcess::Options options;
    options.env_mode = c.env_mode;
    options.mode = c.file;  // the only file present
    // Since the file of the expected mode is the only one there, coming up at all proves that it
    // was chosen.
    ServerProcess server(options);
    EXPECT_TRUE(server.Listening()) << c.env_mode.value_or("<unset>") << ": " << server.Stderr();
  }
  // The mode's file is required: a production server does not fall back.
  ServerProcess::Options missing;
  // The mode asks for one file and the process is given another.
  missing.env_mode = "production";
  missing.mode = "development";
  ServerProcess server(missing);
  EXPECT_FALSE(server.Listening());
  // A timeout would give no status and so would not equal 1: the process must have ended by
  // itself.
  EXPECT_EQ(server.Wait(5s), 1);
  EXPECT_NE(server.Stderr().find("failed to read config file: "), std::string::npos) << server.Stderr();
}

// Runs one broken configuration after another and expects each to end the process before it
// serves. Every case changes one piece of the default YAML, so the text to replace has to match
// that file exactly.
TEST(ServerConfig, StartUpFailuresExitWithStatus1BeforeListening) {
  struct Case {
    std::string what;
    // A function and not a finished text, because the port is picked later, in the loop.
    std::function<std::string(int)> yaml;
    std::string message;
  };
  // The suffix makes it differ from the real password and leaves something to search for even if
  // that one is empty. A lambda below captures it by reference, so it must outlive the cases.
  std::string wrong_password = TestDatabase::Get().Settings().Password + "-wrong";
  const Case cases[] = {
      {"an unknown log level", [](int port) { return ReplaceFirst(ServerProcess::DefaultYaml(port), "log_level: info", "log_level: Loud"); },
       "\"Loud\""},
      {"an undecodable file",
       [](int port) {
         // Still valid YAML, but a list stands where the settings need a mapping, so reading works
         // and decoding fails.
         return ReplaceFirst(ServerProcess::DefaultYaml(port), "server:\n  port: \"" + std::to_string(port) + "\"", "server: [1, 2]");
       },
       "failed to unmarshal config: "},
      {"a number that is not one",
       [](int port) { return ReplaceFirst(ServerProcess::DefaultYaml(port), "max-open-connections-in-second: 8", "max-open-connections-in-second: eight"); },
       "failed to unmarshal config: "},
      {"a database that is down",
       [](int port) {
         // Points the database entry at a port from FreePort, where no database is expected to
         // answer.
         const auto& d = TestDatabase::Get().Settings();
         return ReplaceFirst(ServerProcess::DefaultYaml(port), "port: \"" + d.Port + "\"", "port: \"" + std::to_string(FreePort()) + "\"");
       },
       ""},
      {"wrong credentials",
       [&](int port) {
         return ReplaceFirst(ServerProcess::DefaultYaml(port), "password: \"" + TestDatabase::Get().Settings().Password + "\"",
                        "password: \"" + wrong_password + "\"");
       },
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    int port = FreePort();
    ServerProcess::Options options;
    options.port = port;
    options.yaml = c.yaml(port);
    ServerProcess server(options);
    EXPECT_FALSE(server.Listening()) << c.what;
    EXPECT_EQ(server.Wait(20s), 1) << c.what << ": " << server.Stderr();
    // Asks the port itself as well, so the result does not rest on Listening alone.
    EXPECT_EQ(Http(port, "GET", "/health", {}, "", 1s).status, 0) << c.what;
    EXPECT_NE(server.Stderr().find(c.message), std::string::npos) << c.what << ": " << server.Stderr();
    // None of these failures may get as far as a working database connection, nor, in the next
    // check, to the message that the server is starting.
    EXPECT_EQ(server.Stdout().find("Successfully connected"), std::string::npos) << c.what;
    EXPECT_EQ(server.Stderr().find("Server starting"), std::string::npos) << c.what;
    EXPECT_EQ(server.Stderr().find(wrong_password), std::string::npos) << c.what << ": no password in the message";
  }
}

// Holds a port with a listening socket of its own and then starts the server on the same one.
TEST(ServerConfig, ATakenPortIsAFailureToStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one; getsockname reads back which.
  // Binding to all interfaces makes it clash with the server whichever address that uses.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);

  ServerProcess::Options options;
  options.port = taken;
  options.yaml = ServerProcess::DefaultYaml(taken);
  // The port is already open through this test's own socket, so seeing it open would say nothing
  // about the server.
  options.wait_listening = false;
  ServerProcess server(options);
  // The socket is closed after this wait, not before: an earlier close would free the port and
  // could let the server start.
  EXPECT_EQ(server.Wait(20s), 1) << server.Stderr();
  EXPECT_NE(server.Stderr().find("Failed to start server: "), std::string::npos) << server.Stderr();
  ::close(fd);
}

TEST(ServerConfig, LogFormatAndLevelShapeTheLines) {
  {
    ServerProcess::Options options;
    options.port = FreePort();
    options.yaml = ServerProcess::DefaultYaml(options.port, "JSON", "info");  // only "json" exactly is JSON
    ServerProcess server(options);
    ASSERT_TRUE(server.Listening()) << server.Stderr();
    Http(server.port(), "GET", "/missing", {{"debug-id", "text-form"}});
    Settle();
    bool completion = false;
    for (const auto& line : server.StdoutLines()) {
      // Holds for all of stdout in this format, not just for request lines.
      EXPECT_FALSE(line.starts_with("{")) << line;
      if (line.find("CompletedHTTPRequest") != std::string::npos) {
        completion = true;
        EXPECT_TRUE(line.starts_with("time=\"")) << line;
        // Fixes the order of time, level and msg. The checks after it end in a space, so another
        // field must follow the one they look for.
        EXPECT_NE(line.find(" level=info msg=\"CompletedHTTPRequest map[RequestMethod:GET RequestPath:/missing "), std::string::npos)
            << line;
        EXPECT_NE(line.find(" CorrelationID=text-form "), std::string::npos) << line;
        EXPECT_NE(line.find(" Method=HTTPStatLogger "), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(completion) << server.Stdout();
  }
  {
    ServerProcess::Options options;
    options.port = FreePort();
    // The level is accepted with a capital letter, while the unknown "Loud" above stops the start.
    options.yaml = ServerProcess::DefaultYaml(options.port, "json", "Warning");
    ServerProcess server(options);
    ASSERT_TRUE(server.Listening()) << server.Stderr();
    // At level info these two requests would write one line each, the health line and a completion
    // line; here both must be missing.
    Http(server.port(), "GET", "/health");
    Http(server.port(), "GET", "/missing");
    Settle();
    for (const auto& line : server.StdoutLines()) {
      auto parsed = json::parse(line, nullptr, false);
      // Plain-text lines carry no level and are passed over.
      if (!parsed.is_object()) continue;
      EXPECT_NE(parsed["level"], "info") << line;
      EXPECT_NE(parsed["level"], "debug") << line;
    }
    // Searches the raw output too, so a line that is not JSON cannot slip past the loop above.
    EXPECT_EQ(server.Stdout().find("CompletedHTTPRequest"), std::string::npos) << server.Stdout();
    EXPECT_EQ(server.Stdout().find("Health Check success"), std::string::npos) << server.Stdout();
  }
}

}  // namespace
}  // namespace korvane::testing
