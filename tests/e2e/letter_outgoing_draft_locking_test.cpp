// Bulk adds to a draft at the size limit, and a draft change that meets a status change of the same
// letter, against the running server.
#include <chrono>
#include <future>

#include "tests/e2e/admin_api_fixture.hpp"

namespace korvane::e2e {
namespace {

using testing::FixtureExec;

class OutgoingDraftLocking : public AdminApiTest {
 protected:
  static std::string NewDraft() {
    return std::string(FixtureExec("INSERT INTO letters_outgoing (letter_number, subject, issue_date, status, "
                                   "created_by) VALUES (?, 'Draft', now(), 'draft', ?) RETURNING id",
                                   {"LK-" + Uuid::NewV4().ToString(), Uuid::NewV4().ToString()})
                           .Text(0, 0));
  }
  static std::string Count(const std::string& sql, const std::string& letter) {
    return std::string(FixtureExec(sql, {letter}).Text(0, 0));
  }
  static std::string Recipients(const std::string& letter) {
    return Count("SELECT count(*) FROM letter_outgoing_recipients WHERE letter_id = ?", letter);
  }
  static std::string Logs(const std::string& letter) {
    return Count("SELECT count(*) FROM letter_outgoing_activity_logs WHERE letter_id = ?", letter);
  }
};

// A full list is stored whole in one request, values with quotes, backslashes and braces intact; one
// item more is refused and stores nothing.
TEST_F(OutgoingDraftLocking, AFullListIsStoredWholeAndALongerOneNotAtAll) {
  std::string letter = NewDraft();
  auto list = [](int n) {
    OJson items = OJson::array();
    for (int i = 0; i < n; ++i)
      items.push_back({{"user_id", Uuid::NewV4().ToString()}, {"flag", "f\"" + std::to_string(i) + "\\,{}"}});
    return OJson{{"recipients", items}};
  };
  auto added = Admin("POST", "/api/v1/letters/outgoing/" + letter + "/recipients", list(1000));
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(Recipients(letter), "1000");
  EXPECT_EQ(FixtureExec("SELECT count(*) FROM letter_outgoing_recipients WHERE letter_id = ? AND flag = ?",
                        {letter, "f\"999\\,{}"})
                .Text(0, 0),
            "1");

  std::string other = NewDraft();
  auto refused = Admin("POST", "/api/v1/letters/outgoing/" + other + "/recipients", list(1001));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json, PlainError(400, "too many items: at most 1000 per request"));
  EXPECT_EQ(Recipients(other), "0");
  EXPECT_EQ(Logs(other), "0");
  EXPECT_EQ(Logs(letter), "1");
}

// A change that meets a submission of the same letter waits for it and then sees the new status: it is
// refused and stores nothing, although the letter was a draft when the change arrived.
TEST_F(OutgoingDraftLocking, AChangeWaitsForAConcurrentStatusChangeAndIsRefused) {
  std::string letter = NewDraft();
  auto lease = testing::FixturePool().Acquire(appcontext::Context());
  ASSERT_TRUE(lease.has_value());
  auto run = [&](const std::string& sql) {
    auto r = (*lease)->Exec(sql, {}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  run("BEGIN");
  run("SELECT id FROM letters_outgoing WHERE id = '" + letter + "' FOR UPDATE");
  run("UPDATE letters_outgoing SET status = 'pending_approval' WHERE id = '" + letter + "'");

  auto change = std::async(std::launch::async, [&] {
    return Admin("POST", "/api/v1/letters/outgoing/" + letter + "/recipients",
                 OJson{{"recipients", {{{"flag", "late"}}}}});
  });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the change did not wait for the letter's lock";
  run("COMMIT");
  auto answer = change.get();
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.json, PlainError(500, "unsupported data"));
  EXPECT_EQ(Recipients(letter), "0");
  EXPECT_EQ(Logs(letter), "0");
}

}  // namespace
}  // namespace korvane::e2e
