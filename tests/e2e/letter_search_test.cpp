/*
 * Sends search requests to the running server as an administrator or a clerk and checks the
 * letters found, their order, the totals and the marked fragments. The suite setup writes a fixed
 * set of letters by SQL, once, and records their ids under short keys, so that expectations are
 * lists of keys. Tests share these rows, and some add letters of their own without removing them,
 * so a new letter needs words and numbers that the other tests do not search for. Two tests run
 * tables of steps in which a write is followed at once by searches; there each step builds on the
 * rows left by the one before.
 */
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/admin_api_fixture.hpp"

// The search across both registers: what a query finds and in which order, who may find what, the
// fragments, every write path reaching the next search, and hostile or malformed input.
namespace korvane::e2e {
namespace {

constexpr const char* kSearch = "/api/v1/letters/search";

// Percent-encodes the text byte by byte, leaving ASCII letters, digits and four marks as they are.
// A space becomes %20 and "&" becomes %26, so nothing in a query text can start another parameter.
std::string Encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because std::isalnum must not get a negative value, and because
  // a negative c would make c >> 4 a negative index into kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: "é" is the bytes C3 A9 in UTF-8, and C3 gives 12 and 3, so
      // the output is "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The data members are static because the suite setup that fills them is static and runs once,
// before the first test. Direct SQL lets the helpers choose the creation day, the status and the
// deletion of a letter.
class LetterSearchTest : public AdminApiTest {
 protected:
  static void SetUpTestSuite() {
    AdminApiTest::SetUpTestSuite();
    // Both users are looked up and not created here, so they must exist once the base setup has
    // returned.
    admin_id_ = Scalar("SELECT id FROM users WHERE email = 'admin@example.test'");
    clerk_id_ = Scalar("SELECT id FROM users WHERE email = 'clerk@example.test'");
    // The institution comes before the letters because the first letter takes its id as sender.
    // The doubled quote is SQL's escape: the stored name holds l'Économie, and the query
    // "économie" has to find the word behind the apostrophe.
    institution_ = Scalar("INSERT INTO institutions (name, type) VALUES ('Ministère de l''Économie', 'gov') RETURNING id");
    // A dozen letters: numbers with punctuation, diacritics, a discussion, an attachment, deleted ones.
    Incoming("i-rozpocet", "KRVI/0042/2025", "REF-2025.17", "Rozpočet na rok 2025", "Návrh rozpočtu ministerstva",
             "2025-01-10", "new", institution_);
    // Here "annual" stands only in the description, while the next letter has it in the subject
    // too; the relevance check depends on that difference.
    Incoming("i-review", "KRVI/0043/2025", "", "Budget review meeting", "The annual budget review is scheduled",
             "2025-02-10", "in_progress");
    // The subject holds "annual report" and nowhere does "report" come directly before "annual",
    // so one phrase query finds this letter and the reversed one does not. "Budget" stands only in
    // the description.
    Incoming("i-report", "KRVI/0100/2025", "", "Annual report", "The report of the annual meeting and the budget",
             "2025-03-10", "new");
    Incoming("i-deleted", "KRVI/0101/2025", "", "Budget deleted", "", "2025-03-11", "new");
    // The letter is stored first and deleted afterwards. Its subject begins with "Budget", so it
    // would turn up in the plain "budget" cases if deletion were not respected.
    Sql("UPDATE letters_incoming SET deleted_at = now() WHERE letter_number = 'KRVI/0101/2025'");
    // Subject and description together hold the five characters whose escaping the fragments test
    // checks: less-than, greater-than, ampersand, double quote and apostrophe.
    Incoming("i-markup", "KRVI/0102/2025", "", "<script>alert(1)</script> Café menu", "Tom & Jerry \"quoted\" it's",
             "2025-04-10", "new");
    Incoming("i-order", "KRVI/0103/2025", "", "Objednávka", "", "2025-04-11", "new");
    // The ids come from the map that the insert helpers fill, so these child rows have to follow
    // their letters.
    Sql("INSERT INTO letter_incoming_discussions (letter_id, user_id, message) VALUES (?, ?, 'Prosím o schválení')",
        {ids_["i-rozpocet"], admin_id_});
    // The query "zakazka" has to find this file name, so the word counts although it follows an
    // underscore and carries a diacritic.
    Sql("INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type) "
        "VALUES (?, 'http://f/1', 'scan_zakázka.pdf', 'pdf')",
        {ids_["i-order"]});
    Outgoing("o-clerk", "KRVO/0001", "Budget answer to the ministry", "2025-01-15", "draft");
    Outgoing("o-admin", "KRVO/0002", "Budget confidential plan", "2025-02-15", "sent");
    Outgoing("o-deleted", "KRVO/0003", "Budget withdrawn", "2025-02-16", "draft");
    Sql("UPDATE letters_outgoing SET deleted_at = now() WHERE letter_number = 'KRVO/0003'");
    // The clerk receives o-clerk and only the admin receives o-admin, which is the whole basis of
    // the visibility checks. The department given here makes the letter findable by the
    // department's name, yet the department_id filter is expected not to match on it.
    Sql("INSERT INTO letter_outgoing_recipients (letter_id, user_id, department_id) VALUES (?, ?, ?)",
        {ids_["o-clerk"], clerk_id_, department_.ToString()});
    Sql("INSERT INTO letter_outgoing_recipients (letter_id, user_id) VALUES (?, ?)", {ids_["o-admin"], admin_id_});
  }

  // Returns the first column of the first row as text. No row and a NULL value both give "SQL
  // NULL", so two lookups that find nothing compare equal; a caller that needs a row has to rule
  // that text out.
  static std::string Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = testing::FixtureExec(sql, params);
    return rows.empty() || rows.IsNull(0, 0) ? "SQL NULL" : std::string(rows.Text(0, 0));
  }
  static void Sql(const std::string& sql, const db::Params& params = {}) { testing::FixtureExec(sql, params); }

  // Stores an incoming letter and records its id under the key. The day becomes created_at, which
  // date sorting and the from and to filters go by, while received_date is simply now.
  static void Incoming(const std::string& key, const std::string& number, const std::string& reference,
                       const std::string& subject, const std::string& description, const std::string& day,
                       const std::string& status, const std::string& sender = "") {
    // Empty arguments are stored as NULL. For the sender this must happen before the cast, since
    // an empty string is not a valid uuid. The values follow the placeholders, so status comes
    // before day, the reverse of the helper's own parameters.
    ids_[key] = Scalar(
        "INSERT INTO letters_incoming (letter_number, reference_number, subject, description, sender_institution_id, "
        "received_date, status, created_by, created_at) VALUES (?, NULLIF(?, ''), ?, NULLIF(?, ''), "
        "NULLIF(?, '')::uuid, now(), ?, gen_random_uuid(), ?::date) RETURNING id",
        {number, reference, subject, description, sender, status, day});
    keys_[ids_[key]] = key;
  }
  // The admin is the creator of each letter made here, so the clerk can see one only through a
  // recipient row, not by having written it.
  static void Outgoing(const std::string& key, const std::string& number, const std::string& subject,
                       const std::string& day, const std::string& status) {
    ids_[key] = Scalar(
        "INSERT INTO letters_outgoing (letter_number, subject, issue_date, status, created_by, created_at) "
        "VALUES (?, ?, now(), ?, ?, ?::date) RETURNING id",
        {number, subject, status, admin_id_, day});
    keys_[ids_[key]] = key;
  }

  // The keys of the letters found, in the answer's order (ids the fixture did not make as "?").
  static std::vector<std::string> Found(const OJson& data) {
    std::vector<std::string> out;
    for (const auto& r : data["results"]) {
      // An id outside the map is kept as "?" and not dropped, so an unexpected letter breaks the
      // comparison instead of going unnoticed.
      auto it = keys_.find(r["id"].get<std::string>());
      out.push_back(it == keys_.end() ? "?" : it->second);
    }
    return out;
  }
  // Only q is encoded. The text in more is appended as it stands, so it must begin with "&" and
  // already be fit for a URL.
  static OJson Search(const std::string& q, const std::string& more = "", bool admin = true) {
    std::string target = std::string(kSearch) + "?q=" + Encode(q) + more;
    return Data(admin ? Admin("GET", target) : Clerk("GET", target));
  }

  static inline std::string admin_id_, clerk_id_, institution_;
  // ids_ leads from key to id and keys_ back from id to key. Reading ids_ with an unknown key
  // would quietly add an empty id, so a letter has to be inserted before its key is used.
  static inline std::map<std::string, std::string> ids_, keys_;
};

TEST_F(LetterSearchTest, QueriesFindTheirLettersInOrder) {
  struct Case {
    std::string q, more;
    std::vector<std::string> found;
  };
  // The "newest" order follows the days given in the setup: i-report 10 March, o-admin 15
  // February, i-review 10 February, o-clerk 15 January. "KRVI00" matches 0042 and 0043 but not
  // 0100, whose digits begin with 01. The "économie" case needs i-rozpocet to be the only letter
  // from that institution; later tests give the same sender to letters of their own.
  const std::vector<Case> cases = {
      // Words in any field, newest first; deleted letters never.
      {"budget", "&sort=newest", {"i-report", "o-admin", "i-review", "o-clerk"}},
      {"budget", "&sort=oldest", {"o-clerk", "i-review", "o-admin", "i-report"}},
      // Case, diacritics and word forms by their leading characters.
      {"ROZPOCET", "", {"i-rozpocet"}},
      {"rozpo", "", {"i-rozpocet"}},
      {"ekonomie economie", "", {}},
      {"économie", "", {"i-rozpocet"}},        // the sender institution's name
      {"schvaleni", "", {"i-rozpocet"}},       // a discussion entry
      {"zakazka", "", {"i-order"}},            // an attachment's file name
      {"secretariat", "", {"o-clerk"}},        // a recipient department's name
      // Numbers: exactly, by their leading characters, with or without their punctuation.
      {"KRVI00", "&sort=newest", {"i-review", "i-rozpocet"}},
      {"krvi/0042", "", {"i-rozpocet"}},
      {"KRVI-0042-2025", "", {"i-rozpocet"}},
      {"REF202517", "", {"i-rozpocet"}},
      {"ref-2025.17", "", {"i-rozpocet"}},
      // Phrases, exclusions, prefixes.
      {"\"annual report\"", "", {"i-report"}},
      {"\"report annual\"", "", {}},
      {"budget -review", "&sort=newest", {"i-report", "o-admin", "o-clerk"}},
      {"budget -\"budget review\"", "&sort=newest", {"i-report", "o-admin", "o-clerk"}},
      {"mee*", "", {"i-review", "i-report"}},
      // Filters.
      {"budget", "&kind=incoming&sort=newest", {"i-report", "i-review"}},
      {"budget", "&kind=outgoing&sort=newest", {"o-admin", "o-clerk"}},
      {"budget", "&status=draft", {"o-clerk"}},
      {"budget", "&from=2025-02-01T00:00:00Z&to=2025-02-28T23:59:59Z&sort=newest", {"o-admin", "i-review"}},
      {"budget", "&sender_institution_id=" + institution_, {}},
      {"rozpocet", "&sender_institution_id=" + institution_, {"i-rozpocet"}},
      {"budget", "&department_id=" + department_.ToString(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q + c.more);
    auto data = Search(c.q, c.more);
    EXPECT_EQ(Found(data), c.found);
    // The total is compared with the length of the expected list, so a case must have no more hits
    // than fit on one page.
    EXPECT_EQ(data["pagination"]["total_count"], c.found.size());
  }
  // Relevance: the subject outweighs the description, and ranks come in falling order.
  auto ranked = Search("annual");
  // Without a sort parameter the better match leads: i-report has "annual" in subject and
  // description, i-review in the description alone.
  EXPECT_EQ(Found(ranked), (std::vector<std::string>{"i-report", "i-review"}));
  EXPECT_GT(ranked["results"][0]["rank"].get<double>(), ranked["results"][1]["rank"].get<double>());
}

TEST_F(LetterSearchTest, LeadingCharactersFindTheSameLettersHoweverManyWordsBeginSo) {
  // One letter holds 70 words beginning "vimsa" (too many to turn into whole words), another two
  // beginning "vimsb" (few enough): either way the words' letters are found, and only they.
  std::string many;
  // The number is padded to three digits, giving vimsa001 to vimsa070. So "vimsa07" is the
  // beginning of one word, vimsa070, and "vimsa071" of none.
  for (int i = 1; i <= 70; ++i) many += fmt::format("vimsa{:03} ", i);
  Incoming("i-many", "KRVI/0900/2025", "", "Inventory", many, "2025-05-01", "new");
  // The two words stand side by side so that the phrase "vimsbe vimsbo" can match them by their
  // beginnings. This letter is a day younger than i-many and therefore comes first for "vims".
  Incoming("i-few", "KRVI/0901/2025", "", "Vimsbel vimsbor", "", "2025-05-02", "new");
  struct Case {
    std::string q;
    std::vector<std::string> found;
  };
  // "vimsbo inventory" finds nothing because its two words are in different letters, and one
  // letter must hold both. "vims -vimsbe" matches both letters and then loses i-few, which has a
  // word with the excluded beginning.
  const std::vector<Case> cases = {
      {"vims", {"i-few", "i-many"}},   {"vimsa", {"i-many"}},  {"vimsa07", {"i-many"}},
      {"vimsa071", {}},                {"vimsb", {"i-few"}},   {"vimsbo inventory", {}},
      {"vims -vimsbe", {"i-many"}},    {"\"vimsbe vimsbo\"", {"i-few"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto data = Search(c.q, "&sort=newest");
    EXPECT_EQ(Found(data), c.found);
    EXPECT_EQ(data["pagination"]["total_count"], c.found.size());
  }
}

TEST_F(LetterSearchTest, AnswerCarriesTheListedMembersAndPages) {
  auto data = Search("budget", "&sort=newest&limit=3&page=2");
  // An assertion that stops the test, because the next line reads element 0 and the array might be
  // empty.
  ASSERT_EQ(data["results"].size(), 1u);
  const auto& hit = data["results"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : hit.items()) keys.push_back(k);
  // The names are compared as a sequence, so a member that moves fails the test just as one that
  // is added or missing does.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "letter_number", "subject", "status", "created_at", "rank",
                                            "highlights"}));
  EXPECT_EQ(hit["kind"], "outgoing");
  EXPECT_EQ(hit["letter_number"], "KRVO/0001");
  EXPECT_EQ(hit["status"], "draft");
  EXPECT_EQ(hit["highlights"]["subject"], "<mark>Budget</mark> answer to the ministry");
  EXPECT_TRUE(hit["highlights"]["description"].is_null());
  // Four letters match. With three to a page, page 2 holds the one left over, the oldest, and the
  // page count rounds 4 / 3 up to 2.
  EXPECT_EQ(data["pagination"], (OJson{{"total_count", 4}, {"page", 2}, {"limit", 3}, {"total_pages", 2}}));
  // Past the last page: no results, the total all the same.
  auto beyond = Search("budget", "&page=9");
  EXPECT_EQ(beyond["results"], OJson::array());
  EXPECT_EQ(beyond["pagination"]["total_count"], 4);
}

// The clerk sees the incoming letters without being named on them; only the outgoing register is
// limited to recipients.
TEST_F(LetterSearchTest, AStaffUserFindsOnlyTheOutgoingLettersTheyReceive) {
  auto clerk = Search("budget", "&sort=newest", false);
  EXPECT_EQ(Found(clerk), (std::vector<std::string>{"i-report", "i-review", "o-clerk"}));
  // The admin's total for the same query is 4. The count has to leave out the hidden letter as
  // well, or it would reveal that one exists.
  EXPECT_EQ(clerk["pagination"]["total_count"], 3);
  // Not by a word only that letter holds, a number, or an outgoing-only search either.
  for (std::string q : {"confidential", "KRVO/0002", "KRVO0002"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Search(q, "", false)["pagination"]["total_count"], 0);
    // The admin's single hit proves that the query does match a letter, so the clerk's 0 above
    // comes from visibility and not from a query that finds nothing.
    EXPECT_EQ(Search(q)["pagination"]["total_count"], 1);
  }
  EXPECT_EQ(Found(Search("budget", "&kind=outgoing", false)), (std::vector<std::string>{"o-clerk"}));
}

TEST_F(LetterSearchTest, FragmentsMarkTheWordsAndEscapeEverythingElse) {
  auto hit = Search("script café")["results"][0];
  // The plain subject comes back unescaped; only the fragments are HTML. A client that shows this
  // member has to escape it itself.
  EXPECT_EQ(hit["subject"], "<script>alert(1)</script> Café menu");
  // The mark tags are the only real markup in the fragment, since the letter's own angle brackets
  // become entities. The query words are both marked, in the letter's own spelling.
  EXPECT_EQ(hit["highlights"]["subject"],
            "&lt;<mark>script</mark>&gt;alert(1)&lt;/script&gt; <mark>Café</mark> menu");
  // The letter does have a description, but no query word occurs in it: a field without a match
  // gives null and not its plain text.
  EXPECT_TRUE(hit["highlights"]["description"].is_null());
  EXPECT_TRUE(hit["highlights"]["discussion"].is_null());
  auto described = Search("jerry")["results"][0];
  EXPECT_EQ(described["highlights"]["description"], "Tom &amp; <mark>Jerry</mark> &quot;quoted&quot; it&#39;s");
  EXPECT_TRUE(described["highlights"]["subject"].is_null());
  // An excluded word is not marked; a discussion entry is.
  auto discussed = Search("schvaleni -menu")["results"][0];
  // The query has no diacritics, yet the fragment keeps the stored spelling inside the mark.
  EXPECT_EQ(discussed["highlights"]["discussion"], "Prosím o <mark>schválení</mark>");
}

// Walks one incoming and one outgoing letter through their writes, some through the API and some
// by SQL, so the search has to follow changes made directly in the tables too. A replaced word is
// also searched for and must be gone.
TEST_F(LetterSearchTest, EveryWriteIsFoundByTheNextSearch) {
  // The letter is registered before the table runs, which is why the "registration" step has an
  // empty write and only searches.
  std::string letter = Data(Admin("POST", "/api/v1/letters/incoming", OJson{{"subject", "Xylofon delivery"}}), 201)["id"];
  // Filled by the "discussion entry" step and read by the "discussion edit" step. Both lambdas
  // capture it by reference, so the edit sees the id only if it runs later.
  std::string discussion;
  std::string outgoing = Scalar(
      "INSERT INTO letters_outgoing (letter_number, subject, issue_date, created_by) "
      "VALUES ('KRVO/0900', 'Outgoing for writes', now(), ?) RETURNING id",
      {admin_id_});
  std::string reader = Scalar("INSERT INTO users (name, email, password_hash) VALUES ('Quentin Reader', "
                              "'quentin@example.test', 'x') RETURNING id");
  std::string sender =
      Scalar("INSERT INTO institutions (name, type) VALUES ('Kestrel Agency', 'gov') RETURNING id");
  struct Step {
    std::string what;
    std::function<void()> write;
    std::vector<std::pair<std::string, int>> expect;  // query → letters found
  };
  // The order matters: "restored" undoes "soft delete", and the recipient is renamed before being
  // removed. The search words are unusual enough for a total of exactly 1 or 0 to be meaningful.
  const std::vector<Step> steps = {
      {"registration", [] {}, {{"xylofon", 1}}},
      {"update", [&] { Data(Admin("PUT", "/api/v1/letters/incoming/" + letter, OJson{{"subject", "Yodel lessons"}})); },
       {{"yodel", 1}, {"xylofon", 0}}},
      {"discussion entry",
       [&] {
         discussion = Data(Admin("POST", "/api/v1/letters/discussions/" + letter, OJson{{"message", "quokka sighted"}}),
                           201)["id"];
       },
       {{"quokka", 1}}},
      {"discussion edit",
       [&] {
         Data(Admin("PUT", "/api/v1/letters/discussions/" + letter + "/" + discussion, OJson{{"message", "wombat"}}));
       },
       {{"wombat", 1}, {"quokka", 0}}},
      {"sender set", [&] { Sql("UPDATE letters_incoming SET sender_institution_id = ? WHERE id = ?", {sender, letter}); },
       {{"kestrel", 1}}},
      {"institution renamed",
       [&] { Data(Admin("PUT", "/api/v1/master/institutions/" + sender, OJson{{"name", "Falcon Bureau"}})); },
       {{"falcon", 1}, {"kestrel", 0}}},
      {"soft delete", [&] { Data(Admin("DELETE", "/api/v1/letters/incoming/" + letter)); }, {{"yodel", 0}}},
      {"restored", [&] { Sql("UPDATE letters_incoming SET deleted_at = NULL WHERE id = ?", {letter}); },
       {{"yodel", 1}}},
      {"outgoing attachment",
       [&] {
         auto added = Admin("POST", "/api/v1/letters/outgoing/" + outgoing + "/attachments",
                            OJson{{"attachments", {{{"file_url", "http://f/x"}, {"file_name", "gazebo_plan.pdf"},
                                                    {"file_type", "pdf"}}}}});
         EXPECT_EQ(added.status, 200) << added.body;
       },
       {{"gazebo", 1}}},
      {"outgoing discussion with attachment",
       [&] {
         // One request writes an entry and a file belonging to it, and both words must be found.
         // The next step deletes only the discussion row, after which the file's name must be gone
         // too.
         Data(Admin("POST", "/api/v1/letters/outgoing/" + outgoing + "/discussions",
                    OJson{{"message", "narwhal"},
                          {"attachments", {{{"file_url", "http://f/y"}, {"file_name", "ocelot.png"}, {"file_type", "png"}}}}}),
              201);
       },
       {{"narwhal", 1}, {"ocelot", 1}}},
      {"outgoing discussion deleted",
       [&] { Sql("DELETE FROM letter_outgoing_discussions WHERE letter_id = ?", {outgoing}); },
       {{"narwhal", 0}, {"ocelot", 0}}},
      {"recipient added", [&] { Sql("INSERT INTO letter_outgoing_recipients (letter_id, user_id) VALUES (?, ?)", {outgoing, reader}); },
       {{"quentin", 1}}},
      {"recipient renamed", [&] { Sql("UPDATE users SET name = 'Rosalind Reader' WHERE id = ?", {reader}); },
       {{"rosalind", 1}, {"quentin", 0}}},
      {"recipient removed", [&] { Sql("DELETE FROM letter_outgoing_recipients WHERE user_id = ?", {reader}); },
       {{"rosalind", 0}}},
      {"attachment removed", [&] { Sql("DELETE FROM letter_outgoing_attachments WHERE letter_id = ?", {outgoing}); },
       {{"gazebo", 0}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    // The searches follow the write at once, without a pause or a retry, so a search index that
    // catches up later would fail here.
    for (const auto& [q, n] : step.expect) EXPECT_EQ(Search(q)["pagination"]["total_count"], n) << q;
  }
}

// Repeats one query, "pelican", while the two letters change, so a difference in the answer can
// come only from the filter, the caller or the last write.
TEST_F(LetterSearchTest, FiltersAndVisibilityFollowEveryChangeOfTheLetter) {
  std::string incoming = Scalar(
      "INSERT INTO letters_incoming (letter_number, subject, received_date, status, created_by, created_at) "
      "VALUES ('KRVI/0950/2025', 'Pelican survey', now(), 'new', gen_random_uuid(), '2025-06-05') RETURNING id");
  std::string outgoing = Scalar(
      "INSERT INTO letters_outgoing (letter_number, subject, issue_date, created_by) "
      "VALUES ('KRVO/0950', 'Pelican reply', now(), ?) RETURNING id",
      {admin_id_});
  std::string priority = Scalar("SELECT gen_random_uuid()");
  // The department filter reaches an outgoing letter through its approval flow. The flow belongs
  // to department_, and the letter matches that department once a later step sets the flow on it.
  std::string flow = Scalar("INSERT INTO approval_flows (department_id, name) VALUES (?, 'Pelican flow') RETURNING id",
                            {department_.ToString()});
  // The bounds are full timestamps because a bare date is refused as invalid. The incoming letter
  // starts on 5 June, inside this range, and a later step moves it to 2 July.
  const std::string june = "&from=2025-06-01T00:00:00Z&to=2025-06-30T23:59:59Z";
  // Within this test the struct hides the fixture's function of the same name, so the loop below
  // translates ids to names itself.
  struct Found {
    std::string more;
    bool admin;
    std::vector<std::string> letters;  // "in", "out"
  };
  struct Step {
    std::string what;
    std::function<void()> write;
    std::vector<Found> expect;
  };
  // The steps add up: the status goes from new to closed to archived, and the incoming letter
  // stays in July from the fourth step on. After a change, the old filter value is often tried as
  // well and must no longer match.
  const std::vector<Step> steps = {
      {"as written", [] {},
       {{"&status=new" + june, true, {"in"}}, {"", false, {"in"}}, {"&kind=outgoing", true, {"out"}}}},
      {"status changed", [&] { Sql("UPDATE letters_incoming SET status = 'closed' WHERE id = ?", {incoming}); },
       {{"&status=new", true, {}}, {"&status=closed", true, {"in"}}}},
      {"status and subject changed together",
       [&] { Sql("UPDATE letters_incoming SET status = 'archived', subject = 'Pelican census' WHERE id = ?", {incoming}); },
       {{"&status=closed", true, {}}, {"&status=archived", true, {"in"}}}},
      {"moved to another month",
       [&] { Sql("UPDATE letters_incoming SET created_at = '2025-07-02' WHERE id = ?", {incoming}); },
       {{june, true, {}}, {"&from=2025-07-01T00:00:00Z&kind=incoming", true, {"in"}}}},
      {"priority and sender set",
       [&] {
         Sql("UPDATE letters_incoming SET priority_id = ?, sender_institution_id = ? WHERE id = ?",
             {priority, institution_, incoming});
       },
       {{"&priority_id=" + priority, true, {"in"}}, {"&sender_institution_id=" + institution_, true, {"in"}}}},
      {"outgoing flow set", [&] { Sql("UPDATE letters_outgoing SET approval_flow_id = ? WHERE id = ?", {flow, outgoing}); },
       {{"&kind=outgoing&department_id=" + department_.ToString(), true, {"out"}}}},
      {"clerk made a recipient",
       [&] { Sql("INSERT INTO letter_outgoing_recipients (letter_id, user_id) VALUES (?, ?)", {outgoing, clerk_id_}); },
       {{"", false, {"in", "out"}}}},
      {"outgoing soft-deleted", [&] { Sql("UPDATE letters_outgoing SET deleted_at = now() WHERE id = ?", {outgoing}); },
       {{"", false, {"in"}}, {"", true, {"in"}}}},
      {"outgoing restored", [&] { Sql("UPDATE letters_outgoing SET deleted_at = NULL WHERE id = ?", {outgoing}); },
       {{"", false, {"in", "out"}}}},
      {"clerk no longer a recipient",
       [&] { Sql("DELETE FROM letter_outgoing_recipients WHERE letter_id = ? AND user_id = ?", {outgoing, clerk_id_}); },
       {{"", false, {"in"}}, {"", true, {"in", "out"}}}},
  };
  std::map<std::string, std::string> names = {{incoming, "in"}, {outgoing, "out"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    for (const auto& e : step.expect) {
      auto data = Search("pelican", "&sort=newest" + e.more, e.admin);
      std::vector<std::string> found;
      for (const auto& r : data["results"]) {
        auto it = names.find(r["id"].get<std::string>());
        found.push_back(it == names.end() ? "?" : it->second);
      }
      // Sorted by name, so these checks are about which letters are found and not their order. The
      // expected lists must therefore have "in" before "out".
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, e.letters) << e.more << (e.admin ? " (admin)" : " (clerk)");
      EXPECT_EQ(data["pagination"]["total_count"], e.letters.size()) << e.more;
    }
  }
}

TEST_F(LetterSearchTest, ALetterStoredThroughTheApiHasTheDocumentOfItsWhole) {
  // Registration and outgoing creation write the search row before the number is drawn and add the
  // number after: the row is what the document's one definition gives, and the number finds it.
  OJson attachment = {{{"file_url", "http://f/p"}, {"file_name", "manifest_pelikán.pdf"}, {"file_type", "pdf"}}};
  OJson incoming = Data(Admin("POST", "/api/v1/letters/incoming",
                              OJson{{"subject", "Pelikán consignment"},
                                    {"reference_number", "REF/77-a"},
                                    {"description", "Twelve crates of ibis feathers"},
                                    {"sender_institution_id", institution_},
                                    {"attachments", attachment}}),
                        201);
  OJson outgoing = Data(Admin("POST", "/api/v1/letters/outgoing",
                              OJson{{"subject", "Marabou reply"},
                                    {"reference_number", "OUT/5"},
                                    {"description", "The crates arrived"},
                                    {"issue_date", "2025-05-01T10:00:00Z"},
                                    {"attachments", attachment}}),
                        201);
  for (const auto& [kind, letter] : {std::pair<std::string, OJson>{"incoming", incoming}, {"outgoing", outgoing}}) {
    SCOPED_TRACE(kind);
    std::string id = letter["id"], number = letter["letter_number"];
    // Compares the stored search document with one computed afresh from the letter's present rows.
    // A part left out or added wrongly while the letter was being created shows up as a
    // difference.
    EXPECT_EQ(Scalar("SELECT document::text FROM letter_search WHERE kind = ? AND letter_id = ?", {kind, id}),
              Scalar("SELECT document::text FROM letter_search_documents(?, ARRAY[?::uuid])", {kind, id}));
    // Without this check two missing rows would pass the comparison above, as both sides would
    // read "SQL NULL".
    EXPECT_NE(Scalar("SELECT document::text FROM letter_search WHERE kind = ? AND letter_id = ?", {kind, id}),
              "SQL NULL");
    // The row's copies of the letter's columns and its heading words are the stored letter's.
    EXPECT_EQ(Scalar("SELECT (s.created_at, s.status, s.heading) IS NOT DISTINCT FROM "
                     "(l.created_at, l.status, ts_filter(d.document, '{a}')) FROM letter_search s "
                     "JOIN (SELECT id, created_at, status FROM letters_incoming UNION ALL "
                     "SELECT id, created_at, status FROM letters_outgoing) l ON l.id = s.letter_id "
                     "CROSS JOIN letter_search_documents(s.kind, ARRAY[s.letter_id]) d "
                     "WHERE s.kind = ? AND s.letter_id = ?",
                     {kind, id}),
              "t");
    // The number is tried whole and without its last character, which must still match as a
    // beginning. In the outgoing letter both words of the last query come from the attachment's
    // file name alone.
    for (const std::string& q : {number, number.substr(0, number.size() - 1), std::string("pelikan manifest")}) {
      auto found = Search(q, "&kind=" + kind)["results"];
      // Looks for the letter among the hits and does not expect it alone, because a shortened
      // number can fit other letters too.
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const OJson& r) { return r["id"] == id; }))
          << q << ": " << found.dump();
    }
  }
}

TEST_F(LetterSearchTest, HostileQueriesAreOnlyText) {
  // Query syntax, SQL and odd characters are words (or nothing) and never an error.
  const std::vector<std::string> texts = {
      "'", "''budget", "budget'", "\\", "budget\\", "a & b", "a | b", "!budget", "(budget", "budget)", "a:*",
      "a <-> b", "<2>", "a:A", "'budget':*", "budget'; DROP TABLE letters_incoming; --", "%", "_", "\"\"budget\"",
      "\"unclosed phrase", "— « » 🙂", "💥", std::string(200, 'x'), "é" + std::string(198, 'e'), "-", "--budget",
      "budget -", "a\tb", "*budget", "budget**"};
  for (const auto& q : texts) {
    SCOPED_TRACE(q);
    auto answer = Admin("GET", std::string(kSearch) + "?q=" + Encode(q));
    // A text may be searched or refused as an invalid query, and nothing else: a server error or
    // another message fails the test.
    EXPECT_TRUE(answer.status == 200 || answer.body == PlainError(400, "invalid query").dump()) << answer.body;
  }
  // Each word has to match, and no letter holds "drop" or "table", so the answer is empty although
  // "budget" alone has hits.
  EXPECT_EQ(Found(Search("budget'; DROP TABLE letters_incoming; --", "&sort=newest")),
            (std::vector<std::string>{}));
  // "!" is no negation and ":*" no operator here: both words must match.
  EXPECT_EQ(Found(Search("(budget) & !review:*")), (std::vector<std::string>{"i-review"}));
  // Counts KRVI/0100 to KRVI/0103. The soft-deleted 0101 is included because the statement does
  // not look at deleted_at, so 4 means that the table and its rows are still there.
  EXPECT_EQ(Scalar("SELECT count(*) FROM letters_incoming WHERE letter_number LIKE 'KRVI/01%'"), "4");
}

TEST_F(LetterSearchTest, BadInputIsRefusedWithTheFieldNamed) {
  // These strings are sent raw, so the escapes are written by hand. The text of 100 letters, 101
  // spaces and one "b" has 202 characters: inner spaces count towards the limit. "-budget" is
  // refused because it only excludes and names nothing to find. The 36 letters "z" have the length
  // of a uuid but are not hexadecimal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid query"},
      {"?q=", "invalid query"},
      {"?q=%20%09%20", "invalid query"},
      {"?q=" + std::string(201, 'a'), "invalid query"},
      {"?q=" + Encode(std::string(100, 'a') + std::string(101, ' ') + "b"), "invalid query"},
      {"?q=%FF%FE", "invalid query"},
      {"?q=a%00b", "invalid query"},
      {"?q=-", "invalid query"},
      {"?q=*", "invalid query"},
      {"?q=%22%22", "invalid query"},
      {"?q=-%22%22%20*%20-", "invalid query"},
      {"?q=-budget", "invalid query"},
      {"?q=budget&kind=letters", "invalid kind"},
      {"?q=budget&sort=best", "invalid sort"},
      {"?q=budget&from=2025-01-01", "invalid from"},
      {"?q=budget&to=yesterday", "invalid to"},
      {"?q=budget&priority_id=12", "invalid priority_id"},
      {"?q=budget&sender_institution_id=x", "invalid sender_institution_id"},
      {"?q=budget&department_id=" + std::string(36, 'z'), "invalid department_id"},
      {"?q=budget&status=%FF", "invalid status"},
  };
  for (const auto& [query, error] : cases) {
    SCOPED_TRACE(query);
    auto answer = Admin("GET", std::string(kSearch) + query);
    EXPECT_EQ(answer.status, 400);
    // The whole answer is compared, so the message has to name the parameter at fault and not just
    // report a bad request.
    EXPECT_EQ(answer.json, PlainError(400, error));
  }
  // 200 characters after trimming is still a query; limits follow the incoming list.
  EXPECT_EQ(Admin("GET", std::string(kSearch) + "?q=" + Encode("  " + std::string(200, 'q') + "  ")).status, 200);
  // Paging values out of range are adjusted, not refused: a limit of 500 is cut to 100, and page
  // -1 still gets an answer.
  EXPECT_EQ(Search("budget", "&limit=500&page=-1")["pagination"]["limit"], 100);
  // The query itself is valid, so the 401 is about the caller and not about the input.
  EXPECT_EQ(Call("", "GET", std::string(kSearch) + "?q=budget").status, 401);
}

}  // namespace
}  // namespace korvane::e2e
