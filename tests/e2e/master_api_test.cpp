/*
 * Sends HTTP requests to the catalogue routes for labels, priorities, institutions, disposition
 * actions and departments, and compares status codes and JSON with exact expectations. Reads
 * mostly go out as a clerk, who may list but not write, and writes as an administrator; the raw
 * Call is used where the token or the body text itself matters. The lists are compared whole or by
 * size, so the tests depend on starting with empty catalogues and a single department,
 * Secretariat. A write is usually checked twice, in its own answer and in a later listing.
 */
#include <string>
#include <vector>

#include "tests/e2e/admin_api_fixture.hpp"

namespace korvane::e2e {
namespace {

using MasterApiTest = AdminApiTest;

constexpr const char* kMaster = "/api/v1/master";
// Well-formed, so it gets past the id check, but no test creates a row with it.
constexpr const char* kUnknownId = "0b0c0d0e-0000-4000-8000-00000000abcd";

// The tail begins with a slash and may carry a query string.
std::string Path(const std::string& tail) { return std::string(kMaster) + tail; }

// The label answer is compared as raw text, which pins the envelope's key order and an empty list
// written as [] rather than null.
TEST_F(MasterApiTest, ListsOfEmptyCataloguesAreEmptyArrays) {
  auto answer = Clerk("GET", Path("/labels"));
  EXPECT_EQ(answer.body, R"({"success":true,"data":{"labels":[]},"errors":null})");
  // The key under data does not always follow the path: /disposition-actions answers with
  // "actions".
  for (auto [path, key] : std::vector<std::pair<std::string, std::string>>{
           {"/priorities", "priorities"}, {"/institutions", "institutions"}, {"/disposition-actions", "actions"}}) {
    // Comparing the whole data object also fails on an unexpected extra key.
    EXPECT_EQ(Data(Clerk("GET", Path(path))), (OJson{{key, OJson::array()}})) << path;
  }
}

// The refusal has to come from the caller's role alone, so the calls are otherwise plausible: a
// well-formed id and a body with usable fields.
TEST_F(MasterApiTest, WritesNeedAnAdministratorReadsDoNot) {
  std::string id = std::string("/") + kUnknownId;
  // Four catalogues times POST, PUT and DELETE; departments are left to the read check further
  // down.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/labels"},          {"PUT", "/labels" + id},          {"DELETE", "/labels" + id},
      {"POST", "/priorities"},      {"PUT", "/priorities" + id},      {"DELETE", "/priorities" + id},
      {"POST", "/institutions"},    {"PUT", "/institutions" + id},    {"DELETE", "/institutions" + id},
      {"POST", "/disposition-actions"}, {"PUT", "/disposition-actions" + id}, {"DELETE", "/disposition-actions" + id},
  };
  const OJson forbidden = {{"error", "auth_error"},
                           {"message", "Insufficient permissions"},
                           {"details", {{"entity", "auth_handler"}}},
                           {"code", 403}};
  for (const auto& [method, path] : writes) {
    // One body serves the four catalogues: name for labels, priorities and institutions, code and
    // label for disposition actions. A 403 therefore cannot be mistaken for a complaint about a
    // missing field.
    auto answer = Clerk(method, Path(path), OJson{{"name", "x"}, {"code", "x"}, {"label", "x"}});
    // The id belongs to no row, so 403 also shows that the role is checked before the row is
    // looked up.
    EXPECT_EQ(answer.status, 403) << method << " " << path;
    EXPECT_EQ(answer.json, forbidden) << method << " " << path;
  }
  // With an empty token the caller is unknown, which is 401; a known caller without the right gets
  // 403.
  EXPECT_EQ(Call("", "POST", Path("/labels"), R"({"name":"x"})").status, 401);
  for (const char* path : {"/labels", "/priorities", "/institutions", "/disposition-actions", "/departments"})
    EXPECT_EQ(Clerk("GET", Path(path)).status, 200) << path;
  // Nothing was written by the refused calls.
  EXPECT_EQ(Data(Admin("GET", Path("/labels")))["labels"], OJson::array());
  EXPECT_EQ(Data(Admin("GET", Path("/disposition-actions")))["actions"], OJson::array());
}

// Follows one label through creation, update, listing and deletion, with a nameless label beside
// it to show that the other row is left alone.
TEST_F(MasterApiTest, LabelLifecycle) {
  // Nothing is required: a label without a name stores the empty text; a NULL colour is left out.
  auto bare = Data(Admin("POST", Path("/labels"), OJson::object()), 201);
  EXPECT_EQ(bare["name"], "");
  EXPECT_FALSE(bare.contains("color"));
  auto label = Data(Admin("POST", Path("/labels"), OJson{{"name", "Urgent"}, {"color", "#f00"}}), 201);
  std::vector<std::string> keys;
  for (const auto& [k, v] : label.items()) keys.push_back(k);
  // This order is not alphabetical, so the check relies on OJson keeping keys in the order of the
  // response.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "color", "created_at", "updated_at"}));
  std::string id = label["id"];

  // {} changes nothing but updated_at.
  auto same = Data(Admin("PUT", Path("/labels/" + id), OJson::object()));
  EXPECT_EQ(same["name"], "Urgent");
  EXPECT_EQ(same["color"], "#f00");
  EXPECT_EQ(same["created_at"], label["created_at"]);
  // Needs timestamps fine enough to tell two requests in quick succession apart.
  EXPECT_NE(same["updated_at"], label["updated_at"]);

  // An empty name is not written; an empty colour is.
  auto cleared = Data(Admin("PUT", Path("/labels/" + id), OJson{{"name", ""}, {"color", ""}}));
  EXPECT_EQ(cleared["name"], "Urgent");
  EXPECT_EQ(cleared["color"], "");

  // An update of an id that does not exist fails after writing nothing, and creates nothing.
  EXPECT_EQ(Admin("PUT", Path(std::string("/labels/") + kUnknownId), OJson{{"name", "Ghost"}}).json,
            PlainError(500, "record not found"));

  auto listed = Data(Admin("GET", Path("/labels")))["labels"];
  // Stops the test here on a wrong size, since the next lines index into the list. Two rows also
  // show that the update of the unknown id did not insert "Ghost".
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "");  // by name
  EXPECT_EQ(listed[1]["name"], "Urgent");

  auto deleted = Admin("DELETE", Path("/labels/" + id));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"deleted"})");
  // Deleting an id that has no row gives the same answer as a real deletion, so a repeated delete
  // is harmless to the client.
  EXPECT_EQ(Admin("DELETE", Path(std::string("/labels/") + kUnknownId)).body, R"({"message":"deleted"})");
  EXPECT_EQ(Data(Admin("GET", Path("/labels")))["labels"].size(), 1u);
}

// An update treats an empty name and a zero level as not given. A level can thus be changed to
// another non-zero value, but sending 0 does not reset it.
TEST_F(MasterApiTest, PriorityUpdateLeavesEmptyAndZeroValuesAlone) {
  auto none = Data(Admin("POST", Path("/priorities"), OJson::object()), 201);
  EXPECT_EQ(none["name"], "");
  EXPECT_EQ(none["level"], 0);
  auto high = Data(Admin("POST", Path("/priorities"), OJson{{"name", "High"}, {"level", 3}}), 201);
  std::string id = high["id"];

  auto unchanged = Data(Admin("PUT", Path("/priorities/" + id), OJson{{"name", ""}, {"level", 0}}));
  EXPECT_EQ(unchanged["name"], "High");
  EXPECT_EQ(unchanged["level"], 3);
  // Negative levels are written; zero is the value that is skipped.
  auto lowered = Data(Admin("PUT", Path("/priorities/" + id), OJson{{"level", -1}}));
  EXPECT_EQ(lowered["name"], "High");
  EXPECT_EQ(lowered["level"], -1);

  auto listed = Data(Admin("GET", Path("/priorities")))["priorities"];
  ASSERT_EQ(listed.size(), 2u);
  // "High" was created second, so its first place comes from the level and not from the order of
  // creation.
  EXPECT_EQ(listed[0]["name"], "High");  // level -1 before level 0
}

// The update part also prepares the search part: it clears the address "Jl. Dikara 1", which would
// otherwise make the ministry match "dik".
TEST_F(MasterApiTest, InstitutionUpdateAndSearch) {
  auto made = Data(Admin("POST", Path("/institutions"),
                         OJson{{"name", "Ministry of Finance"}, {"type", "ministry"}, {"address", "Jl. Dikara 1"},
                               {"phone", "021"}}),
                   201);
  // Optional texts that were not sent are left out of the answer instead of appearing as null.
  EXPECT_FALSE(made.contains("contact_person"));
  EXPECT_FALSE(made.contains("email"));
  std::string id = made["id"];

  // Name and type are kept when sent empty; the four optional texts are written even when empty.
  auto updated = Data(Admin("PUT", Path("/institutions/" + id),
                            OJson{{"name", ""}, {"type", ""}, {"address", ""}, {"email", "x@y"}}));
  EXPECT_EQ(updated["name"], "Ministry of Finance");
  EXPECT_EQ(updated["type"], "ministry");
  EXPECT_EQ(updated["address"], "");
  // The phone was not in the update, so it keeps its value, whereas the address was sent empty and
  // is cleared.
  EXPECT_EQ(updated["phone"], "021");
  EXPECT_EQ(updated["email"], "x@y");

  // Each row holds "dik" in a different place: Pendidikan in the name, DIKLAT in the type, Ardika
  // in the contact person. Bank has it just in phone and e-mail and must stay out of the result.
  // With the ministry this makes five rows.
  for (OJson body : {OJson{{"name", "Pendidikan Office"}, {"type", "office"}},
                     OJson{{"name", "Harbour"}, {"type", "DIKLAT"}},
                     OJson{{"name", "Clinic"}, {"type", "health"}, {"contact_person", "Dr. Ardika"}},
                     OJson{{"name", "Bank"}, {"type", "bank"}, {"address", "Jl. Merdeka"}, {"phone", "dik"},
                           {"email", "dik@bank"}}})
    ASSERT_EQ(Admin("POST", Path("/institutions"), body).status, 201);

  // Returns the names in the order of the response, so comparing with a vector checks the sorting
  // by name as well as the matches.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    OJson listed = Data(Clerk("GET", Path("/institutions" + query)))["institutions"];
    for (const auto& i : listed) out.push_back(i["name"]);
    return out;
  };
  // Name, type and contact person match in any letter case; phone and e-mail are not searched.
  EXPECT_EQ(names("?search=dik"), (std::vector<std::string>{"Clinic", "Harbour", "Pendidikan Office"}));
  EXPECT_EQ(names("?search=DIK").size(), 3u);
  EXPECT_EQ(names("?search=merdeka"), (std::vector<std::string>{"Bank"}));  // the address
  EXPECT_EQ(names("?search=").size(), 5u);                                  // empty: no filter
  EXPECT_EQ(names(""), (std::vector<std::string>{"Bank", "Clinic", "Harbour", "Ministry of Finance",
                                                 "Pendidikan Office"}));
}

// Covers the defaults of the two flags, the difference between a false or zero that was sent and a
// field left out, and the uniqueness of the code.
TEST_F(MasterApiTest, DispositionActionFlagsAndUniqueCode) {
  auto plain = Data(Admin("POST", Path("/disposition-actions"), OJson{{"code", "follow_up"}, {"label", "Follow up"}}),
                    201);
  // Neither flag was sent: an action starts active and without a required note.
  EXPECT_EQ(plain["is_active"], true);
  EXPECT_EQ(plain["requires_note"], false);
  for (const char* key : {"description", "group_name", "sort_order"}) EXPECT_FALSE(plain.contains(key)) << key;

  auto off = Data(Admin("POST", Path("/disposition-actions"),
                        OJson{{"code", "file"}, {"label", "File"}, {"is_active", false}, {"requires_note", true},
                              {"sort_order", 0}}),
                  201);
  // An explicit false must not be replaced by the default of true.
  EXPECT_EQ(off["is_active"], false);
  EXPECT_EQ(off["requires_note"], true);
  EXPECT_EQ(off["sort_order"], 0);  // zero is a value, not "none"

  // Booleans are written when given, false included; an empty code or label is not written.
  std::string id = plain["id"];
  auto flipped = Data(Admin("PUT", Path("/disposition-actions/" + id),
                            OJson{{"is_active", false}, {"code", ""}, {"label", ""}, {"sort_order", 0},
                                  {"description", ""}}));
  EXPECT_EQ(flipped["is_active"], false);
  EXPECT_EQ(flipped["code"], "follow_up");
  EXPECT_EQ(flipped["label"], "Follow up");
  // The row had no sort_order before, so 0 was really written here, unlike a priority's level,
  // where 0 is ignored.
  EXPECT_EQ(flipped["sort_order"], 0);
  EXPECT_EQ(flipped["description"], "");
  std::string off_id = off["id"];
  // This row was created with requires_note true, so the false in the answer proves that the
  // update wrote it.
  auto noted = Data(Admin("PUT", Path("/disposition-actions/" + off_id), OJson{{"requires_note", false}}));
  EXPECT_EQ(noted["requires_note"], false);
  EXPECT_EQ(noted["is_active"], false);  // not given: kept
  auto untouched = Data(Admin("PUT", Path("/disposition-actions/" + off_id), OJson::object()));
  EXPECT_EQ(untouched["requires_note"], false);
  EXPECT_EQ(untouched["is_active"], false);

  // A second action with the same code: the database's refusal, and no row.
  auto duplicate = Admin("POST", Path("/disposition-actions"), OJson{{"code", "file"}, {"label", "Again"}});
  EXPECT_EQ(duplicate.status, 500);
  // The error text carries the name of the unique index, so renaming the index breaks this check.
  EXPECT_NE(duplicate.json["error"].get<std::string>().find("uidx_disposition_actions_code"), std::string::npos)
      << duplicate.body;
  EXPECT_EQ(Data(Admin("GET", Path("/disposition-actions")))["actions"].size(), 2u);
}

TEST_F(MasterApiTest, DepartmentListingNormalisesPaging) {
  // With the fixture's Secretariat there are five departments.
  for (const char* name : {"Finance", "Legal", "Fleet", "Archive"}) testing::CreateDepartment(name);
  // page and limit are the values the answer must report after normalising, not those in the
  // query.
  struct Case {
    std::string query;
    std::int64_t page, limit, total;
    std::vector<std::string> names;
  };
  // A page below 1 becomes 1, a limit below 1 becomes 10 and one above 100 becomes 100. Page 2
  // with limit 2 skips (2 - 1) * 2 = 2 names, Archive and Finance. "LE" matches Fleet and Legal,
  // so its second page of one is Legal. For the largest page, (page - 1) * 100 would not fit in 64
  // bits, yet the answer must be an empty list.
  const std::vector<Case> cases = {
      {"", 1, 10, 5, {"Archive", "Finance", "Fleet", "Legal", "Secretariat"}},
      {"?limit=1000&page=0", 1, 100, 5, {"Archive", "Finance", "Fleet", "Legal", "Secretariat"}},
      {"?limit=2&page=2", 2, 2, 5, {"Fleet", "Legal"}},
      {"?limit=-1&page=-7", 1, 10, 5, {"Archive", "Finance", "Fleet", "Legal", "Secretariat"}},
      {"?search=f&limit=1", 1, 1, 2, {"Finance"}},  // total counts every match, not the page
      {"?search=LE&page=2&limit=1", 2, 1, 2, {"Legal"}},
      {"?search=nothing", 1, 10, 0, {}},
      {"?page=9223372036854775807&limit=100", 9223372036854775807, 100, 5, {}},
      {"?page=&limit=", 1, 10, 5, {"Archive", "Finance", "Fleet", "Legal", "Secretariat"}},
  };
  for (const auto& c : cases) {
    auto data = Data(Clerk("GET", Path("/departments" + c.query)));
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["limit"], c.limit) << c.query;
    EXPECT_EQ(data["total"], c.total) << c.query;
    std::vector<std::string> names;
    for (const auto& d : data["departments"]) names.push_back(d["name"]);
    EXPECT_EQ(names, c.names) << c.query;
  }
  auto first = Data(Clerk("GET", Path("/departments?search=Secret")))["departments"][0];
  // The whole object is compared, so a listed department has exactly these four fields.
  EXPECT_EQ(first, (OJson{{"id", department_.ToString()}, {"name", "Secretariat"}, {"code", "SEC"}, {"path", "/sec"}}));

  // Numbers out of range are normalised, but text that is not a whole number is refused, as is
  // trailing text (10x) or a value too large for 64 bits.
  for (const char* query : {"?limit=abc", "?page=1.5", "?page=1&limit=10x", "?page=99999999999999999999"}) {
    auto refused = Clerk("GET", Path(std::string("/departments") + query));
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_EQ(refused.json, PlainError(400, "invalid query parameters")) << query;
  }
}

TEST_F(MasterApiTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  // Balanced brackets, so the text is valid JSON; as the value of name inside an object it reaches
  // 66 levels of nesting.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // A body of nullopt means that the request is sent without one.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string error;
  };
  // Values are not converted to the expected type: "2" is no number, 1 is no boolean, and 1e2 is
  // refused as an integer although it equals 100. 18446744073709551615 is 2^64 - 1, beyond a
  // signed 64-bit integer.
  const std::vector<Case> cases = {
      {"PUT", "/labels/not-a-uuid", "not json", "invalid id"},  // the id is checked before the body
      {"DELETE", "/priorities/123", std::nullopt, "invalid id"},
      {"POST", "/labels", std::nullopt, "invalid body"},
      {"POST", "/labels", "{\"name\":", "invalid body"},
      {"POST", "/labels", "[]", "invalid body"},
      {"POST", "/labels", "null", "invalid body"},
      {"POST", "/labels", R"({"name":"x","color":7})", "invalid body"},
      {"POST", "/labels", R"({"name":)" + deep + "}", "invalid body"},
      {"POST", "/priorities", R"({"name":"x","level":"2"})", "invalid body"},
      {"POST", "/priorities", R"({"name":"x","level":1.5})", "invalid body"},
      {"POST", "/priorities", R"({"name":"x","level":18446744073709551615})", "invalid body"},
      {"POST", "/institutions", R"({"name":["x"]})", "invalid body"},
      {"POST", "/disposition-actions", R"({"code":"c","label":"l","is_active":"false"})", "invalid body"},
      {"POST", "/disposition-actions", R"({"code":"c","label":"l","sort_order":1e2})", "invalid body"},
      {"PUT", std::string("/disposition-actions/") + kUnknownId, R"({"requires_note":1})", "invalid body"},
  };
  for (const auto& c : cases) {
    // The body goes out as raw text because several cases are not valid JSON. The administrator's
    // token gets past the role check, so the 400 comes from the input.
    auto answer = Call(admin_token_, c.method, Path(c.path), c.body);
    EXPECT_EQ(answer.json, PlainError(400, c.error)) << c.method << " " << c.path << " " << c.body.value_or("");
  }
  // The rows above send writes to all four catalogues, so each is read back and must still be
  // empty.
  EXPECT_EQ(Data(Admin("GET", Path("/labels")))["labels"], OJson::array());
  EXPECT_EQ(Data(Admin("GET", Path("/priorities")))["priorities"], OJson::array());
  EXPECT_EQ(Data(Admin("GET", Path("/institutions")))["institutions"], OJson::array());
  EXPECT_EQ(Data(Admin("GET", Path("/disposition-actions")))["actions"], OJson::array());
}

}  // namespace
}  // namespace korvane::e2e
