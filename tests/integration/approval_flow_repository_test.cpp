/*
 * Runs the approval flow repository and service against a test database. Each test starts from
 * freshly loaded fixture rows. Repository tests read through an executor that counts statements,
 * so they can fix the number of queries as well as the results; service tests write through the
 * plain pool and read back through the repository or raw SQL. Expected orders, totals and ids
 * follow from the fixture's rows, so a change there shifts the numbers in the tests. The pool is
 * shared by a suite, while executor, repository and context are built anew per test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/repository/approval_flow_repository.hpp"
#include "internal/repository/approval_flow_step_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/service/approval_flow_service.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;
using entities::ApprovalFlow;

// Dereferences the parse result unchecked, so the literal must be a well-formed UUID. The
// constants below repeat ids spelled out in the fixture SQL and must be changed together with it.
Uuid Id(const char* text) { return *Uuid::Parse(text); }

const Uuid kDeptA = Id("d0000000-0000-4000-8000-00000000000a");
const Uuid kDeptB = Id("d0000000-0000-4000-8000-00000000000b");
const Uuid kRoleHead = Id("a0000000-0000-4000-8000-000000000001");
const Uuid kRoleClerk = Id("a0000000-0000-4000-8000-000000000002");
const Uuid kUserAna = Id("b0000000-0000-4000-8000-000000000001");
const Uuid kUserBo = Id("b0000000-0000-4000-8000-000000000002");
const Uuid kUserGone = Id("b0000000-0000-4000-8000-0000000000ff");  // named by a step, no such user
// The inactive flow has the smaller id (…01 against …05), so a lookup that picked the smallest id
// without looking at is_active would return the wrong flow.
const Uuid kFlowMain = Id("f0000000-0000-4000-8000-000000000005");
const Uuid kFlowOther = Id("f0000000-0000-4000-8000-000000000001");

// Two departments, two roles, two users; flow "main" of department A with five steps inserted out of
// order (one naming a user that does not exist), and an inactive flow "other" with one step.
constexpr const char* kFixtureSql = R"sql(
INSERT INTO departments (id, name, code, path) VALUES
  ('d0000000-0000-4000-8000-00000000000a', 'Finance', 'FIN', '/fin'),
  ('d0000000-0000-4000-8000-00000000000b', 'Legal', 'LEG', '/leg');
INSERT INTO roles (id, name, code) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'Head of Department', 'hod'),
  ('a0000000-0000-4000-8000-000000000002', 'Clerk', 'clerk');
INSERT INTO users (id, name, email, password_hash) VALUES
  ('b0000000-0000-4000-8000-000000000001', 'Ana', 'ana@example.test', '$2b$04$secret-hash'),
  ('b0000000-0000-4000-8000-000000000002', 'Bo', 'bo@example.test', '$2b$04$secret-hash');
INSERT INTO approval_flows (id, department_id, name, description, is_active) VALUES
  ('f0000000-0000-4000-8000-000000000005', 'd0000000-0000-4000-8000-00000000000a', 'main', 'two stages', true),
  ('f0000000-0000-4000-8000-000000000001', 'd0000000-0000-4000-8000-00000000000a', 'other', NULL, false);
INSERT INTO approval_flow_steps (id, flow_id, step_order, parallel_group, approver_role_id, approver_user_id, required) VALUES
  ('c0000000-0000-4000-8000-000000000001', 'f0000000-0000-4000-8000-000000000005', 2, 1, NULL, 'b0000000-0000-4000-8000-000000000001', true),
  ('c0000000-0000-4000-8000-000000000002', 'f0000000-0000-4000-8000-000000000005', 1, 2, 'a0000000-0000-4000-8000-000000000001', NULL, false),
  ('c0000000-0000-4000-8000-000000000003', 'f0000000-0000-4000-8000-000000000005', 3, 1, NULL, 'b0000000-0000-4000-8000-0000000000ff', true),
  ('c0000000-0000-4000-8000-000000000004', 'f0000000-0000-4000-8000-000000000005', 1, 1, NULL, 'b0000000-0000-4000-8000-000000000002', true),
  ('c0000000-0000-4000-8000-000000000005', 'f0000000-0000-4000-8000-000000000005', 2, 2, 'a0000000-0000-4000-8000-000000000002', NULL, true),
  ('c0000000-0000-4000-8000-000000000009', 'f0000000-0000-4000-8000-000000000001', 1, 1, NULL, 'b0000000-0000-4000-8000-000000000001', true);
)sql";

// Shared by the repository and service suites. The static pool is made before a suite's first test
// and released after its last, so the derived service suite fills the same member again with a
// pool of its own.
class ApprovalFlowDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = TestDatabase::Get().NewPool(16); }
  static void TearDownTestSuite() { pool_.reset(); }
  // The tables are emptied first because the fixture inserts fixed ids and the tests count rows:
  // leftovers from an earlier test would collide or change the totals.
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    Sql(kFixtureSql);
  }
  // Statements separated by ";" at the end of a line, one at a time.
  static void Sql(std::string_view script) {
    while (!script.empty()) {
      // The text "A;\nB" gives "A", then "B": the separator itself is dropped. Without a further
      // separator, end is npos and substr takes all that is left, so the last statement needs no
      // terminator. A semicolon at a line end inside a quoted value would split there too.
      auto end = script.find(";\n");
      std::string_view statement = script.substr(0, end);
      if (statement.find_first_not_of(" \n") != std::string_view::npos)
        TestDatabase::Get().AdminExec(std::string(statement));
      // The npos case is handled apart because npos + 2 wraps round to 1, which would scan the
      // remainder again from its second character instead of ending the loop.
      script = end == std::string_view::npos ? std::string_view() : script.substr(end + 2);
    }
  }

  // Sorted by id rather than step_order, so two results can be compared directly to see whether
  // the very same rows are still there.
  std::vector<std::string> StepIds(const Uuid& flow) {
    auto rows = pool_->Run(ctx_, db::Rebind("SELECT id FROM approval_flow_steps WHERE flow_id = ? ORDER BY id"),
                           {flow.ToString()});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    // EXPECT_TRUE does not leave the function, so the loop tests rows again; a failed query then
    // yields an empty list instead of reading a result that is not there.
    for (int r = 0; rows && r < rows->size(); ++r) ids.emplace_back(rows->Text(r, 0));
    return ids;
  }

  static inline std::shared_ptr<db::Pool> pool_;
  // Built per test, after the suite setup has filled pool_, and declared before flows_, whose
  // initializer takes it. The count therefore starts afresh in each test.
  std::shared_ptr<CountingExecutor> counting_ = std::make_shared<CountingExecutor>(pool_);
  repository::ApprovalFlowRepository flows_{counting_};
  Context ctx_;
};

using ApprovalFlowRepositoryTest = ApprovalFlowDatabaseTest;

TEST_F(ApprovalFlowRepositoryTest, GetLoadsOrderedStepsAndApproversWithOneStatementPerRelation) {
  auto flow = flows_.Get(ctx_, kFlowMain);
  ASSERT_TRUE(flow) << flow.error().message();
  // Flow, department, steps, approver roles, approver users: five statements for five steps.
  EXPECT_EQ(counting_->statements, 5);

  EXPECT_EQ(flow->name, "main");
  EXPECT_EQ(flow->description, "two stages");
  ASSERT_TRUE(flow->department);
  EXPECT_EQ(flow->department->name, "Finance");

  // One expected step. The last two characters suffice to tell the fixture's step ids apart, and
  // nullopt means that the relation must not be loaded.
  struct Expected {
    std::string id_tail;
    std::int64_t order, group;
    std::optional<std::string> role_code, user_email;
    bool required;
  };
  const std::vector<Expected> expected = {
      {"04", 1, 1, std::nullopt, "bo@example.test", true},  {"02", 1, 2, "hod", std::nullopt, false},
      {"01", 2, 1, std::nullopt, "ana@example.test", true}, {"05", 2, 2, "clerk", std::nullopt, true},
      {"03", 3, 1, std::nullopt, std::nullopt, true},  // its user does not exist: id kept, user not loaded
  };
  ASSERT_EQ(flow->steps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& step = flow->steps[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id_tail);
    EXPECT_TRUE(step.id.ToString().ends_with(want.id_tail));
    EXPECT_EQ(step.step_order, want.order);
    EXPECT_EQ(step.parallel_group, want.group);
    EXPECT_EQ(step.required, want.required);
    // An unloaded relation is turned into nullopt, so a single comparison covers both a wrong
    // approver and one that is present or absent against expectation.
    EXPECT_EQ(step.approver_role ? std::optional(step.approver_role->code) : std::nullopt, want.role_code);
    EXPECT_EQ(step.approver_user ? std::optional(step.approver_user->email) : std::nullopt, want.user_email);
    if (step.approver_user) {
      EXPECT_EQ(step.approver_user->id, *step.approver_user_id);
      EXPECT_TRUE(step.approver_user->password_hash.empty()) << "an approver's hash is never read";
    }
  }
  // Index 4 is the step with order 3. The dangling id must survive the read although no user could
  // be loaded for it.
  EXPECT_EQ(flow->steps[4].approver_user_id, kUserGone);
}

TEST_F(ApprovalFlowRepositoryTest, GetByDepartmentTakesTheActiveFlowWithTheSmallestId) {
  // A second active flow of department A whose id sorts before "main"'s, and an active one of B's
  // that sorts first of all.
  Sql("INSERT INTO approval_flows (id, department_id, name, is_active) VALUES "
      "('f0000000-0000-4000-8000-000000000003', 'd0000000-0000-4000-8000-00000000000a', 'early', true), "
      "('f0000000-0000-4000-8000-000000000000', 'd0000000-0000-4000-8000-00000000000b', 'legal', true)");
  // Department A now has ids …01 (inactive), …03 and …05 (both active). Getting …03 shows that the
  // inactive flow is passed over before the smallest id is chosen, and that department B's …00 is
  // not considered.
  auto flow = flows_.GetByDepartment(ctx_, kDeptA);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->name, "early");
  // A flow without steps is a valid answer: it comes back with an empty list, not as an error and
  // not replaced by the next flow that has steps.
  EXPECT_TRUE(flow->steps.empty());

  Sql("UPDATE approval_flows SET is_active = false WHERE name = 'early'");
  flow = flows_.GetByDepartment(ctx_, kDeptA);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->id, kFlowMain);
  ASSERT_EQ(flow->steps.size(), 5u);
  EXPECT_TRUE(flow->steps[0].approver_user);

  // Only inactive flows, or none at all: "record not found".
  Sql("UPDATE approval_flows SET is_active = false");
  // Department A has flows that are all inactive, as does B, and the random id belongs to no
  // department. The caller gets the same error in each case.
  for (const Uuid& department : {kDeptA, kDeptB, Uuid::NewV4()}) {
    auto none = flows_.GetByDepartment(ctx_, department);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound));
    EXPECT_EQ(none.error().message(), "record not found");
  }
  EXPECT_EQ(flows_.Get(ctx_, Uuid::NewV4()).error().message(), "record not found");
}

TEST_F(ApprovalFlowRepositoryTest, ListFiltersPagesAndLoadsStepsOfAllFlowsAtOnce) {
  // Distinct creation times make newest-first definite: legal, main, other. The line breaks after
  // the semicolons matter, since that is where the helper splits the script.
  Sql("UPDATE approval_flows SET created_at = '2024-01-02T00:00:00Z' WHERE name = 'main';\n"
      "UPDATE approval_flows SET created_at = '2024-01-01T00:00:00Z' WHERE name = 'other';\n"
      "INSERT INTO approval_flows (department_id, name, is_active, created_at) VALUES "
      "('d0000000-0000-4000-8000-00000000000b', 'legal', true, '2024-01-03T00:00:00Z')");
  // An absent filter does not restrict, and a limit of -1 returns all rows. The total counts the
  // rows that match the filters before paging: limit 1 with offset 1 over legal, main, other gives
  // just main, yet a total of 3.
  struct Case {
    const char* what;
    std::optional<Uuid> department;
    std::optional<bool> active;
    std::int64_t limit, offset;
    std::vector<std::string> names;
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      {"all, newest first", std::nullopt, std::nullopt, -1, 0, {"legal", "main", "other"}, 3},
      {"one department", kDeptA, std::nullopt, -1, 0, {"main", "other"}, 2},
      {"inactive only", std::nullopt, false, -1, 0, {"other"}, 1},
      {"both filters", kDeptA, true, 10, 0, {"main"}, 1},
      {"second page", std::nullopt, std::nullopt, 1, 1, {"main"}, 3},
      {"limit zero still counts", std::nullopt, std::nullopt, 0, 0, {}, 3},
      {"negative offset starts at the first", std::nullopt, std::nullopt, 1, -5, {"legal"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = flows_.List(ctx_, c.department, c.active, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> names;
    for (const auto& f : page->flows) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(page->total, c.total);
  }

  // The cases above already ran statements through the same executor, so the count has to start
  // again from zero.
  counting_->statements = 0;
  auto page = flows_.List(ctx_, std::nullopt, std::nullopt, -1, 0);
  ASSERT_TRUE(page) << page.error().message();
  // Count, page, departments, steps: the same four statements for any number of flows.
  EXPECT_EQ(counting_->statements, 4);
  // The indexes follow newest-first: 0 is legal without steps, 1 is main with five, 2 is other
  // with one. Each flow must get its own steps out of the one shared read.
  const ApprovalFlow& main = page->flows[1];
  ASSERT_TRUE(main.department);
  ASSERT_EQ(main.steps.size(), 5u);
  EXPECT_EQ(main.steps[0].step_order, 1);
  EXPECT_EQ(main.steps[4].step_order, 3);
  // Unlike a single Get, the list leaves approvers unloaded even where a step names one, which is
  // why it needs no statements for roles and users.
  for (const auto& step : main.steps) EXPECT_FALSE(step.approver_role || step.approver_user);
  EXPECT_EQ(page->flows[2].steps.size(), 1u);
  EXPECT_TRUE(page->flows[0].steps.empty());
}

TEST_F(ApprovalFlowRepositoryTest, UpdateWritesOnlyGivenColumnsAndAlwaysTheState) {
  auto flow = flows_.Get(ctx_, kFlowMain);
  ASSERT_TRUE(flow);
  Time before = flow->updated_at;

  ApprovalFlow changes;
  changes.id = kFlowMain;  // nil department, empty name, no description: kept; is_active false: written
  ASSERT_TRUE(flows_.Update(ctx_, changes));
  auto stored = flows_.Get(ctx_, kFlowMain);
  EXPECT_EQ(stored->department_id, kDeptA);
  EXPECT_EQ(stored->name, "main");
  EXPECT_EQ(stored->description, "two stages");
  EXPECT_FALSE(stored->is_active);
  EXPECT_GT(stored->updated_at, before);

  // The description is optional, so an empty string counts as given and overwrites the stored
  // text, whereas the empty name above was taken as not given.
  changes.description = "";
  changes.department_id = kDeptB;
  ASSERT_TRUE(flows_.Update(ctx_, changes));
  stored = flows_.Get(ctx_, kFlowMain);
  EXPECT_EQ(stored->description, "");
  EXPECT_EQ(stored->department_id, kDeptB);

  // An update that matches no row must be reported as an error, not pass as a success that changed
  // nothing.
  changes.id = Uuid::NewV4();
  auto missing = flows_.Update(ctx_, changes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");
}

// ---- the service's writes: one transaction each ------------------------------------------------------

class ApprovalFlowServiceTest : public ApprovalFlowDatabaseTest {
 protected:
  // The service shares this repository, and the step repository and transaction manager use the
  // same pool. It is declared before service_, whose initializer needs it.
  std::shared_ptr<repository::ApprovalFlowRepository> repo_ = std::make_shared<repository::ApprovalFlowRepository>(pool_);
  service::ApprovalFlowServiceImpl service_{repo_, std::make_shared<repository::ApprovalFlowStepRepository>(pool_),
                                            std::make_shared<repository::TxManager>(pool_)};

  // The values are positional: order, group, role, user, required. Role and user are both optional
  // ids, so swapping them would still compile and turn a user step into a role step.
  static contract::ApprovalFlowStepRequest UserStep(std::int64_t order, const Uuid& user, std::int64_t group = 1) {
    return {order, group, std::nullopt, user, true};
  }
  static contract::ApprovalFlowStepRequest RoleStep(std::int64_t order, const Uuid& role, std::int64_t group = 1) {
    return {order, group, role, std::nullopt, true};
  }
  // Defaults to department B, active, and no description; the update test relies on that absent
  // description to see the stored one kept.
  static contract::ApprovalFlowRequest Request(std::string name, std::vector<contract::ApprovalFlowStepRequest> steps) {
    return {kDeptB, std::move(name), std::nullopt, true, std::move(steps)};
  }
};

TEST_F(ApprovalFlowServiceTest, CreateStoresStepsAsSentAndAStepWithoutApproverStoresNothing) {
  auto request = Request("new", {UserStep(2, kUserAna), RoleStep(1, kRoleHead, 0)});
  // This is the step sent first but with order 2, so it comes back as steps[1]; the role step with
  // order 1 moves to the front.
  request.steps[0].required = false;
  request.is_active = false;
  auto flow = service_.CreateApprovalFlow(ctx_, request);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_FALSE(flow->is_active);
  ASSERT_EQ(flow->steps.size(), 2u);
  EXPECT_EQ(flow->steps[0].parallel_group, 1) << "0 takes the column default";
  EXPECT_TRUE(flow->steps[0].approver_role);
  EXPECT_FALSE(flow->steps[1].required);
  EXPECT_TRUE(flow->steps[1].approver_user);

  auto bad = Request("bad", {UserStep(1, kUserAna), {2, 1, std::nullopt, std::nullopt, true}});
  auto refused = service_.CreateApprovalFlow(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported data");
  auto all = repo_->List(ctx_, std::nullopt, std::nullopt, -1, 0);
  ASSERT_TRUE(all);
  // Two fixture flows plus "new" make 3; a surviving "bad" would make 4.
  EXPECT_EQ(all->total, 3) << "the refused flow's row was rolled back with its steps";
  auto steps = pool_->Run(ctx_, "SELECT count(*) FROM approval_flow_steps", {});
  // Six fixture steps plus the two of "new" make 8. The valid first step of the refused request
  // would show up here as a ninth.
  EXPECT_EQ(steps->Text(0, 0), "8");
}

TEST_F(ApprovalFlowServiceTest, UpdateReplacesTheStepsWholeOrNotAtAll) {
  auto before = StepIds(kFlowMain);
  auto updated = service_.UpdateApprovalFlow(ctx_, kFlowMain, Request("renamed", {UserStep(2, kUserAna), RoleStep(1, kRoleClerk)}));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(updated->description, "two stages") << "an absent description keeps the stored one";
  ASSERT_EQ(updated->steps.size(), 2u);
  EXPECT_EQ(updated->steps[0].step_order, 1);
  auto after = StepIds(kFlowMain);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& id : after) EXPECT_EQ(std::count(before.begin(), before.end(), id), 0) << "steps get new ids";
  EXPECT_EQ(StepIds(kFlowOther).size(), 1u) << "other flows' steps are untouched";

  // A failure after the row update and the step delete rolls back both.
  auto failing = Request("never stored", {UserStep(1, kUserBo), {2, 1, std::nullopt, std::nullopt, true}});
  // Name, state and steps now all differ from what is stored, so whichever part escaped the
  // rollback shows in the checks below.
  failing.is_active = false;
  auto refused = service_.UpdateApprovalFlow(ctx_, kFlowMain, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported data");
  auto stored = repo_->Get(ctx_, kFlowMain);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "renamed");
  EXPECT_TRUE(stored->is_active);
  // Compares ids, not just the number of rows: steps deleted and inserted again would have new
  // ids.
  EXPECT_EQ(StepIds(kFlowMain), after);

  auto missing = service_.UpdateApprovalFlow(ctx_, Uuid::NewV4(), Request("x", {UserStep(1, kUserBo)}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");
}

// Eight threads replace the same flow's steps ten times each. If two replacements overlapped, each
// could delete the steps it saw and then add its own three, leaving six rows.
TEST_F(ApprovalFlowServiceTest, ConcurrentReplacementsOfOneFlowLeaveExactlyOneStepSet) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  std::vector<std::thread> writers;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined before the scope ends.
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Writer w's set: three steps whose step_order encodes the writer.
        auto request = Request(fmt::format("w{}", w), {UserStep(w * 10 + 1, kUserAna), UserStep(w * 10 + 2, kUserBo),
                                                       RoleStep(w * 10 + 3, kRoleHead)});
        auto result = service_.UpdateApprovalFlow(Context(), kFlowMain, request);
        if (!result) {
          // Guards the vector shared by the writers. Messages are gathered here and judged on the
          // main thread, after the joins, where no lock is needed.
          std::lock_guard lock(failures_mutex);
          failures.push_back(result.error().message());
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();

  auto flow = repo_->Get(ctx_, kFlowMain);
  ASSERT_TRUE(flow);
  ASSERT_EQ(flow->steps.size(), 3u) << "one writer's steps, never two sets mixed";
  // Which writer comes last is not fixed, so it is worked out from the data: writer 3 stores
  // orders 31, 32, 33, and 31 / 10 gives 3. The flow must then be named "w3", which shows that the
  // row and its steps come from the same update.
  std::int64_t writer = flow->steps[0].step_order / 10;
  EXPECT_EQ(flow->name, fmt::format("w{}", writer));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(flow->steps[i].step_order, writer * 10 + static_cast<std::int64_t>(i) + 1);
}

}  // namespace
}  // namespace korvane::testing
