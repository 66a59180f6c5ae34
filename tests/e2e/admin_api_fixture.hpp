#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// A running server with two signed-in callers: an administrator who is a member of one department, and
// a clerk without the administrator role or any department. Shared by the suites of the
// administration endpoints.
namespace korvane::e2e {

using OJson = nlohmann::ordered_json;

struct ApiAnswer {
  int status = 0;
  std::string body;
  OJson json;  // discarded when the body is not JSON
};

class AdminApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::ServerProcess>();
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
    department_ = testing::CreateDepartment("Secretariat", "SEC", "/sec");
    testing::NewUser admin_user;
    admin_user.email = "admin@example.test";
    admin_user.role_codes = {"admin"};
    admin_user.departments = {department_};
    testing::NewUser clerk_user;
    clerk_user.email = "clerk@example.test";
    clerk_user.role_codes = {"staff"};
    auto admin = testing::CreateUser(admin_user);
    auto clerk = testing::CreateUser(clerk_user);
    admin_token_ = testing::SignIn(server_->port(), admin);
    clerk_token_ = testing::SignIn(server_->port(), clerk);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // One request; the body is sent as it is (so broken JSON can be sent too).
  static ApiAnswer Call(const std::string& token, const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt,
                        std::map<std::string, std::string> headers = {}) {
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    if (body) headers["Content-Type"] = "application/json";
    auto answer = testing::Http(server_->port(), method, target, headers, body.value_or(""));
    return {answer.status, answer.body, OJson::parse(answer.body, nullptr, false)};
  }
  static ApiAnswer Admin(const std::string& method, const std::string& target,
                         const std::optional<OJson>& body = std::nullopt) {
    return Call(admin_token_, method, target, body ? std::optional(body->dump()) : std::nullopt);
  }
  static ApiAnswer Clerk(const std::string& method, const std::string& target,
                         const std::optional<OJson>& body = std::nullopt) {
    return Call(clerk_token_, method, target, body ? std::optional(body->dump()) : std::nullopt);
  }

  // The data of a successful envelope (checks the envelope's other members too).
  static OJson Data(const ApiAnswer& answer, int status = 200) {
    EXPECT_EQ(answer.status, status) << answer.body;
    if (answer.json.is_discarded() || !answer.json.is_object() || !answer.json.contains("data")) {
      ADD_FAILURE() << "not an envelope: " << answer.body;
      return OJson();
    }
    EXPECT_EQ(answer.json["success"], true);
    EXPECT_TRUE(answer.json["errors"].is_null());
    return answer.json["data"];
  }

  // The plain error answer every handler failure gives.
  static OJson PlainError(int status, const std::string& error) {
    return OJson{{"error", error}, {"message", ""}, {"code", status}};
  }

  static inline std::unique_ptr<testing::ServerProcess> server_;
  static inline Uuid department_;
  static inline std::string admin_token_;
  static inline std::string clerk_token_;
};

}  // namespace korvane::e2e
