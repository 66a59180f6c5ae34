/*
 * Checks the pages of users, and the totals that come with them, on a table that SetUp empties and
 * fills again before each test. The page tests read through the processor, whose user repository
 * runs on a counting executor. The totals tests call a repository on the plain pool and compare
 * Listed, the totals the list reports, with Counted, a direct count of the table. They compare
 * only once the writing transactions have ended, since the reads run outside them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/db/query.hpp"
#include "internal/db/transaction.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The user list over more rows than one page: every user on exactly one page whatever the page size,
// and a number of statements that does not grow with the page.
namespace korvane::testing {
namespace {

using appcontext::Context;

class UserListTest : public ::testing::Test {
 protected:
  // Not a multiple of either page size, so the last page is a short one: 21 pages of 10 or 3 pages
  // of 100, both ending with 5 users.
  static constexpr int kUsers = 205;

  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    pool_ = TestDatabase::Get().NewPool(2);
    counting_ = std::make_shared<CountingExecutor>(pool_);
    // Only the user repository goes through the counter. The profile repository gets the plain
    // pool, so its statements would not be counted.
    auto users = std::make_shared<repository::UserRepositoryImpl>(counting_);
    processor_ = std::make_unique<processor::UserProcessorImpl>(
        users, std::make_shared<repository::UserProfileRepository>(pool_));
    // is_active is left to the column's default; the totals test starts from all of these users
    // being active.
    FixtureExec(
        "INSERT INTO users (name, email, password_hash) SELECT 'User ' || n, 'u' || n || '@x', '$2b$10$hash' "
        "FROM generate_series(1, " + std::to_string(kUsers) + ") AS n");
    staff_ = EnsureRole("staff");
    // Every third user holds the role, one of them twice.
    FixtureExec("INSERT INTO user_role (user_id, role_id) SELECT id, ? FROM users WHERE name ~ '[0369]$'",
                {staff_.ToString()});
    // With two links to the same role, a plain join would list User 3 twice and make the filtered
    // total 82 instead of 81.
    FixtureExec("INSERT INTO user_role (user_id, role_id) SELECT id, ? FROM users WHERE name = 'User 3'",
                {staff_.ToString()});
  }

  // Every page of the list at the page size: the ids in page order, and the total count of each page.
  std::vector<Uuid> AllPages(int limit, std::optional<std::string> role = std::nullopt, std::int64_t* total = nullptr) {
    std::vector<Uuid> ids;
    for (int page = 1;; ++page) {
      contract::ListUsersRequest request;
      request.page = page;
      request.limit = limit;
      request.role_code = role;
      auto listed = processor_->ListUsersWithFilters(ctx_, request);
      EXPECT_TRUE(listed) << listed.error().message();
      // The first empty page ends the walk. A failed call has to end it too, or the loop would go
      // on for ever.
      if (!listed || listed->first.empty()) break;
      // Each page with users overwrites the total, so the caller gets that of the last one. If no
      // page has users, the value is left as it was.
      if (total) *total = listed->second;
      for (const auto& u : listed->first) ids.push_back(u.id);
    }
    return ids;
  }

  Context ctx_;
  Uuid staff_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<CountingExecutor> counting_;
  std::unique_ptr<processor::UserProcessorImpl> processor_;
};

TEST_F(UserListTest, EveryUserFallsOnExactlyOnePageForEitherPageSize) {
  for (std::optional<std::string> role : {std::optional<std::string>{}, std::optional<std::string>{"staff"}}) {
    SCOPED_TRACE(role.value_or("no role filter"));
    std::int64_t total10 = 0, total100 = 0;
    auto by10 = AllPages(10, role, &total10);
    auto by100 = AllPages(100, role, &total100);
    // Each ten numbers hold four such endings, so 1..200 gives 80, and 203 makes it 81.
    std::size_t expected = role ? 81 : kUsers;  // numbers ending in 0, 3, 6 or 9 among 1..205
    EXPECT_EQ(total10, static_cast<std::int64_t>(expected));
    EXPECT_EQ(total100, total10);
    EXPECT_EQ(by10.size(), expected);
    EXPECT_EQ(std::set<Uuid>(by10.begin(), by10.end()).size(), expected) << "a user on two pages";
    // One order for every page size: the small pages are the big page cut up.
    EXPECT_EQ(by10, by100);
  }
}

TEST_F(UserListTest, StatementsPerListDoNotGrowWithThePageAndTheHashIsNotRead) {
  auto statements = [&](int limit) {
    contract::ListUsersRequest request;
    request.page = 1;
    request.limit = limit;
    // Reset right before the call, so that earlier statements don't count. The limit must not
    // exceed kUsers, as the first page is expected to be full.
    counting_->statements = 0;
    auto listed = processor_->ListUsersWithFilters(ctx_, request);
    EXPECT_TRUE(listed);
    EXPECT_EQ(listed->first.size(), static_cast<std::size_t>(limit));
    return counting_->statements.load();
  };
  int one = statements(1);
  EXPECT_EQ(one, 3);  // count, page, roles of the page
  // Reading roles user by user would add a statement for each of the 100 users.
  EXPECT_EQ(statements(100), one);
  // The page read, like the count, never touches the password hash.
  repository::UserRepositoryImpl users(counting_);
  auto page = users.ListWithFilters(ctx_, {.limit = 5});
  ASSERT_TRUE(page);
  // The seeded users all have a hash, so an empty one here means that the column was not read.
  for (const auto& u : page->first) EXPECT_TRUE(u.password_hash.empty());
}

// The totals without a name or role filter, as the list gives them, next to the table's own count.
struct Totals {
  // Inactive is taken on its own rather than as all minus active, so that a drift in any one of
  // the three shows.
  std::int64_t all, active, inactive;
  bool operator==(const Totals&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Totals& t) {
  return out << "{all " << t.all << ", active " << t.active << ", inactive " << t.inactive << "}";
}

// Asks three times, with no filter, true and false, and stores each total through the paired
// pointer. One row per page is enough, as the total covers all matches. A failed call leaves its
// field at 0 and fails the test.
Totals Listed(repository::UserRepositoryImpl& users) {
  Totals t{};
  for (auto [is_active, into] : {std::pair{std::optional<bool>{}, &t.all}, std::pair{std::optional<bool>{true}, &t.active},
                                 std::pair{std::optional<bool>{false}, &t.inactive}}) {
    auto listed = users.ListWithFilters(Context(), {.is_active = is_active, .limit = 1});
    EXPECT_TRUE(listed) << listed.error().message();
    if (listed) *into = listed->second;
  }
  return t;
}

// A single statement takes all three counts, so they come from the same snapshot.
Totals Counted() {
  auto rows = FixtureExec("SELECT count(*), count(*) FILTER (WHERE is_active), count(*) FILTER (WHERE NOT is_active) FROM users");
  return {std::stoll(std::string(rows.Text(0, 0))), std::stoll(std::string(rows.Text(0, 1))),
          std::stoll(std::string(rows.Text(0, 2)))};
}

TEST_F(UserListTest, TheTotalWithoutAFilterFollowsEveryWriteToUsers) {
  repository::UserRepositoryImpl users(pool_);
  ASSERT_EQ(Listed(users), (Totals{kUsers, kUsers, 0}));
  struct Step {
    const char* what;
    std::string sql;
    bool roll_back;
  };
  // The steps build on one another, so their order matters: the rename adds the dot that 'User
  // 10.' needs. As all, active, inactive: 205, 164, 41 after the first step; 205, 165, 40 after
  // reactivating; 207, 166, 41 after the insert; 190, 153, 37 after deleting 17 users; 191, 153,
  // 38 after the upsert.
  const std::vector<Step> steps = {
      {"deactivate some", "UPDATE users SET is_active = false WHERE name ~ '[05]$'", false},
      {"rename all (no count moves)", "UPDATE users SET name = name || '.'", false},
      {"reactivate one", "UPDATE users SET is_active = true WHERE name = 'User 10.'", false},
      {"insert, one inactive", "INSERT INTO users (name, email, password_hash, is_active) VALUES "
                               "('n1', 'n1@x', 'h', true), ('n2', 'n2@x', 'h', false)", false},
      {"insert rolled back", "INSERT INTO users (name, email, password_hash) VALUES ('r1', 'r1@x', 'h')", true},
      {"delete rolled back", "DELETE FROM users WHERE name LIKE 'User 1%'", true},
      {"delete some", "DELETE FROM users WHERE name LIKE 'User 2%'", false},
      {"upsert: one new, one existing deactivated",
       "INSERT INTO users (name, email, password_hash) VALUES ('u1', 'u1@x', 'h'), ('x1', 'x1@x', 'h') "
       "ON CONFLICT (email) DO UPDATE SET is_active = false",
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto tx = db::Transaction::Begin(*pool_, Context());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db::Exec(**tx, Context(), step.sql)) << step.sql;
    // A rolled-back step must leave the totals as they were, so a count moved outside the
    // transaction would show in the comparison below.
    ASSERT_TRUE(step.roll_back ? (*tx)->Rollback(Context()) : (*tx)->Commit(Context()));
    EXPECT_EQ(Listed(users), Counted());
  }
  // TRUNCATE fires no row-level delete triggers in PostgreSQL, so a count kept row by row would go
  // stale here. The insert that follows shows that counting starts again from zero.
  FixtureExec("TRUNCATE users CASCADE");
  EXPECT_EQ(Listed(users), (Totals{0, 0, 0}));
  FixtureExec("INSERT INTO users (name, email, password_hash) VALUES ('t', 't@x', 'h')");
  EXPECT_EQ(Listed(users), (Totals{1, 1, 0})) << "counted again after a truncate";
}

TEST_F(UserListTest, ConcurrentWritersOfUsersNeitherDeadlockNorMiscount) {
  // Each writer inserts, deactivates and deletes users over several statements of one transaction and
  // rolls back every third; the sessions share count slots, so some wait for one another.
  auto wide = TestDatabase::Get().NewPool(12);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // One writer for each connection of the pool, so none has to wait for a connection.
  for (int w = 0; w < 12; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        auto tx = db::Transaction::Begin(*wide, Context());
        if (!tx) {
          ++failures;
          continue;
        }
        std::string tag = std::to_string(w) + "-" + std::to_string(i);
        // The tag, such as "3-7", keeps the new emails distinct, and w * 15 + i + 1 runs over
        // 1..180 without repeats, so each round deletes a different seeded user. The chain stops
        // at the first failed statement.
        bool ok = db::Exec(**tx, Context(), "INSERT INTO users (name, email, password_hash) VALUES (?, ?, 'h')",
                           "c" + tag, "c" + tag + "@x") &&
                  db::Exec(**tx, Context(), "INSERT INTO users (name, email, password_hash, is_active) VALUES (?, ?, 'h', false)",
                           "d" + tag, "d" + tag + "@x") &&
                  db::Exec(**tx, Context(), "UPDATE users SET is_active = NOT is_active WHERE email = ?", "c" + tag + "@x") &&
                  db::Exec(**tx, Context(), "DELETE FROM users WHERE email = ?", "u" + std::to_string(w * 15 + i + 1) + "@x");
        // Rounds 2, 5, 8, 11 and 14 roll back, which leaves 10 commits for each writer.
        if (!ok || !(i % 3 == 2 ? (*tx)->Rollback(Context()) : (*tx)->Commit(Context()))) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0) << "a writer failed (a deadlock is reported as a failed statement)";
  repository::UserRepositoryImpl users(pool_);
  Totals counted = Counted();
  // Each of the 120 commits adds two users and deletes one: 205 + 240 - 120 = 325. Both added
  // users end up inactive, so 85 are active and 240 are not.
  EXPECT_EQ(counted.all, kUsers + 12 * 10 * 2 - 12 * 10);
  EXPECT_EQ(Listed(users), counted);
}

}  // namespace
}  // namespace korvane::testing
