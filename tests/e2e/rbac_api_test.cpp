/*
 * Drives one server process over HTTP and compares its answers with exact JSON, and in places with
 * row counts read from the database. The suite set-up empties the database, inserts modules and
 * permissions, starts the server and signs in one administrator and one staff user. The tests
 * share all of that and nothing is reset between them, so each one either deletes its rows, looks
 * for its own rows, or compares with counts taken at its own start. Requests go through Call, or
 * through Admin for the administrator's token, and Body and Keys prepare the answer for
 * comparison.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// The role and permission administration through the real server: answer shapes and member order,
// texts, the administrator guard on writes, and refusals of bad input.
namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;

// The last argument turns exceptions off: text that is not JSON comes back as a discarded value
// instead of throwing out of the test.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// Returns the member names in the order they were sent, because ordered_json keeps insertion
// order; plain nlohmann::json would sort them. Equality of two ordered_json objects depends on the
// order too, so the comparisons with json{{...}} below also pin it.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks the shape, not the calendar: a month of 99 would pass. The fraction is optional with one
// to six digits, the zone is Z or a signed hh:mm offset, and regex_match demands that the whole
// string fits.
bool IsRfc3339(const json& value) {
  static const std::regex pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?(Z|[+-]\d\d:\d\d))");
  return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

// Inserted out of name order, so that sorting by name is visible in the module view. The third
// module has no permission in kPermissions and must still be listed there, with an empty array.
const char* const kModules =
    "INSERT INTO modules (id, name, code) VALUES "
    "('10000000-0000-4000-8000-000000000001', 'Letters', 'letter'), "
    "('10000000-0000-4000-8000-000000000002', 'Access control', 'rbac'), "
    "('10000000-0000-4000-8000-000000000003', 'Zz unused', 'unused')";
// The codes are not in alphabetical order either. letter_approve has an empty description, which
// the two APIs show differently: the plain one sends "", the module one leaves the member out.
const char* const kPermissions =
    "INSERT INTO permissions (id, module_id, action, code, description) VALUES "
    "('20000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'read', 'letter_read', 'Read letters'), "
    "('20000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000001', 'approve', 'letter_approve', ''), "
    "('20000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000002', 'manage', 'rbac_manage', 'Manage')";
// Has to stay equal to the id of the letter_read row above.
constexpr const char* kLetterRead = "20000000-0000-4000-8000-000000000001";

class RbacApi : public ::testing::Test {
 protected:
  // The order matters: the permissions refer to the modules, and signing in needs the port of a
  // running server. A failed ASSERT returns at once, so no sign-in is tried against a server that
  // did not come up.
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    FixtureExec(kModules);
    FixtureExec(kPermissions);
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    admin_ = SignInAs("admin@x", "admin");
    staff_ = SignInAs("staff@x", "staff");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Creates a user holding the one role and returns the result of signing in, which Call sends as
  // the bearer token. server_ must be set and listening.
  static std::string SignInAs(const std::string& email, const std::string& role) {
    NewUser person;
    person.email = email;
    person.role_codes = {role};
    return SignIn(server_->port(), CreateUser(person));
  }
  // An empty token sends no Authorization header at all, which is how the 401 cases ask. The JSON
  // content type goes out with every request, even a GET without a body.
  static HttpAnswer Call(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body = "") {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return Http(server_->port(), method, path, headers, body);
  }
  static HttpAnswer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, admin_, body);
  }
  // The argument is pasted in after FROM, so it may carry a condition as well: "roles WHERE code =
  // 'c'" counts just those rows.
  static std::int64_t Rows(const std::string& table) {
    return std::stoll(std::string(FixtureExec("SELECT count(*) FROM " + table).Text(0, 0)));
  }

  static inline ServerProcess* server_ = nullptr;
  static inline std::string admin_;
  static inline std::string staff_;
};

// Follows one permission through create, duplicate, update, list and delete. The later steps use
// the id from the first, hence the ASSERT on its status.
TEST_F(RbacApi, PlainPermissionApiAnswersInTheEnvelope) {
  // "extra" is a member the endpoint does not know; it must be ignored, neither refused nor sent
  // back.
  auto created = Admin("POST", "/api/v1/rbac/permissions", R"({"code":"doc_sign","description":"Sign","extra":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = Body(created);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"success", "data", "errors"}));
  EXPECT_EQ(body["success"], true);
  EXPECT_TRUE(body["errors"].is_null());
  std::string id = body["data"]["id"];
  // No module and no action: "action" is left out, "description" is always there.
  EXPECT_EQ(body["data"], (json{{"id", id}, {"code", "doc_sign"}, {"description", "Sign"}}));

  // The second insert of the same code fails in the database, and that text reaches the caller
  // with status 500. Errors have their own three members and not the success/data/errors envelope.
  auto twin = Admin("POST", "/api/v1/rbac/permissions", R"({"code":"doc_sign"})");
  EXPECT_EQ(twin.status, 500);
  auto refused = Body(twin);
  EXPECT_EQ(Keys(refused), (std::vector<std::string>{"error", "message", "code"}));
  EXPECT_NE(refused["error"].get<std::string>().find("duplicate key"), std::string::npos) << twin.body;
  EXPECT_EQ(refused["message"], "");
  EXPECT_EQ(refused["code"], 500);

  // A null member counts as one that was not sent: the code stays doc_sign while the description
  // changes.
  auto updated = Admin("PUT", "/api/v1/rbac/permissions/" + id, R"({"description":"Sign letters","code":null})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Body(updated)["data"], (json{{"id", id}, {"code", "doc_sign"}, {"description", "Sign letters"}}));

  // Updating an unknown id is not an error: it answers 200 with null data. It must not create the
  // row either, or "ghost" would turn up in the list below.
  auto nobody = Admin("PUT", "/api/v1/rbac/permissions/" + Uuid::NewV4().ToString(), R"({"code":"ghost"})");
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.body, R"({"success":true,"data":null,"errors":null})");

  auto listed = Call("GET", "/api/v1/rbac/permissions", staff_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Copied, not bound by reference: Body returns a temporary, and a reference into it would dangle
  // after this statement.
  const auto permissions = Body(listed)["data"]["permissions"];
  std::vector<std::string> codes;
  for (const auto& p : permissions) codes.push_back(p["code"]);
  // Sorted by code, and doc_sign is included although it belongs to no module. The indexes 1 and 2
  // below rely on this order.
  EXPECT_EQ(codes, (std::vector<std::string>{"doc_sign", "letter_approve", "letter_read", "rbac_manage"}));
  EXPECT_EQ(permissions[1], (json{{"id", "20000000-0000-4000-8000-000000000002"},
                                  {"code", "letter_approve"},
                                  {"action", "approve"},
                                  {"description", ""}}));
  EXPECT_EQ(permissions[2]["description"], "Read letters");

  // Outside any module it is missing from the module view.
  auto grouped = Call("GET", "/api/v1/roles/permissions", staff_);
  EXPECT_EQ(grouped.body.find("doc_sign"), std::string::npos);

  for (int i = 0; i < 2; ++i) {  // a second delete of the same id is no error either
    auto deleted = Admin("DELETE", "/api/v1/rbac/permissions/" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"message":"deleted"})");
  }
  // The answer is the same whether or not a row was there, so the table itself is asked.
  EXPECT_EQ(Rows("permissions WHERE code = 'doc_sign'"), 0);
}

// Takes one role through create, a series of updates, list and delete, and counts its grants after
// each update.
TEST_F(RbacApi, PlainRoleApiReplacesGrantsOnlyWhenAListIsGiven) {
  // Three codes are sent but one grant results: "nope" does not exist and is skipped, and the
  // repeated letter_read counts once.
  auto created = Admin("POST", "/api/v1/rbac/roles",
                       R"({"name":"Clerk","code":"clerk","permission_codes":["letter_read","nope","letter_read"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto role = Body(created)["data"];
  EXPECT_EQ(Keys(role),
            (std::vector<std::string>{"id", "name", "code", "description", "permissions", "created_at", "updated_at"}));
  // No description was sent; this API still returns the member, as an empty string.
  EXPECT_EQ(role["description"], "");
  EXPECT_TRUE(IsRfc3339(role["created_at"])) << role["created_at"];
  ASSERT_EQ(role["permissions"].size(), 1u);
  EXPECT_EQ(role["permissions"][0]["id"], kLetterRead);
  std::string path = "/api/v1/rbac/roles/" + role["id"].get<std::string>();

  // One PUT and the number of grants the role must have after it.
  struct Step {
    const char* body;
    std::size_t grants;
  };
  // The steps run in order on the same role, starting from the one grant it was created with, so
  // the count goes 1, 2, 0, 1, 0. The first step sets the name and the others do not send it, so
  // finding "senior clerk" each time shows that absent members are left alone.
  const Step steps[] = {
      {R"({"name":"senior clerk"})", 1},                        // no list: grants stay
      {R"({"permission_codes":["rbac_manage","letter_approve"]})", 2},
      {R"({"permission_codes":["nope"]})", 0},                  // nothing that exists: all gone
      {R"({"permission_codes":["letter_read"]})", 1},
      {R"({"permission_codes":[]})", 0},
  };
  for (const auto& step : steps) {
    auto updated = Admin("PUT", path, step.body);
    ASSERT_EQ(updated.status, 200) << updated.body;
    const auto data = Body(updated)["data"];
    EXPECT_EQ(data["name"], "senior clerk") << step.body;
    EXPECT_EQ(data["code"], "clerk");
    EXPECT_EQ(data["permissions"].size(), step.grants) << step.body;
  }

  auto nobody = Admin("PUT", "/api/v1/rbac/roles/" + Uuid::NewV4().ToString(), R"({"name":"Ghost"})");
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.body, R"({"success":true,"data":null,"errors":null})");

  auto twin = Admin("POST", "/api/v1/rbac/roles", R"({"name":"Other","code":"clerk"})");
  EXPECT_EQ(twin.status, 500);
  EXPECT_NE(Body(twin)["error"].get<std::string>().find("duplicate key"), std::string::npos) << twin.body;

  // The last step left the role without grants. This gives it one again, since the loop below
  // reads permissions[0]; doc_x is unknown and adds nothing.
  ASSERT_EQ(Admin("PUT", path, R"({"permission_codes":["letter_read","doc_x"]})").status, 200);
  auto listed = Call("GET", "/api/v1/rbac/roles", staff_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> names;
  const auto roles = Body(listed)["data"]["roles"];
  for (const auto& r : roles) {
    names.push_back(r["name"]);
    if (r["code"] == "clerk") {
      EXPECT_EQ(r["permissions"][0]["code"], "letter_read");
    }
  }
  // std::string compares by bytes, so the expected order puts upper-case names before lower-case
  // ones.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "senior clerk"), names.end());

  // The role still holds letter_read here, so deleting has to work for a role with grants.
  auto deleted = Admin("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"deleted"})");
  EXPECT_EQ(Rows("roles WHERE code = 'clerk'"), 0);
}

// Covers the API that names grants by module and action. One POST serves for create and update,
// with the code deciding which it is.
TEST_F(RbacApi, ModuleApiAnswersBareRecords) {
  // The same action twice under one module grants once; unknown modules and actions are skipped.
  auto created = Admin("POST", "/api/v1/roles", R"({"name":"Registrar","code":"registrar","description":"Keeps it",
      "permissions":[{"module":"letter","actions":["read","read","burn"]},{"module":"nope","actions":["read"]},
                     {"module":"rbac","actions":["manage"]}]})");
  // Creating answers 200 here, against 201 from the plain role API, and the record is not wrapped
  // in an envelope.
  ASSERT_EQ(created.status, 200) << created.body;
  auto detail = Body(created);
  EXPECT_EQ(Keys(detail),
            (std::vector<std::string>{"id", "name", "code", "description", "created_at", "updated_at", "permissions"}));
  EXPECT_TRUE(IsRfc3339(detail["updated_at"]));
  // Of the four module and action pairs that differ, two exist: letter/read and rbac/manage.
  // "burn" and the module "nope" leave no trace, not even an empty group.
  ASSERT_EQ(detail["permissions"].size(), 2u);
  for (const auto& group : detail["permissions"]) {
    EXPECT_EQ(Keys(group), (std::vector<std::string>{"module", "actions"}));
    EXPECT_EQ(Keys(group["module"]), (std::vector<std::string>{"id", "name", "code"}));
    ASSERT_EQ(group["actions"].size(), 1u);
    // The groups are told apart by module code, so the test does not depend on their order.
    if (group["module"]["code"] == "letter")
      EXPECT_EQ(group["actions"][0],
                (json{{"id", kLetterRead}, {"action", "read"}, {"code", "letter_read"}, {"description", "Read letters"}}));
    else
      EXPECT_EQ(group["actions"][0]["code"], "rbac_manage");
  }

  // The same code again updates that role and replaces its grants; an action without a description
  // leaves "description" out, and so does a role without one.
  FixtureExec("UPDATE roles SET description = '' WHERE code = 'registrar'");
  // The description was blanked in the table first, so the answer has none whatever this POST does
  // with a member it does not receive.
  auto again = Admin("POST", "/api/v1/roles",
                     R"({"name":"Registrar II","code":"registrar","permissions":[{"module":"letter","actions":["approve"]}]})");
  ASSERT_EQ(again.status, 200) << again.body;
  auto updated = Body(again);
  // The same id, together with the single row counted below, shows that the role was updated and
  // not replaced by a new one.
  EXPECT_EQ(updated["id"], detail["id"]);
  EXPECT_EQ(updated["name"], "Registrar II");
  EXPECT_FALSE(updated.contains("description"));
  ASSERT_EQ(updated["permissions"].size(), 1u);
  EXPECT_EQ(Keys(updated["permissions"][0]["actions"][0]), (std::vector<std::string>{"id", "action", "code"}));
  EXPECT_EQ(Rows("roles WHERE code = 'registrar'"), 1);

  auto shown = Call("GET", "/api/v1/roles/" + detail["id"].get<std::string>(), staff_);
  ASSERT_EQ(shown.status, 200);
  // Reading the role gives the same record as the write did, timestamps and member order included,
  // and the staff token is enough for it.
  EXPECT_EQ(Body(shown), updated);

  // An empty list is valid and takes all grants away; "permissions" then stays in the answer as
  // [].
  auto emptied = Admin("POST", "/api/v1/roles", R"({"name":"Registrar","code":"registrar","permissions":[]})");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(Body(emptied)["permissions"], json::array());

  // The static path wins over ":id".
  auto grouped = Call("GET", "/api/v1/roles/permissions", staff_);
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  auto modules = Body(grouped);
  EXPECT_EQ(Keys(modules), std::vector<std::string>{"data"});
  // Each module becomes one line, such as "Letters: letter_approve letter_read", so a single
  // comparison checks the order of the modules and of the codes inside them.
  std::vector<std::string> lines;
  for (const auto& m : modules["data"]) {
    std::string line = m["module"]["name"].get<std::string>() + ":";
    for (const auto& p : m["permissions"]) line += " " + p["code"].get<std::string>();
    lines.push_back(line);
    // Looping over null also adds no codes, so the line "Zz unused:" alone would not tell null
    // from an empty array.
    EXPECT_TRUE(m["permissions"].is_array());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Access control: rbac_manage", "Letters: letter_approve letter_read",
                                             "Zz unused:"}));

  // An unknown id is a 500 here, unlike the plain PUT, which answers 200 with null data.
  auto missing = Call("GET", "/api/v1/roles/" + Uuid::NewV4().ToString(), staff_);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"record not found","message":"","code":500})");
}

TEST_F(RbacApi, BadInputGetsTheEndpointsOwn400AndWritesNothing) {
  // Taken first, because earlier tests may have left rows; the end of the test compares with these
  // numbers, not with fixed ones.
  const auto permissions = Rows("permissions"), roles = Rows("roles"), grants = Rows("role_permissions");
  // Well formed but belonging to no role, so the cases that use it pass the id check and must fail
  // on the body.
  const std::string role = "/api/v1/rbac/roles/" + Uuid::NewV4().ToString();
  // Correct JSON syntax, 65 arrays inside one another; it must get the same 400 as broken text.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // Bad ids come first; one of them is a single digit short in its first group. Then come bodies
  // for the plain API, which answers a fixed text, and last those for the module API, which adds
  // the reason after the prefix.
  const Case cases[] = {
      {"PUT", "/api/v1/rbac/permissions/not-a-uuid", "{", "invalid id"},  // the id is looked at first
      {"DELETE", "/api/v1/rbac/permissions/123", "", "invalid id"},
      {"PUT", "/api/v1/rbac/roles/3000000-0000-4000-8000-000000000001", "{}", "invalid id"},
      {"DELETE", "/api/v1/rbac/roles/x", "", "invalid id"},
      {"GET", "/api/v1/roles/xyz", "", "invalid id"},
      {"POST", "/api/v1/rbac/permissions", "", "invalid body"},
      {"POST", "/api/v1/rbac/permissions", R"({"code":"a",)", "invalid body"},
      {"POST", "/api/v1/rbac/permissions", R"({"code":5})", "invalid body"},
      {"POST", "/api/v1/rbac/permissions", R"(["code"])", "invalid body"},
      {"POST", "/api/v1/rbac/permissions", deep, "invalid body"},
      {"POST", "/api/v1/rbac/permissions", "{\"code\":\"\xff\xfe\"}", "invalid body"},
      {"POST", "/api/v1/rbac/roles", R"({"name":"n","code":"c","permission_codes":"letter_read"})", "invalid body"},
      {"PUT", role, R"({"permission_codes":[1]})", "invalid body"},
      {"PUT", role, R"({"description":{}})", "invalid body"},
      {"POST", "/api/v1/roles", "", "invalid body: "},
      {"POST", "/api/v1/roles", "nope", "invalid body: "},
      {"POST", "/api/v1/roles", deep, "invalid body: "},
      {"POST", "/api/v1/roles", R"({"code":"c","permissions":[]})", "invalid body: "},
      {"POST", "/api/v1/roles", R"({"name":"","code":"c","permissions":[]})", "invalid body: "},
      {"POST", "/api/v1/roles", R"({"name":"n","code":"c"})", "invalid body: "},
      {"POST", "/api/v1/roles", R"({"name":"n","code":"c","permissions":null})", "invalid body: "},
      {"POST", "/api/v1/roles", R"({"name":"n","code":"c","permissions":[{"module":1,"actions":[]}]})", "invalid body: "},
      {"POST", "/api/v1/roles", R"({"name":"n","code":"c","permissions":[{"module":"letter","actions":"read"}]})",
       "invalid body: "},
  };
  for (const auto& c : cases) {
    auto answer = Admin(c.method, c.path, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    auto body = Body(answer);
    // The names are read before the lookups below, because operator[] on a non-const object adds a
    // missing member as null.
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"error", "message", "code"}));
    std::string error = body["error"].is_string() ? body["error"].get<std::string>() : "";
    if (c.error.ends_with(": ")) {
      // The bare prefix is not enough, some reason must follow it. The JSON library's own
      // "[json.exception" tag must not show in that text.
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
      EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(body["message"], "");
    EXPECT_EQ(body["code"], 400);
  }
  // The reader's text says which member is wrong.
  auto unnamed = Admin("POST", "/api/v1/roles", R"({"code":"c","permissions":[]})");
  EXPECT_NE(Body(unnamed)["error"].get<std::string>().find("name"), std::string::npos) << unnamed.body;

  EXPECT_EQ(Rows("permissions"), permissions);
  EXPECT_EQ(Rows("roles"), roles);
  EXPECT_EQ(Rows("role_permissions"), grants);
  // The server has to be still answering after the deep and the badly encoded bodies.
  EXPECT_EQ(Call("GET", "/api/v1/rbac/roles", staff_).status, 200);
}

TEST_F(RbacApi, WritesNeedAnAdministratorAndReadsOnlyASignedInCaller) {
  const std::string some_id = Uuid::NewV4().ToString();
  const std::pair<const char*, std::string> writes[] = {
      {"POST", "/api/v1/rbac/permissions"},        {"PUT", "/api/v1/rbac/permissions/" + some_id},
      {"DELETE", "/api/v1/rbac/permissions/" + some_id}, {"POST", "/api/v1/rbac/roles"},
      {"PUT", "/api/v1/rbac/roles/" + some_id},    {"DELETE", "/api/v1/rbac/roles/" + some_id},
      {"POST", "/api/v1/roles"},
  };
  const std::string reads[] = {"/api/v1/rbac/permissions", "/api/v1/rbac/roles", "/api/v1/roles/permissions",
                               "/api/v1/roles/" + some_id};
  // Acceptable to POST /api/v1/roles, so a refusal there comes from the guard and not from the
  // body. Had the guard let it through, a role with code "c" would show in the counts below.
  const std::string valid_body = R"({"name":"n","code":"c","permissions":[]})";
  const auto roles = Rows("roles");
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto refused = Call(method, path, staff_, valid_body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body,
              R"({"error":"auth_error","message":"Insufficient permissions","details":{"entity":"auth_handler"},"code":403})");
    // Without a token the answer is 401; a signed-in caller lacking the role got 403 above.
    EXPECT_EQ(Call(method, path, "", valid_body).status, 401);
  }
  for (const auto& path : reads) {
    EXPECT_EQ(Call("GET", path, "").status, 401) << path;
    // Not compared with 200, because the path with some_id names no role and answers 500 even to a
    // permitted caller.
    EXPECT_NE(Call("GET", path, staff_).status, 401) << path;
  }
  EXPECT_EQ(Rows("roles WHERE code = 'c'"), 0);
  EXPECT_EQ(Rows("roles"), roles);

  // "superadmin" is an administrator as well.
  auto root = SignInAs("root@x", "superadmin");
  // This row stays in the table. The exact list of codes in the first test holds because gtest
  // runs tests in the order they are defined unless told to shuffle.
  EXPECT_EQ(Call("POST", "/api/v1/rbac/permissions", root, R"({"code":"by_root"})").status, 201);
}

}  // namespace
}  // namespace korvane::testing
