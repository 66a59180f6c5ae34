#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/db/postgres.hpp"

// Shared helpers of the integration and end-to-end suites: a fresh database per test binary, the
// server binary started on a free port, and a small HTTP client that can also speak broken HTTP.
namespace korvane::testing {

// The signing secret of the servers the tests start (long enough for the start-up check).
inline constexpr const char* kTestJwtSecret = "test-secret-of-the-test-servers-0123456789";

std::string Env(const char* name, const char* fallback = "");

// A database cloned from the migrated template for this test binary, dropped when the binary ends.
// Tests connect as the ordinary role, like the server does.
class TestDatabase {
 public:
  static TestDatabase& Get();
  const config::Database& Settings() const { return settings_; }
  std::shared_ptr<db::Pool> NewPool(int max_open = 8) const;
  // Runs SQL as the superuser on the test database (fixtures that need it).
  void AdminExec(const std::string& sql) const;
  // Empties every table of the schema (fast, between tests).
  void TruncateAll() const;
  ~TestDatabase();

 private:
  TestDatabase();
  config::Database settings_;
  config::Database admin_;
};

// The source tree, and the build's folder where the end-to-end suites keep the API document and every
// answer they saw (answers.jsonl) for the contract check.
std::string SourceDir();
std::string ContractDir();

int FreePort();

// The text with the first `from` replaced by `to`; a `from` that is not there fails the test.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to);

// What the shell command writes to its standard output, without its trailing line ends.
std::string ShellOutput(const std::string& command);

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> Header(std::string_view name) const;
  bool closed = false;  // the server closed the connection without a (complete) answer
};

// One request on a fresh connection. `raw` sends the bytes as they are (for malformed requests).
HttpAnswer Http(int port, const std::string& method, const std::string& target,
                const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
HttpAnswer RawHttp(int port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The server binary in a working directory of its own holding infra/<mode>.yaml.
class ServerProcess {
 public:
  struct Options {
    std::string mode = "development";   // the file name under infra/
    std::optional<std::string> env_mode = "development";  // ENV_MODE, unset when nullopt
    std::string yaml;                   // the file's content; empty: DefaultYaml(port)
    int port = 0;                       // the port the file names; 0: a free one
    bool wait_listening = true;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;      // the binary's arguments
  };

  // The configuration of a server on the port, against the test database.
  static std::string DefaultYaml(int port, const std::string& log_format = "json", const std::string& level = "info");

  explicit ServerProcess(Options options);
  ServerProcess() : ServerProcess(Options{}) {}
  ~ServerProcess();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool Listening() const { return listening_; }
  // Sends the signal and waits for the exit status (nullopt on timeout, the process is then killed).
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(40));
  // Waits for the process to end on its own.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard-output lines parsed as JSON (non-JSON lines skipped).
  std::vector<std::string> StdoutLines() const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool listening_ = false;
  std::string dir_;
  std::optional<int> status_;
};

}  // namespace korvane::testing
