/*
 * Covers reading, searching, updating and deleting letters that already exist. Letters come from
 * two sources: StoreLetters inserts many at once by SQL for the paging test, while the other tests
 * use Register, which also writes the log entries they check. List requests go through Page as the
 * clerk, changes are made as the administrator. Where the answer and the stored row can differ, as
 * after an update, the tests query the database as well.
 */
#include <set>

#include "tests/e2e/incoming_letter_fixture.hpp"

namespace korvane::e2e {
namespace {

class LetterQueries : public IncomingLetterApiTest {
 protected:
  // Takes the query with its leading "?", or an empty string to get the defaults, and returns the
  // page's letters together with its pagination.
  static OJson Page(const std::string& query) { return Data(Clerk("GET", std::string(kLetters) + query)); }
};

constexpr const char* kUnknownId = "0b0c0d0e-0000-4000-8000-00000000abcd";

// Letters stored directly, all with the same creation time, so only the tie-breaker orders them.
void StoreLetters(int count, const std::string& subject_prefix, const std::string& status = "new") {
  // generate_series supplies n from 1 to count, so the prefix "paged" with 25 gives numbers
  // "paged-1" to "paged-25" and subjects "paged 1" to "paged 25". Registration is bypassed: no
  // sequence is drawn.
  testing::FixtureExec(
      "INSERT INTO letters_incoming (letter_number, subject, received_date, status, created_by, created_at) "
      "SELECT ? || n, ? || n, now(), ?, gen_random_uuid(), '2024-01-01T00:00:00Z' FROM generate_series(1, ?::int) n",
      {subject_prefix + "-", subject_prefix + " ", status, std::to_string(count)});
}

TEST_F(LetterQueries, PagesCoverEveryLetterOnceWithTheirTotals) {
  StoreLetters(25, "paged");
  // The numbers are those the server reports after correcting the request, which may differ from
  // those in the query.
  struct Case {
    std::string query;
    std::int64_t page, limit, total_pages;
    std::size_t rows;
  };
  // 25 letters in pages of 10 make 3 pages, the last with 5. Page 0 becomes 1 and a limit of 500
  // is cut to 100; text that is not a whole number, a negative limit and a page too large for 64
  // bits fall back to the defaults 1 and 10. The last page number just fits into 64 bits and is
  // kept; an offset computed from it would overflow, yet the answer must be a plain empty page.
  const std::vector<Case> cases = {
      {"", 1, 10, 3, 10},
      {"?page=3&limit=10", 3, 10, 3, 5},
      {"?page=4&limit=10", 4, 10, 3, 0},
      {"?page=0&limit=500", 1, 100, 1, 25},
      {"?page=abc&limit=-3", 1, 10, 3, 10},
      {"?page=1.5&limit=7x", 1, 10, 3, 10},
      {"?page=99999999999999999999&limit=5", 1, 5, 5, 5},
      {"?page=9223372036854775807&limit=100", 9223372036854775807, 100, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = Page(c.query);
    // A page past the end is reported as asked, not moved back to the last one: page 4 of 3 comes
    // with no rows and unchanged totals.
    EXPECT_EQ(page["pagination"], (OJson{{"total_count", 25}, {"page", c.page}, {"limit", c.limit},
                                         {"total_pages", c.total_pages}}));
    EXPECT_EQ(page["letters"].size(), c.rows);
  }
  // Pages of either size hold every letter exactly once, in the same order.
  for (int limit : {7, 10}) {
    std::vector<std::string> seen;
    // Rounds up: limit 7 gives 31 / 7 = 4 pages, the last holding 4 letters, and limit 10 gives 34
    // / 10 = 3.
    for (int p = 1; p <= (25 + limit - 1) / limit; ++p) {
      // Kept in a variable, because looping directly over a member of the temporary answer would
      // leave the loop with a dangling reference.
      OJson page = Page("?page=" + std::to_string(p) + "&limit=" + std::to_string(limit));
      for (const auto& l : page["letters"]) seen.push_back(l["id"]);
    }
    // The size shows that no letter is lost, the set that none comes twice. Since all creation
    // times are equal, a sort without a fixed tie-breaker could fail either check.
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 25u);
    std::vector<std::string> whole;
    OJson all = Page("?limit=100");
    for (const auto& l : all["letters"]) whole.push_back(l["id"]);
    // The order must not depend on the page size either.
    EXPECT_EQ(seen, whole);
  }
}

TEST_F(LetterQueries, SearchAndStatusFilterTogether) {
  // The word sits in a subject in capitals, in a reference number only, nowhere, and in a letter
  // that is archived below.
  Register({{"subject", "Annual BUDGET review"}});
  Register({{"subject", "Leave request"}, {"reference_number", "budget/2024"}});
  Register({{"subject", "100% done_now"}});
  auto archived = Register({{"subject", "old budget"}});
  Data(Admin("PUT", std::string(kLetters) + "/" + archived["id"].get<std::string>(), OJson{{"status", "archived"}}));
  // A multiset ignores the order of the page but would still show a letter listed twice.
  auto subjects = [](const OJson& page) {
    std::multiset<std::string> out;
    for (const auto& l : page["letters"]) out.insert(l["subject"]);
    return out;
  };
  using S = std::multiset<std::string>;
  // Upper and lower case are the same to the search, and "Leave request" is found through its
  // reference number "budget/2024".
  EXPECT_EQ(subjects(Page("?q=budget")), (S{"Annual BUDGET review", "Leave request", "old budget"}));
  // Both conditions must hold: the archived "old budget" matches the text but drops out.
  EXPECT_EQ(subjects(Page("?q=budget&status=new")), (S{"Annual BUDGET review", "Leave request"}));
  EXPECT_EQ(subjects(Page("?status=archived")), (S{"old budget"}));
  // "%" and "_" keep their wildcard meaning.
  EXPECT_EQ(Page("?q=%25")["pagination"]["total_count"], 4);
  // Decoded this is "0% d": a zero, anything, then a blank and a "d", as in "100% done_now".
  EXPECT_EQ(subjects(Page("?q=0%25%20d")), (S{"100% done_now"}));
  // The underscore stands for any one character, here the blank between the two words.
  EXPECT_EQ(subjects(Page("?q=annual_budget")), (S{"Annual BUDGET review"}));
  EXPECT_EQ(subjects(Page("?q=%5C")), S{});                  // a lone backslash matches nothing, no error
  EXPECT_EQ(subjects(Page("?q=")).size(), 4u);                // empty: no search
  auto none = Page("?q=nothing-matches");
  EXPECT_EQ(none["letters"], OJson::array());
  // An empty result still counts as one page, where rounding 0 letters up would give 0.
  EXPECT_EQ(none["pagination"]["total_pages"], 1);
  // Text the database cannot hold is refused, not a 500.
  auto odd = Clerk("GET", std::string(kLetters) + "?q=%FF%FE");
  // The two bytes are not valid UTF-8. The NUL in the last request is valid UTF-8, but PostgreSQL
  // text cannot contain it.
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(odd.json, PlainError(400, "invalid query"));
  EXPECT_EQ(Clerk("GET", std::string(kLetters) + "?q=a%00b").status, 400);
}

TEST_F(LetterQueries, ReadByIdAndItsErrors) {
  auto letter = Register({{"subject", "Read me"}, {"attachments", {{{"file_url", "u"}, {"file_name", "n"}, {"file_type", "t"}}}}});
  std::string id = letter["id"];
  // The whole answer is compared, attachment included, so reading must build the same record as
  // registering did.
  EXPECT_EQ(Data(Clerk("GET", std::string(kLetters) + "/" + id)), letter);
  auto missing = Clerk("GET", std::string(kLetters) + "/" + kUnknownId);
  // An unknown letter is a 500 in this API, not a 404; clients have to tell it by the message.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json, PlainError(500, "record not found"));
  // The last one is a valid id with one character too many: trailing text is refused, not cut off.
  for (const char* bad : {"not-a-uuid", "123", "0b0c0d0e-0000-4000-8000-00000000abcdx"}) {
    auto answer = Clerk("GET", std::string(kLetters) + "/" + bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_EQ(answer.json, PlainError(400, "invalid id"));
  }
}

TEST_F(LetterQueries, UpdateWritesOnlyGivenFieldsAndLogsStatusChanges) {
  auto letter = Register({{"subject", "Original"}, {"reference_number", "R-1"}, {"description", "d"}});
  std::string id = letter["id"];
  std::string path = std::string(kLetters) + "/" + id;

  // Only the due date: the status and the other fields stay, no log row; updated_at moves.
  auto dated = Data(Admin("PUT", path, OJson{{"due_date", "2024-05-01T00:00:00Z"}, {"subject", nullptr}}));
  EXPECT_EQ(dated["subject"], "Original");
  EXPECT_EQ(dated["reference_number"], "R-1");
  EXPECT_EQ(dated["status"], "new");
  EXPECT_EQ(dated["due_date"], "2024-05-01T00:00:00Z");  // the answer is the record as changed
  EXPECT_EQ(LogActions(id), (std::vector<std::string>{"letter.created"}));
  EXPECT_NE(Scalar("SELECT updated_at::text FROM letters_incoming WHERE id = ?", {id}),
            Scalar("SELECT created_at::text FROM letters_incoming WHERE id = ?", {id}));

  // An empty text is not stored; any status text is accepted and logged once with both texts.
  auto changed = Data(Admin("PUT", path, OJson{{"status", "in review"}, {"subject", ""}}));
  EXPECT_EQ(changed["status"], "in review");
  // Read from the table, since the answer shows the record as changed in memory and does not prove
  // what was stored.
  EXPECT_EQ(Scalar("SELECT subject FROM letters_incoming WHERE id = ?", {id}), "Original");
  EXPECT_EQ(LogActions(id), (std::vector<std::string>{"letter.created", "status.changed"}));
  // In SQL, joining text with a null gives null, so this also fails if either status is missing
  // from the log row.
  EXPECT_EQ(Scalar("SELECT from_status || ' -> ' || to_status || ' ' || context::text FROM letter_incoming_activity_logs "
                   "WHERE letter_id = ? AND action_type = 'status.changed'",
                   {id}),
            "new -> in review {}");
  // The same status again is no change.
  Data(Admin("PUT", path, OJson{{"status", "in review"}}));
  EXPECT_EQ(LogActions(id).size(), 2u);

  // Errors: unknown id, malformed id, malformed body; nothing stored.
  auto missing = Admin("PUT", std::string(kLetters) + "/" + kUnknownId, OJson{{"status", "x"}});
  EXPECT_EQ(missing.json, PlainError(500, "record not found"));
  EXPECT_EQ(Admin("PUT", std::string(kLetters) + "/nope", OJson{{"status", "x"}}).json, PlainError(400, "invalid id"));
  // A wrong type, a malformed id, an unreadable date and broken JSON all get the same answer; one
  // bad field refuses the whole update.
  for (const char* body : {R"({"status": 3})", R"({"priority_id": "x"})", R"({"due_date": "tomorrow"})", "{"}) {
    auto answer = Call(admin_token_, "PUT", path, std::string(body));
    EXPECT_EQ(answer.json, PlainError(400, "invalid request body")) << body;
  }
  EXPECT_EQ(Scalar("SELECT status FROM letters_incoming WHERE id = ?", {id}), "in review");
}

TEST_F(LetterQueries, SoftDeleteHidesFromTheListButNotFromTheRead) {
  auto letter = Register({{"subject", "Going"}});
  Register({{"subject", "Staying"}});
  std::string id = letter["id"];
  std::string path = std::string(kLetters) + "/" + id;
  EXPECT_EQ(Data(Admin("DELETE", path)), (OJson{{"message", "Letter deleted successfully"}}));
  // Remembered to show later that a second delete does not move the time.
  std::string deleted_at = Scalar("SELECT deleted_at::text FROM letters_incoming WHERE id = ?", {id});
  EXPECT_NE(deleted_at, "SQL NULL");
  auto page = Page("");
  ASSERT_EQ(page["letters"].size(), 1u);
  EXPECT_EQ(page["letters"][0]["subject"], "Staying");
  EXPECT_EQ(page["pagination"]["total_count"], 1);
  // Reading by id does not look at deleted_at, so links to a deleted letter keep working.
  EXPECT_EQ(Data(Clerk("GET", path))["subject"], "Going");

  // Deleting again (or an unknown id) succeeds, keeps the first time and logs each time.
  Data(Admin("DELETE", path));
  Data(Admin("DELETE", std::string(kLetters) + "/" + kUnknownId));
  EXPECT_EQ(Scalar("SELECT deleted_at::text FROM letters_incoming WHERE id = ?", {id}), deleted_at);
  EXPECT_EQ(LogActions(id), (std::vector<std::string>{"letter.created", "letter.deleted", "letter.deleted"}));
  // The log accepts an id that has no letter: deleting an unknown letter leaves an entry although
  // there was nothing to delete.
  EXPECT_EQ(LogActions(kUnknownId), (std::vector<std::string>{"letter.deleted"}));

  // An update of the deleted letter answers 200, stores nothing, and still logs the status change.
  auto updated = Data(Admin("PUT", path, OJson{{"status", "revived"}, {"subject", "Changed"}}));
  EXPECT_EQ(updated["status"], "revived");
  // The row keeps the status and subject it had when it was deleted, although the answer above
  // already said "revived".
  EXPECT_EQ(Scalar("SELECT status || ' ' || subject FROM letters_incoming WHERE id = ?", {id}), "new Going");
  EXPECT_EQ(LogActions(id).back(), "status.changed");
  EXPECT_EQ(Admin("DELETE", std::string(kLetters) + "/x").json, PlainError(400, "invalid id"));
}

}  // namespace
}  // namespace korvane::e2e
