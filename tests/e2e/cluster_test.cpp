/*
 * Starts two server processes and a balancer with scripts/cluster.sh, then checks that work begun
 * on one process is seen or finished through the other. The whole suite shares one cluster: the
 * set-up writes its config, reads the pids, ports and balancer address from files under a
 * temporary directory, and signs in one administrator whose token the tests reuse. Tests call a
 * process directly by its port or go through balancer_, and use FixtureExec to prepare or inspect
 * rows behind the servers' backs. The tear-down stops the cluster and removes the directory.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/util/jwt.hpp"
#include "tests/e2e/files_fixture.hpp"

// Two server processes behind the load balancer of scripts/cluster.sh, on one database and one store:
// what one process writes, the other serves, and no process holds state the other needs.
namespace korvane::e2e {
namespace {

// One entry of the cluster's servers file, which holds the three numbers in this order, separated
// by whitespace.
struct Member {
  int pid = 0;
  int port = 0;
  int metrics = 0;
};

// Returns what the command writes to stdout; stderr is included only if the command redirects it.
// If the pipe cannot be opened, status keeps the caller's value, which is why callers start it at
// -1.
std::string ShellOut(const std::string& command, int& status) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int raw = ::pclose(pipe);
  // A shell that did not exit normally, for example one killed by a signal, has no exit code and
  // is reported as -1.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The checkout the test was built from (scripts/cluster.sh is run from there).
std::string SourceDir() {
  // The part of this file's path before the last "/tests/": /src/tests/e2e/cluster_test.cpp gives
  // /src.
  std::string here = __FILE__;
  return testing::Env("KORVANE_SOURCE_DIR", here.substr(0, here.rfind("/tests/")).c_str());
}

class ClusterTest : public FilesApiTest {
 protected:
  // Nothing here asserts: a suite whose set-up fails would be skipped, not failed, so each test's
  // SetUp checks what the set-up left.
  static void SetUpTestSuite() {
    // Stands in for the document editor's file host. It must exist before the config is written,
    // because its URL goes into it.
    editor_ = std::make_unique<testing::FakeHttpServer>([](const testing::SeenRequest& r) {
      if (r.target == "/edited.docx") return testing::FakeReply{.body = "saved through the other process"};
      return testing::FakeReply{.status = 404};
    });
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/korvane-cluster.XXXXXX";
    dir_ = ::mkdtemp(dir);
    std::string config = dir_ + "/base.yaml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script reads it.
    std::ofstream(config) << Yaml(0, editor_->Url(""), kEditorSecret);
    // Start and stop both run with this prefix, so that the stop acts on the same cluster
    // directory as the start.
    env_ = fmt::format("KORVANE_CLUSTER_DIR='{}/cluster' KORVANE_CLUSTER_CONFIG='{}' KORVANE_SERVER_BIN='{}'", dir_, config,
                       testing::Env("KORVANE_SERVER_BIN"));
    int status = -1;
    // Errors of the script are folded into the output, which SetUp prints when the cluster is not
    // usable.
    start_output_ = ShellOut(fmt::format("{} bash '{}/scripts/cluster.sh' start 2 2>&1", env_, SourceDir()), status);
    // Returning early leaves members_ empty, and that is what makes SetUp fail each test.
    if (status != 0) return;
    std::istringstream servers(Slurp(dir_ + "/cluster/servers"));
    Member m;
    while (servers >> m.pid >> m.port >> m.metrics) members_.push_back(m);
    if (members_.size() != 2) return;
    std::string url = Slurp(dir_ + "/cluster/url");
    balancer_ = std::stoi(url.substr(url.rfind(':') + 1));

    testing::NewUser admin;
    admin.email = "cluster-admin@example.test";
    admin.role_codes = {"admin"};
    admin_ = testing::CreateUser(admin);
    // An exception is turned into text, leaving admin_token_ empty for SetUp to report.
    try {
      admin_token_ = testing::SignIn(balancer_, admin_);
    } catch (const std::exception& e) {
      start_output_ += std::string("\nsign-in through the balancer failed: ") + e.what();
    }
  }
  static void TearDownTestSuite() {
    int status = -1;
    std::string out = ShellOut(fmt::format("{} bash '{}/scripts/cluster.sh' stop 2>&1", env_, SourceDir()), status);
    EXPECT_EQ(status, 0) << out;
    // Signal 0 delivers nothing and only tests whether the pid can be signalled, so a nonzero
    // result is the wanted one: the process is gone.
    for (const auto& m : members_) EXPECT_NE(::kill(m.pid, 0), 0) << "process " << m.pid << " outlived the stop";
    (void)std::system(fmt::format("rm -rf '{}'", dir_).c_str());
    editor_.reset();
  }
  // Overrides the base SetUp without calling it, and turns a failed suite set-up into a failure of
  // each test.
  void SetUp() override {
    ASSERT_EQ(members_.size(), 2u) << start_output_;
    ASSERT_FALSE(admin_token_.empty()) << start_output_;
  }

  static testing::HttpAnswer Ask(int port, const std::string& token, const std::string& method,
                                 const std::string& target, const std::string& body = "") {
    // Content-Type is added only when there is a body to describe.
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace("Content-Type", "application/json");
    return testing::Http(port, method, target, headers, body, std::chrono::seconds(60));
  }
  // The count of answers the process gave on the route (from its metrics page).
  static int Served(const Member& m, const std::string& method, const std::string& route) {
    auto page = testing::Http(m.metrics, "GET", "/metrics");
    // Doubled braces are literal ones in fmt. The prefix ends with the space before the value, so
    // the number starts right after it: a line ending in "} 17" gives 17.
    std::string prefix = fmt::format("korvane_http_requests_total{{method=\"{}\",route=\"{}\",status=\"2xx\"}} ", method, route);
    auto at = page.body.find(prefix);
    // A series that is absent from the page counts as zero answers.
    return at == std::string::npos ? 0 : std::stoi(page.body.substr(at + prefix.size()));
  }

  // Static because gtest makes a new fixture object for each test, while the cluster has to last
  // for the whole suite.
  static inline std::string dir_, env_, start_output_;
  static inline std::vector<Member> members_;
  static inline int balancer_ = 0;
  static inline testing::TestUser admin_;
  static inline std::string admin_token_;
};

TEST_F(ClusterTest, RegistrationsThroughTheBalancerGetContiguousNumbersFromBothProcesses) {
  constexpr int kLetters = 40;
  // Sized in advance so that each thread writes only its own element; no lock is needed, and the
  // answers are read only after all threads are joined.
  std::vector<testing::HttpAnswer> answers(kLetters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLetters; ++i)
    threads.emplace_back([&, i] {
      answers[i] = Ask(balancer_, admin_token_, "POST", "/api/v1/letters/incoming",
                       OJson{{"subject", fmt::format("letter {}", i)}}.dump());
    });
  for (auto& t : threads) t.join();
  std::vector<std::string> numbers;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 201) << a.body;
    // Parsing without exceptions lets a broken body show up as a failed check; the fields are read
    // only for a 201.
    auto json = OJson::parse(a.body, nullptr, false);
    if (a.status == 201) numbers.push_back(json["data"]["letter_number"]);
  }
  // Answers finish in no fixed order. Zero padding makes text order equal number order here:
  // KRVI0009 sorts before KRVI0010.
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> expected;
  // Expects KRVI0001 to KRVI0040 with no gap or duplicate. This relies on no incoming letter
  // having been registered earlier in the same series.
  for (int n = 1; n <= kLetters; ++n) expected.push_back(fmt::format("KRVI{:04}", n));
  EXPECT_EQ(numbers, expected);
  // Both processes registered some of them.
  for (const auto& m : members_) EXPECT_GT(Served(m, "POST", "/api/v1/letters/incoming"), 0) << m.port;
}

TEST_F(ClusterTest, AnEditorSessionOpenedOnOneProcessIsSavedThroughTheOther) {
  std::string doc = Uuid::NewV4().ToString();
  // The attachment is written straight to the database, with a random letter id, since the test
  // needs only a document to open.
  testing::FixtureExec("INSERT INTO letter_outgoing_attachments (id, letter_id, file_url, file_name, file_type) "
                       "VALUES (?, ?, ?, ?, ?)",
                       {doc, Uuid::NewV4().ToString(), "http://files.example/original/" + doc, "Memo.DOCX",
                        "application/msword"});
  auto config = Ask(members_[0].port, admin_token_, "POST", "/api/v1/onlyoffice/config",
                    OJson{{"document_id", doc}, {"document_type", "outgoing_attachment"}, {"mode", "edit"}}.dump());
  ASSERT_EQ(config.status, 200) << config.body;
  // The key is all that the test carries from the first process to the second; the session behind
  // it must be found in shared storage.
  std::string key = OJson::parse(config.body)["data"]["config"]["document"]["key"];

  // The callback carries a URL and not the document, so the second process has to fetch the edited
  // bytes from the fake editor itself.
  OJson save{{"key", key}, {"status", 2}, {"url", editor_->Url("/edited.docx")}};
  // The right side is evaluated before save["token"] creates the field, so the signature covers
  // only key, status and url.
  save["token"] = *util::jwt::SignHS256(save, kEditorSecret);
  auto saved = testing::Http(members_[1].port, "POST", "/api/v1/onlyoffice/callback/" + key,
                             {{"Content-Type", "application/json"}}, save.dump(), std::chrono::seconds(60));
  EXPECT_EQ(saved.body, R"({"error":0})");
  auto version = testing::FixtureExec("SELECT version, file_url FROM document_versions WHERE document_id = ? AND is_active",
                                      {doc});
  ASSERT_EQ(version.size(), 1);
  EXPECT_EQ(version.Text(0, 0), "2");
  // Cuts the StoreUrl() prefix except for its last character: with a prefix of 20 characters the
  // path starts at index 19.
  auto stored = StoreGet(std::string(version.Text(0, 1)).substr(StoreUrl().size() - 1));
  EXPECT_EQ(stored.body, "saved through the other process");
}

TEST_F(ClusterTest, ADeactivationOrARoleRemovalIsRefusedAtOnceByEveryProcess) {
  testing::NewUser person;
  person.email = "cluster-staff@example.test";
  person.role_codes = {"admin"};
  person.full_name = "Cluster Staff";
  auto user = testing::CreateUser(person);
  // Signed in on the first process only; the same token must then work on both.
  std::string token = testing::SignIn(members_[0].port, user);
  // Both processes have served the user (whatever they keep of it is warm).
  for (const auto& m : members_) {
    EXPECT_EQ(Ask(m.port, token, "GET", "/api/v1/users/profile").status, 200);
    // The port in the label name keeps the two creations distinct.
    EXPECT_EQ(Ask(m.port, token, "POST", "/api/v1/master/labels", OJson{{"name", "L" + std::to_string(m.port)}}.dump()).status, 201);
  }

  // The role goes (through the first process's database connection, as any writer's): the next
  // administrator-only request on either process is refused, the signed-in read still served.
  testing::FixtureExec("DELETE FROM user_role WHERE user_id = ?", {user.id.ToString()});
  // The token is unchanged, so a 403 shows that the role is looked up again and not taken from the
  // sign-in. The profile read still answers 200 because the user is still active.
  for (const auto& m : members_) {
    SCOPED_TRACE(m.port);
    EXPECT_EQ(Ask(m.port, token, "POST", "/api/v1/master/labels", R"({"name":"refused"})").status, 403);
    EXPECT_EQ(Ask(m.port, token, "GET", "/api/v1/users/profile").status, 200);
  }

  testing::FixtureExec("UPDATE users SET is_active = false WHERE id = ?", {user.id.ToString()});
  for (const auto& m : members_) {
    SCOPED_TRACE(m.port);
    // 401 and not 403: a deactivated user no longer counts as signed in, even for a read that
    // needs no role.
    EXPECT_EQ(Ask(m.port, token, "GET", "/api/v1/users/profile").status, 401);
  }
}

// Reads from the socket until the text has come `count` times or the wait ends; what came.
std::string ReadUntil(int fd, std::string_view text, std::size_t count, std::chrono::milliseconds wait) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  // Counts over everything received so far, so a match split between two reads is still found.
  // Matches do not overlap.
  auto seen = [&] {
    std::size_t n = 0;
    for (auto at = got.find(text); at != std::string::npos; at = got.find(text, at + text.size())) ++n;
    return n >= count;
  };
  while (!seen()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout away from poll, which would wait without end.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed the stream; what came before is still returned.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(ClusterTest, NotificationsWrittenByEitherProcessReachAStreamHeldThroughTheBalancer) {
  Uuid department = testing::CreateDepartment("Registry", "CREG", "/creg");
  testing::NewUser person;
  person.email = "cluster-watcher@example.test";
  // The watcher belongs to the department that the dispositions below are sent to, which is what
  // brings the notifications to this stream.
  person.departments = {department};
  auto watcher = testing::CreateUser(person);
  std::string watcher_token = testing::SignIn(balancer_, watcher);
  auto letter = Ask(members_[0].port, admin_token_, "POST", "/api/v1/letters/incoming", R"({"subject":"streamed"})");
  ASSERT_EQ(letter.status, 201) << letter.body;
  std::string letter_id = OJson::parse(letter.body)["data"]["id"];

  auto ticket = Ask(balancer_, watcher_token, "POST", "/api/v1/notifications/stream-ticket");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  // A plain socket, because the stream stays open and its events must be read while it does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(balancer_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = fmt::format("GET /api/v1/notifications/stream?ticket={} HTTP/1.1\r\nHost: x\r\n"
                                    "Accept: text/event-stream\r\n\r\n",
                                    std::string(OJson::parse(ticket.body)["data"]["ticket"]));
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string head = ReadUntil(fd, "\r\n\r\n", 1, std::chrono::seconds(10));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;

  // One disposition through each process: both events come down the one stream, unbuffered by nginx.
  for (const auto& m : members_) {
    auto disposed = Ask(m.port, admin_token_, "POST", "/api/v1/letters/dispositions/" + letter_id,
                        OJson{{"letter_id", letter_id}, {"to_department_ids", {department.ToString()}}}.dump());
    ASSERT_EQ(disposed.status, 201) << disposed.body;
  }
  // The read for the head may already have taken in bytes after the blank line, so both pieces are
  // joined before counting.
  std::string events = head + ReadUntil(fd, "event: notification", 2, std::chrono::seconds(15));
  std::size_t n = 0;
  for (auto at = events.find("event: notification"); at != std::string::npos; at = events.find("event: notification", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << events;
  ::close(fd);
}

TEST_F(ClusterTest, TheBalancerPassesAnswersAsTheyAreAndRefusesBodiesPastTheLargestLimit) {
  EXPECT_NE(start_output_.find(fmt::format("http://127.0.0.1:{}", balancer_)), std::string::npos) << start_output_;
  // More rounds than there are processes, each expecting the same body and a debug-id header.
  for (int i = 0; i < 4; ++i) {
    auto health = testing::Http(balancer_, "GET", "/health");
    EXPECT_EQ(health.body, R"({"status":"Healthy!!"})");
    EXPECT_EQ(health.Header("debug-id").has_value(), true);
  }
  // Past the largest route limit: refused at the head by the balancer, as the server would refuse it;
  // under the route's own smaller limit the server's own answer comes through.
  auto huge = testing::RawHttp(balancer_, fmt::format("POST /api/v1/files/documents HTTP/1.1\r\nHost: x\r\n"
                                                      "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                                                      admin_token_, 21 * 1024 * 1024));
  // The head declares 22020096 bytes and none are sent, so the refusal can rest only on the
  // declared length.
  EXPECT_EQ(huge.status, 413);
  auto avatar = testing::RawHttp(balancer_, fmt::format("POST /api/v1/files/profile/avatar HTTP/1.1\r\nHost: x\r\n"
                                                        "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                                                        admin_token_, 15 * 1024 * 1024));
  EXPECT_EQ(avatar.status, 413);
  // 15728640 bytes pass the balancer's limit but not the route's. The JSON type tells the two
  // refusals apart, as nginx's built-in error pages are HTML.
  EXPECT_EQ(avatar.Header("Content-Type").value_or(""), "application/json") << "the server's own refusal";
}

}  // namespace
}  // namespace korvane::e2e
