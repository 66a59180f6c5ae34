#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/db/transaction.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The letter lists' totals without a filter, which the writes to the letters keep, next to the
// registers' own count after every kind of write, alone and from concurrent writers that roll back.
namespace korvane::testing {
namespace {

using appcontext::Context;

const Uuid kAuthor = *Uuid::Parse("b0000000-0000-4000-8000-0000000000c1");

struct Totals {
  std::int64_t incoming, outgoing;
  bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Totals& t) {
  return out << "{incoming " << t.incoming << ", outgoing " << t.outgoing << "}";
}

class LetterListTotalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    pool_ = TestDatabase::Get().NewPool(2);
  }

  // Letters named <prefix>0 .. <prefix>n-1 in both registers.
  static void Seed(const std::string& prefix, int n) {
    for (const char* table : {"letters_incoming", "letters_outgoing"})
      FixtureExec(fmt::format("INSERT INTO {} (letter_number, subject, {}, created_by) "
                              "SELECT ?::text || g, 'seeded', now(), ?::uuid FROM generate_series(0, ?::int - 1) g",
                              table, std::string_view(table) == "letters_incoming" ? "received_date" : "issue_date"),
                  {prefix, kAuthor.ToString(), std::to_string(n)});
  }

  // The totals as the lists give them without a filter (the outgoing one as an administrator sees it).
  Totals Listed() const {
    repository::LetterIncomingRepository incoming(pool_);
    repository::LetterOutgoingRepository outgoing(pool_);
    auto in = incoming.List(Context(), {}, 1, 0);
    auto out = outgoing.List(Context(), {}, 1, 0);
    EXPECT_TRUE(in && out);
    return {in ? in->total : -1, out ? out->total : -1};
  }

  static Totals Counted() {
    auto rows = FixtureExec(
        "SELECT (SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL), "
        "(SELECT count(*) FROM letters_outgoing WHERE deleted_at IS NULL)");
    return {std::stoll(std::string(rows.Text(0, 0))), std::stoll(std::string(rows.Text(0, 1)))};
  }

  std::shared_ptr<db::Pool> pool_;
};

TEST_F(LetterListTotalTest, FollowsEveryKindOfWriteToEitherRegister) {
  Seed("L", 30);
  ASSERT_EQ(Listed(), (Totals{30, 30}));
  struct Step {
    const char* what;
    const char* sql;  // run on both registers ({table}, with its date column {date})
    bool roll_back;
  };
  const std::vector<Step> steps = {
      {"soft-delete some", "UPDATE {table} SET deleted_at = now() WHERE letter_number ~ '[05]$'", false},
      {"soft-delete them again (no count moves)", "UPDATE {table} SET deleted_at = now() + interval '1 s' WHERE deleted_at IS NOT NULL", false},
      {"edit all (no count moves)", "UPDATE {table} SET subject = subject || '.'", false},
      {"restore one", "UPDATE {table} SET deleted_at = NULL WHERE letter_number = 'L10'", false},
      {"soft-delete and restore in one statement",
       "UPDATE {table} SET deleted_at = CASE WHEN deleted_at IS NULL THEN now() END WHERE letter_number IN ('L1', 'L15')", false},
      {"insert, one already deleted",
       "INSERT INTO {table} (letter_number, subject, {date}, created_by, deleted_at) SELECT n, 's', now(), created_by, d "
       "FROM (SELECT created_by FROM {table} LIMIT 1) a, (VALUES ('N1', NULL::timestamptz), ('N2', now())) v(n, d)",
       false},
      {"insert rolled back",
       "INSERT INTO {table} (letter_number, subject, {date}, created_by) SELECT 'R1', 's', now(), created_by FROM {table} LIMIT 1",
       true},
      {"soft-delete rolled back", "UPDATE {table} SET deleted_at = now() WHERE deleted_at IS NULL", true},
      {"delete rolled back", "DELETE FROM {table} WHERE letter_number LIKE 'L2%'", true},
      {"delete, soft-deleted ones among them", "DELETE FROM {table} WHERE letter_number LIKE 'L2%'", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto tx = db::Transaction::Begin(*pool_, Context());
    ASSERT_TRUE(tx);
    for (auto [table, date] : {std::pair{"letters_incoming", "received_date"}, std::pair{"letters_outgoing", "issue_date"}}) {
      std::string sql = fmt::format(fmt::runtime(step.sql), fmt::arg("table", table), fmt::arg("date", date));
      ASSERT_TRUE(db::Exec(**tx, Context(), sql)) << sql;
    }
    ASSERT_TRUE(step.roll_back ? (*tx)->Rollback(Context()) : (*tx)->Commit(Context()));
    EXPECT_EQ(Listed(), Counted());
  }
  EXPECT_EQ(Counted(), (Totals{17, 17})) << "the steps above changed less than they should";

  FixtureExec("TRUNCATE letters_incoming");
  EXPECT_EQ(Listed(), (Totals{0, 17})) << "a truncate of one register leaves the other's count";
  FixtureExec("TRUNCATE letters_outgoing");
  Seed("T", 2);
  EXPECT_EQ(Listed(), (Totals{2, 2})) << "counted again after a truncate";
}

TEST_F(LetterListTotalTest, ConcurrentWritersWithRollbacksLeaveTheExactCount) {
  // Each writer registers letters in both registers, soft-deletes, restores and deletes letters of its
  // own over several statements of one transaction, and rolls back every third transaction. The writers
  // touch no letter in common, so the only rows they can meet on are the count's slots: a deadlock there
  // would make the transaction manager run a transaction twice, which the attempt count shows.
  constexpr int kWriters = 8, kRounds = 12;
  for (int w = 0; w < kWriters; ++w) {
    Seed(fmt::format("S{}-", w), kRounds);  // soft-deleted, then restored a round later
    Seed(fmt::format("D{}-", w), kRounds);  // deleted
  }
  auto wide = TestDatabase::Get().NewPool(kWriters);
  repository::TxManager tx(wide);
  repository::LetterIncomingRepository incoming(wide);
  repository::LetterOutgoingRepository outgoing(wide);
  std::atomic<int> attempts{0}, failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const bool roll_back = i % 3 == 2;
        auto status = tx.WithTransaction(Context(), [&](const Context& ctx) -> Status {
          ++attempts;
          entities::LetterIncoming in;
          in.letter_number = fmt::format("IN{}-{}", w, i);
          in.subject = "registered";
          in.status = "new";
          in.received_date = Time::Now();
          in.created_by = kAuthor;
          if (auto s = incoming.Create(ctx, in); !s) return s;
          entities::LetterOutgoing out;
          out.letter_number = fmt::format("OUT{}-{}", w, i);
          out.subject = "registered";
          out.issue_date = Time::Now();
          out.created_by = kAuthor;
          if (auto s = outgoing.Create(ctx, out); !s) return s;
          for (const char* table : {"letters_incoming", "letters_outgoing"}) {
            auto soft = db::Query(repository::DBFromContext(ctx, *wide), ctx,
                                  fmt::format("SELECT id FROM {} WHERE letter_number = ?", table),
                                  fmt::format("S{}-{}", w, i));
            if (!soft) return Fail(soft.error());
            Uuid id;
            (void)db::FromText(soft->Text(0, 0), id);
            auto deleted = std::string_view(table) == "letters_incoming" ? incoming.SoftDelete(ctx, id)
                                                                          : outgoing.SoftDelete(ctx, id);
            if (!deleted) return deleted;
            if (auto s = db::Exec(repository::DBFromContext(ctx, *wide), ctx,
                                  fmt::format("UPDATE {} SET deleted_at = NULL WHERE letter_number = ?", table),
                                  fmt::format("S{}-{}", w, i - 1));
                !s)
              return Fail(s.error());
            if (auto s = db::Exec(repository::DBFromContext(ctx, *wide), ctx, fmt::format("DELETE FROM {} WHERE letter_number = ?", table),
                                  fmt::format("D{}-{}", w, i));
                !s)
              return Fail(s.error());
          }
          if (roll_back) return Fail(std::string("rolled back on purpose"));
          return Ok();
        });
        if (static_cast<bool>(status) == roll_back) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(attempts.load(), kWriters * kRounds) << "a transaction ran again (a deadlock or a serialisation failure)";
  // Per writer: 8 committed rounds register 8 and delete 8; of the soft-deleted letters, those of the
  // rounds rolled back (2, 5, 8, 11) stay, and those committed stay deleted unless the next committed
  // round restored them (rounds 0, 3, 6, 9 restored by 1, 4, 7, 10; 1, 4, 7, 10 not restored by a
  // rolled-back round; 11's round is rolled back): deleted are 1, 4, 7, 10.
  const std::int64_t per_writer = 2 * kRounds + 8 - 8 - 4;
  Totals counted = Counted();
  EXPECT_EQ(counted, (Totals{kWriters * per_writer, kWriters * per_writer}));
  EXPECT_EQ(Listed(), counted);
}

}  // namespace
}  // namespace korvane::testing
