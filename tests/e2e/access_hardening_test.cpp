/*
 * Starts real server processes with altered configuration or stored data and asserts on their HTTP
 * answers and output. Each start-up case launches its own process, the outage test routes the
 * database connection through a relay by rewriting the port in the YAML, and the last two tests
 * share their fixture's process. The relay has one accepting thread and one pumping thread per
 * connection, sharing a descriptor list under a mutex. Its constructor already opens it, so later
 * calls must alternate, Cut before Open.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/util/jwt.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The real binary against what an attacker or an outage brings: weak secrets at start-up, a role removed
// while its token lives, a database that goes away and comes back, and tokens too long to read.
namespace korvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Matches the secret line by its exact text, so it relies on DefaultYaml writing kTestJwtSecret in
// this quoting. The new value goes between double quotes unescaped, so it must hold no quote or
// backslash.
std::string WithSecret(int port, const std::string& secret) {
  return ReplaceFirst(ServerProcess::DefaultYaml(port), fmt::format("secret: \"{}\"", kTestJwtSecret),
                 fmt::format("secret: \"{}\"", secret));
}

TEST(StartUpSecret, AWeakSigningSecretStopsTheServerBeforeItListens) {
  // 31 and 32 bytes bracket the limit: one byte short stops the start, exactly 32 passes.
  struct Case {
    std::string name, secret;
    bool starts;
  } cases[] = {
      {"empty", "", false},
      {"31 bytes", std::string(31, 'k'), false},
      {"32 bytes", std::string(32, 'k'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    ServerProcess::Options options;
    options.port = port;
    options.yaml = WithSecret(port, c.secret);
    ServerProcess server(options);
    if (c.starts) {
      EXPECT_TRUE(server.Listening()) << server.Stderr();
      EXPECT_EQ(Http(port, "GET", "/health").status, 200);
      continue;
    }
    EXPECT_FALSE(server.Listening());
    EXPECT_EQ(server.Wait(20s), 1) << server.Stderr();
    std::string err = server.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("jwt.token.secret"), std::string::npos) << err;
    // find returns 0 for an empty needle, not npos, so the check would fail for the empty secret
    // whatever was printed.
    if (!c.secret.empty()) {
      EXPECT_EQ(err.find(c.secret), std::string::npos) << "the value is never printed";
    }
    EXPECT_EQ(server.Stdout().find("Successfully connected"), std::string::npos);
  }
}

// A TCP relay between the server and PostgreSQL that the test can cut (refusing new connections and
// dropping open ones) and restore, on the same port.
class CuttableRelay {
 public:
  CuttableRelay(std::string host, int target_port) : host_(std::move(host)), target_port_(target_port) {
    port_ = FreePort();
    Open();
  }
  ~CuttableRelay() { Cut(); }
  int port() const { return port_; }

  void Open() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections closed by Cut can linger in TIME_WAIT on this port; without SO_REUSEADDR the
    // bind of a later Open could fail.
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
      throw std::runtime_error("relay: cannot listen");
    // Cut leaves the flag true, so it is cleared before the thread starts; otherwise the loop
    // would quit at its first connection.
    stopping_ = false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // New connections are refused and open ones end, as when the database stops.
  void Cut() {
    if (listener_ < 0) return;
    // Set before the shutdown, so a connection accepted at that moment is closed instead of
    // relayed. On Linux the shutdown makes a blocked accept return, which lets the join finish.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the close, so the loop cannot call accept on a reused descriptor number.
    // Afterwards nothing adds to open_ or pumps_, so the steps below see every connection.
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    {
      // The lock ends before the joins because each pump takes the same mutex on its way out;
      // holding it would deadlock. Descriptors are only shut down here, since each pump closes its
      // own pair.
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    pumps_.clear();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      // Held until the thread is stored: a pump that ends at once must wait here before erasing
      // its descriptors. Otherwise the erase could come first and leave closed numbers in open_.
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      open_.push_back(upstream);
      pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
    }
  }

  void Pump(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (bool done = false; !done;) {
      if (::poll(fds, 2, 200) < 0) break;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors set revents even though only POLLIN is asked for; the read then
        // returns 0 or fails, which ends the relay in both directions.
        if (!fds[i].revents) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n) done = true;
      }
    }
    // Numbers leave the list before they are closed, under the lock Cut uses, so Cut cannot shut
    // down a descriptor the system has since given to something else.
    std::lock_guard lock(mutex_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::close(a);
    ::close(b);
  }

  std::string host_;
  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

TEST(DatabaseOutage, SignInAndTheTokenCheckAnswer503AndRecoverWhenTheDatabaseIsBack) {
  TestDatabase::Get().TruncateAll();
  auto user = CreateUser({.email = "outage@x"});
  const auto& d = TestDatabase::Get().Settings();
  CuttableRelay relay(d.Host, std::stoi(d.Port));
  int port = FreePort();
  ServerProcess::Options options;
  options.port = port;
  options.yaml = ReplaceFirst(ServerProcess::DefaultYaml(port), fmt::format("port: \"{}\"", d.Port),
                         fmt::format("port: \"{}\"", relay.port()));
  ServerProcess server(options);
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  std::string token = SignIn(port, user);
  const std::string login_body = json{{"email", user.email}, {"password", user.password}}.dump();
  auto login = [&] { return Http(port, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}}, login_body); };
  ASSERT_EQ(Http(port, "GET", "/api/v1/users/titles", Bearer(token)).status, 200);

  relay.Cut();
  const std::string unavailable = R"({"error":"service unavailable","message":"","code":503})";
  for (int round = 0; round < 2; ++round) {  // the pooled connections die first, then new ones are refused
    SCOPED_TRACE(round);
    auto refused_login = login();
    EXPECT_EQ(refused_login.status, 503);
    EXPECT_EQ(refused_login.body, unavailable);
    auto guarded = Http(port, "GET", "/api/v1/users/titles", Bearer(token));
    EXPECT_EQ(guarded.status, 503);
    EXPECT_EQ(guarded.body, unavailable);
    EXPECT_EQ(Http(port, "GET", "/api/v1/auth/profile", Bearer(token)).status, 503);
  }
  // A token that fails its own checks is still the guard's 401: the database is not needed to refuse it.
  EXPECT_EQ(Http(port, "GET", "/api/v1/users/titles", Bearer("garbage")).status, 401);

  relay.Open();
  auto back = std::chrono::steady_clock::now();
  int login_status = 0, guarded_status = 0;
  // Both answers must be 200 in the same round within two seconds. The statuses live outside the
  // loop, so after a timeout the checks show which of the two did not recover.
  while (std::chrono::steady_clock::now() - back < 2s) {
    login_status = login().status;
    guarded_status = Http(port, "GET", "/api/v1/users/titles", Bearer(token)).status;
    if (login_status == 200 && guarded_status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(login_status, 200);
  EXPECT_EQ(guarded_status, 200);
}

class AccessHardening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
  }
  static void TearDownTestSuite() { delete server_; }
  static ServerProcess* server_;
};
ServerProcess* AccessHardening::server_ = nullptr;

TEST_F(AccessHardening, ARemovedAdministratorRoleStopsWorkingOnTheOldToken) {
  auto admin = CreateUser({.email = "revoked-admin@x", .role_codes = {"admin", "staff"}});
  std::string token = SignIn(server_->port(), admin);
  auto write = [&](const std::string& code) {
    return Http(server_->port(), "POST", "/api/v1/rbac/permissions",
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                json{{"code", code}, {"name", code}}.dump());
  };
  ASSERT_EQ(write("granted.while.held").status, 201);

  // The row is changed directly in the database, so the token stays exactly as issued; 201 before
  // and 403 after show that the decision follows the stored role.
  FixtureExec(
      "UPDATE user_role SET removed_at = now() WHERE user_id = ? AND role_id = (SELECT id FROM roles WHERE code = 'admin')",
      {admin.id.ToString()});
  auto refused = write("after.removal");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"auth_error","message":"Insufficient permissions","details":{"entity":"auth_handler"},"code":403})");
  EXPECT_EQ(FixtureExec("SELECT 1 FROM permissions WHERE code = 'after.removal'").size(), 0);
  // The caller is still signed in for what the remaining roles allow.
  EXPECT_EQ(Http(server_->port(), "GET", "/api/v1/users/titles", Bearer(token)).status, 200);
}

TEST_F(AccessHardening, ATokenOver8KiBIsTheGuardsRefusal) {
  auto user = CreateUser({.email = "long-token@x"});
  std::string good = SignIn(server_->port(), user);
  // The padding alone grows from 9000 bytes to 12000 Base64 characters, above 8192. Expiry lies
  // ten minutes ahead, so it is not the cause of the refusal.
  std::string payload = util::jwt::Base64UrlEncode(
      json{{"user_id", user.id.ToString()}, {"exp", std::time(nullptr) + 600}, {"pad", std::string(9000, 'x')}}.dump());
  // The first token keeps the good header and signature around the long payload; the second is
  // 61440 characters without a single dot.
  for (std::string token : {good.substr(0, good.find('.') + 1) + payload + good.substr(good.rfind('.')),
                            std::string(60 * 1024, 'a')}) {
    auto answer = Http(server_->port(), "GET", "/api/v1/users/titles", Bearer(token));
    EXPECT_FALSE(answer.closed);
    EXPECT_EQ(answer.status, 401) << token.size();
    EXPECT_EQ(answer.body,
              R"({"error":"auth_error","message":"Invalid or expired token","details":{"entity":"auth_handler"},"code":401})");
  }
}

}  // namespace
}  // namespace korvane::testing
