/*
 * Drives the connection pool against a real PostgreSQL server and checks when it reuses, drops,
 * replaces and limits connections. A connection is told apart by its backend pid: the same pid
 * twice means reuse, a new pid means a new connection. Tests read a pid, disturb the connection by
 * killing it, running past a deadline or letting it age, then read the pid again and look at the
 * pool's counts. Several use a pool of one, so a replacement can appear only once the old
 * connection has given up its slot. Timing checks use wide margins.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "internal/db/query.hpp"
#include "tests/support/db_proxy.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;
using namespace std::chrono_literals;

// Returns an empty string after recording a failure if the query fails, so callers that go on to
// use the pid check it for emptiness first. The default context has no deadline, so the call waits
// as long as the pool makes it wait.
std::string BackendPid(db::Executor& ex, const Context& ctx = Context()) {
  auto rows = db::Query(ex, ctx, "SELECT pg_backend_pid()::text");
  EXPECT_TRUE(rows) << rows.error().message();
  return rows && !rows->empty() ? std::string(rows->Text(0, 0)) : "";
}

// The deadline is an absolute time fixed here, so the context is built right where it is used;
// time spent before the call would count against it.
Context WithTimeout(std::chrono::milliseconds timeout) {
  return Context().WithDeadline(appcontext::Clock::now() + timeout);
}

// Ends the backend as an administrator would (or a database restart does) and waits until it is gone.
void TerminateBackend(const std::string& pid) {
  TestDatabase::Get().AdminExec("SELECT pg_terminate_backend(" + pid + ")");
  // Termination is only a signal to the backend, so its end is polled for: 200 rounds with a 10 ms
  // pause give it at least 2 s. A failed query counts as not gone yet and is tried again.
  for (int i = 0; i < 200; ++i) {
    auto pool = TestDatabase::Get().NewPool(1);
    // std::stoi throws on an empty pid, so the caller has to make sure it has one.
    auto rows = db::Query(*pool, Context(), "SELECT count(*)::text FROM pg_stat_activity WHERE pid = ?", std::stoi(pid));
    if (rows && rows->Text(0, 0) == "0") return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "backend " << pid << " did not end";
}

TEST(Pool, ABrokenConnectionIsDiscardedAndReplaced) {
  auto pool = TestDatabase::Get().NewPool(2);
  std::string pid = BackendPid(*pool);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(BackendPid(*pool), pid) << "an idle connection is reused";

  // Waiting for the backend's end matters: the pool still holds the connection as idle, and the
  // next statement must meet a dead one, not one about to die.
  TerminateBackend(pid);
  std::string replaced = BackendPid(*pool);
  EXPECT_FALSE(replaced.empty()) << "the next statement after the server dropped the connection succeeds";
  EXPECT_NE(replaced, pid);
  EXPECT_EQ(BackendPid(*pool), replaced);
  // The pool may open two, so a count of 1 shows that the dead connection was taken off the books
  // and not merely left aside.
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST(Pool, AConnectionLostMidStatementIsNotReused) {
  auto pool = TestDatabase::Get().NewPool(1);
  std::string pid = BackendPid(*pool);
  auto slow = std::async(std::launch::async, [&] { return db::Query(*pool, Context(), "SELECT pg_sleep(10)"); });
  // Gives the sleep time to start on the server. Killed earlier, the connection would still be
  // idle and the statement could succeed on a replacement.
  std::this_thread::sleep_for(200ms);
  TestDatabase::Get().AdminExec("SELECT pg_terminate_backend(" + pid + ")");
  // The failed statement itself tells that the backend has ended, so no polling is needed here.
  auto result = slow.get();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().Is(ErrorKind::kDuplicate));
  std::string replaced = BackendPid(*pool);
  EXPECT_FALSE(replaced.empty());
  EXPECT_NE(replaced, pid);
}

TEST(Pool, WaitingForAConnectionIsBoundedByTheDeadline) {
  auto pool = TestDatabase::Get().NewPool(1);
  // Takes the only connection, so the next Acquire has nothing to hand out and must wait.
  auto held = pool->Acquire(Context());
  ASSERT_TRUE(held) << held.error().message();

  auto started = std::chrono::steady_clock::now();
  auto waited = pool->Acquire(WithTimeout(300ms));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  EXPECT_TRUE(waited.error().Is(ErrorKind::kUnavailable));
  // The lower bound shows that the pool did wait and did not refuse at once; it sits 50 ms under
  // the timeout to allow for clock differences.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);

  // A waiter without a deadline gets the connection as soon as it is given back.
  auto waiter = std::async(std::launch::async, [&] { return BackendPid(*pool); });
  // Still waiting after 200 ms, so the waiter really is blocked on the held connection when it is
  // given back below.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // Runs on the lease itself; a query through the pool would wait for the connection this test is
  // holding.
  auto held_pid = (*held)->Exec("SELECT pg_backend_pid()::text", {}, std::nullopt);
  ASSERT_TRUE(held_pid);
  std::string pid(held_pid->Text(0, 0));
  { auto release = std::move(*held); }
  // The same pid shows that the waiter got the returned connection and not a new one.
  EXPECT_EQ(waiter.get(), pid);
}

TEST(Pool, AStatementPastTheDeadlineIsCancelledAndItsConnectionDropped) {
  auto pool = TestDatabase::Get().NewPool(1);
  std::string pid = BackendPid(*pool);
  auto started = std::chrono::steady_clock::now();
  auto slow = db::Query(*pool, WithTimeout(300ms), "SELECT pg_sleep(20)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "context deadline exceeded");
  // Far below the 20 s sleep, so the call ended through its deadline and not because the statement
  // finished.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::string next = BackendPid(*pool);
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, pid);
}

TEST(Pool, LimitsIdleConnectionsAndLifetime) {
  auto settings = db::ConnectSettings::FromConfig(TestDatabase::Get().Settings());
  {
    // The options are, in order, the most open connections, the most idle ones and the lifetime,
    // where 0s sets no age limit.
    db::Pool pool(settings, db::PoolOptions{4, 1, 0s});
    std::vector<db::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool.Acquire(Context());
      ASSERT_TRUE(lease);
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(pool.GetStats().open, 3);
    // Three connections come back but one may stay idle, so two are closed and the open count
    // falls from 3 to 1.
    leases.clear();
    EXPECT_EQ(pool.GetStats().open, 1);
    EXPECT_EQ(pool.GetStats().idle, 1);
  }
  {
    db::Pool pool(settings, db::PoolOptions{2, 0, 0s});  // no idle connection kept
    std::string a = BackendPid(pool), b = BackendPid(pool);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.GetStats().open, 0);
  }
  {
    // Both pools may keep two idle connections, so age is the only thing that can set their
    // results apart.
    db::Pool aging(settings, db::PoolOptions{2, 2, 1s});
    db::Pool ageless(settings, db::PoolOptions{2, 2, 0s});
    std::string a = BackendPid(aging), b = BackendPid(ageless);
    std::this_thread::sleep_for(1100ms);
    EXPECT_NE(BackendPid(aging), a) << "recycled after its lifetime";
    EXPECT_EQ(BackendPid(ageless), b) << "never closed for age";
  }
}

TEST(Pool, NewPostgresPingsAndAppliesTheConfiguredLimits) {
  config::Database settings = TestDatabase::Get().Settings();
  // Despite its name this is a plain count: the 3 comes back as MaxOpen().
  settings.MaxOpenConnectionsInSecond = 3;
  settings.MaxIdleConnectionsInSecond = 1;
  settings.ConnectionMaxLifetimeInSecond = 300;
  auto pool = db::NewPostgres(settings);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ((*pool)->MaxOpen(), 3);
  EXPECT_LE((*pool)->GetStats().idle, 1);

  // The unary plus turns each lambda into a function pointer, giving the list a single element
  // type. Each round starts from a fresh copy of the settings, so only one of port, password and
  // database name is wrong at a time.
  for (auto change : {+[](config::Database& d) { d.Port = std::to_string(FreePort()); },
                      +[](config::Database& d) { d.Password = "wrong"; }, +[](config::Database& d) { d.DB = "no_such_db"; }}) {
    config::Database broken = TestDatabase::Get().Settings();
    change(broken);
    auto refused = db::NewPostgres(broken);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
    EXPECT_EQ(refused.error().message().find(TestDatabase::Get().Settings().Password), std::string::npos)
        << "no password in the error";
  }
}

TEST(PoolLifetime, ConnectionsOpenedTogetherRetireApartAndAreRenewedOutsideCheckouts) {
  auto settings = db::ConnectSettings::FromConfig(TestDatabase::Get().Settings());
  db::Pool pool(settings, db::PoolOptions{6, 6, 2s});
  std::vector<std::string> first_pids;
  std::set<db::Clock::time_point> retire_times;
  std::vector<db::Lease> leases;
  for (int i = 0; i < 6; ++i) {
    auto lease = pool.Acquire(Context());
    ASSERT_TRUE(lease) << lease.error().message();
    auto pid = (*lease)->Exec("SELECT pg_backend_pid()::text", {}, std::nullopt);
    ASSERT_TRUE(pid) << pid.error().message();
    first_pids.emplace_back(pid->Text(0, 0));
    // With a lifetime of 2 s, a connection retires between 80 and 100 percent of it, 1.6 s to 2 s
    // after it was created. The limit is never exceeded, only shortened.
    auto life = pool.RetireAt(**lease) - (*lease)->created();
    EXPECT_GE(life, 1600ms);
    EXPECT_LE(life, 2s);
    retire_times.insert(pool.RetireAt(**lease));
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(retire_times.size(), 6u) << "connections opened together would retire together";

  // Five go back at once and are never checked out again; one is held past its age limit and given
  // back then. The pool replaces all six by itself and keeps its counts.
  db::Lease held = std::move(leases.back());
  // Gives back five connections; the sixth element was moved from above and holds nothing.
  leases.clear();
  // Longer than the full 2 s, so even the latest possible retirement has passed while the sixth
  // connection is still checked out.
  std::this_thread::sleep_for(2200ms);
  { db::Lease back = std::move(held); }
  // Time for the pool to replace the connection that came back overdue.
  std::this_thread::sleep_for(400ms);
  auto stats = pool.GetStats();
  EXPECT_EQ(stats.open, 6);
  EXPECT_EQ(stats.idle, 6);
  std::string pids;
  for (const auto& pid : first_pids) pids += (pids.empty() ? "" : ",") + pid;
  // A separate pool does the checking, because a checkout from the pool under test could itself
  // cause the renewal that must happen without one.
  auto check = TestDatabase::Get().NewPool(1);
  auto old = db::Query(*check, Context(), "SELECT count(*)::text FROM pg_stat_activity WHERE pid = ANY(?::int[])",
                       "{" + pids + "}");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Text(0, 0), "0") << "every first connection was closed";
  std::set<std::string> now;
  for (int i = 0; i < 6; ++i) now.insert(BackendPid(pool));
  for (const auto& pid : first_pids) EXPECT_EQ(now.count(pid), 0u);
  EXPECT_EQ(pool.GetStats().open, 6) << "a checkout after the renewal opened nothing";
}

TEST(PoolLifetime, ShutdownDoesNotWaitForAReplacementTheServerLeavesUnanswered) {
  DbProxy proxy(TestDatabase::Get().Settings().Host, std::stoi(TestDatabase::Get().Settings().Port));
  config::Database settings = TestDatabase::Get().Settings();
  // Only the port changes, so the pool reaches the server through the proxy, which can then stop
  // answering.
  settings.Port = std::to_string(proxy.port());
  auto pool = std::make_unique<db::Pool>(db::ConnectSettings::FromConfig(settings), db::PoolOptions{2, 2, 1s});
  // Opens the one connection while the proxy still passes traffic; it must exist before the freeze
  // to come due later.
  ASSERT_FALSE(BackendPid(*pool).empty());
  proxy.Freeze();
  std::this_thread::sleep_for(1200ms);  // the idle connection came due: its replacement waits for an answer
  auto started = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  proxy.Thaw();
}

}  // namespace
}  // namespace korvane::testing
