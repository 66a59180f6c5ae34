/*
 * Runs the transaction manager against a real database: commit, rollback on an error or an
 * exception, nesting, retries and a failed begin. A test passes WithTransaction a callback, which
 * gets a Context carrying the transaction; writes given that Context join it, through
 * DBFromContext or straight through the pool. Visibility is checked by reading with a blank
 * Context, which belongs to no transaction and so sees committed rows only. Checks inside
 * callbacks are EXPECT, since ASSERT returns no value and would not compile in a function
 * returning Status.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>

#include "internal/repository/tx_manager.hpp"
#include "tests/integration/frame_records.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing::frame {
namespace {

using appcontext::Context;
using repository::DBFromContext;
using repository::TxManager;

class Transactions : public ::testing::Test {
 protected:
  // More than one connection is needed: a callback holds one while Exists or a nested transaction
  // takes another, and with a single one they would wait for their own caller.
  Transactions() : pool_(TestDatabase::Get().NewPool(4)), tx_(pool_) {}

  // A write through a repository that joins the caller's transaction.
  Result<LabelRow> JoiningCreate(const Context& ctx, std::string name) {
    LabelRow l;
    l.name = std::move(name);
    if (auto s = db::Create(DBFromContext(ctx, *pool_), ctx, l); !s) return Fail(s.error());
    return l;
  }
  // A write through a repository that holds only the pool.
  Result<LabelRow> PoolCreate(const Context& ctx, std::string name) {
    LabelRow l;
    l.name = std::move(name);
    if (auto s = db::Create(*pool_, ctx, l); !s) return Fail(s.error());
    return l;
  }
  Status Done(const Result<LabelRow>& created) {
    if (!created) return Fail(created.error());
    return Ok();
  }
  // No match is an ordinary false. Any other error also gives false but fails the test, so a
  // broken query can't pass for a rolled-back row.
  bool Exists(const std::string& name) {
    auto found = db::First<LabelRow>(*pool_, Context(), "name = ?", name);
    EXPECT_TRUE(found || found.error().Is(ErrorKind::kNotFound)) << found.error().message();
    return found.has_value();
  }

  std::shared_ptr<db::Pool> pool_;
  TxManager tx_;
};

TEST_F(Transactions, CommitMakesTheWritesVisibleOnlyAfterwards) {
  auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    EXPECT_NE(ctx.Tx(), nullptr);
    // Addresses are compared because the repository has to get this very transaction, not just
    // some working executor. Without one in the context, the pool itself comes back, as the end of
    // this test checks.
    EXPECT_EQ(&DBFromContext(ctx, *pool_), ctx.Tx());
    auto l = JoiningCreate(ctx, "committed");
    if (!l) return Fail(l.error());
    EXPECT_FALSE(Exists("committed")) << "not visible outside before commit";
    auto inside = db::First<LabelRow>(DBFromContext(ctx, *pool_), ctx, "name = ?", "committed");
    EXPECT_TRUE(inside) << "visible inside the transaction";
    return Ok();
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(Exists("committed"));
  EXPECT_EQ(&DBFromContext(Context(), *pool_), pool_.get());
}

TEST_F(Transactions, AnErrorRollsBackEveryWriteOfTheContextAndIsReturnedUnchanged) {
  // A repository that holds only the pool still writes on the context's transaction.
  auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    EXPECT_TRUE(JoiningCreate(ctx, "joined"));
    EXPECT_TRUE(PoolCreate(ctx, "through the pool"));
    // Wrap puts its prefix before the text and keeps the kind. Both are checked below, so a
    // rollback that put its own error in place of this one would show.
    return Fail(Wrap("failed to create letter: ", UnsupportedData()));
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to create letter: unsupported data");
  EXPECT_TRUE(status.error().Is(ErrorKind::kUnsupported));
  EXPECT_FALSE(Exists("joined"));
  EXPECT_FALSE(Exists("through the pool"));
}

TEST_F(Transactions, TransactionsOnEveryConnectionOfThePoolStillWrite) {
  // As many transactions as the pool has connections, each writing through the pool: none may wait
  // for a second connection.
  auto small = TestDatabase::Get().NewPool(2);
  TxManager tx(small);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  std::barrier both(2);
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // If the writes asked the pool for a second connection, the two threads would wait for each
      // other. The deadline bounds that wait, so the test fails instead of hanging.
      auto status = tx.WithTransaction(Context().WithDeadline(appcontext::Clock::now() + std::chrono::seconds(5)),
                                       [&](const Context& ctx) -> Status {
                                         both.arrive_and_wait();  // both connections are taken now
                                         LabelRow l;
                                         l.name = "both " + std::to_string(i);
                                         return db::Create(*small, ctx, l);
                                       });
      EXPECT_TRUE(status) << status.error().message();
      if (status) ++done;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(Exists("both 0"));
  EXPECT_TRUE(Exists("both 1"));
}

TEST_F(Transactions, AThrowingFnRollsBackAndTheFaultGoesOn) {
  EXPECT_THROW((void)tx_.WithTransaction(Context(),
                                         [&](const Context& ctx) -> Status {
                                           EXPECT_TRUE(JoiningCreate(ctx, "thrown away"));
                                           throw std::runtime_error("fault in fn");
                                         }),
               std::runtime_error);
  EXPECT_FALSE(Exists("thrown away"));
  // The connection went back clean: the pool is usable and nothing is left open.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(tx_.WithTransaction(Context(), [&](const Context& ctx) { return Done(JoiningCreate(ctx, "after " + std::to_string(i))); }));
  // The eight transactions above shared at most four connections, so keeping one back each time
  // would have used up the pool. Equal open and idle counts mean that none is still lent out.
  auto stats = pool_->GetStats();
  EXPECT_LE(stats.open, 4);
  EXPECT_EQ(stats.open, stats.idle);
}

TEST_F(Transactions, ANestedCallOpensAnIndependentTransaction) {
  auto status = tx_.WithTransaction(Context(), [&](const Context& outer) -> Status {
    auto a = JoiningCreate(outer, "outer row");
    EXPECT_TRUE(a);
    // The outer Context is passed on, yet the inner call must not join its transaction: it begins
    // another on a second connection while the outer one stays open.
    auto inner = tx_.WithTransaction(outer, [&](const Context& ctx) -> Status {
      EXPECT_NE(ctx.Tx(), outer.Tx());
      auto seen = db::First<LabelRow>(DBFromContext(ctx, *pool_), ctx, "name = ?", "outer row");
      EXPECT_FALSE(seen) << "the outer transaction's uncommitted row is not visible";
      return Done(JoiningCreate(ctx, "inner row"));
    });
    EXPECT_TRUE(inner) << inner.error().message();
    EXPECT_TRUE(Exists("inner row")) << "committed on its own, before the outer one ends";
    return Fail("outer fails");
  });
  ASSERT_FALSE(status);
  EXPECT_FALSE(Exists("outer row"));
  EXPECT_TRUE(Exists("inner row"));
}

TEST_F(Transactions, AFailedStatementMakesTheCommitFail) {
  UserRow first = NewUser("dup@example.org");
  ASSERT_TRUE(db::Create(*pool_, Context(), first));
  auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    EXPECT_TRUE(JoiningCreate(ctx, "lost with the commit"));
    UserRow again = NewUser("dup@example.org");
    // PostgreSQL aborts a transaction at its first failed statement, and a later COMMIT rolls back
    // without raising an error. The manager has to notice this, or the caller would take Ok for
    // saved rows.
    auto dup = db::Create(DBFromContext(ctx, *pool_), ctx, again);
    EXPECT_FALSE(dup);
    return Ok();  // the caller ignored the failure
  });
  ASSERT_FALSE(status) << "a transaction that failed inside cannot commit";
  EXPECT_FALSE(Exists("lost with the commit"));
}

TEST_F(Transactions, ASerialisationFailureRunsTheWholeTransactionAgain) {
  LabelRow row;
  row.name = "contended";
  ASSERT_TRUE(db::Create(*pool_, Context(), row));
  int attempts = 0;
  auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    ++attempts;
    // Has to come before the transaction's first query, as PostgreSQL refuses to change the level
    // later. Under repeatable read, the snapshot taken by the read below is kept to the end.
    if (auto s = db::Query(*pool_, ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !s) return Fail(s.error());
    auto read = db::First<LabelRow>(*pool_, ctx, "id = ?", row.id);
    if (!read) return Fail(read.error());
    // Only the first attempt meets a concurrent write to the row after its snapshot.
    if (attempts == 1) {
      // A separate pool and a blank Context make this commit at once, outside the transaction. The
      // row is then newer than the snapshot, so the update below fails with a serialisation error.
      auto other = db::Exec(*TestDatabase::Get().NewPool(1), Context(), "UPDATE labels SET color = 'other' WHERE id = ?", row.id);
      EXPECT_TRUE(other);
    }
    // The first attempt fails here and is rolled back, so the second reads "contended" again and
    // writes "contended!" with one exclamation mark. The read belongs inside the callback: a value
    // kept from an earlier attempt could be stale.
    auto written = db::UpdateColumns<LabelRow>(*pool_, ctx, {{"name", db::ToParam(read->name + "!")}}, "id = ?", row.id);
    if (!written) return Fail(written.error());
    return Ok();
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(Exists("contended!"));

  // A failure that stays is given up after the bounded number of attempts, with its SQLSTATE.
  attempts = 0;
  auto hopeless = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    ++attempts;
    // 40P01 is PostgreSQL's code for a detected deadlock. The block raises it at every attempt, so
    // the manager has to stop at its own limit and hand back the error.
    auto raised = db::Query(*pool_, ctx, "DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '40P01'; END $$");
    return raised ? Ok() : Status(Fail(raised.error()));
  });
  ASSERT_FALSE(hopeless);
  EXPECT_EQ(hopeless.error().sqlstate(), "40P01");
  EXPECT_EQ(attempts, TxManager::kAttempts);

  // Other failures are not tried again.
  attempts = 0;
  EXPECT_FALSE(tx_.WithTransaction(Context(), [&](const Context&) -> Status {
    ++attempts;
    return Fail("plain failure");
  }));
  EXPECT_EQ(attempts, 1);
}

TEST_F(Transactions, BeginFailsWithTheDatabaseDown) {
  config::Database settings = TestDatabase::Get().Settings();
  settings.Port = std::to_string(FreePort());
  auto down = std::make_shared<db::Pool>(db::ConnectSettings::FromConfig(settings), db::PoolOptions{2, 2, {}});
  TxManager tx(down);
  bool called = false;
  // With no transaction to put into the Context, the callback must not run at all.
  auto status = tx.WithTransaction(Context(), [&](const Context&) -> Status {
    called = true;
    return Ok();
  });
  EXPECT_FALSE(status);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace korvane::testing::frame
