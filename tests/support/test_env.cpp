/*
 * Gives the suites a throwaway PostgreSQL database, a server process to test against and an HTTP
 * client on plain sockets. The database singleton clones a template on first use and drops the
 * clone at normal program exit; the default server configuration is filled from its settings, so
 * building that text already creates the database. Requests all pass through one raw exchange,
 * which reads until an answer parses, the peer closes or the time is up, and then logs complete
 * answers. A server process writes its output to files in its own temporary directory, and its
 * exit status is collected once and remembered.
 */
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/util/uuid.hpp"

namespace korvane::testing {

// A variable that is set but empty counts as unset: with KORVANE_TEST_PGPORT="" the port is still
// 5432. The fallback must not be null, as it becomes a std::string.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens a new connection for each call, because the target database varies: CREATE and DROP
// DATABASE have to be issued from another database than the one they concern. Both kinds of
// failure become exceptions.
void Run(const config::Database& who, const std::string& dbname, const std::string& sql) {
  config::Database d = who;
  d.DB = dbname;
  auto conn = db::Connection::Open(db::ConnectSettings::FromConfig(d));
  if (!conn) throw std::runtime_error("cannot connect for fixtures: " + conn.error().message());
  auto r = (*conn)->Exec(sql, {}, std::nullopt);
  if (!r) throw std::runtime_error("fixture SQL failed: " + r.error().message());
}

}  // namespace

TestDatabase& TestDatabase::Get() {
  // Built on the first call and destroyed at normal exit. If the constructor throws, the next call
  // tries again, under a new database name.
  static TestDatabase instance;
  return instance;
}

TestDatabase::TestDatabase() {
  settings_.Host = Env("KORVANE_TEST_PGHOST", "127.0.0.1");
  settings_.Port = Env("KORVANE_TEST_PGPORT", "5432");
  settings_.Username = Env("KORVANE_TEST_PGUSER", "korvane");
  settings_.Password = Env("KORVANE_TEST_PGPASSWORD");
  settings_.SslMode = "disable";
  settings_.MaxOpenConnectionsInSecond = 8;
  settings_.MaxIdleConnectionsInSecond = 4;
  // Copied once host, port and SSL mode are set, so both roles reach the same server and only the
  // credentials differ.
  admin_ = settings_;
  admin_.Username = Env("KORVANE_TEST_PGADMIN_USER", "postgres");
  admin_.Password = Env("KORVANE_TEST_PGADMIN_PASSWORD");
  // Eight random hex digits keep test binaries that run at the same time apart. The cut falls
  // before the UUID's first hyphen, so the name can stand unquoted in the SQL.
  std::string id = Uuid::NewV4().ToString().substr(0, 8);
  settings_.DB = "korvane_test_" + id;
  admin_.DB = settings_.DB;
  // PostgreSQL refuses to copy a template while other sessions are connected to it, so nothing may
  // keep a connection to the template open. The clone belongs to the ordinary role, although the
  // superuser creates it.
  Run(admin_, "postgres",
      fmt::format("CREATE DATABASE {} TEMPLATE {} OWNER {}", settings_.DB, Env("KORVANE_TEST_TEMPLATE_DB", "korvane_template"),
                  settings_.Username));
}

// FORCE ends sessions that are still open, such as those of a pool a test left behind; without it
// they would make the drop fail. A destructor must not throw, so a failed drop is ignored and the
// database stays on the server.
TestDatabase::~TestDatabase() {
  try {
    Run(admin_, "postgres", fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", settings_.DB));
  } catch (...) {
  }
}

// Each call makes a separate pool. Both counts in the options take max_open, not the 8 and 4 kept
// in the settings.
std::shared_ptr<db::Pool> TestDatabase::NewPool(int max_open) const {
  db::PoolOptions options{max_open, max_open, std::chrono::seconds(0)};
  return std::make_shared<db::Pool>(db::ConnectSettings::FromConfig(settings_), options);
}

void TestDatabase::AdminExec(const std::string& sql) const { Run(admin_, admin_.DB, sql); }

// Naming all tables in one TRUNCATE lets tables tied by foreign keys be emptied together, without
// CASCADE or a fixed order. string_agg gives NULL when there are no tables, which the IF skips.
// schema_migrations keeps its rows, so the schema still counts as migrated. TRUNCATE needs an
// exclusive lock and waits for transactions that still use the tables.
void TestDatabase::TruncateAll() const {
  AdminExec(
      "DO $$ DECLARE t text; BEGIN "
      "SELECT string_agg(format('%I', tablename), ', ') INTO t FROM pg_tables "
      "WHERE schemaname = 'public' AND tablename <> 'schema_migrations'; "
      "IF t IS NOT NULL THEN EXECUTE 'TRUNCATE ' || t; END IF; END $$");
}

std::string SourceDir() { return KORVANE_TEST_SOURCE_DIR; }
std::string ContractDir() { return KORVANE_TEST_CONTRACT_DIR; }

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed again so that the server can bind the port itself; the number is not reserved
// in between.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  // EXPECT_NE records the failure but lets the test run on, so the replacement needs its own
  // check: replace at npos would throw.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The exit status is dropped and standard error is not captured, so a failed command shows only
// through what it did or did not print.
std::string ShellOutput(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Header names match without regard to case, as HTTP demands. Only the first match is returned; a
// repeated header has to be read from the list itself.
std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  return std::nullopt;
}

namespace {

// Returns -1 when the connection fails; otherwise the caller must close the descriptor.
// SOCK_CLOEXEC keeps it from leaking into a server started later.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Parses one answer out of the bytes; false while incomplete.
bool ParseAnswer(const std::string& data, HttpAnswer& out) {
  // The caller passes everything received so far each time, so parsing starts again from the first
  // byte. Status and headers may already be filled in when the result is still false.
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::istringstream head(data.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The status sits at a fixed place: in "HTTP/1.1 200 OK" characters 9 to 11 are the code, so a
  // usable line has at least 12 characters.
  if (line.size() < 12) return false;
  out.status = std::atoi(line.substr(9, 3).c_str());
  // An earlier call may have read the same headers while the body was still incomplete; without
  // this they would be listed twice.
  out.headers.clear();
  std::size_t length = 0;
  bool chunked = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 && value == "chunked") chunked = true;
    out.headers.emplace_back(name, value);
  }
  if (chunked) {
    // Complete once the last (empty) chunk and the end of the trailer are in.
    std::string body;
    std::size_t at = end + 4;
    for (;;) {
      auto eol = data.find("\r\n", at);
      if (eol == std::string::npos) return false;
      // Chunk sizes are hexadecimal: "1a" announces 26 bytes. stoul stops at the first other
      // character, so an extension after ";" is ignored.
      std::size_t size = std::stoul(data.substr(at, eol - at), nullptr, 16);
      at = eol + 2;
      if (size == 0) {
        if (data.compare(at, 2, "\r\n") != 0) return false;
        out.body = std::move(body);
        return true;
      }
      // The extra 2 is the line end after the chunk's data. For "5\r\nhello\r\n" the position
      // moves 7 bytes on from the "h", to the next size line.
      if (data.size() < at + size + 2) return false;
      body.append(data, at, size);
      at += size + 2;
    }
  }
  // Without a Content-Length the length is 0, so such an answer is complete at the blank line and
  // has an empty body.
  if (data.size() < end + 4 + length) return false;
  out.body = data.substr(end + 4, length);
  return true;
}

// Every answer the suites see is kept in the build's contract folder as one JSON line: the request's method
// and target, the status, the content type and (for JSON) the body. The contract check validates them
// against the API document after the suites ran.
void LogAnswer(const std::string& bytes, const HttpAnswer& answer) {
  static const std::string path = [] {
    std::string dir = ContractDir();
    std::filesystem::create_directories(dir);
    return dir + "/answers.jsonl";
  }();
  if (answer.closed || answer.status == 0) return;
  // The document tells this server's answers: one a balancer in front of it wrote itself (its own 413 page)
  // is not checked against it.
  if (answer.Header("Server").value_or("").starts_with("nginx")) return;
  // Method and target come from the bytes as they were sent, so a malformed request is logged
  // under its first two words, or not at all when it has fewer.
  auto line_end = bytes.find("\r\n");
  std::istringstream request_line(bytes.substr(0, line_end));
  std::string method, target;
  request_line >> method >> target;
  if (method.empty() || target.empty()) return;
  std::string content_type = answer.Header("Content-Type").value_or("");
  nlohmann::json line{{"method", method}, {"target", target}, {"status", answer.status}, {"content_type", content_type}};
  if (content_type.starts_with("application/json")) line["body"] = answer.body;
  // Bytes that are not valid UTF-8 are replaced, since dump would throw on them by default. Line
  // ends inside the body are escaped, which keeps the entry on one line.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: the suites' processes append to the same file at once.
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

// The timeout covers only the wait for the answer and starts once sending is over. When `closed`
// is set, status and headers may still hold what a partial answer contained.
HttpAnswer RawHttp(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  int fd = Connect(port);
  if (fd < 0) {
    answer.closed = true;
    return answer;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes writing to a closed connection an error instead of a SIGPIPE that would
    // end the test binary. A failed send still goes on to read, because a server may answer before
    // it has taken the whole body.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    if (ParseAnswer(data, answer)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      answer.closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the deadline check, which decides
    // whether to go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      answer.closed = !ParseAnswer(data, answer);
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  LogAnswer(bytes, answer);
  return answer;
}

HttpAnswer Http(int port, const std::string& method, const std::string& target,
                const std::map<std::string, std::string>& headers, const std::string& body,
                std::chrono::milliseconds timeout) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& [k, v] : headers) request += fmt::format("{}: {}\r\n", k, v);
  // A POST or PUT without a body still states a length of 0. The caller's headers are added to the
  // fixed ones and do not replace them, so passing Host or Connection sends it twice.
  if (!body.empty() || method == "POST" || method == "PUT") request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;
  return RawHttp(port, request, timeout);
}

std::string ServerProcess::DefaultYaml(int port, const std::string& log_format, const std::string& level) {
  const auto& d = TestDatabase::Get().Settings();
  // The placeholders are filled strictly in order, and fmt would read any single brace added to
  // this text as another placeholder.
  return fmt::format(R"(server:
  port: "{}"
postgresql:
  host: {}
  port: "{}"
  db: {}
  username: {}
  password: "{}"
  ssl-mode: disable
  max-idle-connections-in-second: 4
  max-open-connections-in-second: 8
  connection-max-life-time-in-second: 300
jwt:
  token:
    secret: "{}"
    expires-ttl: 1
log:
  log_format: {}
  log_level: {}
s3:
  access_key_id: S3RVER
  access_key_secret: S3RVER
  endpoint: "{}"
  host_url: "{}"
onlyoffice:
  url: "http://127.0.0.1:1"
  token: "editor-secret"
)",
                     port, d.Host, d.Port, d.DB, d.Username, d.Password, kTestJwtSecret, log_format, level,
                     Env("KORVANE_TEST_S3_ENDPOINT", "http://127.0.0.1:1"), Env("KORVANE_TEST_S3_ENDPOINT", "http://127.0.0.1:1"));
}

// A server that fails to start does not throw here. The constructor ends with the port answering,
// with the exit status stored, or after 20 seconds with neither and the process still running;
// Listening() is true only in the first case.
ServerProcess::ServerProcess(Options options) {
  // The readiness check connects to this port, so a test that brings its own yaml should set the
  // port its text names.
  port_ = options.port ? options.port : FreePort();
  char dir_template[] = "/tmp/korvane-e2e.XXXXXX";
  dir_ = ::mkdtemp(dir_template);
  std::string infra = dir_ + "/infra";
  ::mkdir(infra.c_str(), 0755);
  {
    std::ofstream f(infra + "/" + options.mode + ".yaml");
    f << (options.yaml.empty() ? DefaultYaml(port_) : options.yaml);
  }
  // Checked before the fork, so a missing setting is an exception in the test and not a child that
  // exits with 127.
  std::string bin = Env("KORVANE_SERVER_BIN");
  if (bin.empty()) throw std::runtime_error("KORVANE_SERVER_BIN is not set");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves through _exit, because exit would run the destructors of the parent's
    // static objects in the child too, and so drop the test database.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.env_mode)
      ::setenv("ENV_MODE", options.env_mode->c_str(), 1);
    else
      ::unsetenv("ENV_MODE");
    // Applied after ENV_MODE, so an entry of that name here wins over env_mode.
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{bin.data()};
    for (auto& arg : options.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  if (!options.wait_listening) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = Connect(port_);
    if (fd >= 0) {
      ::close(fd);
      listening_ = true;
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A normal exit keeps its code and a death by signal becomes 128 plus its number, as in a
      // shell: SIGKILL (9) gives 137. The status is stored because a child can be collected only
      // once.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerProcess::~ServerProcess() {
  // The process has to be gone before its directory is removed, or it could still write there. Its
  // output files go too, so tests must read them earlier.
  if (!status_ && pid_ > 0) Stop(SIGKILL, std::chrono::seconds(5));
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

// nullopt means the process had not ended in time; it is left running. With a timeout of zero the
// loop never looks at the process at all.
std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<int> ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  ::kill(pid_, signal);
  auto result = Wait(timeout);
  // The second Wait collects the killed process and stores its status. This call still returns
  // nullopt to report the timeout, while a later Stop or Wait normally answers 137.
  if (!result) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  return result;
}

std::string ServerProcess::Stdout() const { return ReadAll(dir_ + "/stdout"); }
std::string ServerProcess::Stderr() const { return ReadAll(dir_ + "/stderr"); }

// Splits the file as it is at this moment, so the last line may be cut short while the server
// runs. Only empty lines are dropped; the others come back as plain text, whether or not they are
// JSON.
std::vector<std::string> ServerProcess::StdoutLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Stdout());
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace korvane::testing
