/*
 * Takes one stored row per update route, sends that route a PUT whose members are mostly empty
 * strings, zeros or nil ids, and reads the columns back to see which values survived. The case
 * table holds callables, not ready rows, so each row is created inside the loop just before its
 * own update. The id that creation returns then feeds both the request path and the read-back.
 * Expected values are compared with the database itself, because an answer that merely echoes the
 * request would not show what was stored.
 */
#include <fmt/format.h>

#include <functional>

#include "tests/e2e/admin_api_fixture.hpp"

// Every update route against a stored row: a member sent as "" (or 0, or the nil id) leaves the stored
// value as it is, unless the route lets the client clear that field (a label's colour, an institution's
// contact fields, a disposition action's description, group and order, a flow's description, a
// profile's contact fields).
namespace korvane::e2e {
namespace {

using testing::FixtureExec;

class UpdateEmptyValue : public AdminApiTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // body that is not JSON, or data without an id, gives "", which the loop's ASSERT_FALSE turns
  // into a stop.
  static std::string Created(const ApiAnswer& answer) {
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json.is_discarded() ? "" : answer.json["data"].value("id", "");
  }
  // Fits only routes that answer 201 with the new id under data; the recipient and profile cases
  // call Admin directly and find their id another way.
  static std::string Post(const std::string& path, const OJson& body) { return Created(Admin("POST", path, body)); }
  // The stored value as text; NULL reads as "<null>".
  static std::string Stored(const std::string& table, const std::string& column, const std::string& key,
                            const std::string& id) {
    // Identifiers cannot be bound as SQL parameters, so table, column and key are spliced in from
    // the case table and only the id is bound. The cast to text lets one string comparison serve
    // every column type: a level of 3 reads as "3", a true flag as "true".
    auto rows = FixtureExec(fmt::format("SELECT {}::text FROM {} WHERE {} = ?::uuid", column, table, key), {id});
    // Keeps a missing row apart from a NULL or an empty column, so a failure shows which of the
    // three was found.
    if (rows.size() != 1) return "<no row>";
    return rows.IsNull(0, 0) ? "<null>" : std::string(rows.Text(0, 0));
  }
  static std::string AdminId() {
    // Serves as the recipient's user and as the key of the admin's own profile. The admin user
    // must already exist, since the first row is read without a size check.
    return std::string(FixtureExec("SELECT id::text FROM users WHERE email = 'admin@example.test'").Text(0, 0));
  }
};

TEST_F(UpdateEmptyValue, EmptyMembersKeepTheStoredValueUnlessTheFieldMayBeCleared) {
  // The lambdas in the table capture these strings by reference, so they have to stay in scope for
  // as long as the cases are run.
  const std::string letters = "/api/v1/letters", master = "/api/v1/master";
  // The key is the column that the id is matched against: "id" for all cases but the profile,
  // whose row is found by "user_id".
  struct Case {
    const char* what;
    // Stores the row and answers the id the update path and the read use.
    std::function<std::string()> create;
    // Gets the id from create. The recipient case has to look up its letter with it, and the
    // profile case ignores it because that route acts on the signed-in user.
    std::function<std::string(const std::string& id)> path;
    // The incoming letter's nil priority_id has no stored priority behind it, so the value to keep
    // is NULL: writing the nil id itself would fail the comparison with "<null>".
    OJson update;
    std::string table, key = "id";
    std::vector<std::pair<std::string, std::string>> stored;  // column → value after the update
  } cases[] = {
      {"incoming letter", [&] { return Post(letters + "/incoming", {{"subject", "S"}, {"reference_number", "R-1"}, {"description", "D"}}); },
       [&](auto id) { return letters + "/incoming/" + id; },
       {{"subject", ""}, {"reference_number", ""}, {"description", ""}, {"priority_id", kNilUuid.ToString()}},
       "letters_incoming", "id", {{"subject", "S"}, {"reference_number", "R-1"}, {"description", "D"}, {"priority_id", "<null>"}}},
      {"outgoing letter (a draft)",
       [&] {
         auto id = Post(letters + "/outgoing", {{"subject", "S"}, {"reference_number", "R-1"}, {"description", "D"},
                                                {"issue_date", "2024-03-01T00:00:00Z"}});
         // Sets the status in the database, so the update meets a draft whatever status the POST
         // gave the letter.
         FixtureExec("UPDATE letters_outgoing SET status = 'draft' WHERE id = ?::uuid", {id});
         return id;
       },
       [&](auto id) { return letters + "/outgoing/" + id; },
       {{"subject", ""}, {"reference_number", ""}, {"description", ""}},
       "letters_outgoing", "id", {{"subject", "S"}, {"reference_number", "R-1"}, {"description", "D"}}},
      {"outgoing recipient",
       [&] {
         auto letter = Post(letters + "/outgoing", {{"subject", "R"}, {"issue_date", "2024-03-01T00:00:00Z"}});
         FixtureExec("UPDATE letters_outgoing SET status = 'draft' WHERE id = ?::uuid", {letter});
         auto added = Admin("POST", letters + "/outgoing/" + letter + "/recipients",
                            OJson{{"recipients", {{{"user_id", AdminId()}, {"status", "unread"}, {"flag", "urgent"}}}}});
         EXPECT_LT(added.status, 300) << added.body;
         // The POST's answer is not used for the id; the row is found by its letter and the flag
         // "urgent" that was just sent.
         std::string id(
             FixtureExec("SELECT id::text FROM letter_outgoing_recipients WHERE letter_id = ?::uuid AND flag = 'urgent'",
                         {letter})
                 .Text(0, 0));
         // The update sends is_archived as false, so the stored flag must first be true: with
         // false already there, a kept value and an overwritten one would look the same.
         FixtureExec("UPDATE letter_outgoing_recipients SET is_archived = true WHERE id = ?::uuid", {id});
         return id;
       },
       [&](auto id) {
         // Only the recipient's id is handed on from create, while the path needs the letter's id
         // too, so that is read from the row.
         auto letter = FixtureExec("SELECT letter_id::text FROM letter_outgoing_recipients WHERE id = ?::uuid", {id});
         return letters + "/outgoing/" + std::string(letter.Text(0, 0)) + "/recipients/" + id;
       },
       {{"status", ""}, {"flag", ""}, {"is_archived", false}},
       "letter_outgoing_recipients", "id", {{"status", "unread"}, {"flag", "urgent"}, {"is_archived", "true"}}},
      {"label", [&] { return Post(master + "/labels", {{"name", "Urgent"}, {"color", "#f00"}}); },
       [&](auto id) { return master + "/labels/" + id; }, {{"name", ""}, {"color", ""}},
       "labels", "id", {{"name", "Urgent"}, {"color", ""}}},
      {"priority", [&] { return Post(master + "/priorities", {{"name", "High"}, {"level", 3}}); },
       [&](auto id) { return master + "/priorities/" + id; }, {{"name", ""}, {"level", 0}},
       "priorities", "id", {{"name", "High"}, {"level", "3"}}},
      {"institution", [&] { return Post(master + "/institutions", {{"name", "N"}, {"type", "T"}, {"phone", "1"}}); },
       [&](auto id) { return master + "/institutions/" + id; }, {{"name", ""}, {"type", ""}, {"phone", ""}},
       "institutions", "id", {{"name", "N"}, {"type", "T"}, {"phone", ""}}},
      {"disposition action",
       [&] {
         // The 2 in sort_order is replaced by the update's 0, whereas a priority's level of 3
         // outlives the same 0: here zero is a value the client may set, there it counts as not
         // sent.
         return Post(master + "/disposition-actions",
                     {{"code", "c1"}, {"label", "L"}, {"description", "D"}, {"group_name", "G"}, {"sort_order", 2}});
       },
       [&](auto id) { return master + "/disposition-actions/" + id; },
       {{"code", ""}, {"label", ""}, {"description", ""}, {"group_name", ""}, {"sort_order", 0}},
       "disposition_actions", "id",
       {{"code", "c1"}, {"label", "L"}, {"description", ""}, {"group_name", ""}, {"sort_order", "0"}}},
      {"permission", [&] { return Post("/api/v1/rbac/permissions", {{"code", "p1"}, {"description", "D"}}); },
       [&](auto id) { return "/api/v1/rbac/permissions/" + id; }, {{"code", ""}, {"description", ""}},
       "permissions", "id", {{"code", "p1"}, {"description", "D"}}},
      {"role", [&] { return Post("/api/v1/rbac/roles", {{"name", "R"}, {"code", "r1"}, {"description", "D"}}); },
       [&](auto id) { return "/api/v1/rbac/roles/" + id; }, {{"name", ""}, {"code", ""}, {"description", ""}},
       "roles", "id", {{"name", "R"}, {"code", "r1"}, {"description", "D"}}},
      {"own profile",
       [&] {
         // This PUT creates the profile and answers 200, so Created, which expects 201, does not
         // fit. The phone is stored as "1" so that clearing it can be seen.
         auto made = Admin("PUT", "/api/v1/users/profile", OJson{{"full_name", "F"}, {"timezone", "UTC"}, {"phone", "1"}});
         EXPECT_EQ(made.status, 200) << made.body;
         return AdminId();
       },
       [&](auto) { return std::string("/api/v1/users/profile"); },
       {{"full_name", ""}, {"timezone", ""}, {"phone", ""}},
       "user_profiles", "user_id", {{"full_name", "F"}, {"timezone", "UTC"}, {"phone", ""}}},
      {"approval flow",
       [&] {
         // The flow starts with a real department so that the nil id in the update has something
         // to overwrite. The update sends the same step again, and neither the steps nor is_active
         // are compared afterwards.
         return Post("/api/v1/setting/approval-flows",
                     {{"department_id", department_.ToString()}, {"name", "F"}, {"description", "D"}, {"is_active", false},
                      {"steps", {{{"step_order", 1}, {"approver_role_id", testing::EnsureRole("admin").ToString()}}}}});
       },
       [&](auto id) { return "/api/v1/setting/approval-flows/" + id; },
       {{"department_id", kNilUuid.ToString()}, {"name", ""}, {"description", ""}, {"is_active", false},
        {"steps", {{{"step_order", 1}, {"approver_role_id", testing::EnsureRole("admin").ToString()}}}}},
       "approval_flows", "id",
       {{"department_id", department_.ToString()}, {"name", "F"}, {"description", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs after SCOPED_TRACE, so a failure while creating the row is also reported under the
    // case's name.
    std::string id = c.create();
    // Ends the whole test, not just this case, because without an id neither the path nor the
    // read-back would point at a row.
    ASSERT_FALSE(id.empty());
    auto updated = Admin("PUT", c.path(id), c.update);
    // Does not stop on a wrong status, so the columns are still compared and show whether a
    // refused update wrote something.
    EXPECT_EQ(updated.status, 200) << updated.body;
    for (const auto& [column, value] : c.stored) EXPECT_EQ(Stored(c.table, column, c.key, id), value) << column;
  }
}

}  // namespace
}  // namespace korvane::e2e
