/*
 * Drives the letter numbering endpoints over HTTP and checks the answers against the database. A
 * scheme is stored per kind with PUT, and letters registered afterwards draw their numbers from
 * it; the numbers list then shows what was issued, what became void through a deletion and where a
 * sequence has holes. Schemes are written as administrator, while the clerk's calls probe what
 * other users may do. Expected years and months come from the database clock or from a number just
 * issued, so they follow the day on which the tests run.
 */
#include <string>
#include <vector>

#include "internal/util/time.hpp"
#include "tests/e2e/incoming_letter_fixture.hpp"

namespace korvane::e2e {
namespace {

class NumberingApi : public IncomingLetterApiTest {
 protected:
  static constexpr const char* kSchemes = "/api/v1/setting/numbering";
  static constexpr const char* kNumbers = "/api/v1/letters/numbers";
  // The scheme a kind reads back as while nothing is stored for it. Tests also start from it to
  // build the result of a partial PUT, so a changed server default has to be changed here too.
  static OJson Default() {
    return OJson{{"format", "{prefix}{seq}"}, {"reset", "never"}, {"width", 4}, {"time_zone", "UTC"}};
  }
  // Looked up by email at run time because the id is not fixed in the tests; it is what voided_by
  // must hold after a deletion by the administrator.
  static std::string AdminId() { return Scalar("SELECT id::text FROM users WHERE email = 'admin@example.test'"); }
};

TEST_F(NumberingApi, SchemesAreStoredWithTheirDefaultsAndOnlyAdministratorsWriteThem) {
  // Needs a database in which no scheme has been stored yet. The read is done as clerk, which
  // shows that reading is open to users who may not write.
  EXPECT_EQ(Data(Clerk("GET", kSchemes)), (OJson{{"incoming", Default()}, {"outgoing", Default()}}));

  // Differs from the default in all four members, so a member that the server dropped or replaced
  // would show in the comparison.
  OJson yearly{{"format", "IN/{yyyy}/{seq}"}, {"reset", "yearly"}, {"width", 3}, {"time_zone", "Europe/Berlin"}};
  EXPECT_EQ(Data(Admin("PUT", std::string(kSchemes) + "/incoming", yearly)), yearly);
  // Absent and null members take the defaults; unknown ones are ignored.
  OJson partial{{"format", "{prefix}-{seq}"}, {"width", nullptr}, {"note", "x"}};
  // Only the format was really given: the null width comes back as 4, the absent reset and time
  // zone as never and UTC, and the unknown note is gone.
  OJson stored = Default();
  stored["format"] = "{prefix}-{seq}";
  EXPECT_EQ(Data(Admin("PUT", std::string(kSchemes) + "/outgoing", partial)), stored);
  EXPECT_EQ(Data(Clerk("GET", kSchemes)), (OJson{{"incoming", yearly}, {"outgoing", stored}}));

  // The body is a valid scheme, so the 403 can come from the caller's role and not from the
  // content.
  auto refused = Clerk("PUT", std::string(kSchemes) + "/incoming", Default());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Data(Clerk("GET", kSchemes))["incoming"], yearly);

  // The next letter is numbered by the scheme.
  std::string year = Scalar("SELECT to_char(now() AT TIME ZONE 'Europe/Berlin', 'YYYY')");
  // Width 3 pads the first sequence number to 001. The year is taken in Berlin because the scheme
  // counts in that zone: during the last hour of the UTC year Berlin is already in the next one.
  EXPECT_EQ(Register()["letter_number"], "IN/" + year + "/001");
}

TEST_F(NumberingApi, BadSchemesAreRefusedWithTheirReasonAndNothingIsStored) {
  const std::string incoming = std::string(kSchemes) + "/incoming";
  // A prefix of 40 characters: with {seq} counted at 12 digits "{prefix}{seq}" needs 52, and 13
  // literal characters more make 65.
  SetSetting("INCOMING_LETTER_PREFIX", R"({"value": ")" + std::string(40, 'P') + R"("})");
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::string invalid = "invalid numbering scheme: ";
  // Members a body leaves out take their defaults, so each scheme fails for one reason. Of the two
  // monthly formats one lacks {mm} and the other lacks the year, and both get the same message.
  const std::vector<Case> cases = {
      {incoming, R"({"format": "{prefix}{day}{seq}"})", 400, invalid + "unknown token {day} in format"},
      {incoming, R"({"format": "{prefix}"})", 400, invalid + "format must contain {seq}"},
      {incoming, R"({"format": "{prefix}{seq}", "reset": "yearly"})", 400,
       invalid + "a yearly reset needs {yyyy} or {yy} in the format"},
      {incoming, R"({"format": "{yyyy}{seq}", "reset": "monthly"})", 400,
       invalid + "a monthly reset needs {mm} and {yyyy} or {yy} in the format"},
      {incoming, R"({"format": "{mm}{seq}", "reset": "monthly"})", 400,
       invalid + "a monthly reset needs {mm} and {yyyy} or {yy} in the format"},
      {incoming, R"({"reset": "weekly"})", 400, invalid + "reset must be never, yearly or monthly"},
      {incoming, R"({"width": 0})", 400, invalid + "width must be a whole number from 1 to 12"},
      {incoming, R"({"width": 13})", 400, invalid + "width must be a whole number from 1 to 12"},
      {incoming, R"({"width": 4.5})", 400, invalid + "width must be a whole number from 1 to 12"},
      {incoming, R"({"width": "4"})", 400, invalid + "width must be a whole number from 1 to 12"},
      {incoming, R"({"time_zone": "Mars/Olympus"})", 400, invalid + "unknown time zone Mars/Olympus"},
      {incoming, R"({"time_zone": "UTC+3"})", 400, invalid + "unknown time zone UTC+3"},
      {incoming, R"({"format": 7})", 400, invalid + "format must be text"},
      {incoming, R"({"format": "{seq}\n"})", 400, invalid + "format holds a character a letter number cannot"},
      {incoming, R"({"format": "{prefix}{seq}-13-chars-xxx"})", 400,
       invalid + "a number could have 65 characters, more than 64"},
      {incoming, R"([1])", 400, invalid + "the scheme must be a JSON object"},
      {incoming, R"({"format":)", 400, invalid + "the body is not JSON"},
      {std::string(kSchemes) + "/internal", R"({})", 400, "invalid kind: must be incoming or outgoing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Sent as raw text instead of through Admin with a JSON value, because one of the bodies
    // breaks off in the middle and could not be built as an OJson.
    auto answer = Call(admin_token_, "PUT", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json, PlainError(c.status, c.error));
  }
  // Counted once after the whole table has run, so a refused body that was stored all the same
  // shows up here.
  EXPECT_EQ(Scalar("SELECT count(*) FROM app_settings WHERE key LIKE '%NUMBERING'"), "0");
  // One character less fits: 64.
  EXPECT_EQ(Admin("PUT", incoming, OJson{{"format", "{prefix}{seq}-12-chars-xx"}}).status, 200);
}

TEST_F(NumberingApi, ASchemeThatWouldRepeatAnIssuedNumberIsRefusedAndTheOldOneStaysInUse) {
  const std::string incoming = std::string(kSchemes) + "/incoming";
  OJson monthly{{"format", "{yyyy}{mm}{seq}"}, {"reset", "monthly"}, {"width", 4}, {"time_zone", "UTC"}};
  Data(Admin("PUT", incoming, monthly));
  // With this format a letter registered in March 2026 gets 2026030001: four digits of year, two
  // of month, four of sequence.
  std::string first = Register()["letter_number"];
  // Yearly with the same format: the year's counter would start over and give this month's numbers again.
  OJson yearly = monthly;
  yearly["reset"] = "yearly";
  // The monthly counter belongs to one month, the yearly one would begin at 1 for the year. In
  // March 2026 its first number would again read 2026030001, which is why the message must name
  // exactly the number held in first.
  auto refused = Admin("PUT", incoming, yearly);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json,
            PlainError(400, "invalid numbering scheme: it could give " + first + " again, a number already issued"));
  EXPECT_EQ(Data(Clerk("GET", kSchemes))["incoming"], monthly);
  // The first six characters are year and month. Getting 0002 next shows that the refused change
  // neither replaced the monthly scheme nor moved its counter.
  EXPECT_EQ(Register()["letter_number"], first.substr(0, 6) + "0002");
}

TEST_F(NumberingApi, DeletedLettersKeepTheirNumbersAsVoidAndNoGapOpens) {
  Data(Admin("PUT", std::string(kSchemes) + "/incoming",
             OJson{{"format", "{yyyy}-{seq}"}, {"reset", "yearly"}, {"time_zone", "UTC"}}));
  std::string year = Scalar("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY')");
  std::vector<std::string> ids;
  // Three letters take 1 to 3. The middle one is deleted, and the fourth registration must get 4
  // instead of filling the place of 2.
  for (int i = 0; i < 3; ++i) ids.push_back(Register()["id"]);
  Data(Admin("DELETE", std::string(kLetters) + "/" + ids[1]));
  Register();

  auto list = Data(Admin("GET", std::string(kNumbers) + "?kind=incoming&period=" + year + "&limit=2&page=1"));
  EXPECT_EQ(list["gaps"], OJson::array());
  // Void numbers count towards the total: four numbers at two per page make two pages. The empty
  // gaps above show that a void number is not a hole.
  EXPECT_EQ(list["pagination"], (OJson{{"total_count", 4}, {"page", 1}, {"limit", 2}, {"total_pages", 2}}));
  ASSERT_EQ(list["numbers"].size(), 2u);
  OJson second = list["numbers"][1];
  // Both times are parsed before they are compared, so that the database's text form and the API's
  // may differ while the instant has to be the same.
  auto deleted_at = korvane::Time::Parse(Scalar("SELECT deleted_at::text FROM letters_incoming WHERE id = ?", {ids[1]}));
  EXPECT_EQ(second["letter_number"], year + "-0002");
  EXPECT_EQ(second["sequence"], 2);
  EXPECT_EQ(second["period"], year);
  EXPECT_EQ(second["state"], "void");
  EXPECT_EQ(second["letter_id"], ids[1]);
  EXPECT_EQ(second["voided_by"], AdminId());
  EXPECT_EQ(korvane::Time::Parse(second["voided_at"].get<std::string>()), deleted_at);
  EXPECT_EQ(list["numbers"][0]["state"], "issued");
  EXPECT_TRUE(list["numbers"][0]["voided_at"].is_null());
  // Leaves the period out and still finds the same series. Index 1 on page 2 with a limit of 2 is
  // the fourth number, 0004.
  auto rest = Data(Admin("GET", std::string(kNumbers) + "?kind=incoming&limit=2&page=2"));
  EXPECT_EQ(rest["numbers"][1]["letter_number"], year + "-0004");
  EXPECT_EQ(rest["gaps"], OJson::array());

  // A number removed behind the system's back shows as a gap; over every period a gap names its period.
  testing::FixtureExec("DELETE FROM letter_numbers WHERE letter_id = ?", {ids[0]});
  // For a single period a gap is just its sequence number, here 1, the row of the first letter.
  EXPECT_EQ(Data(Admin("GET", std::string(kNumbers) + "?kind=incoming&period=" + year))["gaps"], OJson::array({1}));
  EXPECT_EQ(Data(Admin("GET", std::string(kNumbers) + "?kind=incoming&period=all"))["gaps"],
            (OJson::array({OJson{{"period", year}, {"sequence", 1}}})));
}

TEST_F(NumberingApi, OutgoingDeletesAndTheDefaultNumbersAreRecordedToo) {
  // Without a scheme the numbers are those letters always had, in the never-resetting series.
  auto created = Admin("POST", "/api/v1/letters/outgoing", OJson{{"subject", "Budget"}});
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.json["data"]["id"];
  EXPECT_EQ(created.json["data"]["letter_number"], "KRVO0001");
  // Sets the status beneath the API, so the DELETE that follows meets a draft whatever status the
  // creation gave the letter.
  testing::FixtureExec("UPDATE letters_outgoing SET status = 'draft' WHERE id = ?", {id});
  EXPECT_EQ(Admin("DELETE", "/api/v1/letters/outgoing/" + id).status, 200);

  auto list = Data(Admin("GET", std::string(kNumbers) + "?kind=outgoing"));
  ASSERT_EQ(list["numbers"].size(), 1u);
  EXPECT_EQ(list["numbers"][0]["letter_number"], "KRVO0001");
  // A series that never resets has no period, and the list says so with null instead of leaving
  // the member out.
  EXPECT_TRUE(list["numbers"][0]["period"].is_null());
  EXPECT_EQ(list["numbers"][0]["state"], "void");
  EXPECT_EQ(list["numbers"][0]["voided_by"], AdminId());
  // The counter stays at 1 after the deletion, so the void number is not handed out a second time.
  EXPECT_EQ(Scalar("SELECT value::text FROM app_settings WHERE key = 'OUTGOING_LETTER_SEQUENCE'"), R"({"value": 1})");
}

TEST_F(NumberingApi, TheNumbersQueryIsCheckedAndAnEmptyPeriodHasNoGaps) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const std::string bad_kind = "invalid kind: must be incoming or outgoing";
  const std::string bad_period = "invalid period: must be a year (2026), a month (2026-03) or all";
  // The periods fail on form or range: two digits, month 13, a month of one digit. In the last one
  // %27 is an encoded quote, and it must get the same answer as other malformed periods.
  const std::vector<Case> cases = {
      {"", 400, bad_kind},
      {"?kind=letters", 400, bad_kind},
      {"?kind=incoming&period=26", 400, bad_period},
      {"?kind=incoming&period=2026-13", 400, bad_period},
      {"?kind=incoming&period=2026-3", 400, bad_period},
      {"?kind=incoming&period=2026%27--", 400, bad_period},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = Admin("GET", kNumbers + c.query);
    EXPECT_EQ(answer.json, PlainError(c.status, c.error));
  }
  // Unlike the schemes, which the clerk may read, the list of numbers is closed to that role.
  EXPECT_EQ(Clerk("GET", std::string(kNumbers) + "?kind=incoming").status, 403);
  // Puts a number into the table first, so the empty list below comes from the period filter and
  // not from an empty table.
  Register();
  auto future = Data(Admin("GET", std::string(kNumbers) + "?kind=incoming&period=2999-01"));
  EXPECT_EQ(future["numbers"], OJson::array());
  EXPECT_EQ(future["gaps"], OJson::array());
  // An empty result still reports one page, and 10 is the limit used when the query names none.
  EXPECT_EQ(future["pagination"], (OJson{{"total_count", 0}, {"page", 1}, {"limit", 10}, {"total_pages", 1}}));
}

}  // namespace
}  // namespace korvane::e2e
