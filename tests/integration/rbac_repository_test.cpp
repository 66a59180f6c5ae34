/*
 * Checks the role repository against a real database: list order, lookups, partial updates,
 * deletes and the replacement of a role's grants. Tests act through the repository and read back
 * through it, or count rows in role_permissions directly where the repository would hide them.
 * That difference matters because grants may refer to permissions or roles that do not exist: the
 * table keeps such rows, but the lookup by role leaves them out. Replacing grants gets the most
 * attention, with repeated and unknown entries, rollback and a concurrent reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/integration/rbac_fixture.hpp"

namespace korvane::rbac_fixture {
namespace {

using entities::Permission;
using entities::Role;
using Codes = std::vector<std::string>;

class RbacRepository : public RbacDatabaseTest {
 protected:
  // The statement needs one placeholder for the id and a count as its first column. A failed query
  // gives -1, which cannot be mistaken for a real count of zero.
  std::int64_t Count(const std::string& sql, const Uuid& id) const {
    auto rows = db::Query(*pool_, ctx_, sql, id);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::stoll(std::string(rows->Text(0, 0))) : -1;
  }
};

TEST_F(RbacRepository, ListsComeInTheirOrderAndPermissionsCarryTheirModules) {
  auto permissions = repo_.ListPermissions(ctx_);
  ASSERT_TRUE(permissions) << permissions.error().message();
  Codes codes;
  for (const auto& p : *permissions) codes.push_back(p.code);
  // Sorted by code. The fixture inserts rbac_manage first and letter_approve last, so insertion
  // order would not pass.
  EXPECT_EQ(codes, (Codes{"letter_approve", "letter_read", "loose", "rbac_manage"}));
  for (const auto& p : *permissions) {
    // The permission without a module must still be listed, with its optional fields unset rather
    // than empty.
    if (p.code == "loose") {
      EXPECT_FALSE(p.module_id);
      EXPECT_FALSE(p.module);
      EXPECT_FALSE(p.description);
      continue;
    }
    ASSERT_TRUE(p.module) << p.code;
    EXPECT_EQ(p.module->id, *p.module_id);
    EXPECT_EQ(p.module->code, p.code.starts_with("letter") ? "letter" : "rbac");
  }
  EXPECT_EQ(*(*permissions)[0].description, "Approve letters");
  EXPECT_EQ(*(*permissions)[1].description, "Read letters");

  auto modules = repo_.ListModules(ctx_);
  ASSERT_TRUE(modules);
  ASSERT_EQ(modules->size(), 3u);
  // Modules are sorted by name: this one was inserted second. The third, which has no permissions,
  // is listed as well.
  EXPECT_EQ((*modules)[0].name, "Access control");
  EXPECT_EQ((*modules)[1].name, "Letters");

  auto roles = repo_.ListRoles(ctx_);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].name, "Auditor");
  EXPECT_EQ((*roles)[1].name, "Clerk");
}

TEST_F(RbacRepository, LookupsFindTheRowOrSayRecordNotFound) {
  auto permission = repo_.GetPermissionByCode(ctx_, "letter_read");
  ASSERT_TRUE(permission);
  EXPECT_EQ(permission->id, kLetterRead);
  EXPECT_EQ(permission->action, "read");
  auto role = repo_.GetRoleByCode(ctx_, "clerk");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->id, kClerk);
  auto module = repo_.GetModuleByCode(ctx_, "rbac");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->id, kAccessModule);
  auto by_id = repo_.GetRoleByID(ctx_, kAuditor);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->code, "auditor");

  std::vector<Error> misses;
  // The stored code is lower case, so this miss shows that codes are matched with regard to case.
  misses.push_back(repo_.GetPermissionByCode(ctx_, "LETTER_READ").error());
  misses.push_back(repo_.GetRoleByCode(ctx_, "nobody").error());
  // An empty code is looked up like any other and finds nothing; it does not mean "any module".
  misses.push_back(repo_.GetModuleByCode(ctx_, "").error());
  // A valid id, but of a permission, so the roles table has no such row.
  misses.push_back(repo_.GetRoleByID(ctx_, kLetterRead).error());
  for (const auto& e : misses) {
    EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
    EXPECT_EQ(e.message(), "record not found");
  }
}

TEST_F(RbacRepository, CreateReadsBackTheRowAndRefusesATakenCode) {
  Permission permission;
  permission.code = "fresh";
  permission.description = "";
  ASSERT_TRUE(repo_.CreatePermission(ctx_, permission));
  // The caller's object is filled in by the call: the id and creation time were not set before it.
  EXPECT_FALSE(permission.id.IsNil());
  EXPECT_FALSE(permission.created_at.IsZero());
  auto stored = repo_.GetPermissionByCode(ctx_, "fresh");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, permission.id);
  EXPECT_EQ(stored->description, "");  // an empty text, not NULL
  EXPECT_FALSE(stored->module_id);

  Role role;
  role.name = "Fresh";
  role.code = "fresh";
  ASSERT_TRUE(repo_.CreateRole(ctx_, role));
  EXPECT_FALSE(role.id.IsNil());

  // Only the code collides with an existing row, so the refusal comes from the uniqueness of the
  // code.
  Permission twin;
  twin.code = "letter_read";
  auto refused = repo_.CreatePermission(ctx_, twin);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kDuplicate));
  // The database's own wording stays in the message next to the error kind.
  EXPECT_NE(refused.error().message().find("duplicate key"), std::string::npos) << refused.error().message();
  Role role_twin;
  role_twin.name = "Other";
  role_twin.code = "clerk";
  auto refused_role = repo_.CreateRole(ctx_, role_twin);
  ASSERT_FALSE(refused_role);
  EXPECT_TRUE(refused_role.error().Is(ErrorKind::kDuplicate));
}

TEST_F(RbacRepository, UpdatesWriteOnlyTheFieldsThatAreNotEmpty) {
  auto before = repo_.GetPermissionByCode(ctx_, "letter_read");
  ASSERT_TRUE(before);
  // Sets the id, a new code and an empty description. The module and action stay unset and must
  // keep their stored values.
  Permission changes;
  changes.id = kLetterRead;
  changes.code = "letter_view";
  // On update an empty text means "leave as it is", unlike on create, where it is stored. A
  // description therefore cannot be cleared this way.
  changes.description = "";
  ASSERT_TRUE(repo_.UpdatePermission(ctx_, changes));
  auto after = repo_.GetPermissionByCode(ctx_, "letter_view");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, kLetterRead);
  EXPECT_EQ(after->description, "Read letters");
  EXPECT_EQ(after->module_id, kLettersModule);
  EXPECT_EQ(after->action, "read");
  // The time of change moves forward although the caller did not supply one.
  EXPECT_GT(after->updated_at, before->updated_at);

  Role role_changes;
  role_changes.id = kClerk;
  role_changes.description = "Keeps the register";
  ASSERT_TRUE(repo_.UpdateRole(ctx_, role_changes));
  auto role = repo_.GetRoleByID(ctx_, kClerk);
  ASSERT_TRUE(role);
  EXPECT_EQ(role->name, "Clerk");
  EXPECT_EQ(role->code, "clerk");
  EXPECT_EQ(role->description, "Keeps the register");

  // No row of that id: nothing happens, and that is no error.
  changes.id = Uuid::NewV4();
  EXPECT_TRUE(repo_.UpdatePermission(ctx_, changes));
  role_changes.id = Uuid::NewV4();
  EXPECT_TRUE(repo_.UpdateRole(ctx_, role_changes));
}

TEST_F(RbacRepository, GrantsOfARoleJoinItsExistingPermissionsWithModules) {
  // The clerk gets two real permissions and one id that no permission has; the auditor's row must
  // not show up among the clerk's. The insert succeeds, so the table does not insist that the
  // permission exists.
  Sql(R"sql(INSERT INTO role_permissions (role_id, permission_id) VALUES
    ('30000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000001'),
    ('30000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000004'),
    ('30000000-0000-4000-8000-000000000001', '2fffffff-0000-4000-8000-000000000000'),
    ('30000000-0000-4000-8000-000000000002', '20000000-0000-4000-8000-000000000003'))sql");
  auto permissions = repo_.GetPermissionsByRoleID(ctx_, kClerk);
  ASSERT_TRUE(permissions);
  ASSERT_EQ(permissions->size(), 2u);  // the grant of a permission that does not exist is not shown
  for (const auto& p : *permissions) {
    if (p.id == kLetterRead) {
      ASSERT_TRUE(p.module);
      EXPECT_EQ(p.module->code, "letter");
    } else {
      EXPECT_EQ(p.id, kLoose);
      EXPECT_FALSE(p.module);
    }
  }
  EXPECT_EQ(GrantedCodes(kAuditor), Codes{"rbac_manage"});
  // An unknown role gives an empty list and no error, just like a role without grants.
  EXPECT_EQ(GrantedCodes(Uuid::NewV4()), Codes{});
}

TEST_F(RbacRepository, ReplacingGrantsByCodesKeepsExactlyTheExistingListedOnes) {
  // A grant of another role, checked again at the end to show that replacing the clerk's grants
  // did not touch it.
  Sql("INSERT INTO role_permissions VALUES ('30000000-0000-4000-8000-000000000002', "
      "'20000000-0000-4000-8000-000000000003')");
  struct Case {
    Codes given;
    Codes granted;
  };
  // The cases run in order on the same role with no reset, so each must also remove what the one
  // before it granted. In the second, both letter grants go, the repeated rbac_manage is granted
  // once and the unknown code is skipped without an error. An unknown code alone, or an empty
  // list, leaves the role with nothing.
  const Case cases[] = {
      {{"letter_read", "letter_approve"}, {"letter_approve", "letter_read"}},
      {{"rbac_manage", "rbac_manage", "no_such_code"}, {"rbac_manage"}},
      {{"letter_read"}, {"letter_read"}},
      {{"no_such_code"}, {}},
      {{"loose"}, {"loose"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_.SetRolePermissionsByCodes(ctx_, kClerk, c.given));
    EXPECT_EQ(GrantedCodes(kClerk), c.granted) << ::testing::PrintToString(c.given);
  }
  EXPECT_EQ(GrantedCodes(kAuditor), Codes{"rbac_manage"});  // other roles are left alone
}

TEST_F(RbacRepository, ReplacingGrantsByIdsIsAllOrNothingAndJoinsTheCallersTransaction) {
  // Sets the state that both the refused replacement and the abandoned transaction below must
  // leave in place.
  ASSERT_TRUE(repo_.SetRolePermissionsByIDs(ctx_, kClerk, {kLetterRead, kLetterApprove}));
  EXPECT_EQ(GrantedCodes(kClerk), (Codes{"letter_approve", "letter_read"}));

  // A repeated id fails on the key; the delete before it is rolled back with it.
  auto refused = repo_.SetRolePermissionsByIDs(ctx_, kClerk, {kRbacManage, kRbacManage});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kDuplicate));
  EXPECT_EQ(GrantedCodes(kClerk), (Codes{"letter_approve", "letter_read"}));

  // Inside a caller's transaction that then fails, nothing of it stays.
  repository::TxManager tx(pool_);
  auto outer = tx.WithTransaction(ctx_, [&](const appcontext::Context& inner) -> Status {
    // These calls take the inner context, which ties them to the open transaction. With ctx_ they
    // would run outside it and their changes would survive the rollback.
    EXPECT_TRUE(repo_.SetRolePermissionsByIDs(inner, kClerk, {kRbacManage}));
    EXPECT_TRUE(repo_.SetRolePermissionsByCodes(inner, kAuditor, {"letter_read"}));
    Role role;
    role.name = "Inside";
    role.code = "inside";
    EXPECT_TRUE(repo_.CreateRole(inner, role));
    // Returning an error is what makes the transaction roll back, even though each step in it
    // succeeded.
    return Fail("caller gives up");
  });
  EXPECT_FALSE(outer);
  EXPECT_EQ(GrantedCodes(kClerk), (Codes{"letter_approve", "letter_read"}));
  // The auditor had no grants before the transaction, so an empty list is the restored state.
  EXPECT_EQ(GrantedCodes(kAuditor), Codes{});
  EXPECT_FALSE(repo_.GetRoleByCode(ctx_, "inside"));

  ASSERT_TRUE(repo_.SetRolePermissionsByIDs(ctx_, kClerk, {}));
  EXPECT_EQ(GrantedCodes(kClerk), Codes{});
}

TEST_F(RbacRepository, AReaderNeverSeesARoleHalfwayThroughAReplacementByCodes) {
  // The role starts with one grant and each replacement leaves it with one, so a count of zero can
  // only come from between the delete and the insert.
  ASSERT_TRUE(repo_.SetRolePermissionsByCodes(ctx_, kClerk, {"letter_read"}));
  std::atomic<bool> stop{false};
  std::atomic<int> empty_reads{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      // Counts the rows directly, on another connection of the pool than the one replacing the
      // grants at that moment, so it sees only what has been committed.
      auto n = Count("SELECT count(*) FROM role_permissions WHERE role_id = ?", kClerk);
      ++reads;
      if (n == 0) ++empty_reads;
    }
  });
  // Alternates between two codes, rbac_manage for even i and letter_read for odd, so each round
  // has to remove one grant and add another.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(repo_.SetRolePermissionsByCodes(ctx_, kClerk, {i % 2 ? "letter_read" : "rbac_manage"}));
  stop = true;
  // Joining before the checks makes the counters final; the thread also refers to local variables
  // of this test and must end before they do.
  reader.join();
  // Without a single read the next check would pass while proving nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(empty_reads, 0) << "of " << reads << " reads";
}

TEST_F(RbacRepository, DeleteRemovesTheRowOnly) {
  Sql("INSERT INTO role_permissions VALUES ('30000000-0000-4000-8000-000000000001', "
      "'20000000-0000-4000-8000-000000000001')");
  ASSERT_TRUE(repo_.DeletePermission(ctx_, kLetterRead));
  EXPECT_FALSE(repo_.GetPermissionByCode(ctx_, "letter_read"));
  // The grant outlives its permission. It is counted in the table because GetPermissionsByRoleID
  // would no longer show it.
  EXPECT_EQ(Count("SELECT count(*) FROM role_permissions WHERE permission_id = ?", kLetterRead), 1);

  ASSERT_TRUE(repo_.DeleteRole(ctx_, kClerk));
  EXPECT_FALSE(repo_.GetRoleByID(ctx_, kClerk));
  // The same grant row again: by now both its role and its permission are gone, and it still
  // stands.
  EXPECT_EQ(Count("SELECT count(*) FROM role_permissions WHERE role_id = ?", kClerk), 1);

  // Deleting an id that has no row succeeds, in line with updates of unknown ids.
  EXPECT_TRUE(repo_.DeletePermission(ctx_, Uuid::NewV4()));
  EXPECT_TRUE(repo_.DeleteRole(ctx_, Uuid::NewV4()));
}

}  // namespace
}  // namespace korvane::rbac_fixture
