#include <gtest/gtest.h>

#include "internal/service/rbac_service.hpp"
#include "tests/integration/rbac_fixture.hpp"

// The role service over the real repository: the rules that combine several statements.
namespace korvane::rbac_fixture {
namespace {

using contract::CreateOrUpdateRoleRequest;
using contract::RoleDetailResponse;
using Codes = std::vector<std::string>;

class RbacService : public RbacDatabaseTest {
 protected:
  // While it lives, the database refuses grants to the role whose code is "doomed".
  struct RefusedGrants {
    RefusedGrants() {
      Sql(R"sql(CREATE FUNCTION refuse_grant() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF (SELECT code FROM roles WHERE id = NEW.role_id) = 'doomed' THEN RAISE EXCEPTION 'grant refused'; END IF;
  RETURN NEW;
END $$)sql");
      Sql("CREATE TRIGGER refuse_grant BEFORE INSERT ON role_permissions FOR EACH ROW EXECUTE FUNCTION refuse_grant()");
    }
    ~RefusedGrants() {
      Sql("DROP TRIGGER refuse_grant ON role_permissions");
      Sql("DROP FUNCTION refuse_grant()");
    }
  };

  service::RBACServiceImpl service_{std::make_shared<repository::RBACRepository>(pool_),
                                    std::make_shared<repository::TxManager>(pool_)};

  // "module: code code …" per group, sorted: neither the groups nor the actions have a defined order.
  static std::vector<std::string> Groups(const RoleDetailResponse& detail) {
    std::vector<std::string> out;
    for (const auto& g : detail.permissions) {
      std::vector<std::string> codes;
      for (const auto& a : g.actions) codes.push_back(a.code);
      std::sort(codes.begin(), codes.end());
      std::string line = g.module.code + ":";
      for (const auto& code : codes) line += " " + code;
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RbacService, CreateOrUpdateRoleGrantsWhatExistsOnceAndUpdatesByCode) {
  // A second module whose code, joined with an action, names the same permission as another pair.
  Sql("INSERT INTO modules (id, name, code) VALUES ('10000000-0000-4000-8000-000000000009', 'Letter reads', 'letter_re')");
  Sql("INSERT INTO permissions (module_id, action, code) VALUES ('10000000-0000-4000-8000-000000000009', 'ad', 'letter_re_ad')");
  CreateOrUpdateRoleRequest request{"Registrar", "registrar", "Keeps the register", {}};
  request.permissions = {
      {"letter", {"read", "approve", "read", "nonexistent"}},  // a repeated action grants once
      {"no_such_module", {"read"}},                         // a module that does not exist is skipped
      {"rbac", {"manage"}},
      {"letter", {"approve"}},  // and so is the same pair under a repeated entry
      {"letter", {"re_ad"}},    // letter_re_ad, also reached by the pair below
      {"letter_re", {"ad"}},
  };
  auto created = service_.CreateOrUpdateRole(ctx_, request);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "Registrar");
  EXPECT_EQ(created->description, "Keeps the register");
  EXPECT_EQ(Groups(*created),
            (std::vector<std::string>{"letter: letter_approve letter_read", "letter_re: letter_re_ad", "rbac: rbac_manage"}));

  // The same code again: the role is updated in place and its grants are replaced.
  CreateOrUpdateRoleRequest again{"Registrar II", "registrar", "", {{"rbac", {"manage"}}}};
  auto updated = service_.CreateOrUpdateRole(ctx_, again);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->id, created->id);
  EXPECT_EQ(updated->name, "Registrar II");
  EXPECT_EQ(updated->description, "Keeps the register");  // an empty description keeps the stored one
  EXPECT_EQ(Groups(*updated), std::vector<std::string>{"rbac: rbac_manage"});
  auto roles = repo_.ListRoles(ctx_);
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->size(), 3u);

  // An empty list is accepted and takes every grant away.
  CreateOrUpdateRoleRequest none{"Registrar", "registrar", "", {}};
  auto emptied = service_.CreateOrUpdateRole(ctx_, none);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->permissions.empty());
}

TEST_F(RbacService, CreateOrUpdateRoleThatFailsToGrantLeavesNothingBehind) {
  RefusedGrants refused;  // grants of the role code "doomed" fail after the role row is written

  CreateOrUpdateRoleRequest request{"Doomed", "doomed", "", {{"letter", {"read"}}}};
  auto created = service_.CreateOrUpdateRole(ctx_, request);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message().find("grant refused"), std::string::npos) << created.error().message();
  EXPECT_FALSE(repo_.GetRoleByCode(ctx_, "doomed")) << "the new role went with the failed grant";

  // An existing role keeps its name and grants when the replacement fails.
  Sql("INSERT INTO role_permissions VALUES ('30000000-0000-4000-8000-000000000001', "
      "'20000000-0000-4000-8000-000000000003')");
  Sql("UPDATE roles SET code = 'doomed' WHERE id = '30000000-0000-4000-8000-000000000001'");
  CreateOrUpdateRoleRequest rename{"Renamed", "doomed", "", {{"letter", {"read"}}}};
  ASSERT_FALSE(service_.CreateOrUpdateRole(ctx_, rename));
  auto kept = repo_.GetRoleByCode(ctx_, "doomed");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Clerk");
  EXPECT_EQ(GrantedCodes(kClerk), Codes{"rbac_manage"});
}

// The plain role API writes a role and its grants in one transaction: a refused grant leaves a new role
// without grants (the role is kept, as its answer says) and an updated role as it was.
TEST_F(RbacService, PlainRoleApiWithARefusedGrant) {
  RefusedGrants refused;
  contract::CreateRoleRequest create{"Doomed", "doomed", std::nullopt, Codes{"letter_read"}};
  auto created = service_.CreateRole(ctx_, create);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->permissions.empty());
  ASSERT_TRUE(repo_.GetRoleByCode(ctx_, "doomed"));
  EXPECT_EQ(GrantedCodes(created->id), Codes{});

  // The clerk holds rbac_manage and becomes the role whose grants are refused.
  Sql("UPDATE roles SET code = 'spare' WHERE code = 'doomed'");
  Sql("INSERT INTO role_permissions VALUES ('30000000-0000-4000-8000-000000000001', "
      "'20000000-0000-4000-8000-000000000003')");
  Sql("UPDATE roles SET code = 'doomed' WHERE id = '30000000-0000-4000-8000-000000000001'");
  contract::UpdateRoleRequest update;
  update.name = "Renamed";
  update.permission_codes = Codes{"letter_read"};
  auto updated = service_.UpdateRole(ctx_, kClerk, update);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message().find("grant refused"), std::string::npos) << updated.error().message();
  auto kept = repo_.GetRoleByCode(ctx_, "doomed");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Clerk");
  EXPECT_EQ(GrantedCodes(kClerk), Codes{"rbac_manage"});
}

TEST_F(RbacService, RoleDetailGroupsByModuleAndLeavesOutPermissionsOutsideModules) {
  Sql(R"sql(INSERT INTO role_permissions VALUES
    ('30000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000001'),
    ('30000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000003'),
    ('30000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000004'),
    ('30000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000002'))sql");
  auto detail = service_.GetRoleDetail(ctx_, kClerk);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(Groups(*detail), (std::vector<std::string>{"letter: letter_approve letter_read", "rbac: rbac_manage"}));

  auto bare = service_.GetRoleDetail(ctx_, kAuditor);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->permissions.empty());
  EXPECT_EQ(bare->description, "");

  auto missing = service_.GetRoleDetail(ctx_, Uuid::NewV4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");
}

TEST_F(RbacService, GroupedListingHasEveryModuleByNameAndNoLoosePermission) {
  auto grouped = service_.GetPermissionsGrouped(ctx_);
  ASSERT_TRUE(grouped) << grouped.error().message();
  std::vector<std::string> lines;
  for (const auto& m : grouped->data) {
    std::string line = m.module.name + ":";
    for (const auto& p : m.permissions) line += " " + p.code;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Access control: rbac_manage", "Letters: letter_approve letter_read",
                                             "Zz unused:"}));
}

TEST_F(RbacService, PlainRoleApiReplacesGrantsOnlyWhenTheListIsGiven) {
  contract::CreateRoleRequest create{"Registrar", "registrar", std::nullopt, Codes{"letter_read", "loose", "nope"}};
  auto created = service_.CreateRole(ctx_, create);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->description, "");
  std::vector<std::string> codes;
  for (const auto& p : created->permissions) codes.push_back(p.code);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (Codes{"letter_read", "loose"}));

  struct Case {
    std::optional<Codes> given;
    Codes granted;
  };
  const Case cases[] = {
      {std::nullopt, {"letter_read", "loose"}},
      {Codes{"rbac_manage"}, {"rbac_manage"}},
      {Codes{"nope"}, {}},
      {Codes{"letter_read"}, {"letter_read"}},
      {Codes{}, {}},
  };
  for (const auto& c : cases) {
    contract::UpdateRoleRequest update;
    update.permission_codes = c.given;
    auto updated = service_.UpdateRole(ctx_, created->id, update);
    ASSERT_TRUE(updated) << updated.error().message();
    ASSERT_TRUE(*updated);
    EXPECT_EQ((*updated)->name, "Registrar");
    EXPECT_EQ(GrantedCodes(created->id), c.granted) << ::testing::PrintToString(c.given);
  }

  contract::UpdateRoleRequest rename;
  rename.name = "Ghost";
  auto nobody = service_.UpdateRole(ctx_, Uuid::NewV4(), rename);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  auto no_permission = service_.UpdatePermission(ctx_, Uuid::NewV4(), {std::string("ghost"), std::nullopt});
  ASSERT_TRUE(no_permission);
  EXPECT_FALSE(*no_permission);
}

}  // namespace
}  // namespace korvane::rbac_fixture
