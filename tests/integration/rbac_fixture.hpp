/*
 * Gives the role suites a known database state and a repository to run against it. The pool is
 * opened once per suite, while the tables are emptied and refilled before each test, so tests may
 * change rows freely. The ids exist both as constants and as literals in the SQL, and the two must
 * be kept equal. No grants are inserted; a test adds the ones it needs.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/repository/rbac_repository.hpp"
#include "tests/support/test_env.hpp"

// Roles, permissions and modules shared by the role suites: two modules inserted out of name order,
// permissions in each, one permission outside any module, and two roles.
namespace korvane::rbac_fixture {

// The first digit tells the kind: 1 for modules, 2 for permissions, 3 for roles. Parse is
// dereferenced unchecked during static initialization, so each text must be a valid UUID.
inline const Uuid kLettersModule = *Uuid::Parse("10000000-0000-4000-8000-000000000001");
inline const Uuid kAccessModule = *Uuid::Parse("10000000-0000-4000-8000-000000000002");
inline const Uuid kEmptyModule = *Uuid::Parse("10000000-0000-4000-8000-000000000003");
inline const Uuid kLetterRead = *Uuid::Parse("20000000-0000-4000-8000-000000000001");
inline const Uuid kLetterApprove = *Uuid::Parse("20000000-0000-4000-8000-000000000002");
inline const Uuid kRbacManage = *Uuid::Parse("20000000-0000-4000-8000-000000000003");
inline const Uuid kLoose = *Uuid::Parse("20000000-0000-4000-8000-000000000004");
inline const Uuid kClerk = *Uuid::Parse("30000000-0000-4000-8000-000000000001");
inline const Uuid kAuditor = *Uuid::Parse("30000000-0000-4000-8000-000000000002");

// One statement each: fixture SQL runs as a single prepared statement.
inline constexpr const char* kFixtureSql[] = {R"sql(
INSERT INTO modules (id, name, code) VALUES
  ('10000000-0000-4000-8000-000000000001', 'Letters', 'letter'),
  ('10000000-0000-4000-8000-000000000002', 'Access control', 'rbac'),
  ('10000000-0000-4000-8000-000000000003', 'Zz unused', 'unused'))sql", R"sql(
INSERT INTO permissions (id, module_id, action, code, description) VALUES
  ('20000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000002', 'manage', 'rbac_manage', 'Manage roles'),
  ('20000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'read', 'letter_read', 'Read letters'),
  ('20000000-0000-4000-8000-000000000004', NULL, NULL, 'loose', NULL),
  ('20000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000001', 'approve', 'letter_approve', 'Approve letters'))sql", R"sql(
INSERT INTO roles (id, name, code, description) VALUES
  ('30000000-0000-4000-8000-000000000001', 'Clerk', 'clerk', 'Registers letters'),
  ('30000000-0000-4000-8000-000000000002', 'Auditor', 'auditor', NULL))sql"};

// GoogleTest runs SetUpTestSuite before it constructs the first test object, so repo_ is always
// built from an open pool.
class RbacDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = korvane::testing::TestDatabase::Get().NewPool(); }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    // Clearing before the test rather than after it also removes what an aborted test left behind.
    korvane::testing::TestDatabase::Get().TruncateAll();
    for (const char* sql : kFixtureSql) korvane::testing::TestDatabase::Get().AdminExec(sql);
  }
  static void Sql(const std::string& sql) { korvane::testing::TestDatabase::Get().AdminExec(sql); }

  // The codes granted to the role, sorted.
  std::vector<std::string> GrantedCodes(const Uuid& role) const {
    // A failed lookup records a test failure and yields an empty list, so an expected empty result
    // cannot hide an error. Sorting lets tests compare lists without relying on the order of the
    // query.
    auto permissions = repo_.GetPermissionsByRoleID(ctx_, role);
    EXPECT_TRUE(permissions) << permissions.error().message();
    std::vector<std::string> codes;
    if (permissions)
      for (const auto& p : *permissions) codes.push_back(p.code);
    std::sort(codes.begin(), codes.end());
    return codes;
  }

  // Shared by the suites derived from this class. That works because suites run one after another,
  // each opening the pool and releasing it at its end.
  static inline std::shared_ptr<db::Pool> pool_;
  repository::RBACRepository repo_{pool_};
  // Has no deadline and belongs to no transaction; calls inside a transaction need the context
  // passed to the callback instead.
  appcontext::Context ctx_;
};

}  // namespace korvane::rbac_fixture
