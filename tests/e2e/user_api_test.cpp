/*
 * Calls the user routes of a running server over HTTP and checks status codes and JSON bodies for
 * listing, profiles, passwords, titles and mentions. One server process serves all the tests,
 * while the database is emptied and the caller and token are made again before each of them. Call
 * sends requests with that caller's token, and Body parses the answers. The caller is itself a row
 * in the database, so the expected counts include it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using nlohmann::json;

// The false turns off parse exceptions: a body that is not JSON becomes a discarded value, which
// equals none of the expected objects.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

class UserApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, since it also clears the rows that the rest of the setup inserts: the
    // permission, its link to the admin role, and the caller who holds that role.
    TestDatabase::Get().TruncateAll();
    // The pointer is static, so only the first test starts a process and later tests reuse it with
    // fresh data.
    if (!server_) server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    auto perm = FixtureExec("INSERT INTO permissions (code, description) VALUES ('user.read', '') RETURNING id");
    FixtureExec("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)",
                {EnsureRole("admin").ToString(), std::string(perm.Text(0, 0))});
    caller_ = CreateUser({.email = "caller@x", .name = "Caller", .role_codes = {"admin"}});
    token_ = SignIn(server_->port(), caller_);
  }

  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto headers = Bearer(token_);
    // A request without a body goes out without a content type as well, which is how the
    // empty-body profile update is sent.
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return Http(server_->port(), method, path, headers, body);
  }

  static inline std::unique_ptr<ServerProcess> server_;
  TestUser caller_;
  std::string token_;
};

TEST_F(UserApiTest, ListFiltersPagingAndValidation) {
  // The 24 members, the inactive Dormant and the caller make 26 users, so a limit of 10 gives 3
  // pages. The page "abc" is not a number and falls back to 1.
  for (int i = 0; i < 24; ++i) CreateUser({.email = "u" + std::to_string(i) + "@x", .name = "Member " + std::to_string(i)});
  CreateUser({.email = "off@x", .name = "Dormant", .active = false, .role_codes = {"staff"}});

  auto page = Body(Call("GET", "/api/v1/users?limit=10&page=abc"));
  EXPECT_EQ(page["data"]["pagination"], (json{{"total_count", 26}, {"page", 1}, {"limit", 10}, {"total_pages", 3}}));
  EXPECT_EQ(page["data"]["users"].size(), 10u);

  // Only Dormant is inactive, so is_active=0 finds 1, while "yes" filters nothing and leaves 26.
  // The search ignores case and matches "Member 1" and "Member 10" to "Member 19", which is 11. No
  // user holds both admin and staff, so a total of 1 for role with role_code means the two are not
  // combined.
  struct Case {
    std::string query;
    std::int64_t total;
  } filters[] = {
      {"is_active=0", 1}, {"is_active=yes", 26},  {"role=admin", 1},           {"role_code=staff", 1},
      {"search=member%201", 11}, {"role=admin&role_code=staff", 1}, {"search=nobody", 0},
  };
  for (const auto& f : filters) {
    auto answer = Call("GET", "/api/v1/users?" + f.query);
    ASSERT_EQ(answer.status, 200) << f.query << " " << answer.body;
    EXPECT_EQ(Body(answer)["data"]["pagination"]["total_count"], f.total) << f.query;
  }
  auto empty = Body(Call("GET", "/api/v1/users?search=nobody"));
  EXPECT_EQ(empty["data"]["users"], json::array());
  // An empty result still reports one page, not zero.
  EXPECT_EQ(empty["data"]["pagination"]["total_pages"], 1);
  EXPECT_EQ(Body(Call("GET", "/api/v1/users?role=admin"))["data"]["users"][0]["roles"][0]["code"], "admin");

  // A number outside the range is refused, unlike text that is no number, which falls back to the
  // default. The value staff is accepted as role_code above but refused as role, and a valid
  // role_code beside it does not change that.
  struct Refusal {
    std::string query, message;
  } refusals[] = {{"page=0", "page must be greater than 0"},
                  {"page=-5", "page must be greater than 0"},
                  {"limit=101", "limit cannot exceed 100"},
                  {"role=staff", "invalid user role filter"},
                  {"role=staff&role_code=staff", "invalid user role filter"}};
  for (const auto& r : refusals) {
    auto answer = Call("GET", "/api/v1/users?" + r.query);
    EXPECT_EQ(answer.status, 400) << r.query;
    EXPECT_EQ(Body(answer), (json{{"error", r.message},
                                  {"message", ""},
                                  {"details", {{"entity", "user_validator"}, {"error_code", "310"}}},
                                  {"code", 400}}))
        << r.query;
  }
  // An absurd value is not an integer: the default stays.
  EXPECT_EQ(Body(Call("GET", "/api/v1/users?limit=99999999999999999999"))["data"]["pagination"]["limit"], 10);
  // This is the largest signed 64-bit integer, so it parses, but multiplying it by the limit to
  // get a row offset would not fit in 64 bits. The answer must still be an empty list.
  EXPECT_EQ(Body(Call("GET", "/api/v1/users?page=9223372036854775807"))["data"]["users"], json::array());
}

TEST_F(UserApiTest, ProfileReadAndUpdate) {
  // No profile yet: reading it is a 500 with the read's error; the first update creates it with defaults.
  auto missing = Call("GET", "/api/v1/users/profile");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Body(missing), (json{{"error", "record not found"}, {"message", ""}, {"code", 500}}));

  auto created = Call("PUT", "/api/v1/users/profile", R"({"full_name":"Caller Full","display_name":"","preferences":{"a":1}})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto profile = Body(created)["data"];
  EXPECT_EQ(profile["timezone"], "Asia/Jakarta");
  EXPECT_EQ(profile["locale"], "id-ID");
  EXPECT_EQ(profile["display_name"], "");
  EXPECT_EQ(profile["preferences"], (json{{"a", 1}}));
  EXPECT_EQ(profile["notification_prefs"], json::object());
  // The update answers with null roles, while the GET further down lists them, so a client cannot
  // take the roles from this answer.
  EXPECT_TRUE(profile["roles"].is_null());
  // A phone that was never set is left out of the answer, not sent as null or "".
  EXPECT_FALSE(profile.contains("phone"));

  // An empty full name is answered but not stored.
  auto updated = Body(Call("PUT", "/api/v1/users/profile", R"({"full_name":"","bio":"hello"})"))["data"];
  EXPECT_EQ(updated["full_name"], "");
  EXPECT_EQ(updated["bio"], "hello");
  auto read = Body(Call("GET", "/api/v1/users/profile"))["data"];
  EXPECT_EQ(read["full_name"], "Caller Full");
  EXPECT_EQ(read["roles"][0]["code"], "admin");
  auto other = Body(Call("GET", "/api/v1/users/" + caller_.id.ToString() + "/profile"))["data"];
  EXPECT_EQ(other["bio"], "hello");

  // Covers no body, broken JSON, a wrong member type, preferences that are not an object, and a
  // top level that is not an object. All five share one error text.
  for (const char* body : {"", "{", R"({"bio": 5})", R"({"preferences": [1]})", "[]"}) {
    auto answer = Call("PUT", "/api/v1/users/profile", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(Body(answer)["error"], "Invalid request body") << body;
  }
  EXPECT_EQ(Body(Call("GET", "/api/v1/users/profile"))["data"]["bio"], "hello");  // nothing written

  EXPECT_EQ(Body(Call("GET", "/api/v1/users/not-a-uuid/profile"))["error"], "Invalid user ID");
  // The nil id is well-formed, so it passes as a UUID where "not-a-uuid" does not, yet it is
  // refused with 400 too.
  auto nil = Call("GET", "/api/v1/users/00000000-0000-0000-0000-000000000000/profile");
  EXPECT_EQ(nil.status, 400);
  EXPECT_EQ(Body(nil)["details"]["error_code"], "303");
}

TEST_F(UserApiTest, PasswordChangesOnlyForItsOwner) {
  auto other = CreateUser({.email = "other@x"});
  std::string own = "/api/v1/users/" + caller_.id.ToString() + "/password";

  // The body has the same form as the successful change below; what differs is that the id in the
  // path is not the caller's.
  auto forbidden = Call("PUT", "/api/v1/users/" + other.id.ToString() + "/password",
                        R"({"current_password":"correct-horse-1","new_password":"taken-over-1"})");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(Body(forbidden), (json{{"error", "Forbidden"}, {"message", ""}, {"code", 403}}));
  // SignIn throws when it is refused, so the bare call is the check that the old password still
  // works.
  SignIn(server_->port(), other);  // unchanged

  // "short12" has 7 characters, one below the minimum, and 73 bytes is one above what bcrypt
  // takes. A wrong current password and a failed hash both answer 500, not 400. None of the cases
  // may change the password, since the next step still needs the old one.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, "Invalid request body"},
      {R"({"current_password":"correct-horse-1","new_password":"short12"})", 400,
       "new_password must be at least 8 characters"},
      {R"({"current_password":"wrong-one","new_password":"brand-new-1"})", 500, "current password is incorrect"},
      {R"({"current_password":"correct-horse-1","new_password":")" + std::string(73, 'x') + R"("})", 500,
       "failed to hash new password: bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    auto answer = Call("PUT", own, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(Body(answer)["error"], c.error) << c.body;
  }
  // The new password is four two-byte letters: 4 characters but 8 bytes. It is accepted, so the
  // minimum of 8 is counted in bytes, although the error text speaks of characters.
  auto changed = Call("PUT", own, "{\"current_password\":\"correct-horse-1\",\"new_password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Body(changed), (json{{"message", "Password changed successfully"}}));
  EXPECT_EQ(Call("GET", "/api/v1/users/titles").status, 200);  // the old token stays valid
  // caller_ still carries the old password, so signing in with it has to fail; the next line uses
  // the new one.
  EXPECT_THROW(SignIn(server_->port(), caller_), std::runtime_error);
  SignIn(server_->port(), {caller_.id, caller_.email, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"});
}

TEST_F(UserApiTest, TitlesAndMentions) {
  EXPECT_EQ(Body(Call("GET", "/api/v1/users/titles")), (json{{"titles", json::array()}}));
  // Inserted with Secretary first but expected with Analyst first, so the list does not follow
  // insertion order. The NULL code shows that a title without one omits the member.
  FixtureExec("INSERT INTO titles (name, code) VALUES ('Secretary', 'SEC'), ('Analyst', NULL)");
  auto titles = Body(Call("GET", "/api/v1/users/titles"))["titles"];
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0]["name"], "Analyst");
  EXPECT_FALSE(titles[0].contains("code"));
  EXPECT_EQ(titles[1]["code"], "SEC");

  // Together with the caller this makes 106 active users, enough to go past the cap of 100. Here a
  // limit of 500 is cut to 100, where the user list refuses 101, and count is the number returned,
  // not the number that match.
  for (int i = 0; i < 105; ++i) CreateUser({.email = "m" + std::to_string(i) + "@x", .name = "Mention " + std::to_string(i)});
  CreateUser({.email = "gone@x", .name = "Mention Gone", .active = false});
  auto many = Body(Call("GET", "/api/v1/users/mention?limit=500"));
  EXPECT_EQ(many["users"].size(), 100u);
  EXPECT_EQ(many["count"], 100);
  // "Mention Gone" is the one name that fits the search and that user is inactive, so 0 shows the
  // filter at work. The unreadable limit is not refused.
  auto some = Body(Call("GET", "/api/v1/users/mention?search=mention%20gone&limit=abc"));
  EXPECT_EQ(some["count"], 0);  // only active users
  EXPECT_EQ(Body(Call("GET", "/api/v1/users/mention?search=caller"))["users"][0]["roles"][0]["code"], "admin");
}

}  // namespace
}  // namespace korvane::testing
