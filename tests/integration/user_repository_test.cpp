/*
 * Integration tests that check the user repositories and the user processor against rows in a live
 * database. SetUp clears the tables before each test, then gives it a pool and a repository; the
 * test writes its rows through the fixture helpers, which run on a pool of their own, and reads
 * them back through the code under test. Because the fixtures use plain SQL, states such as a
 * membership already removed can be set up directly. Two tests go one layer up, to
 * UserProcessorImpl, to compare combined reads with separate ones and to race profile updates from
 * several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/processor/user_processor.hpp"
#include "internal/repository/user_department_repository.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/transformer/user_transformer.hpp"
#include "internal/util/json.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;

class UserRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Totals such as the 4 users in the filter test hold only if earlier tests leave no rows
    // behind.
    TestDatabase::Get().TruncateAll();
    pool_ = TestDatabase::Get().NewPool(2);
    users_ = std::make_unique<repository::UserRepositoryImpl>(pool_);
  }

  Uuid Permission(const std::string& code) {
    auto rows = FixtureExec("INSERT INTO permissions (code, description) VALUES (?, '') RETURNING id", {code});
    return *Uuid::Parse(rows.Text(0, 0));
  }
  void Grant(const Uuid& role, const Uuid& permission) {
    FixtureExec("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)", {role.ToString(), permission.ToString()});
  }

  Context ctx_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<repository::UserRepositoryImpl> users_;
};

// Three role rows count for the user (clerk twice, editor once) and a fourth, for the role gone,
// is marked removed. Role reads must keep the duplicate, permission reads must collapse it, and
// neither may show what the removed row would bring.
TEST_F(UserRepositoryTest, MembershipRulesForRolesAndPermissions) {
  Uuid clerk = EnsureRole("clerk");
  Uuid editor = EnsureRole("editor");
  Uuid gone = EnsureRole("gone");
  Uuid read = Permission("letter_read");
  Uuid write = Permission("letter_write");
  Uuid secret = Permission("secret_read");
  Grant(clerk, read);
  Grant(editor, read);
  Grant(editor, write);
  Grant(gone, secret);
  auto user = CreateUser({.email = "a@x", .role_codes = {"clerk", "clerk", "editor"}});
  // CreateUser writes only current memberships, so the removed one is inserted by hand with
  // removed_at already set.
  FixtureExec("INSERT INTO user_role (user_id, role_id, removed_at) VALUES (?, ?, now())",
              {user.id.ToString(), gone.ToString()});

  auto roles = users_->GetRolesByUserID(ctx_, user.id);
  ASSERT_TRUE(roles);
  std::vector<std::string> codes;
  for (const auto& r : *roles) codes.push_back(r.code);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"clerk", "clerk", "editor"}));  // held twice, listed twice

  auto permissions = users_->GetPermissionsByUserID(ctx_, user.id);
  ASSERT_TRUE(permissions);
  // letter_read is reachable by three paths, two clerk rows and one editor row, so a plain join
  // would list it three times.
  std::vector<std::string> granted;
  for (const auto& p : *permissions) granted.push_back(p.code);
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(granted, (std::vector<std::string>{"letter_read", "letter_write"}));  // once each, none of the removed role

  auto by_user = users_->GetRolesByUserIDs(ctx_, {user.id, Uuid::NewV4()});
  ASSERT_TRUE(by_user);
  // The random id has no roles and must get no key at all, rather than a key with an empty list.
  EXPECT_EQ(by_user->size(), 1u);
  EXPECT_EQ(by_user->at(user.id).size(), 3u);
  // An empty id list must succeed and give an empty map.
  EXPECT_TRUE(users_->GetRolesByUserIDs(ctx_, {})->empty());
}

TEST_F(UserRepositoryTest, ReadsTheWholeRecordAndMissingIsRecordNotFound) {
  Uuid first = CreateDepartment("First", "F1", "/f1");
  // CreateDepartment stores the empty code as SQL NULL, which is what the check on
  // departments[1].code relies on.
  Uuid second = CreateDepartment("Second", "", "/s");
  auto user = CreateUser({.email = "Person@x", .name = "Own Name", .departments = {first, second}, .full_name = "Full"});
  FixtureExec("UPDATE user_department SET removed_at = now() WHERE department_id = ?", {second.ToString()});

  auto read = users_->GetByEmail(ctx_, "Person@x");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, user.id);
  EXPECT_FALSE(read->password_hash.empty());
  ASSERT_TRUE(read->profile);
  EXPECT_EQ(read->profile->full_name, "Full");
  EXPECT_EQ(read->profile->timezone, "Asia/Jakarta");
  ASSERT_NE(read->profile->preferences.object(), nullptr);  // column default {}
  // Every linked department, a removed membership included; a NULL code reads as empty text.
  ASSERT_EQ(read->departments.size(), 2u);
  EXPECT_EQ(read->departments[0].id, first);
  EXPECT_EQ(read->departments[1].code, "");

  auto access = users_->GetAccessByID(ctx_, user.id);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->first_department_id, first);
  EXPECT_TRUE(access->is_active);

  // Only the current membership counts for department members.
  repository::UserDepartmentRepository members(pool_);
  auto current = members.ListActiveByDepartmentIDs(ctx_, {first, second});
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_EQ(current->front().department_id, first);

  // The email differs from the stored Person@x only in the case of its first letter, so the miss
  // also shows that the lookup is case-sensitive.
  for (auto missing : {users_->GetByEmail(ctx_, "person@x"), users_->GetByID(ctx_, Uuid::NewV4())}) {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "record not found");
  }
  EXPECT_EQ(users_->GetAccessByID(ctx_, Uuid::NewV4()).error().message(), "record not found");
}

// The user with its roles, and the profile with its roles, each read in one statement, are what the
// separate reads of the user (or profile) and of its roles give, for every mix of departments and roles.
TEST_F(UserRepositoryTest, ReadsWithRolesInOneStatementAsTheSeparateReadsDo) {
  Uuid first = CreateDepartment("First", "F1", "/f1");
  // The quotes in the name would break JSON put together without escaping, and the dumps compared
  // below could not match.
  Uuid second = CreateDepartment("Second \"2\"", "", "/s");
  // One user to create, plus changes that NewUser cannot express: removed_role adds a membership
  // already removed, without_profile deletes the profile row.
  struct Case {
    const char* what;
    NewUser user;
    bool removed_role = false;
    bool without_profile = false;
  };
  const Case cases[] = {
      {"neither departments nor roles", {.email = "none@x", .full_name = "None"}},
      {"departments, roles, one held twice, one removed",
       {.email = "both@x", .role_codes = {"clerk", "editor", "clerk"}, .departments = {second, first}, .full_name = "Both"},
       true},
      {"roles only", {.email = "roles@x", .role_codes = {"editor", "clerk"}, .full_name = "Roles"}},
      {"departments only, no profile", {.email = "depts@x", .departments = {first, second}}, false, true},
  };
  auto counting = std::make_shared<CountingExecutor>(pool_);
  // Only the user repository runs on the counting executor; the profile repository uses pool_
  // directly, so the counts below are of statements sent through the user repository.
  processor::UserProcessorImpl processor(std::make_shared<repository::UserRepositoryImpl>(counting),
                                         std::make_shared<repository::UserProfileRepository>(pool_));
  repository::UserProfileRepository profiles(pool_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto user = CreateUser(c.user);
    if (c.removed_role)
      FixtureExec("INSERT INTO user_role (user_id, role_id, removed_at) VALUES (?, ?, now())",
                  {user.id.ToString(), EnsureRole("former").ToString()});
    if (c.without_profile) FixtureExec("DELETE FROM user_profiles WHERE user_id = ?", {user.id.ToString()});
    auto roles = users_->GetRolesByUserID(ctx_, user.id);
    ASSERT_TRUE(roles) << roles.error().message();

    auto alone = users_->GetByID(ctx_, user.id);
    ASSERT_TRUE(alone) << alone.error().message();
    contract::UserResponse expected = transformer::EntityToContract(*alone);
    expected.roles = transformer::RolesToContract(*roles);
    // Reset right before the read, as the counter still holds the statements of the previous
    // measurement.
    counting->statements = 0;
    auto read = processor.GetUserByID(ctx_, user.id);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(counting->statements.load(), 1);
    // Comparing the dumps covers each serialised field at once, including the order of departments
    // and roles.
    EXPECT_EQ(util::Dump(Json(*read)), util::Dump(Json(expected)));

    auto profile = profiles.GetByUserID(ctx_, user.id);
    counting->statements = 0;
    auto read_profile = processor.GetUserProfile(ctx_, user.id);
    EXPECT_EQ(counting->statements.load(), 1);
    ASSERT_EQ(read_profile.has_value(), profile.has_value());
    if (!profile) {
      EXPECT_EQ(read_profile.error().message(), "record not found");
      continue;
    }
    contract::UserProfileResponse expected_profile = transformer::ProfileToContract(*profile);
    expected_profile.roles = transformer::RolesToContract(*roles);
    EXPECT_EQ(util::Dump(Json(*read_profile)), util::Dump(Json(expected_profile)));
  }
  // The processor puts its own prefix before the repository's message here, while the missing
  // profile above gives the bare one.
  EXPECT_EQ(processor.GetUserByID(ctx_, Uuid::NewV4()).error().message(), "user not found: record not found");
}

TEST_F(UserRepositoryTest, ProfileObjectsKeepNullApartFromMissing) {
  auto user = CreateUser({.email = "j@x", .full_name = "J"});
  // A stored JSON null is an absent map; SQL NULL is an empty one, as when the column is read alone.
  FixtureExec("UPDATE user_profiles SET preferences = 'null'::jsonb, notification_prefs = NULL WHERE user_id = ?",
              {user.id.ToString()});
  auto read = users_->GetByID(ctx_, user.id);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->profile);
  EXPECT_TRUE(read->profile->preferences.absent());
  ASSERT_NE(read->profile->notification_prefs.object(), nullptr);
  EXPECT_TRUE(read->profile->notification_prefs.object()->empty());
}

TEST_F(UserRepositoryTest, ListWithFiltersCountsEachUserOnce) {
  CreateUser({.email = "1@x", .name = "Alice Archer", .role_codes = {"staff", "staff"}});
  CreateUser({.email = "2@x", .name = "alina", .active = false, .role_codes = {"staff"}});
  CreateUser({.email = "3@x", .name = "Bob", .full_name = "Alice In Profile Only"});
  CreateUser({.email = "4@x", .name = "Al_ce"});

  // Gives the number of rows on the page and the total over all pages, so a check can tell paging
  // from filtering.
  auto list = [&](repository::UserFilter f) {
    auto page = users_->ListWithFilters(ctx_, f);
    EXPECT_TRUE(page) << page.error().message();
    return std::make_pair(page->first.size(), page->second);
  };
  EXPECT_EQ(list({.role_code = "staff"}), std::make_pair(std::size_t{2}, std::int64_t{2}));  // role held twice counts once
  EXPECT_EQ(list({.search = "ALI"}), std::make_pair(std::size_t{2}, std::int64_t{2}));        // own name, any case
  EXPECT_EQ(list({.search = "Profile"}), std::make_pair(std::size_t{0}, std::int64_t{0}));    // not the profile's name
  EXPECT_EQ(list({.search = "l_c"}).second, 2);  // "_" keeps its pattern meaning: Alice and Al_ce
  EXPECT_EQ(list({.is_active = false}).second, 1);
  EXPECT_EQ(list({.role_code = "staff", .is_active = true}).second, 1);
  // Four users match and two are skipped, so the page has 2 rows although the limit is 3; the
  // total ignores paging and stays 4.
  auto paged = list({.limit = 3, .offset = 2});
  EXPECT_EQ(paged, std::make_pair(std::size_t{2}, std::int64_t{4}));
  // Adding the limit to this offset would overflow a signed 64-bit integer; the expected result is
  // simply an empty page.
  EXPECT_EQ(list({.limit = 10, .offset = std::numeric_limits<std::int64_t>::max()}).first, 0u);
}

TEST_F(UserRepositoryTest, ProfileSaveTakesDefaultsThenWritesOnlyNonEmptyFields) {
  auto user = CreateUser({.email = "p@x"});
  repository::UserProfileRepository profiles(pool_);
  entities::UserProfile p;
  p.user_id = user.id;
  p.full_name = "First Name";
  p.display_name = "";
  // Save also writes to its argument: fields that p left unset, such as timezone, hold the stored
  // defaults afterwards.
  ASSERT_TRUE(profiles.Save(ctx_, p));
  EXPECT_EQ(p.timezone, "Asia/Jakarta");
  EXPECT_EQ(p.locale, "id-ID");
  ASSERT_NE(p.notification_prefs.object(), nullptr);
  EXPECT_TRUE(p.notification_prefs.object()->empty());

  // A fresh object carries only the fields to change, so whatever else it holds after Save must
  // have come from the stored row.
  entities::UserProfile change;
  change.user_id = user.id;
  change.full_name = "";  // empty: left alone
  change.bio = "hello";
  ASSERT_TRUE(profiles.Save(ctx_, change));
  EXPECT_EQ(change.full_name, "First Name") << "the stored row is read back";
  EXPECT_EQ(change.timezone, "Asia/Jakarta");
  auto read = profiles.GetByUserID(ctx_, user.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->full_name, "First Name");
  EXPECT_EQ(read->bio, "hello");
  EXPECT_EQ(read->display_name, "");
  EXPECT_GE(read->updated_at, p.updated_at);
}

TEST_F(UserRepositoryTest, ProfileUpdatesAtOnceOnAMissingProfileAllSucceedAndKeepTheirFields) {
  // Each caller sets a different field of a profile that does not exist yet: none may fail on the
  // missing row, and none may write back another's field as it was before.
  auto user = CreateUser({.email = "race@x"});
  // Eight connections for six threads, so each update can hold its own and they overlap in the
  // database instead of queueing for the pool.
  auto wide = TestDatabase::Get().NewPool(8);
  processor::UserProcessorImpl users(std::make_shared<repository::UserRepositoryImpl>(wide),
                                     std::make_shared<repository::UserProfileRepository>(wide));
  using Field = std::optional<std::string> contract::UpdateUserProfileRequest::*;
  // The position in this list gives the value written: index 2 is job_title, which receives v2 and
  // is checked against it at the end.
  const std::vector<Field> fields = {&contract::UpdateUserProfileRequest::display_name,
                                     &contract::UpdateUserProfileRequest::phone,
                                     &contract::UpdateUserProfileRequest::job_title,
                                     &contract::UpdateUserProfileRequest::employee_no,
                                     &contract::UpdateUserProfileRequest::bio,
                                     &contract::UpdateUserProfileRequest::avatar_url};
  // A race may not show on one run, so it is tried five times, each starting from no profile row.
  for (int round = 0; round < 5; ++round) {
    TestDatabase::Get().AdminExec("DELETE FROM user_profiles");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<std::string> failures(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i)
      threads.emplace_back([&, i] {
        // i is captured by value because the loop variable moves on while the threads run; the
        // rest is shared by reference and outlives them thanks to the joins below.
        contract::UpdateUserProfileRequest request;
        request.*fields[i] = "v" + std::to_string(i);
        auto saved = users.UpdateUserProfile(ctx_, user.id, request);
        if (!saved) failures[i] = saved.error().message();
      });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
    repository::UserProfileRepository profiles(pool_);
    auto stored = profiles.GetByUserID(ctx_, user.id);
    ASSERT_TRUE(stored);
    // A request that wrote back fields it had read earlier would wipe a neighbour's value, and one
    // of these checks would fail.
    EXPECT_EQ(stored->display_name, "v0");
    EXPECT_EQ(stored->phone, "v1");
    EXPECT_EQ(stored->job_title, "v2");
    EXPECT_EQ(stored->employee_no, "v3");
    EXPECT_EQ(stored->bio, "v4");
    EXPECT_EQ(stored->avatar_url, "v5");
  }
}

}  // namespace
}  // namespace korvane::testing
