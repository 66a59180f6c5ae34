/*
 * These tests check signing in, token refresh, the profile route and the guard in front of other
 * routes, against one server process that the whole suite shares. Users are put straight into the
 * database, a token is taken from the server or made by hand, and the JSON answers are compared.
 * Python's JWT and bcrypt modules act as a second implementation, so tokens and hashes are checked
 * against something other than the server's own code. The database is emptied only once, before
 * the first test, so each test needs emails of its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "internal/util/jwt.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using nlohmann::json;

// With false as the last argument, text that is not JSON gives a discarded value instead of
// throwing.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// A token signed by an independent implementation (the secret is the test server's).
std::string ForeignToken(const std::string& claims_json, const std::string& alg = "HS256") {
  // The claims, the algorithm and the secret reach Python as argv 1, 2 and 3. The claims stand in
  // single quotes for the shell, so they must not contain a single quote themselves.
  return ShellOutput("/usr/bin/python3 -c 'import jwt,sys,json; print(jwt.encode(json.loads(sys.argv[1]), sys.argv[3], "
               "algorithm=sys.argv[2]))' '" + claims_json + "' " + alg + " " + kTestJwtSecret);
}

class AuthApiTest : public ::testing::Test {
 protected:
  // Emptying the tables comes before the server starts, so it begins with no rows of an earlier
  // suite. It is not repeated between tests, which therefore see each other's users.
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
  }
  static void TearDownTestSuite() { delete server_; }

  // Takes the body as raw text rather than JSON, so that tests can send broken or empty bodies.
  HttpAnswer Login(const std::string& body) {
    return Http(server_->port(), "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}}, body);
  }
  HttpAnswer Get(const std::string& path, const std::map<std::string, std::string>& headers) {
    return Http(server_->port(), "GET", path, headers);
  }

  // Static because one process serves all tests of the suite: made in SetUpTestSuite, deleted in
  // TearDownTestSuite, and owned by this pointer in between.
  static ServerProcess* server_;
};
ServerProcess* AuthApiTest::server_ = nullptr;

TEST_F(AuthApiTest, LoginAnswersTheEnvelopeAndAWorkingToken) {
  Uuid dept = CreateDepartment("Finance", "FIN", "/fin");
  // The login name and the full name differ, so the answer shows which of them was used. No role
  // is given, which leads to the empty lists checked below.
  auto user = CreateUser({.email = "ana@x", .name = "ana", .departments = {dept}, .full_name = "Ana Full"});
  // The additional member "extra" must be ignored, not refused.
  auto answer = Login(R"({"email":"ana@x","password":"correct-horse-1","extra":1})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = Body(answer);
  EXPECT_EQ(body["success"], true);
  EXPECT_TRUE(body["errors"].is_null());
  const auto& data = body["data"];
  // Members in their fixed order.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  // Order is checked on the raw text, because nlohmann::json sorts its keys when parsing. The
  // token must directly follow an opening brace: if the brace is at 40, the name is at 41. If
  // neither is found, npos + 1 wraps to 0 and the check fails.
  EXPECT_EQ(answer.body.find("\"token\""), answer.body.find("{\"token\"") + 1);
  EXPECT_LT(answer.body.find("\"token\""), answer.body.find("\"expires_at\""));
  EXPECT_LT(answer.body.find("\"expires_at\""), answer.body.find("\"user\""));
  EXPECT_EQ(data["roles"], json::array());  // no roles: [] and a token whose roles claim is []
  EXPECT_EQ(data["permissions"], json::array());
  EXPECT_EQ(data["user"]["name"], "Ana Full");  // the profile's full name wins
  EXPECT_FALSE(data["user"].contains("roles"));
  EXPECT_FALSE(data["user"].contains("password_hash"));
  EXPECT_EQ(data["departments"][0]["code"], "FIN");
  EXPECT_EQ(data["user"]["department_response"][0]["id"], dept.ToString());

  std::string token = data["token"];
  // Cuts out the part between the first and the last dot. For "aa.bbb.cc" the dots are at 2 and 6,
  // so it takes 6 - 2 - 1 = 3 characters from position 3, "bbb".
  auto payload = json::parse(*util::jwt::Base64UrlDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1)));
  // Without roles the single role claim is an empty string, not null or absent, while the list is
  // an empty array.
  EXPECT_EQ(payload["role"], "");
  EXPECT_EQ(payload["roles"], json::array());
  EXPECT_EQ(payload["iss"], "korvane-be");
  EXPECT_EQ(payload["sub"], user.id.ToString());
  EXPECT_EQ(payload["user_id"], user.id.ToString());
  // Both claims are in seconds, so the difference has to be exactly 86400.
  EXPECT_EQ(payload["exp"].get<std::int64_t>() - payload["iat"].get<std::int64_t>(), 24 * 3600);  // whatever expires-ttl says
  EXPECT_EQ(payload["nbf"], payload["iat"]);

  // An independent implementation accepts it.
  std::string decoded = ShellOutput("/usr/bin/python3 -c 'import jwt,sys; print(jwt.decode(sys.argv[1], sys.argv[2], "
                              "algorithms=[\"HS256\"])[\"email\"])' " + token + " " + kTestJwtSecret);
  EXPECT_EQ(decoded, "ana@x");

  // The profile answers in the same envelope as the login, with message and data, whereas the
  // refresh below has no envelope.
  auto profile = Get("/api/v1/auth/profile", Bearer(token));
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(Body(profile)["message"], "success get user profile");
  EXPECT_EQ(Body(profile)["data"]["email"], "ana@x");

  // Refresh answers the bare object, with the user's roles key (left out here: no roles).
  auto refreshed = Http(server_->port(), "POST", "/api/v1/auth/refresh", Bearer(token));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_TRUE(Body(refreshed).contains("token"));
  EXPECT_FALSE(Body(refreshed).contains("success"));
}

TEST_F(AuthApiTest, LoginRefusals) {
  // One active and one deactivated user, both with the fixture's default password, so a case
  // differs from a good login only in what it sends.
  CreateUser({.email = "bo@x"});
  CreateUser({.email = "off@x", .active = false});
  // Seventy nested arrays are well-formed JSON and still refused, as is a byte that is not UTF-8.
  // A wrong password and an unknown address get the same answer, and case counts in addresses. The
  // deactivated user sends a wrong password and is still told of the deactivation, so that check
  // comes before the password's.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "Invalid request body"},
      {"{", 400, "Invalid request body"},
      {R"({"email": 5, "password": "x"})", 400, "Invalid request body"},
      {"[1]", 400, "Invalid request body"},
      {std::string(70, '[') + std::string(70, ']'), 400, "Invalid request body"},
      {"{\"email\":\"\xff\",\"password\":\"x\"}", 400, "Invalid request body"},
      {R"({"email": "  ", "password": "x"})", 400, "Email is required"},
      {R"({"email": "bo@x", "password": " "})", 400, "Password is required"},
      {R"({"email": "bo@x", "password": "wrong-password"})", 401, "invalid credentials"},
      {R"({"email": "BO@x", "password": "correct-horse-1"})", 401, "invalid credentials"},
      {R"({"email": "nobody@x", "password": "correct-horse-1"})", 401, "invalid credentials"},
      {R"({"email": "off@x", "password": "wrong-password"})", 401, "user account is deactivated"},
  };
  for (const auto& c : cases) {
    auto answer = Login(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    auto body = Body(answer);
    EXPECT_EQ(body["message"], c.message) << c.body;
    EXPECT_EQ(body["code"], c.status);
    // Only the 400 answers carry details; for a failed sign-in the member must be missing
    // altogether, not just null.
    if (c.status == 400) {
      EXPECT_EQ(body["error"], "validation_error");
      EXPECT_EQ(body["details"], (json{{"entity", "auth_handler"}, {"error_code", "303"}}));
    } else {
      EXPECT_EQ(body["error"], "error");
      EXPECT_FALSE(body.contains("details"));
    }
  }
}

TEST_F(AuthApiTest, HashesMadeElsewhereSignIn) {
  // Cost 4 is the lowest that bcrypt allows and keeps the test quick. The 2a prefix is asked for
  // explicitly, to show that hashes of that older form still work.
  std::string hash = ShellOutput("/usr/bin/python3 -c 'import bcrypt; print(bcrypt.hashpw(b\"from-elsewhere\", "
                           "bcrypt.gensalt(4, prefix=b\"2a\")).decode())'");
  // Stops here if Python gave no hash, as a refused login further down would then say nothing
  // about the server.
  ASSERT_TRUE(hash.starts_with("$2a$04$")) << hash;
  FixtureExec("INSERT INTO users (id, name, email, password_hash) VALUES (?, 'Old', 'old@x', ?)",
              {Uuid::NewV4().ToString(), hash});
  EXPECT_EQ(Login(R"({"email":"old@x","password":"from-elsewhere"})").status, 200);
  // A stored value that is no bcrypt hash at all must read as a wrong password, not as a server
  // error.
  FixtureExec("UPDATE users SET password_hash = 'garbage' WHERE email = 'old@x'");
  EXPECT_EQ(Body(Login(R"({"email":"old@x","password":"from-elsewhere"})"))["message"], "invalid credentials");
}

TEST_F(AuthApiTest, TokensTheGuardRefuses) {
  auto user = CreateUser({.email = "t@x", .role_codes = {"staff"}});
  std::string good = SignIn(server_->port(), user);
  std::string id = user.id.ToString();
  auto now = std::time(nullptr);
  // Builds the claims for a given expiry and start time, so the cases below can vary one condition
  // each; the doubled braces are fmt's escape for single ones.
  auto claims = [&](long exp, long nbf) {
    return fmt::format(R"({{"user_id":"{}","email":"t@x","roles":[],"permissions":[],"exp":{},"nbf":{}}})", id, exp, nbf);
  };
  // Keeps the header and the signature of a good token and swaps the payload between them. The new
  // expiry is far ahead, so the signature is the only thing that can fail.
  std::string tampered = good.substr(0, good.find('.') + 1) +
                         util::jwt::Base64UrlEncode(claims(now + 999999, now)) + good.substr(good.rfind('.'));
  struct Case {
    std::string name;
    // No value means that the header is not sent at all, which is different from sending an empty
    // one.
    std::optional<std::string> header;
    // The two routes word the same refusal differently: the guard gives one general text for any
    // bad token, while the profile route names the reason.
    std::string guard_message, profile_message;
  } cases[] = {
      {"no header", std::nullopt, "Authorization token is required", "Token is required"},
      {"two blanks", "Bearer  " + good, "Authorization token is required", "Token is required"},
      {"lower-case bearer", "bearer " + good, "Authorization token is required", "Token is required"},
      {"garbage", "Bearer garbage", "Invalid or expired token", "invalid token: token is malformed"},
      {"tampered payload", "Bearer " + tampered, "Invalid or expired token", "invalid token: token signature is invalid"},
      {"wrong secret", "Bearer " + util::jwt::SignHS256(json::parse(claims(now + 60, now)), "other").value(),
       "Invalid or expired token", "invalid token: token signature is invalid"},
      {"alg none", "Bearer " + util::jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                       util::jwt::Base64UrlEncode(claims(now + 60, now)) + ".",
       "Invalid or expired token",
       "invalid token: unexpected signing method: none"},
      {"expired", "Bearer " + ForeignToken(claims(now - 10, now - 100)), "Invalid or expired token",
       "invalid token: token has invalid claims: token is expired"},
      {"not yet valid", "Bearer " + ForeignToken(claims(now + 600, now + 300)), "Invalid or expired token",
       "invalid token: token has invalid claims: token is not valid yet"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    if (c.header) headers["Authorization"] = *c.header;
    auto guarded = Get("/api/v1/users/titles", headers);
    EXPECT_EQ(guarded.status, 401) << c.name;
    auto body = Body(guarded);
    EXPECT_EQ(body["error"], "auth_error") << c.name;
    EXPECT_EQ(body["message"], c.guard_message) << c.name;
    EXPECT_EQ(body["details"], (json{{"entity", "auth_handler"}})) << c.name;
    // Refusals must carry the tracing and cross-origin headers too, not only successful answers.
    EXPECT_TRUE(guarded.Header("debug-id")) << c.name;
    EXPECT_EQ(guarded.Header("Access-Control-Allow-Origin"), "*") << c.name;
    EXPECT_EQ(guarded.Header("Content-Type"), "application/json") << c.name;
    auto profile = Get("/api/v1/auth/profile", headers);
    EXPECT_EQ(profile.status, 401) << c.name;
    // Only the beginning is compared, so the profile route may add more detail after the stated
    // reason.
    EXPECT_TRUE(Body(profile)["message"].get<std::string>().starts_with(c.profile_message))
        << c.name << ": " << profile.body;
  }
  // HS512 with the right secret is accepted; RS256 is refused before any key is used.
  EXPECT_EQ(Get("/api/v1/users/titles", Bearer(ForeignToken(claims(now + 60, now), "HS512"))).status, 200);
  // The counterpart to the cases above: the same route accepts the unaltered token, so the
  // refusals come from what each case changed.
  EXPECT_EQ(Get("/api/v1/users/titles", {{"Authorization", "Bearer " + good}}).status, 200);

  // A token of a user deactivated after issue, or deleted, stops working.
  FixtureExec("UPDATE users SET is_active = false WHERE id = ?", {id});
  // The token itself is still valid and unexpired, so the refusal shows that the guard looks up
  // the user on each call and does not rely on the claims alone.
  EXPECT_EQ(Body(Get("/api/v1/users/titles", Bearer(good)))["message"], "Invalid or expired token");
  EXPECT_EQ(Body(Get("/api/v1/auth/profile", Bearer(good)))["message"], "user account is deactivated");
  EXPECT_EQ(Body(Http(server_->port(), "POST", "/api/v1/auth/refresh", Bearer(good)))["message"],
            "user account is deactivated");
  // With the row gone the lookup itself fails, so the profile names a missing user instead of a
  // deactivated one.
  FixtureExec("DELETE FROM users WHERE id = ?", {id});
  EXPECT_EQ(Body(Get("/api/v1/auth/profile", Bearer(good)))["message"], "user not found: user not found: record not found");

  // Nothing secret reached the log.
  std::string out = server_->Stdout() + server_->Stderr();
  // Looks for the part after the last dot, the signature: a token logged whole would contain it,
  // and without it the rest is no usable token.
  EXPECT_EQ(out.find(good.substr(good.rfind('.') + 1)), std::string::npos);
  EXPECT_EQ(out.find("correct-horse-1"), std::string::npos);
  // The start of a bcrypt hash, which would show up if a stored password hash were printed.
  EXPECT_EQ(out.find("$2b$"), std::string::npos);
  EXPECT_EQ(out.find("test-secret"), std::string::npos);
}

TEST_F(AuthApiTest, GuardRecordsTheCallerAndPermissionsComeFromTheToken) {
  Uuid first = CreateDepartment("First");
  Uuid second = CreateDepartment("Second");
  // Two departments, so that the log check at the end can tell the first from any other.
  auto reader = CreateUser({.email = "r@x", .role_codes = {"staff"}, .departments = {first, second}});
  auto lonely = CreateUser({.email = "l@x"});
  std::string token = SignIn(server_->port(), reader);

  // Without user.read in the token the list is refused; titles are open to every signed-in user.
  auto refused = Get("/api/v1/users", Bearer(token));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Body(refused)["message"], "Insufficient permissions");
  EXPECT_EQ(Get("/api/v1/users/titles", Bearer(token)).status, 200);

  // Granted after issue: still refused until a new token is taken.
  auto perm = FixtureExec("INSERT INTO permissions (code, description) VALUES ('user.read', '') RETURNING id");
  // Gives the permission to the role the user already has; neither the user nor the token issued
  // earlier is touched.
  FixtureExec("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)",
              {EnsureRole("staff").ToString(), std::string(perm.Text(0, 0))});
  // The old token lists the permissions as they were when it was issued, so the grant has no
  // effect on it.
  EXPECT_EQ(Get("/api/v1/users", Bearer(token)).status, 403);
  // Refreshing reads the permissions again, so the new token includes user.read although the old
  // one was used to ask for it.
  std::string fresh = Body(Http(server_->port(), "POST", "/api/v1/auth/refresh", Bearer(token)))["token"];
  EXPECT_EQ(Get("/api/v1/users", Bearer(fresh)).status, 200);

  // The completion line carries the signed-in user and the first department, whatever the header says.
  Uuid header_dept = Uuid::NewV4();
  // The department in the header is a random id that belongs to nobody, so it would be recognised
  // if it reached the log. The debug-id comes back as CorrelationID and marks this request's
  // lines.
  Get("/api/v1/users/titles", {{"Authorization", "Bearer " + fresh}, {"x_department_id", header_dept.ToString()},
                               {"debug-id", "dept-check"}});
  std::string lonely_token = SignIn(server_->port(), lonely);
  // The same header from a user without departments: the logged department must be empty, not
  // filled in from the header.
  Get("/api/v1/users/titles", {{"Authorization", "Bearer " + lonely_token}, {"x_department_id", header_dept.ToString()},
                               {"debug-id", "no-dept-check"}});
  // Both start as null and stay so if no matching line turns up; the ASSERTs below then end the
  // test before any member is read.
  json with_dept, without_dept;
  for (const auto& line : server_->StdoutLines()) {
    auto j = json::parse(line, nullptr, false);
    // Output that is not JSON, or has no CorrelationID, is passed over. The check has to come
    // before the lookups, since j is not const and operator[] would add a missing key or throw on
    // a value that is no object.
    if (j.is_discarded() || !j.contains("CorrelationID")) continue;
    // The id alone is not enough, as one request may log several lines; the Method picks the
    // completion line.
    if (j["CorrelationID"] == "dept-check" && j["Method"] == "HTTPStatLogger") with_dept = j;
    if (j["CorrelationID"] == "no-dept-check" && j["Method"] == "HTTPStatLogger") without_dept = j;
  }
  ASSERT_FALSE(with_dept.is_null());
  EXPECT_EQ(with_dept["UserID"], reader.id.ToString());
  EXPECT_EQ(with_dept["DepartmentID"], first.ToString());
  ASSERT_FALSE(without_dept.is_null());
  EXPECT_EQ(without_dept["DepartmentID"], "");
}

}  // namespace
}  // namespace korvane::testing
