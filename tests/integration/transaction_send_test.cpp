#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/db/transaction.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/integration/frame_records.hpp"
#include "tests/support/test_env.hpp"

// Statements sent without waiting for their answers (Executor::Send): they travel with the transaction's
// next statement that needs an answer, and their failures come back as theirs.
namespace korvane::testing::frame {
namespace {

using appcontext::Context;
using namespace std::chrono_literals;

constexpr std::string_view kInsertLabel = "INSERT INTO labels (name) VALUES (?)";
constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, name, email, password_hash, is_active) VALUES (gen_random_uuid(), 'u', ?, 'h', true)";

class TransactionSend : public ::testing::Test {
 protected:
  TransactionSend() : pool_(TestDatabase::Get().NewPool(1)), tx_(pool_) {}

  std::string Scalar(const std::string& sql) {
    auto rows = db::Query(*pool_, Context(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && !rows->empty() && !rows->IsNull(0, 0) ? std::string(rows->Text(0, 0)) : "";
  }
  std::string Backend() { return Scalar("SELECT pg_backend_pid()::text"); }
  int Labels(std::string_view like) {
    return std::stoi(Scalar(fmt::format("SELECT count(*) FROM labels WHERE name LIKE '{}'", like)));
  }
  // The error a statement gives when it runs on its own, to compare with the one it gives when sent.
  Error AloneError(std::string_view sql, const std::string& arg) {
    auto tx = db::Transaction::Begin(*pool_, Context());
    EXPECT_TRUE(tx);
    auto rows = db::Query(**tx, Context(), sql, arg);
    EXPECT_FALSE(rows);
    return rows ? Error(ErrorKind::kInternal, "it did not fail") : rows.error();
  }

  std::shared_ptr<db::Pool> pool_;  // one connection: a connection left dirty would show at once
  repository::TxManager tx_;
};

TEST_F(TransactionSend, SentStatementsRunBeforeTheNextAnswerAndCommitWithIt) {
  std::string backend = Backend();
  for (int round = 0; round < 3; ++round) {  // the statements are prepared from their second use on
    SCOPED_TRACE(round);
    auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
      for (int i = 0; i < 3; ++i)
        if (auto s = db::Send(*pool_, ctx, kInsertLabel, fmt::format("sent-{}-{}", round, i)); !s) return s;
      // The answer of a later statement sees every one of them.
      auto rows = db::Query(*pool_, ctx, "SELECT string_agg(name, ',' ORDER BY name) FROM labels WHERE name LIKE ?",
                            fmt::format("sent-{}-%", round));
      if (!rows) return Fail(rows.error());
      EXPECT_EQ(rows->Text(0, 0), fmt::format("sent-{0}-0,sent-{0}-1,sent-{0}-2", round));
      // And ones sent last go with the commit.
      return db::Send(*pool_, ctx, kInsertLabel, fmt::format("sent-{}-last", round));
    });
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(Labels(fmt::format("sent-{}-%", round)), 4);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE 'INSERT INTO labels%'"), "1");
  EXPECT_EQ(Backend(), backend) << "the connection was given back clean and reused";
}

TEST_F(TransactionSend, AFailedSentStatementFailsTheTransactionWithItsOwnErrorWhereverItSurfaces) {
  ASSERT_TRUE(db::Exec(*pool_, Context(), kInsertUser, "taken@example.org"));
  Error alone = AloneError(kInsertUser, "taken@example.org");
  ASSERT_TRUE(alone.Is(ErrorKind::kDuplicate)) << alone.message();
  std::string backend = Backend();

  // Where the failure of the sent statement is first read: the next statement that needs an answer, a
  // flush, or the commit.
  enum class Surface { kNextQuery, kFlush, kCommit };
  for (Surface surface : {Surface::kNextQuery, Surface::kFlush, Surface::kCommit}) {
    SCOPED_TRACE(static_cast<int>(surface));
    std::uint64_t errors_before = db::StatementErrors(ErrorKind::kDuplicate);
    bool after_ran = false;
    auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
      if (auto s = db::Send(*pool_, ctx, kInsertLabel, "half-written"); !s) return s;
      if (auto s = db::Send(*pool_, ctx, kInsertUser, "taken@example.org"); !s) return s;
      if (auto s = db::Send(*pool_, ctx, kInsertLabel, "half-written after"); !s) return s;
      if (surface == Surface::kNextQuery) {
        auto rows = db::Query(*pool_, ctx, "SELECT 1");
        if (!rows) return Fail(rows.error());
      } else if (surface == Surface::kFlush) {
        if (auto s = pool_->Flush(ctx); !s) return s;
      }
      after_ran = true;
      return Ok();
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(after_ran, surface == Surface::kCommit);
    EXPECT_EQ(status.error().message(), alone.message());
    EXPECT_TRUE(status.error().Is(ErrorKind::kDuplicate));
    EXPECT_EQ(status.error().sqlstate(), "23505");
    EXPECT_EQ(status.error().constraint(), alone.constraint());
    EXPECT_EQ(db::StatementErrors(ErrorKind::kDuplicate) - errors_before, 1u) << "counted once, as its own kind";
    EXPECT_EQ(Labels("half-written%"), 0) << "nothing of the transaction stays";
    EXPECT_EQ(Backend(), backend) << "the connection was rolled back clean and kept";
  }
}

TEST_F(TransactionSend, AFailureSentInsideASavepointIsUndoneWithItAndTheTransactionGoesOn) {
  ASSERT_TRUE(db::Exec(*pool_, Context(), kInsertUser, "kept@example.org"));
  auto status = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    if (auto s = db::Send(*pool_, ctx, kInsertLabel, "before the savepoint"); !s) return s;
    auto optional = tx_.Optional(ctx, [&](const Context& inner) -> Status {
      if (auto s = db::Send(*pool_, inner, kInsertLabel, "inside the savepoint"); !s) return s;
      return db::Send(*pool_, inner, kInsertUser, "kept@example.org");
    });
    EXPECT_FALSE(optional) << "the failure is the optional write's";
    if (optional) return Fail("the duplicate went unnoticed");
    EXPECT_TRUE(optional.error().Is(ErrorKind::kDuplicate));
    return db::Send(*pool_, ctx, kInsertLabel, "after the savepoint");
  });
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(Labels("before the savepoint"), 1);
  EXPECT_EQ(Labels("inside the savepoint"), 0);
  EXPECT_EQ(Labels("after the savepoint"), 1);
}

TEST_F(TransactionSend, RefusedInputDeadlinesAndLostConnectionsEndTheTransactionCleanly) {
  // Text with a NUL is refused before anything is sent, as a statement run at once refuses it.
  auto refused = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    if (auto s = db::Send(*pool_, ctx, kInsertLabel, "sent before"); !s) return s;
    return db::Send(*pool_, ctx, kInsertLabel, std::string("nul\0byte", 8));
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kInvalid)) << refused.error().message();
  EXPECT_EQ(Labels("sent before"), 0);

  // A sent statement that outlives the deadline: the commit gives up at the deadline, the connection is
  // dropped, and the server stops the statement (its statement_timeout comes from the same deadline).
  auto started = std::chrono::steady_clock::now();
  auto slow = tx_.WithTransaction(Context().WithDeadline(appcontext::Clock::now() + 1500ms), [&](const Context& ctx) {
    if (auto s = db::Send(*pool_, ctx, kInsertLabel, "slow"); !s) return s;
    return pool_->Send(ctx, "SELECT pg_sleep(30)", {});
  });
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kUnavailable)) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(Labels("slow"), 0);

  // The server ends the session while sent statements wait for their answers.
  auto lost = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
    auto pid = db::Query(*pool_, ctx, "SELECT pg_backend_pid()::text");
    if (!pid) return Fail(pid.error());
    if (auto s = db::Send(*pool_, ctx, kInsertLabel, "lost"); !s) return s;
    TestDatabase::Get().AdminExec(fmt::format("SELECT pg_terminate_backend({})", pid->Text(0, 0)));
    std::this_thread::sleep_for(200ms);
    return db::Send(*pool_, ctx, kInsertLabel, "lost too");
  });
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrorKind::kUnavailable)) << lost.error().message();
  EXPECT_EQ(Labels("lost%"), 0);
  // The pool replaced both dropped connections.
  EXPECT_EQ(Scalar("SELECT 'served'"), "served");
}

}  // namespace
}  // namespace korvane::testing::frame
