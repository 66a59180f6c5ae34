#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "internal/db/query.hpp"
#include "internal/db/transaction.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The database connection of a request is cut while the request's statement runs (its backend is
// terminated, as a restart would): every kind of route answers 503 "service unavailable", never libpq's
// text, and the next request is served.
namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// The one statement of the server that waits for a lock, or 0 after the bound.
long WaitingBackend(db::Pool& pool) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto rows = db::Query(pool, appcontext::Context(),
                          "SELECT pid FROM pg_stat_activity WHERE application_name = 'korvane-server' "
                          "AND wait_event_type = 'Lock'");
    if (rows && rows->size() == 1) return std::stol(std::string(rows->Text(0, 0)));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(DatabaseCut, ARequestWhoseConnectionIsCutAnswers503AndTheNextIsServed) {
  TestDatabase::Get().TruncateAll();
  ServerProcess server;
  ASSERT_TRUE(server.Listening()) << server.Stderr();
  auto user = CreateUser({.email = "cut@x"});
  auto headers = Bearer(SignIn(server.port(), user));
  auto pool = TestDatabase::Get().NewPool(2);

  struct Case {
    const char* target;
    const char* table;  // the table the route reads after the sign-in check
    int served;         // the route's answer once the database answers again
  } cases[] = {
      {"/api/v1/letters/outgoing", "letters_outgoing", 200},       // a row
      {"/api/v1/users/titles", "titles", 200},                     // the user directory's own handler
      {"/api/v1/onlyoffice/session/k1", "document_sessions", 500},  // the editor's: "record not found"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    {
      // The route's read waits behind a lock held here; its backend is then terminated.
      auto tx = db::Transaction::Begin(*pool, appcontext::Context());
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(db::Query(**tx, appcontext::Context(), fmt::format("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", c.table)));
      auto answer = std::async(std::launch::async, [&] { return Http(server.port(), "GET", c.target, headers); });
      long pid = WaitingBackend(*pool);
      ASSERT_NE(pid, 0) << "the route's statement never waited for the lock";
      ASSERT_TRUE(db::Query(*pool, appcontext::Context(), "SELECT pg_terminate_backend(?::int)", std::to_string(pid)));
      auto cut = answer.get();
      EXPECT_EQ(cut.status, 503);
      EXPECT_EQ(cut.body, R"({"error":"service unavailable","message":"","code":503})");
      ASSERT_TRUE((*tx)->Rollback(appcontext::Context()));
    }
    auto next = Http(server.port(), "GET", c.target, headers);
    EXPECT_EQ(next.status, c.served) << next.body;
  }
  EXPECT_FALSE(server.Wait(0ms)) << server.Stderr();
}

}  // namespace
}  // namespace korvane::testing
