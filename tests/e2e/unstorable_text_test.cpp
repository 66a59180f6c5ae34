#include <fmt/format.h>

#include "tests/e2e/admin_api_fixture.hpp"

// Text the database cannot store — a NUL (raw, or \u0000 in JSON) or bytes that are not UTF-8 — in a
// path parameter, a query parameter, a JSON body or an upload's file name is refused where the route
// binds it, with the route's own answer for input it cannot read; nothing reaches the database.
namespace korvane::e2e {
namespace {

using testing::FixtureExec;

class UnstorableText : public AdminApiTest {};

std::string Plain400(const std::string& error) { return fmt::format(R"({{"error":"{}","message":"","code":400}})", error); }

TEST_F(UnstorableText, IsRefusedAtTheBinderWithTheRoutesOwnAnswer) {
  std::string letter = Data(Admin("POST", "/api/v1/letters/incoming", OJson{{"subject", "S"}}), 201)["id"];
  // A caller who may also read the user directory.
  auto permission = FixtureExec("INSERT INTO permissions (code, description) VALUES ('user.read', '') RETURNING id");
  FixtureExec("INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)",
              {testing::EnsureRole("admin").ToString(), std::string(permission.Text(0, 0))});
  std::string token = testing::SignIn(
      server_->port(), testing::CreateUser({.email = "reader@example.test", .role_codes = {"admin"},
                                            .departments = {department_}}));
  const std::string query_refused =
      R"({"error":"invalid query parameters","message":"","details":{"entity":"user_validator","error_code":"310"},"code":400})";
  const std::string upload =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\xff.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "hi\r\n--b--\r\n";
  struct Case {
    const char* what;
    std::string method, target, body, content_type = "application/json";
    int status = 400;
    std::string answer;
  } cases[] = {
      // path parameters
      {"overlong form in a key", "GET", "/api/v1/onlyoffice/session/%C0%AE", "", "", 400,
       Plain400("document key is required")},
      {"NUL in a key", "GET", "/api/v1/onlyoffice/session/a%00b", "", "", 400, Plain400("document key is required")},
      {"editor callback key", "POST", "/api/v1/onlyoffice/callback/k%FF", R"({"status":1})", "application/json", 400,
       R"({"error":1})"},
      // query parameters
      {"user search NUL", "GET", "/api/v1/users?search=%00", "", "", 400, query_refused},
      {"user role code not UTF-8", "GET", "/api/v1/users?role_code=%C3%28", "", "", 400, query_refused},
      {"mention search surrogate", "GET", "/api/v1/users/mention?search=%ED%A0%80", "", "", 400,
       Plain400("invalid query parameters")},
      {"outgoing list", "GET", "/api/v1/letters/outgoing?q=a%00", "", "", 400, Plain400("invalid query parameters")},
      {"incoming list", "GET", "/api/v1/letters/incoming?q=%FF", "", "", 400, Plain400("invalid query")},
      {"institution search", "GET", "/api/v1/master/institutions?search=%00", "", "", 400,
       Plain400("invalid query parameters")},
      {"department search", "GET", "/api/v1/master/departments?search=%C0%80", "", "", 400,
       Plain400("invalid query parameters")},
      // JSON bodies: \u0000 in a value or a key (a jsonb member), and raw bytes that are not UTF-8
      {"label name", "POST", "/api/v1/master/labels", R"({"name":"a\u0000b"})", "application/json", 400,
       Plain400("invalid body")},
      {"discussion mentions key", "POST", "/api/v1/letters/discussions/" + letter,
       R"({"message":"m","mentions":{"x\u0000":1}})", "application/json", 400, Plain400("invalid request body")},
      {"raw bytes not UTF-8", "POST", "/api/v1/letters/discussions/" + letter, "{\"message\":\"\xc3\x28\"}",
       "application/json", 400, Plain400("invalid request body")},
      {"profile", "PUT", "/api/v1/users/profile", R"({"bio":"\u0000"})", "application/json", 400,
       R"({"error":"Invalid request body","message":"","details":{"entity":"user_validator","error_code":"303"},"code":400})"},
      {"sign-in", "POST", "/api/v1/auth/login", R"({"email":"a\u0000@x","password":"p"})", "application/json", 400,
       R"({"error":"validation_error","message":"Invalid request body","details":{"entity":"auth_handler","error_code":"303"},"code":400})"},
      {"editor configuration", "POST", "/api/v1/onlyoffice/config", R"({"document_id":"\u0000"})", "application/json",
       400, Plain400("invalid request body: json: a string holds a NUL character")},
      // the upload's file name
      {"upload file name", "POST", "/api/v1/files/documents", upload, "multipart/form-data; boundary=b", 400,
       Plain400("file is required")},
      // an escaped backslash before "u0000" is plain text, and is stored
      {"escaped backslash", "POST", "/api/v1/master/labels", R"({"name":"a\\u0000"})", "application/json", 201, ""},
  };
  auto rows = [] { return std::string(FixtureExec(
                                          "SELECT (SELECT count(*) FROM labels) + (SELECT count(*) FROM "
                                          "letter_incoming_discussions) + (SELECT count(*) FROM user_profiles)")
                                          .Text(0, 0)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = rows();
    std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + token}};
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto answer = testing::Http(server_->port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, c.answer);
      EXPECT_EQ(rows(), before) << "written although refused";
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
