#pragma once

#include <string>
#include <vector>

#include "tests/e2e/admin_api_fixture.hpp"

// The incoming-letter suites: a running server, an administrator in the department "SEC" and a clerk
// without department, plus helpers that read what was stored.
namespace korvane::e2e {

class IncomingLetterApiTest : public AdminApiTest {
 protected:
  static constexpr const char* kLetters = "/api/v1/letters/incoming";

  static std::string Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = testing::FixtureExec(sql, params);
    if (rows.empty() || rows.IsNull(0, 0)) return "SQL NULL";
    return std::string(rows.Text(0, 0));
  }
  static int Count(const std::string& table) { return std::stoi(Scalar("SELECT count(*) FROM " + table)); }
  // The stored sequence object, or "SQL NULL" when there is no row.
  static std::string Sequence() {
    return Scalar("SELECT value::text FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE'");
  }
  static void SetSetting(const std::string& key, const std::string& value) {
    testing::FixtureExec(
        "INSERT INTO app_settings (key, value) VALUES (?, ?::jsonb) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {key, value});
  }
  // The action types of the letter's log, oldest first.
  static std::vector<std::string> LogActions(const std::string& letter_id) {
    auto rows = testing::FixtureExec(
        "SELECT action_type FROM letter_incoming_activity_logs WHERE letter_id = ? ORDER BY occurred_at, id",
        {letter_id});
    std::vector<std::string> out;
    for (int r = 0; r < rows.size(); ++r) out.emplace_back(rows.Text(r, 0));
    return out;
  }
  // Registers a letter as the administrator and answers its data.
  static OJson Register(OJson body = OJson::object()) {
    if (!body.contains("subject")) body["subject"] = "A letter";
    return Data(Admin("POST", kLetters, body), 201);
  }
  static std::vector<std::string> Keys(const OJson& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
  }
};

}  // namespace korvane::e2e
