#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/postgres.hpp"
#include "internal/util/uuid.hpp"

// Rows most end-to-end suites need: users with roles and departments, and a signed-in caller.
namespace korvane::testing {

struct TestUser {
  Uuid id;
  std::string email;
  std::string password;
};

struct NewUser {
  std::string email = {};
  std::string password = "correct-horse-1";
  std::string name = "Test User";
  bool active = true;
  std::vector<std::string> role_codes = {};   // roles are created when missing
  std::vector<Uuid> departments = {};         // current memberships, in this order
  std::optional<std::string> full_name = {};  // a profile row when given
};

// The pool the fixtures write through (the test database, as the ordinary role).
db::Pool& FixturePool();
// Runs one statement with "?" placeholders; throws on failure.
db::Rows FixtureExec(const std::string& sql, const db::Params& params = {});

Uuid EnsureRole(const std::string& code, const std::string& name = "");
Uuid CreateDepartment(const std::string& name, const std::string& code = "", const std::string& path = "/");
TestUser CreateUser(const NewUser& person);

// Signs in through the API and answers the bearer token (throws when sign-in fails).
std::string SignIn(int port, const TestUser& user);
std::map<std::string, std::string> Bearer(const std::string& token);

}  // namespace korvane::testing
