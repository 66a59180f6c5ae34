#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/processor/user_processor.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The user list over more rows than one page: every user on exactly one page whatever the page size,
// and a number of statements that does not grow with the page.
namespace korvane::testing {
namespace {

using appcontext::Context;

class CountingExecutor final : public db::Executor {
 public:
  explicit CountingExecutor(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<db::Rows> Run(const Context& ctx, const std::string& sql, const db::Params& params) override {
    ++statements;
    last_sql = sql;
    return pool_->Run(ctx, sql, params);
  }
  std::atomic<int> statements{0};
  std::string last_sql;

 private:
  std::shared_ptr<db::Pool> pool_;
};

class UserListTest : public ::testing::Test {
 protected:
  static constexpr int kUsers = 205;

  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    pool_ = TestDatabase::Get().NewPool(2);
    counting_ = std::make_shared<CountingExecutor>(pool_);
    auto users = std::make_shared<repository::UserRepositoryImpl>(counting_);
    processor_ = std::make_unique<processor::UserProcessorImpl>(
        users, std::make_shared<repository::UserProfileRepository>(pool_));
    FixtureExec(
        "INSERT INTO users (name, email, password_hash) SELECT 'User ' || n, 'u' || n || '@x', '$2b$10$hash' "
        "FROM generate_series(1, " + std::to_string(kUsers) + ") AS n");
    staff_ = EnsureRole("staff");
    // Every third user holds the role, one of them twice.
    FixtureExec("INSERT INTO user_role (user_id, role_id) SELECT id, ? FROM users WHERE name ~ '[0369]$'",
                {staff_.ToString()});
    FixtureExec("INSERT INTO user_role (user_id, role_id) SELECT id, ? FROM users WHERE name = 'User 3'",
                {staff_.ToString()});
  }

  // Every page of the list at the page size: the ids in page order, and the total count of each page.
  std::vector<Uuid> AllPages(int limit, std::optional<std::string> role = std::nullopt, std::int64_t* total = nullptr) {
    std::vector<Uuid> ids;
    for (int page = 1;; ++page) {
      contract::ListUsersRequest request;
      request.Page = page;
      request.Limit = limit;
      request.RoleCode = role;
      auto listed = processor_->ListUsersWithFilters(ctx_, request);
      EXPECT_TRUE(listed) << listed.error().message();
      if (!listed || listed->first.empty()) break;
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
    request.Page = 1;
    request.Limit = limit;
    counting_->statements = 0;
    auto listed = processor_->ListUsersWithFilters(ctx_, request);
    EXPECT_TRUE(listed);
    EXPECT_EQ(listed->first.size(), static_cast<std::size_t>(limit));
    return counting_->statements.load();
  };
  int one = statements(1);
  EXPECT_EQ(one, 3);  // count, page, roles of the page
  EXPECT_EQ(statements(100), one);
  // The page read, like the count, never touches the password hash.
  repository::UserRepositoryImpl users(counting_);
  auto page = users.ListWithFilters(ctx_, {.limit = 5});
  ASSERT_TRUE(page);
  for (const auto& u : page->first) EXPECT_TRUE(u.password_hash.empty());
}

}  // namespace
}  // namespace korvane::testing
