/*
 * Forwards registered letters to departments through the dispositions endpoint and checks the
 * answer, the stored target and action rows, the log entry and the history. Departments and
 * actions are inserted straight into the database first, and their ids then go into the request
 * bodies. The history test also writes rows by SQL and deletes a department, to reach states in
 * which a referenced row no longer exists. Together the tests fix which missing things are left
 * out, which appear as empty values and which make the request fail.
 */
#include <set>

#include "tests/e2e/incoming_letter_fixture.hpp"

namespace korvane::e2e {
namespace {

// The nil UUID marks "no department" in answers: the caller had none, or the issuing department's
// row is gone.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
constexpr const char* kUnknownId = "0b0c0d0e-0000-4000-8000-00000000abcd";

class Dispositions : public IncomingLetterApiTest {
 protected:
  static std::string Dispose(const std::string& letter_id) { return "/api/v1/letters/dispositions/" + letter_id; }
  static std::string Discuss(const std::string& letter_id) { return "/api/v1/letters/discussions/" + letter_id; }
  // Stores an action the requests can refer to and returns its new id. The label is derived from
  // the code: "review" gets "Label review".
  static std::string Action(const std::string& code) {
    return Scalar("INSERT INTO disposition_actions (code, label) VALUES (?, ?) RETURNING id", {code, "Label " + code});
  }
};

TEST_F(Dispositions, CreateStoresTargetsActionsAndOneLogRowFromTheCallersDepartment) {
  std::string letter = Register()["id"];
  Uuid legal = testing::CreateDepartment("Legal", "LEG", "/leg");
  Uuid hr = testing::CreateDepartment("People", "HR", "/hr");
  std::string a1 = Action("review"), a2 = Action("follow"), a3 = Action("file");
  // Two targets and three actions, of which only the first has a note. The sender named here is
  // HR, while the caller belongs to "SEC", so the department in the answer shows which one was
  // used.
  OJson body = {{"letter_id", letter},
                {"from_department", hr.ToString()},  // ignored
                {"to_department_ids", {legal.ToString(), hr.ToString()}},
                {"notes", "Please handle"},
                {"selected_actions", {{{"action_id", a1}, {"note", "soon"}}, {{"action_id", a2}}, {{"action_id", a3}}}}};
  auto created = Data(Admin("POST", Dispose(kUnknownId), body), 201);  // the path's id is not used
  ASSERT_EQ(created["dispositions"].size(), 1u);
  auto d = created["dispositions"][0];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"id", "letter_id", "department_id", "notes", "created_by", "created_at",
                                               "updated_at"}));
  EXPECT_EQ(d["letter_id"], letter);
  // The administrator's own department, not the HR id from the body.
  EXPECT_EQ(d["department_id"], department_.ToString());
  std::string id = d["id"];

  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_incoming_dispositions_department WHERE letter_incoming_disposition_id = ?",
                   {id}),
            "2");
  // PostgreSQL sorts nulls last in ascending order, and coalesce turns them into "-" only for
  // display. The one note therefore comes first and the two actions without a note follow:
  // "soon,-,-".
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(note, '-'), ',' ORDER BY note) FROM letter_disposition_actions "
                   "WHERE disposition_id = ?",
                   {id}),
            "soon,-,-");
  // The log names the disposition in target_id but leaves target_type null; the IS NULL column
  // comes back as the text "t".
  auto log = testing::FixtureExec(
      "SELECT action_type, target_type IS NULL, target_id, context FROM letter_incoming_activity_logs "
      "WHERE letter_id = ? AND action_type = 'disposition.created'",
      {letter});
  // One row for the whole disposition, not one for each of its two targets.
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log.Text(0, 1), "t");
  EXPECT_EQ(log.Text(0, 2), id);
  auto context = OJson::parse(log.Text(0, 3));
  ASSERT_EQ(context["to_department_id"].size(), 2u);
  // Both sides are collected as "row id, blank, department id" in sets, since neither the logged
  // list nor the query promises an order.
  std::set<std::string> logged, stored;
  for (const auto& row : context["to_department_id"]) {
    auto keys = Keys(row);  // jsonb keeps its own key order
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"id", "letter_incoming_disposition_id", "department_id", "created_at"}));
    EXPECT_EQ(row["letter_incoming_disposition_id"], id);
    logged.insert(row["id"].get<std::string>() + " " + row["department_id"].get<std::string>());
  }
  auto rows = testing::FixtureExec(
      "SELECT id::text || ' ' || department_id FROM letter_incoming_dispositions_department "
      "WHERE letter_incoming_disposition_id = ?",
      {id});
  for (int r = 0; r < rows.size(); ++r) stored.emplace(rows.Text(r, 0));
  // Equality checks both directions: each logged target exists as a row with the same id and
  // department, and no stored target is missing from the log.
  EXPECT_EQ(logged, stored);

  // Without actions: no action rows; the clerk has no department, so the answer carries the nil id.
  auto plain = Data(Clerk("POST", Dispose(letter), OJson{{"letter_id", letter}, {"to_department_ids", {legal.ToString()}}}),
                    201)["dispositions"][0];
  // A caller without a department is not refused; the disposition is created all the same.
  EXPECT_EQ(plain["department_id"], kNil);
  EXPECT_FALSE(plain.contains("notes"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_disposition_actions WHERE disposition_id = ?", {plain["id"]}), "0");
}

TEST_F(Dispositions, AnEmptyTargetListRollsBackAndBadBodiesAreRefused) {
  std::string letter = Register()["id"];
  // An empty list and an absent one are treated alike. Both decode, so the answer is the 500 of
  // the later step and not the 400 for a bad body.
  for (const OJson& body : {OJson{{"letter_id", letter}, {"to_department_ids", OJson::array()}},
                            OJson{{"letter_id", letter}}}) {
    auto answer = Admin("POST", Dispose(letter), body);
    EXPECT_EQ(answer.json, PlainError(500, "empty slice found")) << body.dump();
  }
  // Decoding comes before the check for targets: the second body also has an empty list, yet its
  // malformed letter id makes it a 400. In the third, one bad id refuses the whole list although
  // the other is well formed.
  for (const char* body : {"{", R"({"letter_id": "nope", "to_department_ids": []})",
                           R"({"to_department_ids": ["0b0c0d0e-0000-4000-8000-00000000abcd", "x"]})",
                           R"({"to_department_ids": "0b0c0d0e-0000-4000-8000-00000000abcd"})",
                           R"({"selected_actions": [{"action_id": 5}]})"}) {
    auto answer = Call(admin_token_, "POST", Dispose(letter), std::string(body));
    EXPECT_EQ(answer.json, PlainError(400, "invalid request body")) << body;
  }
  // Seven requests were refused, two with 500 and five with 400, and none left a disposition, a
  // target or a log entry.
  EXPECT_EQ(Count("letter_incoming_dispositions"), 0);
  EXPECT_EQ(Count("letter_incoming_dispositions_department"), 0);
  EXPECT_EQ(LogActions(letter), (std::vector<std::string>{"letter.created"}));
  // Reading does parse the id in the path, unlike creating, which takes the letter from the body.
  EXPECT_EQ(Admin("GET", Dispose("not-a-uuid")).json, PlainError(400, "invalid letter_id"));
}

TEST_F(Dispositions, HistoryShowsEverythingWithMissingRowsLeftOutOrEmpty) {
  std::string letter = Register()["id"];
  // An empty history first.
  EXPECT_EQ(Data(Clerk("GET", Dispose(letter))), (OJson{{"dispositions", OJson::array()}, {"discussions", OJson::array()}}));

  Uuid legal = testing::CreateDepartment("Legal", "LEG", "/leg");
  std::string action = Action("review");
  // One known and one unknown id in each list. Creating does not look them up and answers 201, so
  // the history has to cope with targets and actions whose rows do not exist.
  OJson body = {{"letter_id", letter},
                {"to_department_ids", {legal.ToString(), kUnknownId}},
                {"selected_actions", {{{"action_id", action}}, {{"action_id", kUnknownId}, {"note", "n"}}}}};
  std::string first = Data(Admin("POST", Dispose(letter), body), 201)["dispositions"][0]["id"];
  // The second disposition's issuing department disappears later; a note is written by other means.
  Uuid gone = testing::CreateDepartment("Gone", "GONE", "/gone");
  // Dated one second ahead so that it follows the first disposition in the history, which runs
  // from oldest to newest. The random creator id belongs to no user.
  testing::FixtureExec(
      "INSERT INTO letter_incoming_dispositions (letter_id, department_id, created_by, created_at, updated_at) "
      "VALUES (?, ?, gen_random_uuid(), now() + interval '1 second', now())",
      {letter, gone.ToString()});
  // Nothing in the schema stops this delete, so the disposition keeps an id that leads to no
  // department.
  testing::FixtureExec("DELETE FROM departments WHERE id = ?", {gone.ToString()});
  std::string admin_id = Scalar("SELECT id FROM users WHERE email = 'admin@example.test'");
  testing::FixtureExec("INSERT INTO disposition_notes (disposition_id, user_id, note) VALUES (?, ?, 'by admin'), (?, ?, 'by nobody')",
                       {first, admin_id, first, kUnknownId});

  auto history = Data(Clerk("GET", Dispose(letter)));
  ASSERT_EQ(history["dispositions"].size(), 2u);
  auto d1 = history["dispositions"][0];
  EXPECT_EQ(d1["id"], first);
  // No "notes" key, since the body gave none. The four nested members at the end belong to the
  // history only; the answer to creating a disposition lacks them.
  EXPECT_EQ(Keys(d1), (std::vector<std::string>{"id", "letter_id", "department_id", "created_by", "created_at",
                                                "updated_at", "department", "departments", "actions",
                                                "disposition_notes"}));
  EXPECT_EQ(d1["department"], (OJson{{"id", department_.ToString()}, {"name", "Secretariat"}, {"code", "SEC"}, {"path", "/sec"}}));
  ASSERT_EQ(d1["departments"].size(), 2u);
  int with_department = 0;
  // The order of the targets is not assumed: each is recognised by whether it carries a
  // department. With two targets and exactly one counted, the other must be the unknown id, which
  // is still listed.
  for (const auto& t : d1["departments"])
    if (t.contains("department")) {
      ++with_department;
      EXPECT_EQ(t["department"]["name"], "Legal");
    } else {
      EXPECT_EQ(t["department_id"], kUnknownId);
    }
  EXPECT_EQ(with_department, 1);
  ASSERT_EQ(d1["actions"].size(), 2u);
  // The same rule for actions: the entry always stays, and only the nested action is left out when
  // its row is missing. A note that was not given is absent, not empty.
  for (const auto& a : d1["actions"])
    if (a["action_id"] == action) {
      EXPECT_EQ(a["action"]["code"], "review");
      EXPECT_FALSE(a.contains("note"));
    } else {
      EXPECT_FALSE(a.contains("action"));
      EXPECT_EQ(a["note"], "n");
    }
  ASSERT_EQ(d1["disposition_notes"].size(), 2u);
  // A note outlives its author: the one written under an unknown user id is still shown, just
  // without a user.
  for (const auto& n : d1["disposition_notes"])
    if (n["note"] == "by admin") {
      EXPECT_EQ(Keys(n["user"]), (std::vector<std::string>{"id", "name", "email", "is_active", "created_at",
                                                           "updated_at", "department_response"}));
      EXPECT_TRUE(n["user"]["department_response"].is_null());
    } else {
      EXPECT_FALSE(n.contains("user"));
    }
  auto d2 = history["dispositions"][1];
  // Unlike a target's department, a missing issuing department is not left out but shown as an
  // object with the nil id and empty texts.
  EXPECT_EQ(d2["department"], (OJson{{"id", kNil}, {"name", ""}, {"code", ""}, {"path", ""}}));
  // Written by SQL without targets, actions or notes; the three lists are present and empty, so a
  // client can loop over them without checking.
  EXPECT_EQ(d2["departments"], OJson::array());
  EXPECT_EQ(d2["actions"], OJson::array());
  EXPECT_EQ(d2["disposition_notes"], OJson::array());
}

}  // namespace
}  // namespace korvane::e2e
