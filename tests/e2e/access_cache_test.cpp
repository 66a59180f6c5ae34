#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The guard keeps users' access state in memory between requests. A change made behind the server's
// back (plain SQL on another connection, as another server process would make it) must still be
// refused on the next request once committed: the only delay allowed is the notification's way from
// the database to the server, which the loops below wait out, bounded.
namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

class AccessCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    department_ = CreateDepartment("Cache Department", "CCH", "/cache");
  }
  static void TearDownTestSuite() { delete server_; }

  static TestUser NewAdmin(const std::string& email) {
    return CreateUser({.email = email, .role_codes = {"admin", "staff"}, .departments = {department_}});
  }

  static int Call(const std::string& token, const std::string& method, const std::string& target,
                  const std::string& body) {
    auto headers = Bearer(token);
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return Http(server_->port(), method, target, headers, body).status;
  }

  // The status once it is `expected`, or the last one seen after 10 s.
  static int AwaitStatus(const std::function<int()>& call, int expected) {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      status = call();
      if (status == expected) break;
      std::this_thread::sleep_for(2ms);
    }
    return status;
  }

  // The backend of the server's notification connection.
  static std::string ListenerBackend() {
    auto rows = FixtureExec(
        "SELECT pid::text FROM pg_stat_activity WHERE application_name = 'korvane-listener' "
        "AND datname = current_database()");
    return rows.size() == 1 ? std::string(rows.Text(0, 0)) : "";
  }

  static inline ServerProcess* server_ = nullptr;
  static inline Uuid department_;
};

constexpr const char* kDeactivate = "UPDATE users SET is_active = false WHERE id = ?";
constexpr const char* kDelete = "DELETE FROM users WHERE id = ?";
constexpr const char* kRemoveAdmin =
    "UPDATE user_role SET removed_at = now() WHERE user_id = ? AND role_id = (SELECT id FROM roles WHERE code = 'admin')";
constexpr const char* kDeleteRoles = "DELETE FROM user_role WHERE user_id = ?";

TEST_F(AccessCache, AChangeMadeInSqlIsRefusedByEveryGuardedGroupOnceCommitted) {
  // Writes carry a body that cannot be read: an admitted caller gets the handler's 400, and nothing is
  // written either way.
  struct Case {
    const char* group;
    const char* method;
    const char* target;
    const char* body;
    const char* change;
    int refused;
  } cases[] = {
      {"users", "GET", "/api/v1/users/titles", "", kDeactivate, 401},
      {"users (profile)", "GET", "/api/v1/users/profile", "", kDelete, 401},
      {"rbac", "POST", "/api/v1/rbac/permissions", "{", kRemoveAdmin, 403},
      {"roles", "GET", "/api/v1/roles/permissions", "", kDeactivate, 401},
      {"roles (write)", "POST", "/api/v1/roles", "{", kDeleteRoles, 403},
      {"master", "POST", "/api/v1/master/labels", "{", kRemoveAdmin, 403},
      {"letters", "GET", "/api/v1/letters/incoming?page=1&limit=10", "", kDeactivate, 401},
      {"disposition routes", "POST", "/api/v1/disposition-routes", "{", kRemoveAdmin, 403},
      {"approval flows", "GET", "/api/v1/setting/approval-flows", "", kDelete, 401},
      {"approval flows (write)", "POST", "/api/v1/setting/approval-flows", "{", kDeleteRoles, 403},
      {"files", "POST", "/api/v1/files/documents", "", kDeactivate, 401},
      {"document editor", "GET", "/api/v1/onlyoffice/settings", "", kDeactivate, 401},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto user = NewAdmin("cache" + std::to_string(++n) + "@x");
    std::string token = SignIn(server_->port(), user);
    auto call = [&] { return Call(token, c.method, c.target, c.body); };
    // Admitted twice, so the second answer came from the kept copy.
    int first = call();
    EXPECT_NE(first, 401);
    EXPECT_NE(first, 403);
    EXPECT_EQ(call(), first);

    FixtureExec(c.change, {user.id.ToString()});
    EXPECT_EQ(AwaitStatus(call, c.refused), c.refused);
    EXPECT_EQ(call(), c.refused) << "stays refused";
  }
}

TEST_F(AccessCache, AChangeCommittedWhileTheNotificationConnectionIsLostIsRefusedAtOnce) {
  auto user = NewAdmin("cache-lost@x");
  std::string token = SignIn(server_->port(), user);
  auto titles = [&] { return Call(token, "GET", "/api/v1/users/titles", ""); };
  ASSERT_EQ(titles(), 200);
  ASSERT_EQ(titles(), 200);

  std::string pid = ListenerBackend();
  ASSERT_FALSE(pid.empty());
  TestDatabase::Get().AdminExec("SELECT pg_terminate_backend(" + pid + ")");
  for (int i = 0; i < 2000 && ListenerBackend() == pid; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(ListenerBackend(), pid);

  // No notification of this change reaches the server; the copy read before the loss must not be used.
  FixtureExec(kDeactivate, {user.id.ToString()});
  EXPECT_EQ(titles(), 401);
  FixtureExec("UPDATE users SET is_active = true WHERE id = ?", {user.id.ToString()});
  EXPECT_EQ(AwaitStatus(titles, 200), 200);

  // Once reconnected, copies are kept and dropped again.
  for (int i = 0; i < 2000 && ListenerBackend().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(ListenerBackend().empty()) << "the server reconnects by itself";
  ASSERT_EQ(titles(), 200);
  FixtureExec(kDeactivate, {user.id.ToString()});
  EXPECT_EQ(AwaitStatus(titles, 401), 401);
}

}  // namespace
}  // namespace korvane::testing
