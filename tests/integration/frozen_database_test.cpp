#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/db/query.hpp"
#include "internal/db/transaction.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/auth_service.hpp"
#include "tests/support/db_proxy.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// A database that stops answering (its processes stopped, seen through a relay that stops forwarding)
// costs each call its deadline and no more, and the same pool serves again once it answers.
namespace korvane::testing {
namespace {

using appcontext::Context;
using namespace std::chrono_literals;

Context WithTimeout(std::chrono::milliseconds timeout) {
  return Context().WithDeadline(appcontext::Clock::now() + timeout);
}

class FrozenDatabase : public ::testing::Test {
 protected:
  FrozenDatabase() : proxy_(TestDatabase::Get().Settings().Host, std::stoi(TestDatabase::Get().Settings().Port)) {
    config::Database settings = TestDatabase::Get().Settings();
    settings.Port = std::to_string(proxy_.port());
    pool_ = std::make_shared<db::Pool>(db::ConnectSettings::FromConfig(settings), db::PoolOptions{4, 4, {}});
  }
  ~FrozenDatabase() override {
    proxy_.Thaw();  // whatever a test left, nothing stays waiting on the relay
  }

  // Runs the call on its own thread and answers how long it took, or fails the test (and thaws the
  // database so the call can end) when it outlasts the bound.
  template <class F>
  std::chrono::milliseconds Timed(F&& call, std::chrono::milliseconds bound) {
    auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, std::forward<F>(call));
    if (done.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << bound.count() << " ms";
      proxy_.Thaw();
    }
    done.get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }

  DbProxy proxy_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(FrozenDatabase, EveryCallEndsAtItsDeadlineAndThePoolServesAgainAfterwards) {
  ASSERT_TRUE(db::Query(*pool_, Context(), "SELECT 1"));  // a connection is open and idle
  proxy_.Freeze();

  // A statement on an open connection, a transaction's begin, and a new connection (all four slots
  // taken by statements that wait) each end at their own deadline with "unavailable".
  auto took = Timed(
      [&] {
        auto rows = db::Query(*pool_, WithTimeout(500ms), "SELECT 1");
        ASSERT_FALSE(rows);
        EXPECT_TRUE(rows.error().Is(ErrorKind::kUnavailable)) << rows.error().message();
        EXPECT_EQ(rows.error().message(), "context deadline exceeded");
      },
      3s);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(pool_->GetStats().open, 0) << "the connection that timed out is not given back";

  took = Timed(
      [&] {
        auto tx = db::Transaction::Begin(*pool_, WithTimeout(500ms));
        ASSERT_FALSE(tx);
        EXPECT_TRUE(tx.error().Is(ErrorKind::kUnavailable)) << tx.error().message();
      },
      3s);
  EXPECT_LT(took, 1500ms) << "opening a connection to a server that says nothing";

  std::vector<std::future<std::chrono::milliseconds>> many;
  for (int i = 0; i < 8; ++i)
    many.push_back(std::async(std::launch::async, [&] {
      auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(db::Query(*pool_, WithTimeout(700ms), "SELECT 1"));
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }));
  for (auto& f : many) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_LT(f.get(), 1700ms) << "waiting for a slot and for the server share one deadline";
  }

  proxy_.Thaw();
  auto rows = db::Query(*pool_, WithTimeout(5s), "SELECT 1");
  EXPECT_TRUE(rows) << rows.error().message();
}

TEST_F(FrozenDatabase, TheTokenChecksReadWithinTheRequestsDeadlineAndSayUnavailable) {
  TestDatabase::Get().TruncateAll();
  auto user = CreateUser({.email = "frozen@example.org"});
  auto processor = std::make_shared<processor::UserProcessorImpl>(
      std::make_shared<repository::UserRepositoryImpl>(pool_), std::make_shared<repository::UserProfileRepository>(pool_));
  service::AuthServiceImpl auth(processor, std::string(40, 's'));
  auto login = auth.Login(Context(), {user.email, user.password});
  ASSERT_TRUE(login) << login.error().message();
  const std::string token = login->token;

  proxy_.Freeze();
  auto expect_unavailable = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrorKind::kUnavailable)) << result.error().message();
  };
  auto took = Timed([&] { expect_unavailable(auth.ValidateToken(WithTimeout(600ms), token)); }, 3s);
  EXPECT_LT(took, 1600ms);
  took = Timed([&] { expect_unavailable(auth.Authenticate(WithTimeout(600ms), token)); }, 3s);
  EXPECT_LT(took, 1600ms);
  took = Timed([&] { expect_unavailable(auth.RefreshToken(WithTimeout(600ms), token)); }, 3s);
  EXPECT_LT(took, 1600ms);

  proxy_.Thaw();
  auto again = auth.ValidateToken(WithTimeout(5s), token);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(StatementTimeout, TheServerStopsAStatementThatOutlivesTheDeadline) {
  // A statement that waits for a lock is given up by the client at its deadline; the server ends it
  // too (its statement_timeout comes from the same deadline) instead of keeping it waiting.
  auto pool = TestDatabase::Get().NewPool(2);
  auto watcher = TestDatabase::Get().NewPool(1);
  auto holder = db::Transaction::Begin(*pool, Context());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(db::Query(**holder, Context(), "LOCK TABLE labels IN ACCESS EXCLUSIVE MODE"));

  auto started = std::chrono::steady_clock::now();
  auto blocked = db::Query(*pool, WithTimeout(800ms), "SELECT count(*) FROM labels");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms);

  auto waiting = [&] {
    auto rows = db::Query(*watcher, Context(),
                          "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND "
                          "wait_event_type = 'Lock'");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::string(rows->Text(0, 0)) : "?";
  };
  std::string left = waiting();
  for (int i = 0; i < 40 && left != "0"; ++i) {
    std::this_thread::sleep_for(50ms);
    left = waiting();
  }
  EXPECT_EQ(left, "0") << "the abandoned statement still waits on the server";
  ASSERT_TRUE((*holder)->Rollback(Context()));
  EXPECT_TRUE(db::Query(*pool, WithTimeout(5s), "SELECT count(*) FROM labels"));
}

}  // namespace
}  // namespace korvane::testing
