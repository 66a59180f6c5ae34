/*
 * Registers letters over HTTP and checks everything one registration writes: the number drawn from
 * the sequence setting, the recipients, the attachments and the log. Settings are stored before
 * the letter is registered, because they decide who receives it and which number comes next. Two
 * tests use database triggers to make a chosen write fail and then require that every table and
 * the sequence look as before. Others start registrations in parallel threads, which must neither
 * share nor skip a number, and send bodies that must be refused before anything is stored.
 */
#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/incoming_letter_fixture.hpp"

namespace korvane::e2e {
namespace {

using Registration = IncomingLetterApiTest;

TEST_F(Registration, StoresTheLetterItsRecipientsAttachmentsAndLogInOrder) {
  // Recipients come from the configured codes: text items only, unknown codes skipped, each user once
  // under the first configured department they belong to.
  Uuid legal = testing::CreateDepartment("Legal", "LEG", "/leg");
  // A member of both configured departments, to show that belonging to two does not make two
  // recipient rows with different departments.
  testing::NewUser both;
  both.email = "both@example.test";
  both.departments = {department_, legal};
  testing::NewUser lawyer;
  lawyer.email = "lawyer@example.test";
  lawyer.departments = {legal};
  Uuid both_id = testing::CreateUser(both).id;
  Uuid lawyer_id = testing::CreateUser(lawyer).id;
  // The order matters: "SEC" comes before "LEG", so the user in both is recorded under "SEC". The
  // number 5 and the unknown code are passed over without failing the registration.
  SetSetting("INCOMING_LETTER_RECIPIENTS", R"({"department_codes": ["SEC", 5, "NOPE", "LEG"]})");
  std::string priority = Scalar("INSERT INTO priorities (name, level) VALUES ('Urgent', 1) RETURNING id");
  std::string sender = Scalar("INSERT INTO institutions (name, type) VALUES ('Ministry', 'government') RETURNING id");

  // The two dates use different zones on purpose, and "unknown" is a member the server has no
  // field for.
  OJson body = {{"reference_number", "REF/1"},
                {"subject", "Budget"},
                {"priority_id", priority},
                {"sender_institution_id", sender},
                {"received_date", "2024-03-01T10:00:00+07:00"},
                {"due_date", "2024-03-08T17:00:00.5Z"},
                {"unknown", "ignored"},
                {"attachments",
                 {{{"file_url", "http://files/a.pdf"}, {"file_name", "a.pdf"}, {"file_type", "pdf"}},
                  {{"file_url", "http://files/b.docx"}, {"file_name", "b.docx"}, {"file_type", "docx"}}}}};
  auto letter = Register(body);
  EXPECT_EQ(Keys(letter), (std::vector<std::string>{"id", "letter_number", "reference_number", "subject", "priority",
                                                    "sender_institution", "received_date", "due_date", "status",
                                                    "created_by", "created_at", "updated_at", "attachments"}));
  // There is no sequence row yet, so counting starts at 1; the number is padded to four digits.
  EXPECT_EQ(letter["letter_number"], "KRVI0001");
  EXPECT_EQ(letter["status"], "new");
  EXPECT_EQ(letter["received_date"], "2024-03-01T10:00:00+07:00");
  // 17:00:00.5 UTC is seven hours later at +07:00, which moves the date from the 8th to the 9th.
  // It is the same instant in another notation, so clients must not compare these texts literally.
  EXPECT_EQ(letter["due_date"], "2024-03-09T00:00:00.5+07:00");  // the database session's zone
  EXPECT_EQ(letter["priority"]["name"], "Urgent");
  EXPECT_EQ(letter["sender_institution"]["name"], "Ministry");
  // The institution was inserted without an address, and an empty optional member is left out, not
  // sent as null.
  EXPECT_FALSE(letter["sender_institution"].contains("address"));
  ASSERT_EQ(letter["attachments"].size(), 2u);
  EXPECT_EQ(letter["attachments"][0]["file_name"], "a.pdf");
  EXPECT_EQ(letter["attachments"][1]["file_name"], "b.docx");
  EXPECT_EQ(Keys(letter["attachments"][0]),
            (std::vector<std::string>{"id", "file_url", "file_name", "file_type", "uploaded_at"}));
  EXPECT_EQ(Sequence(), R"({"value": 1})");

  std::string id = letter["id"];
  auto recipients = testing::FixtureExec(
      "SELECT recipient_user_id, recipient_department_id, status FROM letter_incoming_recipients WHERE letter_id = ? "
      "ORDER BY recipient_user_id",
      {id});
  // User ids are generated, so their order cannot be predicted; a set of user and department pairs
  // avoids relying on it.
  std::set<std::pair<std::string, std::string>> got;
  for (int r = 0; r < recipients.size(); ++r) {
    got.emplace(recipients.Text(r, 0), recipients.Text(r, 1));
    EXPECT_EQ(recipients.Text(r, 2), "new");
  }
  std::string admin_id = Scalar("SELECT id FROM users WHERE email = 'admin@example.test'");
  // The administrator and the user in both departments come in through "SEC", the lawyer through
  // "LEG".
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{admin_id, department_.ToString()},
                                                                  {both_id.ToString(), department_.ToString()},
                                                                  {lawyer_id.ToString(), legal.ToString()}}));

  EXPECT_EQ(LogActions(id), (std::vector<std::string>{"letter.created", "attachment.uploaded", "attachment.uploaded"}));
  // Sorting by occurred_at alone needs a different time for each entry of one registration.
  // PostgreSQL's now() stays the same throughout a transaction, so stamping the entries with it
  // would leave their order open.
  auto logs = testing::FixtureExec(
      "SELECT context::text, actor_user_id FROM letter_incoming_activity_logs WHERE letter_id = ? ORDER BY occurred_at",
      {id});
  EXPECT_EQ(logs.Text(0, 0), R"({"letter_number": "KRVI0001"})");
  // Compared as text, which works because jsonb prints its keys in a fixed order whatever order
  // they were written in.
  EXPECT_EQ(logs.Text(1, 0), R"({"file_name": "a.pdf", "file_type": "pdf"})");
  EXPECT_EQ(logs.Text(2, 0), R"({"file_name": "b.docx", "file_type": "docx"})");
  EXPECT_EQ(logs.Text(0, 1), admin_id);

  // A bare registration: the zero received date, no optional members, no attachments; a priority id
  // without a row only leaves the priority out.
  auto bare = Register({{"priority_id", "0b0c0d0e-0000-4000-8000-00000000abcd"}});
  // The second registration continues the sequence, even though it has almost nothing else filled
  // in.
  EXPECT_EQ(bare["letter_number"], "KRVI0002");
  EXPECT_EQ(bare["received_date"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(bare["attachments"], OJson::array());
  EXPECT_FALSE(bare.contains("priority"));
  EXPECT_FALSE(bare.contains("due_date"));
  EXPECT_FALSE(bare.contains("reference_number"));
  EXPECT_EQ(LogActions(bare["id"]), (std::vector<std::string>{"letter.created"}));
}

TEST_F(Registration, TwentySimultaneousRegistrationsGetTheNextTwentyNumbers) {
  // The fraction is dropped: 41.9 counts as 41, so the first number drawn is 42.
  SetSetting("INCOMING_LETTER_SEQUENCE", R"({"value": 41.9})");
  constexpr int kParallel = 20;
  // Sized before the threads start, so each one writes only its own element and no lock is needed;
  // growing the vector meanwhile would move the elements.
  std::vector<ApiAnswer> answers(kParallel);
  std::vector<std::thread> threads;
  // The index is captured by value, since the loop variable changes while the threads are running.
  for (int i = 0; i < kParallel; ++i)
    threads.emplace_back([&, i] {
      answers[i] = Call(admin_token_, "POST", kLetters, OJson{{"subject", "parallel " + std::to_string(i)}}.dump());
    });
  // All threads must be finished before the answers are read.
  for (auto& t : threads) t.join();
  std::vector<std::string> numbers;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status == 201) numbers.push_back(a.json["data"]["letter_number"]);
  }
  // Which request gets which number is open, only the set is fixed. The numbers have equal length,
  // so sorting them as text sorts them by value.
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> expected;
  // The fixed "00" is enough because 42 to 61 all have two digits.
  for (int n = 42; n < 42 + kParallel; ++n) expected.push_back("KRVI00" + std::to_string(n));
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(Count("letters_incoming"), kParallel);
  // 41 plus 20 registrations gives 61, stored as a whole number again.
  EXPECT_EQ(Sequence(), R"({"value": 61})");
}

TEST_F(Registration, AFailureAfterTheLetterInsertLeavesNothingAndGivesTheNumberBack) {
  SetSetting("INCOMING_LETTER_RECIPIENTS", R"({"department_codes": ["SEC"]})");
  Register();  // KRVI0001
  // The second attachment's insert fails in the database, after the letter, recipients and first log row.
  testing::TestDatabase::Get().AdminExec(R"SQL(
    CREATE FUNCTION refuse_attachment() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.file_name = 'refused.pdf' THEN RAISE EXCEPTION 'attachment refused'; END IF;
      RETURN NEW;
    END $$)SQL");
  // A row trigger, so the function sees each file name: "ok.pdf" passes through RETURN NEW and
  // only "refused.pdf" raises the error. The function has to exist before the trigger can name it.
  testing::TestDatabase::Get().AdminExec(R"SQL(
    CREATE TRIGGER refuse_attachment BEFORE INSERT ON letter_incoming_attachments
      FOR EACH ROW EXECUTE FUNCTION refuse_attachment();
  )SQL");
  // The first attachment is accepted, so the failure comes when part of the list has already been
  // inserted.
  OJson body = {{"subject", "doomed"},
                {"attachments",
                 {{{"file_url", "u"}, {"file_name", "ok.pdf"}, {"file_type", "pdf"}},
                  {{"file_url", "u"}, {"file_name", "refused.pdf"}, {"file_type", "pdf"}}}}};
  auto failed = Admin("POST", kLetters, body);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.json, PlainError(500, "ERROR: attachment refused (SQLSTATE P0001)"));  // the database's text
  // The counts are those of the first registration alone: one letter, the administrator as its one
  // recipient, no attachments and one log entry.
  EXPECT_EQ(Count("letters_incoming"), 1);
  EXPECT_EQ(Count("letter_incoming_recipients"), 1);
  EXPECT_EQ(Count("letter_incoming_attachments"), 0);
  EXPECT_EQ(Count("letter_incoming_activity_logs"), 1);
  EXPECT_EQ(Sequence(), R"({"value": 1})");
  // No gap in the numbers: the counter is an ordinary row and rolls back with the letter, which a
  // PostgreSQL sequence would not do.
  EXPECT_EQ(Register()["letter_number"], "KRVI0002");
}

TEST_F(Registration, AFailureOfAnyWriteAfterTheNumberLeavesNothingAndGivesTheNumberBack) {
  SetSetting("INCOMING_LETTER_RECIPIENTS", R"({"department_codes": ["SEC"]})");
  Register();  // KRVI0001
  // TG_TABLE_NAME puts the table into the message, so the test can tell which write was refused.
  testing::TestDatabase::Get().AdminExec(R"SQL(
    CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'refused: %', TG_TABLE_NAME; END $$)SQL");
  // Each write the registration makes besides the letter, before the statement that draws the number
  // (recipients, search row) and after it. (A statement trigger fires even when the write has no row, as
  // the notifications of a letter whose only recipient is its author.)
  const std::vector<std::string> tables = {"letter_incoming_recipients", "letter_search",
                                           "letter_incoming_activity_logs", "audit_entries", "notifications"};
  // The number the next successful registration gets; one less is the count of letters stored so
  // far. It starts at 2 because KRVI0001 exists, and after five tables the last letter is
  // KRVI0006.
  int letter = 2;
  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    // Only one table refuses writes at a time. Trigger names belong to their table, so the same
    // name can be used in every round.
    testing::TestDatabase::Get().AdminExec("CREATE TRIGGER refuse_write BEFORE INSERT ON " + table +
                                           " FOR EACH STATEMENT EXECUTE FUNCTION refuse_write()");
    auto failed = Admin("POST", kLetters, OJson{{"subject", "doomed"}});
    // The table name in the error shows that the registration got as far as the intended write and
    // did not fail elsewhere.
    EXPECT_EQ(failed.json, PlainError(500, "ERROR: refused: " + table + " (SQLSTATE P0001)")) << failed.body;
    // Each successful registration adds exactly one row to each of these tables, the administrator
    // being the only recipient, so one expected count fits them all. In the first round it is 1.
    EXPECT_EQ(Count("letters_incoming"), letter - 1);
    EXPECT_EQ(Count("letter_numbers"), letter - 1);
    EXPECT_EQ(Count("letter_incoming_recipients"), letter - 1);
    EXPECT_EQ(Count("letter_incoming_activity_logs"), letter - 1);
    EXPECT_EQ(Count("audit_entries"), letter - 1);
    EXPECT_EQ(Count("letter_search"), letter - 1);
    // Doubled braces are literal braces in fmt, so with letter at 2 this reads {"value": 1}.
    EXPECT_EQ(Sequence(), fmt::format(R"({{"value": {}}})", letter - 1));
    // Must come before the next registration, which would otherwise be refused as well.
    testing::TestDatabase::Get().AdminExec("DROP TRIGGER refuse_write ON " + table);
    EXPECT_EQ(Register()["letter_number"], fmt::format("KRVI{:04}", letter)) << "the number was given back";
    ++letter;
  }
}

TEST_F(Registration, BadBodiesAreRefusedAndStoreNothing) {
  // Each body has one defect and a name for the failure trace. The date cases show that a time
  // needs the "T", the seconds and a zone that is either "Z" or an offset with hours and minutes.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"subject\": "},
      {"not an object", "[1, 2]"},
      {"subject not text", R"({"subject": 5})"},
      {"malformed priority id", R"({"priority_id": "not-a-uuid"})"},
      {"institution id not text", R"({"sender_institution_id": 12})"},
      {"date only", R"({"received_date": "2024-03-01"})"},
      {"blank instead of T", R"({"received_date": "2024-03-01 10:00:00+07:00"})"},
      {"short offset", R"({"due_date": "2024-03-01T10:00:00+07"})"},
      {"no zone", R"({"due_date": "2024-03-01T10:00:00"})"},
      {"attachments not a list", R"({"attachments": {"file_url": "u"}})"},
      {"attachment not an object", R"({"attachments": ["u"]})"},
      {"attachment name not text", R"({"attachments": [{"file_name": 1}]})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // Raw text again, since the first body is cut off and could not be produced from a JSON value.
    auto answer = Call(admin_token_, "POST", kLetters, body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json, PlainError(400, "invalid request body"));
  }
  EXPECT_EQ(Count("letters_incoming"), 0);
  EXPECT_EQ(Count("letter_incoming_activity_logs"), 0);
  // Not even the sequence row was created, so decoding fails before a number is drawn.
  EXPECT_EQ(Sequence(), "SQL NULL");
  // The server still serves, and null members mean "not given".
  auto letter = Register({{"reference_number", nullptr}, {"due_date", nullptr}, {"attachments", nullptr}});
  // The twelve refused bodies used up no number, and a null attachments member passes where an
  // object in its place was refused.
  EXPECT_EQ(letter["letter_number"], "KRVI0001");
  EXPECT_FALSE(letter.contains("reference_number"));
}

}  // namespace
}  // namespace korvane::e2e
