/*
 * Sends requests to the disposition route endpoints as an administrator or a clerk and compares
 * the JSON answers with what is stored. Departments go in by SQL and routes through the API;
 * StoredActions and StoredActive then read the row itself, because an answer can leave out what
 * was written. The count of rows in the last test needs a table without routes when that test
 * starts.
 */
#include <string>
#include <vector>

#include "tests/e2e/admin_api_fixture.hpp"

namespace korvane::e2e {
namespace {

using DispositionRouteApiTest = AdminApiTest;

constexpr const char* kRoutes = "/api/v1/disposition-routes";
// What the API answers in place of an id when a department was not loaded or its id was not given.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
// Well formed but stored nowhere, so it passes the id check that "not-a-uuid" fails and gets as
// far as the lookup.
constexpr const char* kUnknownId = "0b0c0d0e-0000-4000-8000-00000000abcd";

std::string Path(const std::string& tail = "") { return std::string(kRoutes) + tail; }

// A department with a chosen id, so that the order of ids can differ from the order of names.
Uuid DepartmentWithId(const std::string& id, const std::string& name, const std::string& code) {
  // An empty code is bound as a default db::Param and not as empty text; Legal is made this way,
  // and its code is then absent from the answer.
  testing::FixtureExec("INSERT INTO departments (id, name, code, path) VALUES (?, ?, ?, '/')",
                       {id, name, code.empty() ? db::Param() : db::Param(code)});
  return *Uuid::Parse(id);
}

// Tells two kinds of nothing apart: a NULL column gives "SQL NULL", a stored JSON null gives
// "null". Other values come in the database's own text form, so expected strings need its spacing,
// as in {"c": 3}.
std::string StoredActions(const std::string& route_id) {
  auto rows = testing::FixtureExec("SELECT allowed_actions::text FROM disposition_routes WHERE id = ?", {route_id});
  return rows.IsNull(0, 0) ? "SQL NULL" : std::string(rows.Text(0, 0));
}

bool StoredActive(const std::string& route_id) {
  return testing::FixtureExec("SELECT is_active FROM disposition_routes WHERE id = ?", {route_id}).Text(0, 0) == "t";
}

TEST_F(DispositionRouteApiTest, CreateAnswersUnloadedDepartmentsAndGetLoadsThem) {
  Uuid legal = DepartmentWithId("30000000-0000-4000-8000-000000000001", "Legal", "");
  OJson body = {{"from_department_id", department_.ToString()}, {"to_department_id", legal.ToString()}};
  auto created = Data(Admin("POST", Path(), body), 201);
  EXPECT_EQ(created["is_active"], true);
  EXPECT_FALSE(created.contains("allowed_actions"));
  EXPECT_EQ(created["from_department"], (OJson{{"id", kNil}, {"name", ""}}));
  EXPECT_EQ(created["to_department"], (OJson{{"id", kNil}, {"name", ""}}));
  // Comparing the list of keys pins the order of the members as well as their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "from_department_id", "to_department_id", "is_active", "created_at",
                                            "updated_at", "from_department", "to_department"}));
  std::string id = created["id"];
  EXPECT_EQ(StoredActions(id), "null");  // not given: the JSON value null

  auto read = Data(Clerk("GET", Path("/" + id)));
  EXPECT_EQ(read["from_department"],
            (OJson{{"id", department_.ToString()}, {"name", "Secretariat"}, {"code", "SEC"}}));
  EXPECT_EQ(read["to_department"], (OJson{{"id", legal.ToString()}, {"name", "Legal"}}));  // no code: left out
  EXPECT_EQ(read["created_at"], created["created_at"]);

  // The same pair again, inactive and with actions; a department id nobody has stays unloaded.
  body["is_active"] = false;
  body["allowed_actions"] = {{"forward", true}};
  auto second = Data(Admin("POST", Path(), body), 201);
  EXPECT_EQ(second["is_active"], false);
  EXPECT_EQ(second["allowed_actions"], (OJson{{"forward", true}}));
  EXPECT_NE(second["id"], created["id"]);
  // No from_department_id is sent, so the nil UUID comes back for it; the unknown target is still
  // accepted with 201.
  auto dangling = Data(Admin("POST", Path(), OJson{{"to_department_id", kUnknownId}}), 201);
  EXPECT_EQ(dangling["from_department_id"], kNil);
  auto dangling_read = Data(Admin("GET", Path("/" + dangling["id"].get<std::string>())));
  EXPECT_EQ(dangling_read["to_department"], (OJson{{"id", kNil}, {"name", ""}}));

  EXPECT_EQ(Admin("GET", Path(std::string("/") + kUnknownId)).json, PlainError(500, "record not found"));
}

// Each update builds on the state that the one before it left, so the order of the steps matters.
TEST_F(DispositionRouteApiTest, UpdateWritesOnlyWhatIsGivenAndReplacesActionsWhole) {
  auto created = Data(Admin("POST", Path(),
                            OJson{{"from_department_id", department_.ToString()},
                                  {"to_department_id", department_.ToString()},
                                  {"allowed_actions", {{"a", 1}, {"nested", {{"b", 2}}}}}}),
                      201);
  std::string id = created["id"];

  auto same = Data(Admin("PUT", Path("/" + id), OJson::object()));
  EXPECT_EQ(same["is_active"], true);
  EXPECT_EQ(same["allowed_actions"], created["allowed_actions"]);
  EXPECT_NE(same["updated_at"], created["updated_at"]);
  EXPECT_EQ(same["from_department"]["name"], "Secretariat");  // the answer is the route as read, then changed

  // Starting from {"a": 1, "nested": {"b": 2}}, sending {"c": 3} leaves just {"c": 3}; a merge
  // would have kept a and nested.
  auto replaced = Data(Admin("PUT", Path("/" + id), OJson{{"allowed_actions", {{"c", 3}}}}));
  EXPECT_EQ(replaced["allowed_actions"], (OJson{{"c", 3}}));
  EXPECT_EQ(StoredActions(id), R"({"c": 3})");

  auto off = Data(Admin("PUT", Path("/" + id), OJson{{"is_active", false}, {"allowed_actions", nullptr}}));
  EXPECT_EQ(off["is_active"], false);
  EXPECT_FALSE(StoredActive(id));
  EXPECT_EQ(StoredActions(id), R"({"c": 3})");  // null means not given

  // An empty object counts as given, unlike null, and overwrites {"c": 3} with {}. The answer
  // leaves the member out, so the stored text is what proves the write.
  auto emptied = Data(Admin("PUT", Path("/" + id), OJson{{"allowed_actions", OJson::object()}}));
  EXPECT_FALSE(emptied.contains("allowed_actions"));
  EXPECT_EQ(StoredActions(id), "{}");
  EXPECT_EQ(emptied["is_active"], false);

  EXPECT_EQ(Admin("PUT", Path(std::string("/") + kUnknownId), OJson{{"is_active", true}}).json,
            PlainError(500, "record not found"));
}

TEST_F(DispositionRouteApiTest, SetActiveTreatsOnlyTheTextFalseAsFalse) {
  auto created = Data(Admin("POST", Path(), OJson{{"from_department_id", department_.ToString()}}), 201);
  std::string id = created["id"];
  // Each true case follows a false one, because a route that was already active would hide a
  // request that wrote nothing. The route starts active, so the first false shows a change too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"?active=false", false}, {"?active=0", true},      {"?active=false", false}, {"?active=False", true},
      {"?active=false", false}, {"?active=", true},       {"?active=false", false}, {"", true},
      {"?active=false", false}, {"?active=FALSE", true},
  };
  for (const auto& [query, expected] : cases) {
    auto answer = Admin("PUT", Path("/" + id + "/active" + query));
    EXPECT_EQ(answer.status, 200) << query;
    EXPECT_EQ(answer.body, R"({"message":"updated"})") << query;
    EXPECT_EQ(StoredActive(id), expected) << query;
  }
  // An id that matches no route gets the same success answer, unlike the plain PUT, which reports
  // "record not found".
  EXPECT_EQ(Admin("PUT", Path(std::string("/") + kUnknownId + "/active?active=false")).body,
            R"({"message":"updated"})");
}

TEST_F(DispositionRouteApiTest, DepartmentListingFollowsTheCallerAndOrdersByTargetId) {
  // Ids in the opposite order of the names.
  Uuid zeta = DepartmentWithId("10000000-0000-4000-8000-000000000001", "Zeta", "Z");
  // Alpha has the larger id and its route is created first, so neither sorting by name nor the
  // order of creation would put Zeta ahead.
  Uuid alpha = DepartmentWithId("20000000-0000-4000-8000-000000000001", "Alpha", "A");
  auto add = [&](const Uuid& from, const Uuid& to, bool active) {
    return Data(Admin("POST", Path(),
                      OJson{{"from_department_id", from.ToString()}, {"to_department_id", to.ToString()},
                            {"is_active", active}}),
                201)["id"]
        .get<std::string>();
  };
  add(department_, alpha, true);
  add(department_, zeta, false);
  add(zeta, alpha, true);  // leaves another department: not listed

  // The department comes from the signed-in caller's membership, not from the client header.
  auto answer = Call(admin_token_, "GET", Path("/department"), std::nullopt, {{"x_department_id", zeta.ToString()}});
  // Had the header been followed, the one route leaving Zeta would be listed instead of the two
  // leaving department_.
  auto routes = Data(answer)["routes"];
  ASSERT_EQ(routes.size(), 2u) << answer.body;
  EXPECT_EQ(routes[0]["to_department"]["name"], "Zeta");  // smaller id first, inactive included
  EXPECT_EQ(routes[0]["is_active"], false);
  EXPECT_EQ(routes[1]["to_department"]["name"], "Alpha");
  EXPECT_EQ(routes[1]["from_department"]["code"], "SEC");

  // A caller without a department has none.
  EXPECT_EQ(Clerk("GET", Path("/department")).body, R"({"success":true,"data":{"routes":[]},"errors":null})");
}

TEST_F(DispositionRouteApiTest, WritesNeedAnAdministratorAndBadInputWritesNothing) {
  std::string id = Data(Admin("POST", Path(), OJson{{"from_department_id", department_.ToString()}}), 201)["id"];
  // The body and the query ask for inactive, so a write that got past the role check would show in
  // StoredActive below.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", ""}, {"PUT", "/" + id}, {"PUT", "/" + id + "/active?active=false"}}) {
    auto answer = Clerk(method, Path(path), OJson{{"is_active", false}});
    EXPECT_EQ(answer.status, 403) << method << " " << path;
    EXPECT_EQ(answer.json["message"], "Insufficient permissions");
  }
  EXPECT_TRUE(StoredActive(id));
  EXPECT_EQ(Clerk("GET", Path("/" + id)).status, 200);

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string error;
  };
  // The PUT with both a bad id and a bad body expects "invalid id", which fixes the order of the
  // checks: the id comes first. Values are not converted: the text "false" is no boolean, and an
  // array is no actions object, not even an empty one.
  const std::vector<Case> cases = {
      {"GET", "/not-a-uuid", std::nullopt, "invalid id"},
      {"PUT", "/not-a-uuid", "not json", "invalid id"},
      {"PUT", "/not-a-uuid/active?active=false", std::nullopt, "invalid id"},
      {"POST", "", std::nullopt, "invalid body"},
      {"POST", "", R"({"from_department_id":"abc"})", "invalid body"},
      {"POST", "", R"({"from_department_id":7})", "invalid body"},
      {"POST", "", R"({"allowed_actions":["a"]})", "invalid body"},
      {"POST", "", R"({"allowed_actions":"a"})", "invalid body"},
      {"PUT", "/" + id, R"({"is_active":"false"})", "invalid body"},
      {"PUT", "/" + id, R"({"allowed_actions":[]})", "invalid body"},
  };
  for (const auto& c : cases) {
    auto answer = Call(admin_token_, c.method, Path(c.path), c.body);
    EXPECT_EQ(answer.json, PlainError(400, c.error)) << c.method << " " << c.path << " " << c.body.value_or("");
  }
  // The clerk's POST and the five malformed ones added nothing; the one row is the route made at
  // the top.
  EXPECT_EQ(testing::FixtureExec("SELECT count(*) FROM disposition_routes").Text(0, 0), "1");
  EXPECT_TRUE(StoredActive(id));
  EXPECT_EQ(StoredActions(id), "null");
}

}  // namespace
}  // namespace korvane::e2e
