/*
 * Sends requests to the approval flow routes of a running server and checks the JSON answers
 * together with the rows left in the database. The server, departments, role, approvers and two
 * signed-in callers are created once and kept in static members, while the flow tables are emptied
 * before each test. Tests build bodies with the step and flow helpers, send them through Call and
 * read flows back through Read; FixtureExec writes or counts rows without passing through the API.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The approval flow administration through the real server: answer shapes, the step check and its
// texts, replacement of steps, activation and cloning, the list's query rules and the administrator
// guard on writes.
namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kBase = "/api/v1/setting/approval-flows";
// Expected as the times of a nested approver, which are present but not filled from the stored
// user.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// With exceptions off, a body that is not JSON becomes a discarded value, so a comparison fails
// with a message instead of the parse throwing.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// The ordered JSON type keeps members as they arrived, so comparing this list checks the order of
// the members as well as their names.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

json PlainError(const std::string& text, int status) { return {{"error", text}, {"message", ""}, {"code", status}}; }

// What a step says, without its id and times.
json StepValues(const json& step) {
  // Erases from a copy, so the caller's step keeps its id. What is left can be compared between a
  // flow and its re-stored or cloned form.
  json out = step;
  out.erase("id");
  out.erase("created_at");
  out.erase("updated_at");
  return out;
}

std::set<std::string> StepIds(const json& flow) {
  std::set<std::string> ids;
  for (const auto& step : flow.value("steps", json::array())) ids.insert(step["id"].get<std::string>());
  return ids;
}

class ApprovalFlowApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    finance_ = CreateDepartment("Finance", "FIN", "/fin");
    legal_ = CreateDepartment("Legal", "LEG", "/leg");
    head_ = EnsureRole("hod", "Head of Department");
    ana_ = CreateUser(Person("ana@example.test", "Ana", {}, "Ana Profile Name")).id;
    bo_ = CreateUser(Person("bo@example.test", "Bo")).id;
    admin_ = SignIn(server_->port(), CreateUser(Person("admin@example.test", "Admin", {"admin"})));
    staff_ = SignIn(server_->port(), CreateUser(Person("staff@example.test", "Staff", {"staff"})));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static NewUser Person(std::string email, std::string name, std::vector<std::string> roles = {},
                       std::optional<std::string> full_name = std::nullopt) {
    NewUser person;
    person.email = std::move(email);
    person.name = std::move(name);
    person.role_codes = std::move(roles);
    person.full_name = std::move(full_name);
    return person;
  }
  // Runs before each test and leaves the departments, role, users and tokens of the suite in
  // place. Naming both tables in one statement is what PostgreSQL needs where one refers to the
  // other by foreign key.
  void SetUp() override { FixtureExec("TRUNCATE approval_flows, approval_flow_steps"); }

  // The path is appended to the base, so ids start with a slash and queries with a question mark.
  // The default token is read at each call, after the suite has signed in; nullopt sends no
  // Authorization header, and an empty body sends no Content-Type.
  static HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::optional<std::string>& token = admin_) {
    std::map<std::string, std::string> headers;
    if (token) headers = Bearer(*token);
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return Http(server_->port(), method, kBase + path, headers, body);
  }

  static json UserStep(std::int64_t order, const Uuid& user, std::int64_t group = 1, bool required = true) {
    return {{"step_order", order}, {"parallel_group", group}, {"approver_user_id", user.ToString()}, {"required", required}};
  }
  static json RoleStep(std::int64_t order, const Uuid& role, std::int64_t group = 1) {
    return {{"step_order", order}, {"parallel_group", group}, {"approver_role_id", role.ToString()}, {"required", true}};
  }
  static json FlowBody(const std::string& name, json steps, const Uuid& department = finance_) {
    return {{"department_id", department.ToString()}, {"name", name}, {"is_active", true}, {"steps", std::move(steps)}};
  }

  // Creates the flow through the API and answers its data.
  static json Create(const json& body) {
    // A non-void function cannot use ASSERT, so a wrong status is recorded and the helper goes on
    // to return whatever data there is.
    auto answer = Call("POST", "", body.dump());
    EXPECT_EQ(answer.status, 201) << answer.body;
    return Body(answer)["data"];
  }
  static json Read(const std::string& id) {
    auto answer = Call("GET", "/" + id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Body(answer)["data"];
  }
  // A table name cannot be a bound parameter, so it is formatted into the SQL. The count comes
  // back as text.
  static std::string CountRows(const char* table) {
    return std::string(FixtureExec(fmt::format("SELECT count(*) FROM {}", table)).Text(0, 0));
  }

  static inline ServerProcess* server_ = nullptr;
  static inline Uuid finance_, legal_, head_, ana_, bo_;
  static inline std::string admin_, staff_;
};

TEST_F(ApprovalFlowApi, CreateAnswersTheStoredFlowWithItsRelationsInOrder) {
  // Sent in reverse order, with group 0 and required false, so that sorting, the default group and
  // a stored false each show in the answer.
  json body = FlowBody("Two stages", json::array({UserStep(2, ana_, 0, false), RoleStep(1, head_)}));
  body["description"] = "letters of the finance office";
  // An unknown member must not fail the request; the key list below shows that it is not answered
  // either.
  body["unknown_member"] = 1;
  json data = Create(body);

  EXPECT_EQ(Keys(data), (std::vector<std::string>{"id", "department_id", "department", "name", "description",
                                                   "is_active", "steps", "created_at", "updated_at"}));
  // The department is stored with code FIN and path /fin, yet the nested object carries both
  // empty: only id and name are filled in.
  EXPECT_EQ(data["department"], (json{{"id", finance_.ToString()}, {"name", "Finance"}, {"code", ""}, {"path", ""}}));
  EXPECT_EQ(data["description"], "letters of the finance office");
  EXPECT_EQ(data["is_active"], true);
  ASSERT_EQ(data["steps"].size(), 2u);

  // Steps in step order; the role step first.
  const json& role_step = data["steps"][0];
  EXPECT_EQ(Keys(role_step), (std::vector<std::string>{"id", "step_order", "parallel_group", "approver_role_id",
                                                        "approver_role", "required", "created_at", "updated_at"}));
  EXPECT_EQ(role_step["approver_role"], (json{{"id", head_.ToString()}, {"name", "Head of Department"}, {"code", ""}}));

  const json& user_step = data["steps"][1];
  EXPECT_EQ(user_step["step_order"], 2);
  EXPECT_EQ(user_step["parallel_group"], 1) << "0 is stored as the default, 1";
  EXPECT_EQ(user_step["required"], false);
  EXPECT_FALSE(user_step.contains("approver_role_id"));
  // Only id, name (the user's own, not the profile's) and e-mail come from the user.
  EXPECT_EQ(user_step["approver_user"], (json{{"id", ana_.ToString()}, {"name", "Ana"}, {"email", "ana@example.test"},
                                              {"is_active", false}, {"created_at", kZeroTime},
                                              {"updated_at", kZeroTime}, {"department_response", nullptr}}));
  // Reads column 1, required, from the table itself; f is PostgreSQL's text for false. This shows
  // that the explicit false was stored and not just echoed.
  EXPECT_EQ(FixtureExec("SELECT parallel_group, required FROM approval_flow_steps WHERE approver_user_id = ?",
                        {ana_.ToString()})
                .Text(0, 1),
            "f");

  EXPECT_EQ(Read(data["id"]), data) << "the read answers what the create answered";

  // No description, a department that does not exist: both left out.
  json bare = Create(FlowBody("bare", json::array({UserStep(1, bo_)}), Uuid::NewV4()));
  EXPECT_FALSE(bare.contains("description"));
  EXPECT_FALSE(bare.contains("department"));
}

TEST_F(ApprovalFlowApi, BadPathsBodiesAndStepsAreRefusedAndNothingIsWritten) {
  json flow = Create(FlowBody("kept", json::array({UserStep(1, ana_), RoleStep(2, head_)})));
  std::string id = flow["id"];
  const std::string user = ana_.ToString();
  const std::string role = head_.ToString();
  // Balanced brackets make well-formed JSON, so this body is refused for its 70 levels of nesting
  // and not for its syntax.
  std::string deep = std::string(70, '[') + std::string(70, ']');

  struct Case {
    std::string body;
    std::string error;
  };
  // The cases fall into three groups: bodies of the wrong form or type, a missing or empty step
  // list, and steps with both approvers or neither. Steps are counted from 1 and the first wrong
  // one is named: in the last case step 1 has no approver and step 2 has two, and the error is
  // about step 1.
  const std::vector<Case> cases = {
      {"not json", "invalid body"},
      {"", "invalid body"},
      {"null", "invalid body"},
      {"[]", "invalid body"},
      {R"({"steps":[{"approver_user_id":")" + user + R"("}],"x":)" + deep + "}", "invalid body"},
      {R"({"department_id":"abc","steps":[{"approver_user_id":")" + user + R"("}]})", "invalid body"},
      {R"({"name":5,"steps":[{"approver_user_id":")" + user + R"("}]})", "invalid body"},
      {R"({"is_active":"yes","steps":[{"approver_user_id":")" + user + R"("}]})", "invalid body"},
      {R"({"steps":{"approver_user_id":")" + user + R"("}})", "invalid body"},
      {R"({"steps":[{"step_order":"1","approver_user_id":")" + user + R"("}]})", "invalid body"},
      {R"({"steps":[{"step_order":1.5,"approver_user_id":")" + user + R"("}]})", "invalid body"},
      {R"({"steps":[{"required":1,"approver_user_id":")" + user + R"("}]})", "invalid body"},
      {R"({"steps":[{"approver_user_id":""}]})", "invalid body"},
      {R"({"name":"no steps"})", "at least one approval step is required"},
      {R"({"steps":null})", "at least one approval step is required"},
      {R"({"steps":[]})", "at least one approval step is required"},
      {R"({"steps":[{"approver_user_id":")" + user + R"("},{"approver_role_id":")" + role +
           R"(","approver_user_id":")" + user + R"("}]})",
       "step 2 cannot have both approver_role_id and approver_user_id"},
      {R"({"steps":[{"approver_user_id":")" + user + R"("},{"approver_role_id":")" + role + R"("},{"step_order":3}]})",
       "step 3 must have either approver_role_id or approver_user_id"},
      {R"({"steps":[{"step_order":1},{"approver_role_id":")" + role + R"(","approver_user_id":")" + user + R"("}]})",
       "step 1 must have either approver_role_id or approver_user_id"},
  };
  for (const auto& c : cases) {
    // Every body goes to create and to update alike, because both must give the same error; the
    // update aims at the kept flow.
    for (const auto& [method, path] : {std::pair{"POST", std::string()}, std::pair{"PUT", "/" + id}}) {
      SCOPED_TRACE(fmt::format("{} {}: {}", method, path, c.body.substr(0, 120)));
      auto answer = Call(method, path, c.body);
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(Body(answer), PlainError(c.error, 400));
    }
  }

  // Path ids are checked before anything else.
  const std::vector<std::tuple<std::string, std::string, std::string>> paths = {
      {"GET", "/not-a-uuid", "invalid id"},
      {"PUT", "/not-a-uuid", "invalid id"},
      {"DELETE", "/123", "invalid id"},
      {"POST", "/x/activate", "invalid id"},
      {"POST", "/x/deactivate", "invalid id"},
      {"POST", "/x/clone", "invalid id"},
      {"GET", "/department/finance", "invalid department_id"},
      {"POST", "/" + id + "/clone", "invalid body"},
  };
  // The broken body goes along with every request, so the id error on the PUT and clone rows shows
  // that the path is judged before the body. The last row has a valid id and therefore reaches the
  // body error.
  for (const auto& [method, path, error] : paths) {
    SCOPED_TRACE(method + " " + path);
    auto answer = Call(method, path, "{not json");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Body(answer), PlainError(error, 400));
  }

  EXPECT_EQ(CountRows("approval_flows"), "1");
  // Equality covers step ids and times, so a refused update did not even replace the steps by
  // equal ones.
  EXPECT_EQ(Read(id), flow) << "the flow and its steps are as they were";
}

TEST_F(ApprovalFlowApi, UpdateReplacesTheStepsAndKeepsAnAbsentDescription) {
  json body = FlowBody("three", json::array({UserStep(1, ana_), RoleStep(2, head_), UserStep(3, bo_)}));
  body["description"] = "keep me";
  json flow = Create(body);
  std::string id = flow["id"];

  // Both steps share order 5 and come with group 2 first, so only the second sort key can put Ana
  // ahead. No description is given, which must leave the stored one.
  json two = FlowBody("renamed", json::array({UserStep(5, bo_, 2), UserStep(5, ana_, 1)}), legal_);
  two["is_active"] = false;
  auto answer = Call("PUT", "/" + id, two.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  json updated = Body(answer)["data"];
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["name"], "renamed");
  EXPECT_EQ(updated["description"], "keep me");
  EXPECT_EQ(updated["is_active"], false);
  EXPECT_EQ(updated["department"]["name"], "Legal");
  ASSERT_EQ(updated["steps"].size(), 2u);
  EXPECT_EQ(updated["steps"][0]["approver_user_id"], ana_.ToString()) << "ordered by step_order, then parallel_group";
  EXPECT_EQ(updated["steps"][1]["approver_user_id"], bo_.ToString());
  auto old_ids = StepIds(flow), new_ids = StepIds(updated);
  // No id survives, so the three old steps were replaced and not edited; the count of 2 below
  // shows that they are gone from the table.
  EXPECT_TRUE(std::none_of(new_ids.begin(), new_ids.end(), [&](const auto& s) { return old_ids.contains(s); }));
  EXPECT_EQ(CountRows("approval_flow_steps"), "2");

  two["description"] = "";
  answer = Call("PUT", "/" + id, two.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Body(answer)["data"]["description"], "") << "a given empty description is stored";

  answer = Call("PUT", "/" + Uuid::NewV4().ToString(), two.dump());
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(Body(answer), PlainError("record not found", 500));
}

TEST_F(ApprovalFlowApi, ActivationAndCloningStoreTheFlowAgainWithNewStepIds) {
  json body = FlowBody("source", json::array({RoleStep(2, head_), UserStep(1, ana_, 3, false)}));
  body["description"] = "from the source";
  json source = Create(body);
  std::string id = source["id"];
  auto values = [](const json& flow) {
    json out = json::array();
    for (const auto& step : flow["steps"]) out.push_back(StepValues(step));
    return out;
  };

  auto answer = Call("POST", "/" + id + "/deactivate");
  ASSERT_EQ(answer.status, 200) << answer.body;
  json off = Body(answer)["data"];
  EXPECT_EQ(off["is_active"], false);
  EXPECT_EQ(values(off), values(source));
  EXPECT_TRUE(std::ranges::none_of(StepIds(off), [&](const auto& s) { return StepIds(source).contains(s); }));
  EXPECT_EQ(Read(id)["is_active"], false);

  // Kept outside the loop because the state after the second activation is compared with the
  // source once it has been cloned.
  json on;
  for (int i = 0; i < 2; ++i) {  // activating an active flow is no error
    answer = Call("POST", "/" + id + "/activate");
    ASSERT_EQ(answer.status, 200) << answer.body;
    on = Body(answer)["data"];
    EXPECT_EQ(on["is_active"], true);
    EXPECT_EQ(values(on), values(source));
  }

  // Name and department come from the request, description and steps from the source. The source
  // is active at this point, so the inactive clone did not simply copy the flag.
  answer = Call("POST", "/" + id + "/clone", json{{"department_id", legal_.ToString()}, {"name", "copy"}}.dump());
  ASSERT_EQ(answer.status, 201) << answer.body;
  json clone = Body(answer)["data"];
  EXPECT_NE(clone["id"], id);
  EXPECT_EQ(clone["name"], "copy");
  EXPECT_EQ(clone["department_id"], legal_.ToString());
  EXPECT_EQ(clone["description"], "from the source");
  EXPECT_EQ(clone["is_active"], false);
  EXPECT_EQ(values(clone), values(source));
  EXPECT_TRUE(std::ranges::none_of(StepIds(clone), [&](const auto& s) { return StepIds(on).contains(s); }));
  EXPECT_EQ(Read(id), on) << "the source is unchanged";

  std::string missing = "/" + Uuid::NewV4().ToString();
  for (const char* action : {"/activate", "/deactivate", "/clone"}) {
    SCOPED_TRACE(action);
    answer = Call("POST", missing + action, R"({"name":"x"})");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(Body(answer), PlainError("record not found", 500));
  }
  // Source and copy only: the failed clone of an unknown id left no row behind.
  EXPECT_EQ(CountRows("approval_flows"), "2");

  // A stored step without an approver (written behind the API's back) cannot be stored again: the
  // activation fails whole and the flow keeps its state and steps.
  FixtureExec("INSERT INTO approval_flow_steps (flow_id, step_order) VALUES (?, 9)", {id});
  // Read after the insert, so it holds the step without an approver and is_active true. The final
  // comparison would catch a changed flag as well as steps deleted before the failure.
  json broken = Read(id);
  answer = Call("POST", "/" + id + "/deactivate");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(Body(answer), PlainError("unsupported data", 500));
  EXPECT_EQ(Read(id), broken);
}

TEST_F(ApprovalFlowApi, DepartmentLookupAndListFollowTheirRules) {
  // Rows are written directly to fix their ids and times. Newest first gives E, A, C, B, while id
  // order gives E, B, A, C, so a list sorted by the wrong column is noticed.
  FixtureExec(
      "INSERT INTO approval_flows (id, department_id, name, is_active, created_at) VALUES "
      "('f0000000-0000-4000-8000-000000000002', ?, 'A', true, '2024-01-03T00:00:00Z'), "
      "('f0000000-0000-4000-8000-000000000001', ?, 'B', true, '2024-01-01T00:00:00Z'), "
      "('f0000000-0000-4000-8000-000000000003', ?, 'C', false, '2024-01-02T00:00:00Z'), "
      "('f0000000-0000-4000-8000-000000000000', ?, 'E', false, '2024-01-04T00:00:00Z')",
      {finance_.ToString(), finance_.ToString(), finance_.ToString(), legal_.ToString()});
  // Step 2 is inserted before step 1, so the order seen in the answers comes from sorting.
  FixtureExec(
      "INSERT INTO approval_flow_steps (flow_id, step_order, approver_role_id, approver_user_id) VALUES "
      "('f0000000-0000-4000-8000-000000000002', 2, ?, NULL), ('f0000000-0000-4000-8000-000000000002', 1, NULL, ?)",
      {head_.ToString(), ana_.ToString()});

  auto answer = Call("GET", "/department/" + finance_.ToString());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Body(answer)["data"]["name"], "B") << "of two active flows, the smallest id";
  answer = Call("GET", "/department/" + legal_.ToString());
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(Body(answer), PlainError("record not found", 500)) << "only an inactive flow";

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const std::string all[] = {"E", "A", "C", "B"};
  // Filters that cannot be read, such as yes or abc, are ignored, and a limit of -1 means no
  // limit, while 0 or an unreadable limit gives no items. Page 2 with limit 2 skips (2 - 1) * 2 =
  // 2 flows and answers C and B; page 0 or x counts as the first page. In the last case page times
  // limit does not fit into 64 bits, and the answer must still be an empty list.
  const std::vector<Case> cases = {
      {"", {all, all + 4}},
      {"?is_active=yes", {all, all + 4}},
      {"?department_id=abc", {all, all + 4}},
      {"?limit=-1", {all, all + 4}},
      {"?department_id=" + finance_.ToString(), {"A", "C", "B"}},
      {"?is_active=false", {"E", "C"}},
      {"?department_id=" + finance_.ToString() + "&is_active=true", {"A", "B"}},
      {"?limit=0", {}},
      {"?limit=abc", {}},
      {"?page=2&limit=2", {"C", "B"}},
      {"?page=0&limit=2", {"E", "A"}},
      {"?page=x&limit=3", {"E", "A", "C"}},
      {"?page=9223372036854775807&limit=9223372036854775807", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    answer = Call("GET", c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    json data = Body(answer)["data"];
    EXPECT_EQ(Keys(data), (std::vector<std::string>{"items", "total"}));
    EXPECT_TRUE(data["items"].is_array());
    std::vector<std::string> names;
    for (const auto& item : data["items"]) names.push_back(item["name"]);
    EXPECT_EQ(names, c.names);
  }
  // The total counts the matches before paging: 4 with no items at all, and 2 inactive flows (E
  // and C) with one item.
  EXPECT_EQ(Body(Call("GET", "?limit=0"))["data"]["total"], 4);
  EXPECT_EQ(Body(Call("GET", "?is_active=false&limit=1"))["data"]["total"], 2);

  // The list carries department and steps, but no approver objects; the single read has them.
  json a = Body(Call("GET", "?department_id=" + finance_.ToString()))["data"]["items"][0];
  EXPECT_EQ(a["department"]["name"], "Finance");
  ASSERT_EQ(a["steps"].size(), 2u);
  EXPECT_EQ(a["steps"][0]["approver_user_id"], ana_.ToString());
  for (const auto& step : a["steps"]) EXPECT_FALSE(step.contains("approver_role") || step.contains("approver_user"));
  json read = Read("f0000000-0000-4000-8000-000000000002");
  EXPECT_TRUE(read["steps"][0].contains("approver_user"));
  EXPECT_TRUE(read["steps"][1].contains("approver_role"));
}

TEST_F(ApprovalFlowApi, DeleteRemovesTheFlowAndAMissingIdIsNoError) {
  std::string id = Create(FlowBody("doomed", json::array({UserStep(1, ana_)})))["id"];
  // The second round deletes an id that is already gone and must give the same status and body.
  for (int i = 0; i < 2; ++i) {
    auto answer = Call("DELETE", "/" + id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"message":"approval flow deleted"})");
  }
  auto answer = Call("GET", "/" + id);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(Body(answer), PlainError("record not found", 500));
}

TEST_F(ApprovalFlowApi, WritesNeedAnAdministratorAndReadsAnySignedInCaller) {
  json flow = Create(FlowBody("guarded", json::array({UserStep(1, ana_)})));
  std::string id = flow["id"];
  // A complete flow, so neither a create nor an update is refused for its content and the 403
  // comes from the role check.
  std::string body = FlowBody("taken over", json::array({UserStep(1, bo_)})).dump();
  const json forbidden = {{"error", "auth_error"},
                          {"message", "Insufficient permissions"},
                          {"details", {{"entity", "auth_handler"}}},
                          {"code", 403}};
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", ""},
      {"PUT", "/" + id},
      {"DELETE", "/" + id},
      {"POST", "/" + id + "/activate"},
      {"POST", "/" + id + "/deactivate"},
      {"POST", "/" + id + "/clone"},
  };
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(method + " " + path);
    auto answer = Call(method, path, body, staff_);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(Body(answer), forbidden);
    // Without a token the same request is 401: not signed in is told apart from signed in without
    // the role.
    EXPECT_EQ(Call(method, path, body, std::nullopt).status, 401);
  }
  for (const std::string& path : {std::string(), "/" + id, "/department/" + finance_.ToString()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call("GET", path, "", staff_).status, 200);
    EXPECT_EQ(Call("GET", path, "", std::nullopt).status, 401);
  }
  EXPECT_EQ(CountRows("approval_flows"), "1");
  // The refused writes include a delete and a deactivation, so equality here shows that none of
  // them ran before the guard.
  EXPECT_EQ(Read(id), flow);
}

}  // namespace
}  // namespace korvane::testing
