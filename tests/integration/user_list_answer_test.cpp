#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/processor/user_processor.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/user_service.hpp"
#include "internal/transformer/user_transformer.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The user list written straight from the rows: the same text the records gave, users cut into pages
// by user (not by department row), and one statement whatever the page size.
namespace korvane::testing {
namespace {

using appcontext::Context;

class UserListAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    pool_ = TestDatabase::Get().NewPool(2);
    counting_ = std::make_shared<CountingExecutor>(pool_);
    processor_ = std::make_shared<processor::UserProcessorImpl>(
        std::make_shared<repository::UserRepositoryImpl>(counting_),
        std::make_shared<repository::UserProfileRepository>(pool_));
    service_ = std::make_unique<service::UserServiceImpl>(processor_, nullptr);
  }

  static contract::ListUsersRequest Request(std::int64_t page, std::int64_t limit) {
    contract::ListUsersRequest r;
    r.page = page;
    r.limit = limit;
    return r;
  }

  std::string Text(const contract::ListUsersRequest& request) {
    std::string out;
    util::JsonText w(out);
    auto listed = service_->ListUsers(ctx_, request, w);
    EXPECT_TRUE(listed) << listed.error().message();
    return out;
  }

  // The answer as it was written before: records from the rows, then the tree of the records.
  std::string Tree(const contract::ListUsersRequest& request) {
    auto listed = processor_->ListUsersWithFilters(ctx_, request);
    EXPECT_TRUE(listed) << listed.error().message();
    contract::ListUsersResponse r;
    r.users = std::move(listed->first);
    r.pagination.TotalCount = listed->second;
    r.pagination.Page = request.page;
    r.pagination.Limit = request.limit;
    r.pagination.TotalPages = std::max<std::int64_t>(1, (listed->second + request.limit - 1) / request.limit);
    return util::Dump(Json(r));
  }

  Context ctx_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<CountingExecutor> counting_;
  std::shared_ptr<processor::UserProcessorImpl> processor_;
  std::unique_ptr<service::UserServiceImpl> service_;
};

TEST_F(UserListAnswerTest, IsTheSameTextTheRecordsGave) {
  // Departments are created and linked in one order, so that the order of a user's departments is the
  // same on both paths (the old one never fixed it).
  Uuid first = CreateDepartment("First \"dept\"", "", "/a");  // NULL code
  Uuid second = CreateDepartment("Second", "S2", "/a/b");
  auto full = CreateUser({.email = "full@x", .name = "Alice \"Q\"\n", .role_codes = {"staff", "admin"},
                          .departments = {first, second}, .full_name = "Alice Full \xc3\xa9"});
  FixtureExec("UPDATE user_profiles SET display_name = 'Al', phone = '+1', avatar_url = 'a.png', job_title = 'Boss', "
              "employee_no = 'E1', bio = E'line\\nline \\u0001', last_seen_at = '2024-03-01 17:00:00.25+07', "
              "preferences = '{\"b\": 1, \"a\": [1.0, \"x\", 1e3, -0], \"zz\": {}}', notification_prefs = 'null' "
              "WHERE user_id = ?",
              {full.id.ToString()});
  FixtureExec("INSERT INTO user_role (user_id, role_id, removed_at) VALUES (?, ?, now())",
              {full.id.ToString(), EnsureRole("former").ToString()});
  CreateUser({.email = "bare@x", .name = "Bare", .active = false});
  auto empty_name = CreateUser({.email = "empty@x", .name = "Own Name", .departments = {second}, .full_name = ""});
  FixtureExec("UPDATE user_profiles SET preferences = NULL WHERE user_id = ?", {empty_name.id.ToString()});
  // A link to a department that does not exist is not a department of the user.
  FixtureExec("INSERT INTO user_department (user_id, department_id) VALUES (?, gen_random_uuid())",
              {empty_name.id.ToString()});
  CreateUser({.email = "plain@x", .name = "Plain", .role_codes = {"staff"}, .full_name = "Plain Full"});

  std::vector<contract::ListUsersRequest> requests = {Request(1, 10), Request(1, 2), Request(2, 2), Request(3, 2),
                                                      Request(9, 10)};
  auto staff = Request(1, 10);
  staff.role_code = "staff";
  requests.push_back(staff);
  auto inactive = Request(1, 10);
  inactive.is_active = false;
  requests.push_back(inactive);
  for (const auto& request : requests) {
    SCOPED_TRACE(fmt::format("page {} limit {}", request.page, request.limit));
    EXPECT_EQ(Text(request), Tree(request));
  }
  EXPECT_NE(Text(Request(1, 10)).find(R"("department_response":null)"), std::string::npos);

  // One user read alone (sign-in, the profile) is the same record the list read.
  repository::UserRepositoryImpl users(pool_);
  auto listed = users.ListWithFilters(ctx_, {.limit = 10});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->first.size(), 4u);
  for (const auto& from_list : listed->first) {
    auto alone = users.GetByID(ctx_, from_list.id);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(util::Dump(Json(transformer::EntityToContract(*alone))),
              util::Dump(Json(transformer::EntityToContract(from_list))));
    EXPECT_FALSE(alone->password_hash.empty());
  }

  // A stored value the answer cannot carry fails the answer, as before.
  FixtureExec("UPDATE user_profiles SET preferences = '[1]' WHERE user_id = ?", {full.id.ToString()});
  std::string out;
  util::JsonText w(out);
  EXPECT_FALSE(service_->ListUsers(ctx_, Request(1, 10), w));
}

TEST_F(UserListAnswerTest, PagesCutUsersNotDepartmentsInOneStatement) {
  Uuid a = CreateDepartment("A"), b = CreateDepartment("B");
  constexpr int kUsers = 23;
  for (int i = 0; i < kUsers; ++i) {
    std::vector<Uuid> departments;
    if (i % 3 != 0) departments = {a, b};
    CreateUser({.email = fmt::format("u{}@x", i), .name = fmt::format("U{}", i), .role_codes = {"staff"},
                .departments = departments});
  }
  auto pages = [&](int limit) {
    std::vector<std::string> ids;
    for (int page = 1; page < 100; ++page) {
      counting_->statements = 0;
      Json answer = Json::parse(Text(Request(page, limit)));
      const auto& users = answer["users"];
      // A page past the end counts its total apart.
      EXPECT_EQ(counting_->statements.load(), users.empty() ? 2 : 1) << "limit " << limit << " page " << page;
      if (users.empty()) break;
      EXPECT_LE(users.size(), static_cast<std::size_t>(limit));
      for (const auto& u : users) {
        ids.push_back(u["id"]);
        EXPECT_TRUE(u["department_response"].is_null() || u["department_response"].size() == 2) << u.dump();
        EXPECT_EQ(u["roles"].size(), 1u);
      }
    }
    return ids;
  };
  auto by1 = pages(1), by7 = pages(7), by100 = pages(100);
  EXPECT_EQ(by100.size(), static_cast<std::size_t>(kUsers));
  EXPECT_EQ(std::set<std::string>(by100.begin(), by100.end()).size(), by100.size());
  EXPECT_EQ(by1, by100);
  EXPECT_EQ(by7, by100);
}

}  // namespace
}  // namespace korvane::testing
