/*
 * These tests change letters through a running server's API and then ask its verify and export
 * routes what the audit trail holds. Most follow one path: make a letter, alter rows in SQL or
 * append more entries, and compare the verdict with the exact break expected. Tampering goes
 * through a superuser connection, because the server's own role may add audit entries but not
 * change or delete them. Order matters around anchors: an anchor has to be written before the
 * trail is removed, or nothing is left to show the loss. Tests that insert rows under fixed ids
 * delete them at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include "internal/repository/audit_repository.hpp"
#include "tests/e2e/incoming_letter_fixture.hpp"

// The audit trail through the API: every change of a letter is an entry of its chain, a verification
// finds what was edited or removed in SQL and says where, and the export gives the entries as stored.
namespace korvane::e2e {
namespace {

// Adds to the letter API fixture the few steps that these tests share; they are static and keep no
// state of their own between tests.
class AuditTrailTest : public IncomingLetterApiTest {
 protected:
  static constexpr const char* kVerify = "/api/v1/audit/verify";

  // The query goes into the URL as it stands, so callers must pass text that needs no escaping,
  // such as UUIDs and UTC times ending in Z.
  static OJson Verify(const std::string& query) { return Data(Admin("GET", std::string(kVerify) + "?" + query)); }
  // No kind is given, so the id alone has to find the chain; the outgoing-letter test relies on
  // this as well.
  static OJson VerifyLetter(const std::string& id) { return Verify("letter_id=" + id); }
  // The statement is sent as finished text without parameters, so callers paste letter ids into it
  // themselves.
  static void AsSuperuser(const std::string& sql) { testing::TestDatabase::Get().AdminExec(sql); }
  // A letter with three entries: created, updated (subject and status), status changed.
  static std::string LetterWithThreeEntries() {
    // The single PUT below changes two fields and leaves two entries: seq 2 is letter.updated with
    // both fields, seq 3 is status.changed. The tampering cases name these seq values, so another
    // field or request here would shift them.
    std::string id = Register({{"subject", "Before"}})["id"];
    Data(Admin("PUT", std::string(kLetters) + "/" + id, OJson{{"subject", "After"}, {"status", "read"}}));
    return id;
  }
  // Together 6 * 4 = 24 appended entries; with the creation entry, a letter's chain ends at seq
  // 25.
  static constexpr int kThreads = 6, kEach = 4;
  // kThreads threads at once, spread over the servers' ports, each making kEach changes of the letter:
  // edits, which lock the letter row, or new discussion entries, which do not; both take their turn at
  // the chain's head. Answers the changes that failed.
  static int AppendAtOnce(const std::string& id, const std::vector<int>& ports) {
    std::vector<std::thread> threads;
    // Failures are counted here rather than asserted in the threads, so the calling test makes the
    // one assertion; the counter is atomic because all threads may add to it.
    std::atomic<int> failed{0};
    const std::map<std::string, std::string> headers{{"Authorization", "Bearer " + admin_token_},
                                                     {"Content-Type", "application/json"}};
    // The thread number is captured by value because the loop changes it while threads start.
    // Everything else is captured by reference, which holds only because all threads are joined
    // before this function returns.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        int port = ports[static_cast<std::size_t>(t) % ports.size()];
        // Dividing by the number of ports first keeps the kind of change independent of the port.
        // With two ports, threads 0, 1, 4 and 5 add discussion entries and 2 and 3 edit, so each
        // server gets both kinds. With one port, the odd threads edit.
        bool edit = t / static_cast<int>(ports.size()) % 2 == 1;
        for (int i = 0; i < kEach; ++i) {
          // The subject holds the thread and the round, so no two edits write the same value. The
          // tests count one entry for each call, so every edit has to be a real change.
          auto answer = edit ? testing::Http(port, "PUT", std::string(kLetters) + "/" + id, headers,
                                             OJson{{"subject", fmt::format("Subject {} {}", t, i)}}.dump())
                             : testing::Http(port, "POST", "/api/v1/letters/discussions/" + id, headers,
                                             OJson{{"message", "note"}}.dump());
          if (answer.status != 200 && answer.status != 201) failed.fetch_add(1);
        }
      });
    // Joining comes before the counter is read and before the locals used by the threads go out of
    // scope.
    for (auto& t : threads) t.join();
    return failed.load();
  }
  // Writes the anchor by calling the repository directly, on a pool of one connection, so a test
  // can choose the moment. ASSERT_TRUE needs a void function, and when it fails it leaves only
  // this helper: the test is marked failed but runs on.
  static void WriteAnchor() {
    repository::AuditRepository audit(testing::TestDatabase::Get().NewPool(1));
    auto written = audit.WriteAnchor(appcontext::Context{});
    ASSERT_TRUE(written) << written.error().message();
  }
};

TEST_F(AuditTrailTest, EveryChangeOfALetterIsAnEntryOfItsChainAndTheChainVerifies) {
  std::string id = LetterWithThreeEntries();
  ASSERT_EQ(Admin("DELETE", std::string(kLetters) + "/" + id).status, 200);
  // The boolean column comes back as text, 't' or 'f', which is what the checks on column 2
  // compare with. The rows are read after the DELETE, so the trail has to outlive its letter.
  auto rows = testing::FixtureExec(
      "SELECT action, changes, log_id IS NOT NULL FROM audit_entries WHERE letter_id = ? ORDER BY seq", {id});
  ASSERT_EQ(rows.size(), 4);
  std::vector<std::string> actions, changes;
  for (int r = 0; r < rows.size(); ++r) {
    actions.emplace_back(rows.Text(r, 0));
    changes.emplace_back(rows.Text(r, 1));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"letter.created", "letter.updated", "status.changed", "letter.deleted"}));
  // Compared as text, so member order and spacing count: status stands before subject although the
  // request named subject first.
  EXPECT_EQ(changes[1], R"({"status":["new","read"],"subject":["Before","After"]})");
  EXPECT_EQ(changes[2], R"({"status":["new","read"]})");
  EXPECT_EQ(rows.Text(1, 2), "f") << "the field changes have no activity-log row";
  EXPECT_EQ(rows.Text(2, 2), "t");

  // Verification still covers the chain once the letter is deleted; the deletion is itself the
  // fourth entry.
  EXPECT_EQ(VerifyLetter(id), (OJson{{"entries_checked", 4}, {"chains", 1}, {"ok", true}, {"first_break", nullptr}}));
  // The server's role cannot rewrite what it wrote.
  EXPECT_THROW(testing::FixtureExec("UPDATE audit_entries SET action = 'x' WHERE letter_id = ?", {id}),
               std::runtime_error);
  EXPECT_THROW(testing::FixtureExec("DELETE FROM audit_entries WHERE letter_id = ?", {id}), std::runtime_error);
}

// Each case gets a fresh letter, so one break cannot hide another: the verdict names only the
// first break it meets.
TEST_F(AuditTrailTest, AnEditOrRemovalMadeInSqlIsABreakAtItsPlace) {
  struct Case {
    const char* what;
    const char* sql;  // $L: the letter's id
    // The place where the break must be reported, which for a removed entry is the seq that is now
    // absent.
    std::int64_t seq;
    const char* reason;
  };
  // The last entry's removal is still noticed because the chain's head row keeps seq 3. The two
  // log-row cases leave the entries alone: editing a log row shows as a hash mismatch at the entry
  // that refers to it, so an entry's hash covers its log row too.
  const std::vector<Case> cases{
      {"entry edited", "UPDATE audit_entries SET action = 'letter.read' WHERE letter_id = '$L' AND seq = 2", 2,
       "hash mismatch"},
      {"entry's changes edited",
       "UPDATE audit_entries SET changes = '{\"subject\":[\"Before\",\"Forged\"]}' WHERE letter_id = '$L' AND seq = 2", 2,
       "hash mismatch"},
      {"entry's time set to infinity", "UPDATE audit_entries SET at = 'infinity' WHERE letter_id = '$L' AND seq = 2", 2,
       "hash mismatch"},
      {"entry removed", "DELETE FROM audit_entries WHERE letter_id = '$L' AND seq = 2", 2, "entry missing"},
      {"first entry removed", "DELETE FROM audit_entries WHERE letter_id = '$L' AND seq = 1", 1, "entry missing"},
      {"last entry removed", "DELETE FROM audit_entries WHERE letter_id = '$L' AND seq = 3", 3, "entry missing"},
      {"log row edited", "UPDATE letter_incoming_activity_logs SET to_status = 'archived' WHERE letter_id = '$L' AND "
                         "action_type = 'status.changed'", 3, "hash mismatch"},
      {"log row removed", "DELETE FROM letter_incoming_activity_logs WHERE letter_id = '$L' AND action_type = "
                          "'letter.created'", 1, "activity-log row missing"},
  };
  for (const auto& c : cases) {
    std::string id = LetterWithThreeEntries();
    // Checked before the tampering, so that the break found afterwards can only come from the
    // statement of this case.
    ASSERT_TRUE(VerifyLetter(id)["ok"].get<bool>()) << c.what;
    std::string sql = c.sql;
    // Only the first $L is replaced, so each statement must hold exactly one; with none, find
    // gives npos and replace throws.
    sql.replace(sql.find("$L"), 2, id);
    AsSuperuser(sql);
    auto verdict = VerifyLetter(id);
    EXPECT_EQ(verdict["ok"], false) << c.what;
    EXPECT_EQ(verdict["first_break"], (OJson{{"letter_id", id}, {"seq", c.seq}, {"reason", c.reason}})) << c.what;
  }
  // An entry removed with the chain's head row moved back to hide it: the log row left without its entry.
  std::string id = LetterWithThreeEntries();
  // Both statements are needed: with the head left at seq 3 this would be the plain "entry
  // missing" case from the table. The break has a null seq, since it is found from the log row and
  // not from a place in the chain.
  AsSuperuser("DELETE FROM audit_entries WHERE letter_id = '" + id + "' AND seq = 3");
  AsSuperuser("UPDATE audit_chains SET seq = 2 WHERE letter_id = '" + id + "'");
  EXPECT_EQ(VerifyLetter(id)["first_break"],
            (OJson{{"letter_id", id}, {"seq", nullptr}, {"reason", "audit entry missing for an activity-log row"}}));
}

TEST_F(AuditTrailTest, AChainRemovedWholeAfterItsAnchorIsFound) {
  std::string id = LetterWithThreeEntries();
  // Must run before the deletions: the anchor records this chain's head at seq 3, and afterwards
  // that record is the only thing that still names the letter.
  WriteAnchor();
  // Anchoring alone must not disturb the verdict.
  EXPECT_TRUE(VerifyLetter(id)["ok"].get<bool>());
  // Everything of the letter's trail goes: entries, head row, log rows.
  for (const char* table : {"audit_entries", "audit_chains", "letter_incoming_activity_logs"})
    AsSuperuser(fmt::format("DELETE FROM {} WHERE letter_id = '{}'", table, id));
  // The seq reported is the anchored head's, 3, as no entry is left to point at.
  EXPECT_EQ(VerifyLetter(id)["first_break"],
            (OJson{{"letter_id", id}, {"seq", 3}, {"reason", "anchored entry missing"}}));

  // An anchor edited: the anchors' own chain breaks.
  AsSuperuser("UPDATE audit_anchors SET heads = '[]' WHERE id = (SELECT max(id) FROM audit_anchors)");
  // This letter is made after the edit and its own chain is intact, yet its verdict fails: the
  // anchors are checked even when one letter is asked for. The break belongs to no letter, hence
  // the null letter_id and seq.
  std::string other = LetterWithThreeEntries();
  EXPECT_EQ(VerifyLetter(other)["first_break"],
            (OJson{{"letter_id", nullptr}, {"seq", nullptr}, {"reason", "anchor mismatch"}}));
}

TEST_F(AuditTrailTest, EntriesAppendedAtOnceToOneLetterFormOneUnbrokenChain) {
  std::string id = Register()["id"];
  // With a single port, three threads edit and three add discussion entries, so writers that lock
  // the letter row meet writers that do not.
  EXPECT_EQ(AppendAtOnce(id, {server_->port()}), 0);
  // The expected 25 entries are the creation plus 24 appended changes. A lost entry would lower
  // the count, and two entries following the same one would break the chain.
  EXPECT_EQ(VerifyLetter(id), (OJson{{"entries_checked", 1 + kThreads * kEach}, {"chains", 1}, {"ok", true},
                                     {"first_break", nullptr}}));
}

TEST_F(AuditTrailTest, TwoServerProcessesAppendToOneChainInTurnAndTheOneStoppingAnchorsItsHead) {
  // A second server beside the fixture's; both append to the same chain, so taking turns cannot
  // rest on a lock inside one process.
  testing::ServerProcess other;
  ASSERT_TRUE(other.Listening()) << other.Stderr();
  std::string id = Register()["id"];
  // Each process edits and adds discussion entries.
  EXPECT_EQ(AppendAtOnce(id, {server_->port(), other.port()}), 0);
  constexpr int kEntries = 1 + kThreads * kEach;
  // Verified while both servers still run, so a fault in the appending is told apart from one in
  // the anchoring at shutdown.
  EXPECT_EQ(VerifyLetter(id), (OJson{{"entries_checked", kEntries}, {"chains", 1}, {"ok", true}, {"first_break", nullptr}}));

  // A process that stops anchors the heads changed since the last anchor, this chain's among them.
  ASSERT_EQ(other.Stop(SIGTERM), 0) << other.Stderr();
  std::string head = Scalar("SELECT encode(hash, 'hex') FROM audit_chains WHERE letter_id = ?", {id});
  auto heads = OJson::parse(Scalar("SELECT heads FROM audit_anchors ORDER BY id DESC LIMIT 1"));
  // An anchored head is an array of kind, letter id, seq and hash in hex. It is searched for
  // rather than expected first, because the same anchor may hold other letters' heads.
  EXPECT_NE(std::find(heads.begin(), heads.end(), OJson{"incoming", id, kEntries, head}), heads.end()) << heads.dump();
  // The chain row remembers how far it has been anchored, here up to its last entry, 25. Scalar
  // answers text, hence to_string.
  EXPECT_EQ(Scalar("SELECT anchored_seq FROM audit_chains WHERE letter_id = ?", {id}), std::to_string(kEntries));
  EXPECT_TRUE(VerifyLetter(id)["ok"].get<bool>());
}

TEST_F(AuditTrailTest, AnOutgoingLetterHasAChainOfItsOwn) {
  // Without a flow the letter is approved at once; sending and archiving change its status.
  constexpr const char* kOutgoing = "/api/v1/letters/outgoing";
  auto created = Data(Admin("POST", kOutgoing, OJson{{"subject", "Budget"}}), 201);
  std::string id = created["id"], number = created["letter_number"];
  // The chain carries the letter's number from its first entry on.
  EXPECT_EQ(Scalar("SELECT letter_number FROM audit_chains WHERE letter_id = ?", {id}), number);
  // The order is fixed by the status: approved becomes sent, then sent becomes archived. A failed
  // step ends the test, as the entries checked below depend on both.
  for (const char* step : {"/send", "/archive"})
    ASSERT_EQ(Admin("POST", std::string(kOutgoing) + "/" + id + step).status, 200) << step;

  // Only entries tied to an activity-log row are listed; the verification below counts three in
  // all, so there are no others.
  auto rows = testing::FixtureExec(
      "SELECT action, changes FROM audit_entries WHERE letter_kind = 'outgoing' AND letter_id = ? "
      "AND log_id IS NOT NULL ORDER BY seq", {id});
  std::vector<std::string> entries;
  for (int r = 0; r < rows.size(); ++r) entries.push_back(fmt::format("{} {}", rows.Text(r, 0), rows.Text(r, 1)));
  EXPECT_EQ(entries, (std::vector<std::string>{"created {}", R"(sent {"status":["approved","sent"]})",
                                               R"(archived {"status":["sent","archived"]})"}));
  EXPECT_EQ(Verify("kind=outgoing&letter_id=" + id),
            (OJson{{"entries_checked", 3}, {"chains", 1}, {"ok", true}, {"first_break", nullptr}}));
  // The same id under the other kind finds nothing, which shows that kind really narrows the
  // query.
  EXPECT_EQ(Verify("kind=incoming&letter_id=" + id)["entries_checked"], 0);
  auto lines = Admin("GET", "/api/v1/audit/export?format=jsonl&kind=outgoing&letter_id=" + id);
  ASSERT_EQ(lines.status, 200);
  std::istringstream in(lines.body);
  int count = 0;
  // The counter goes up once per line read, so the check below also catches an empty body, for
  // which this loop would compare nothing.
  for (std::string line; std::getline(in, line); ++count) EXPECT_EQ(OJson::parse(line)["letter_number"], number) << line;
  EXPECT_EQ(count, 3);

  // Changes only the log row of the third entry, so the break must be reported at seq 3 although
  // audit_entries is untouched.
  AsSuperuser("UPDATE letter_outgoing_activity_logs SET to_status = 'draft' WHERE letter_id = '" + id +
              "' AND action_type = 'archived'");
  EXPECT_EQ(VerifyLetter(id)["first_break"], (OJson{{"letter_id", id}, {"seq", 3}, {"reason", "hash mismatch"}}));
}

TEST_F(AuditTrailTest, TheExportIsTheStoredEntriesAsCsvOrJsonLines) {
  // Two chains in a year nothing else is in, so the range holds exactly them; chains come by letter
  // number (KRVI0009 before KRVO0001), entries by seq.
  const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b";
  // Each is 64 hex digits, or 32 bytes, and is made up rather than computed: the export has to
  // give hashes as stored, without working them out again.
  const std::string h0(64, '0'), h1(64, '1'), h2(64, '2'), h3(64, '3');
  // Placeholders are numbered: {0} and {1} are the letter ids, {2} to {5} the hashes h0 to h3. The
  // letter number is set only here, on the chain row, and the export joins it to each entry.
  AsSuperuser(fmt::format(
      "INSERT INTO audit_chains (letter_kind, letter_id, letter_number, seq, prev_hash, hash) VALUES "
      "('incoming', '{0}', 'KRVI0009', 2, '\\x{4}', '\\x{5}'), ('outgoing', '{1}', 'KRVO0001', 1, '\\x{2}', '\\x{3}')",
      a, b, h0, h1, h2, h3));
  // Doubled braces are fmt's escape for single ones. The values are picked for the CSV rules: a
  // comma, quotes, a newline made by the E'' string, a missing actor, and times with one, none and
  // six fraction digits.
  AsSuperuser(fmt::format(
      "INSERT INTO audit_entries (letter_kind, letter_id, seq, at, actor_user_id, action, changes, prev_hash, hash) VALUES "
      "('incoming', '{0}', 1, '2001-02-03T04:05:06.5Z', NULL, 'letter.created', '{{}}', '\\x{2}', '\\x{3}'),"
      "('incoming', '{0}', 2, '2001-02-03T04:05:07Z', '{1}', 'letter.updated', "
      "'{{\"subject\":[\"a, b\",\"say \\\"hi\\\"\"]}}', '\\x{3}', '\\x{4}'),"
      "('outgoing', '{1}', 1, '2001-06-01T00:00:00.000001Z', '{0}', E'odd\\naction', '{{}}', '\\x{2}', '\\x{5}')",
      a, b, h0, h1, h2, h3));
  const std::string range = "from=2001-01-01T00:00:00Z&to=2001-12-31T23:59:59Z";
  auto csv = Admin("GET", "/api/v1/audit/export?" + range);
  EXPECT_EQ(csv.status, 200);
  // Fields holding a comma, a quote or a newline are quoted, with inner quotes doubled; a NULL
  // actor is an empty field. Records end in \r\n, while the newline inside the action stays a bare
  // \n. Fractions lose trailing zeros, so .5 stays .5 and a whole second has none.
  EXPECT_EQ(csv.body,
            "seq,at,letter_kind,letter_id,letter_number,actor_user_id,action,changes,prev_hash,hash\r\n"
            "1,2001-02-03T04:05:06.5Z,incoming," + a + ",KRVI0009,,letter.created,{}," + h0 + "," + h1 + "\r\n"
            "2,2001-02-03T04:05:07Z,incoming," + a + ",KRVI0009," + b +
                ",letter.updated,\"{\"\"subject\"\":[\"\"a, b\"\",\"\"say \\\"\"hi\\\"\"\"\"]}\"," + h1 + "," + h2 +
                "\r\n"
                "1,2001-06-01T00:00:00.000001Z,outgoing," + b + ",KRVO0001," + a + ",\"odd\naction\",{}," + h0 + "," +
                h3 + "\r\n");

  // The actor filter leaves only seq 2, because the first entry has no actor and the outgoing one
  // has another. In JSON lines the changes are a nested object, not a string.
  auto lines = Admin("GET", "/api/v1/audit/export?format=jsonl&kind=incoming&actor=" + b + "&" + range);
  EXPECT_EQ(lines.status, 200);
  EXPECT_EQ(lines.body, "{\"seq\":2,\"at\":\"2001-02-03T04:05:07Z\",\"letter_kind\":\"incoming\",\"letter_id\":\"" + a +
                            "\",\"letter_number\":\"KRVI0009\",\"actor_user_id\":\"" + b +
                            "\",\"action\":\"letter.updated\",\"changes\":{\"subject\":[\"a, b\",\"say \\\"hi\\\"\"]},"
                            "\"prev_hash\":\"" + h1 + "\",\"hash\":\"" + h2 + "\"}\n");

  // A range with nothing: the header alone, no line, nothing checked.
  const std::string empty = "from=1990-01-01T00:00:00Z&to=1990-12-31T00:00:00Z";
  EXPECT_EQ(Admin("GET", "/api/v1/audit/export?" + empty).body,
            "seq,at,letter_kind,letter_id,letter_number,actor_user_id,action,changes,prev_hash,hash\r\n");
  EXPECT_EQ(Admin("GET", "/api/v1/audit/export?format=jsonl&" + empty).body, "");
  // Nothing to check counts as ok, so a caller has to look at entries_checked to tell an empty
  // range from a verified one.
  EXPECT_EQ(Verify(empty), (OJson{{"entries_checked", 0}, {"chains", 0}, {"ok", true}, {"first_break", nullptr}}));
  // The server's role may not delete entries, so the clean-up needs the superuser too.
  for (const char* table : {"audit_entries", "audit_chains"})
    AsSuperuser(fmt::format("DELETE FROM {} WHERE letter_id IN ('{}', '{}')", table, a, b));
}

TEST_F(AuditTrailTest, ValuesNoWriterMakesAreExportedAsStoredAndTheAnswerStaysWhole) {
  // Rows edited in SQL: times RFC 3339 has no form for (or whose µs overflow), and changes that are not
  // one JSON value on one line, one of them shaped to smuggle a member and a line into the JSON lines.
  const std::string id = "00000000-0000-4000-8000-0000000000c1", h(64, '0');
  // The first two members are what gets stored; the other four are the exact texts expected in
  // each format. The json ones bring their own quotes, so a row shows whether a value is written
  // as a string or as bare JSON.
  struct Row {
    const char* at;
    const char* changes;
    std::string csv_at, csv_changes, json_at, json_changes;
  } rows[] = {
      {"infinity", "{}", "infinity", "{}", "\"infinity\"", "{}"},
      {"-infinity", "not json", "-infinity", "not json", "\"-infinity\"", "\"not json\""},
      {"294276-12-31 23:59:59.999999+00", R"({"a":1},"hash":"forged"})", "294276-12-31 23:59:59.999999+00",
       R"("{""a"":1},""hash"":""forged""}")", "\"294276-12-31 23:59:59.999999+00\"",
       R"("{\"a\":1},\"hash\":\"forged\"}")"},
      {"4714-11-24 00:00:00+00 BC", "{\"a\":\n1}", "4714-11-24 00:00:00+00 BC", "\"{\"\"a\"\":\n1}\"",
       "\"4714-11-24 00:00:00+00 BC\"", R"("{\"a\":\n1}")"},
      {"10000-01-01 00:00:00+00", "[1]", "10000-01-01 00:00:00+00", "[1]", "\"10000-01-01 00:00:00+00\"", "[1]"},
      {"9999-12-31 23:59:59.999999+00", "{}", "9999-12-31T23:59:59.999999Z", "{}", "\"9999-12-31T23:59:59.999999Z\"",
       "{}"},
  };
  // Both expected bodies grow row by row alongside the inserts and are compared whole, so a
  // changed byte anywhere in the answer fails the test.
  std::string csv = "seq,at,letter_kind,letter_id,letter_number,actor_user_id,action,changes,prev_hash,hash\r\n", lines;
  int seq = 0;
  for (const auto& row : rows) {
    ++seq;
    // No audit_chains row is made, so the letter number is empty in CSV and null in JSON. The
    // stored hash is the single byte 00, which no real entry hashes to; that gives the mismatch at
    // seq 1 expected below.
    testing::FixtureExec(
        "INSERT INTO audit_entries (letter_kind, letter_id, seq, at, action, changes, prev_hash, hash) "
        "VALUES ('incoming', ?, ?, ?::timestamptz, 'edited', ?, decode(?, 'hex'), '\\x00')",
        {id, std::to_string(seq), row.at, row.changes, h});
    csv += fmt::format("{},{},incoming,{},,,edited,{},{},00\r\n", seq, row.csv_at, id, row.csv_changes, h);
    // Changes go in bare only if they are one JSON value on one line, as {} and [1] are. The
    // fourth row is valid JSON but holds a newline, so it becomes a string like the malformed
    // ones.
    lines += fmt::format(
        R"({{"seq":{},"at":{},"letter_kind":"incoming","letter_id":"{}","letter_number":null,"actor_user_id":null,)"
        R"("action":"edited","changes":{},"prev_hash":"{}","hash":"00"}})"
        "\n",
        seq, row.json_at, id, row.json_changes, h);
  }
  auto as_csv = Admin("GET", "/api/v1/audit/export?letter_id=" + id);
  EXPECT_EQ(as_csv.status, 200);
  EXPECT_EQ(as_csv.body, csv);
  auto as_lines = Admin("GET", "/api/v1/audit/export?format=jsonl&letter_id=" + id);
  EXPECT_EQ(as_lines.status, 200);
  EXPECT_EQ(as_lines.body, lines);
  std::istringstream in(as_lines.body);
  // A raw newline would cut an entry into two lines that do not parse, and parse throws on such
  // text; ten is the number of members written above.
  for (std::string line; std::getline(in, line);) EXPECT_EQ(OJson::parse(line).size(), 10u) << line;
  // The verification reads the same rows as a break, not as a failure.
  EXPECT_EQ(VerifyLetter(id)["first_break"], (OJson{{"letter_id", id}, {"seq", 1}, {"reason", "hash mismatch"}}));
  AsSuperuser("DELETE FROM audit_entries WHERE letter_id = '" + id + "'");
}

TEST_F(AuditTrailTest, BadQueriesAreRefusedAndOnlyAdministratorsGetIn) {
  // Each query has one bad value, such as month 13 or an id that is not a UUID. They are sent as
  // administrator, so the 400 comes from the value and not from the role.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"verify?kind=letters", "invalid kind"},
      {"verify?letter_id=12", "invalid letter_id"},
      {"verify?from=yesterday", "invalid from"},
      {"export?to=2026-13-01T00:00:00Z", "invalid to"},
      {"export?actor=me", "invalid actor"},
      {"export?format=xml", "invalid format"},
  };
  for (const auto& [query, error] : cases) {
    auto answer = Admin("GET", "/api/v1/audit/" + query);
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_EQ(answer.json, PlainError(400, error)) << query;
  }
  // Sent without a query, so the caller alone decides: a signed-in clerk gets 403, and a call with
  // an empty token gets 401.
  for (const char* route : {"verify", "export"}) {
    EXPECT_EQ(Clerk("GET", std::string("/api/v1/audit/") + route).status, 403) << route;
    EXPECT_EQ(Call("", "GET", std::string("/api/v1/audit/") + route).status, 401) << route;
  }
}

}  // namespace
}  // namespace korvane::e2e
