/*
 * Builds the rows that tests need and signs test users in over HTTP. The row helpers go through
 * FixtureExec, which runs on a pool of its own and throws when a statement fails, so a broken
 * setup stops the test at once instead of showing up later as a wrong result.
 */
#include "tests/support/fixtures.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/db/query.hpp"
#include "internal/util/password.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {

db::Pool& FixturePool() {
  static std::shared_ptr<db::Pool> pool = TestDatabase::Get().NewPool(2);
  return *pool;
}

db::Rows FixtureExec(const std::string& sql, const db::Params& params) {
  auto rows = FixturePool().Run(appcontext::Context{}, db::Rebind(sql), params);
  if (!rows) throw std::runtime_error("fixture statement failed: " + rows.error().message());
  return *rows;
}

// The update on conflict changes nothing but is needed: with DO NOTHING an existing role would
// return no row, and RETURNING could not give its id. An existing role keeps its name.
Uuid EnsureRole(const std::string& code, const std::string& name) {
  auto rows = FixtureExec(
      "INSERT INTO roles (name, code, description) VALUES (?, ?, '') ON CONFLICT (code) DO UPDATE SET code = "
      "EXCLUDED.code RETURNING id",
      {name.empty() ? code : name, code});
  return *Uuid::Parse(rows.Text(0, 0));
}

Uuid CreateDepartment(const std::string& name, const std::string& code, const std::string& path) {
  // An empty code becomes SQL NULL.
  auto rows = FixtureExec("INSERT INTO departments (name, code, path) VALUES (?, ?, ?) RETURNING id",
                          {name, code.empty() ? db::Param() : db::Param(code), path});
  return *Uuid::Parse(rows.Text(0, 0));
}

TestUser CreateUser(const NewUser& person) {
  auto hash = util::HashPassword(person.password, 4);  // the lowest cost keeps suites fast; sign-in reads any cost
  if (!hash) throw std::runtime_error(hash.error().message());
  Uuid id = Uuid::NewV4();
  FixtureExec("INSERT INTO users (id, name, email, password_hash, is_active) VALUES (?, ?, ?, ?, ?)",
              {id.ToString(), person.name, person.email, *hash, person.active ? "true" : "false"});
  // One insert per listed code, so a code given twice makes two membership rows.
  for (const auto& code : person.role_codes)
    FixtureExec("INSERT INTO user_role (user_id, role_id) VALUES (?, ?)", {id.ToString(), EnsureRole(code).ToString()});
  for (const auto& department : person.departments)
    FixtureExec("INSERT INTO user_department (user_id, department_id) VALUES (?, ?)",
                {id.ToString(), department.ToString()});
  if (person.full_name)
    FixtureExec("INSERT INTO user_profiles (user_id, full_name) VALUES (?, ?)", {id.ToString(), *person.full_name});
  // The plain password is handed back because the table gets only its hash, and SignIn needs the
  // original.
  return {id, person.email, person.password};
}

std::string SignIn(int port, const TestUser& user) {
  nlohmann::json body = {{"email", user.email}, {"password", user.password}};
  auto answer = Http(port, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}}, body.dump());
  // Parsing without exceptions lets a non-JSON answer reach the error below, which reports its
  // status and body.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || parsed.is_discarded() || !parsed.contains("data"))
    throw std::runtime_error("sign-in failed: " + std::to_string(answer.status) + " " + answer.body);
  return parsed["data"]["token"].get<std::string>();
}

std::map<std::string, std::string> Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace korvane::testing
