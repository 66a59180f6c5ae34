/*
 * Runs HTTP calls against a spawned server process and compares the answers, and rows read
 * straight from its database, with expected values. One fixture holds the server and static
 * helpers: they create signed-in users and flows, send requests, and read approval, log and
 * single-value data by SQL. A second fixture derives from it and gives its tests a rejected draft
 * and a pending letter. A typical test makes a department, users and a flow, creates a letter over
 * HTTP, then acts on it as different people. Setup goes partly through SQL, so flows, role
 * removals and settings must be in place before the letter that depends on them is created. The
 * database is emptied once for each suite, and the expected letter numbers and whole-table counts
 * rest on what has been written since.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <barrier>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// Outgoing letters through the real server: a letter's walk through a two-stage flow to the archive
// with its log rows, the refusals of wrong states and bad input, rejection and resubmission, role
// approvers, gaps in a flow's orders, simultaneous approvals of one stage and simultaneous creations,
// and the list's visibility and query rules.
namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kBase = "/api/v1/letters/outgoing";

// The HTTP status and the parsed body of one call. The JSON type keeps members in the order
// received, and its equality compares that order too, so expected objects must list their members
// in the server's order.
struct Answer {
  int status = 0;
  json body;
};

// A user with the session token from signing in, which is what the request helpers need to act as
// that person.
struct Person {
  TestUser user;
  std::string token;
};

// One step of a flow: a user or a role, at an order.
struct Step {
  // Steps with the same order form one stage and are open together. The orders need not be
  // consecutive.
  std::int64_t order;
  // A step names either a user or a role; the one left unset is stored as an empty parameter.
  std::optional<Uuid> user;
  std::optional<Uuid> role = std::nullopt;
  bool required = true;
  std::int64_t group = 1;
};

// Owns the server process for a whole suite and offers the helpers. They are static because they
// need nothing but that server and the database, so they can be called from worker threads as
// well.
class LetterOutgoingApi : public ::testing::Test {
 protected:
  // The tables are emptied before the server starts, so the server never runs against rows of an
  // earlier suite. A derived fixture inherits this function, and its suite empties the tables and
  // starts a server again.
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    server_ = new ServerProcess();
    // Without a listening server each later call would fail for the same reason, so this is fatal
    // and prints the server's error output.
    ASSERT_TRUE(server_->Listening()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static Person Make(const std::string& name, std::vector<Uuid> departments = {}, std::vector<std::string> roles = {}) {
    NewUser person;
    person.email = name + "@example.test";
    person.name = name;
    person.departments = std::move(departments);
    person.role_codes = std::move(roles);
    person.full_name = name + " Full";
    Person out{CreateUser(person), ""};
    out.token = SignIn(server_->port(), out.user);
    return out;
  }

  // An active flow of the department with the steps.
  static Uuid Flow(const Uuid& department, const std::vector<Step>& steps) {
    // Flows are written by SQL and not over HTTP, so a test can set up any mix of orders, groups
    // and roles.
    auto flow = FixtureExec("INSERT INTO approval_flows (department_id, name, is_active) VALUES (?, 'flow', true) RETURNING id",
                            {department.ToString()});
    Uuid id = *Uuid::Parse(flow.Text(0, 0));
    for (const auto& s : steps)
      FixtureExec("INSERT INTO approval_flow_steps (flow_id, step_order, parallel_group, approver_user_id, "
                  "approver_role_id, required) VALUES (?, ?, ?, ?, ?, ?)",
                  {id.ToString(), std::to_string(s.order), std::to_string(s.group),
                   s.user ? db::Param(s.user->ToString()) : db::Param(), s.role ? db::Param(s.role->ToString()) : db::Param(),
                   s.required ? "true" : "false"});
    return id;
  }

  // Takes the body as raw text, so that malformed JSON can be sent. No body and an empty body are
  // different requests: an empty string still sends the content type, which is how the refusal of
  // an empty approval body is tested.
  static Answer Call(const std::string& token, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body = std::nullopt) {
    auto headers = Bearer(token);
    if (body) headers["Content-Type"] = "application/json";
    auto a = Http(server_->port(), method, kBase + path, headers, body.value_or(""));
    // With exceptions switched off, an answer that is not JSON becomes a discarded value. The
    // comparison in the test then fails instead of the parser throwing.
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  // The usual form for well-formed bodies: serializes the JSON and passes it to the raw overload
  // under the person's token.
  static Answer Call(const Person& p, const std::string& method, const std::string& path,
                     const std::optional<json>& body = std::nullopt) {
    return Call(p.token, method, path, body ? std::optional(body->dump()) : std::nullopt);
  }

  // Returns the "data" member of the answer. The status check is non-fatal because gtest's fatal
  // assertions cannot be used in a function that returns a value.
  static json Create(const Person& author, json body = {{"subject", "Budget"}}) {
    auto a = Call(author, "POST", "", body);
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["data"];
  }
  // Joins status and body into one string such as "200 {...}", so one comparison covers both. It
  // asserts nothing itself, which lets threads call it and leave the check until after the join.
  // The default body is an empty object, since an empty text is refused with 400.
  static std::string Approve(const Person& p, const std::string& id, json body = json::object()) {
    auto a = Call(p, "POST", "/" + id + "/approve", body);
    return std::to_string(a.status) + " " + a.body.dump();
  }
  // The view is a path suffix such as "/cta" or "/approvals"; left empty, the letter itself is
  // read.
  static json Read(const Person& p, const std::string& id, const std::string& view = "") {
    auto a = Call(p, "GET", "/" + id + view);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"];
  }
  // The statuses of the newest approval rows in the flow's order.
  static std::vector<std::string> Statuses(const std::string& letter) {
    auto rows = FixtureExec(
        "SELECT status FROM letter_outgoing_approvals WHERE letter_id = ? AND submission = (SELECT max(submission) "
        "FROM letter_outgoing_approvals WHERE letter_id = ?) ORDER BY created_at",
        {letter, letter});
    std::vector<std::string> out;
    for (int r = 0; r < rows.size(); ++r) out.emplace_back(rows.Text(r, 0));
    return out;
  }
  // Gives each row as "action:from>to", with a NULL status as nothing, so an action without a
  // status change reads "approved:>". The first row stays in place and the rest are sorted as
  // text. Expected lists must therefore be alphabetical after the first entry:
  // "archived:sent>archived" stands before "sent:approved>sent" although sending came first.
  static std::vector<std::string> Log(const std::string& letter) {
    auto rows = FixtureExec(
        "SELECT action_type || ':' || coalesce(from_status, '') || '>' || coalesce(to_status, '') FROM "
        "letter_outgoing_activity_logs WHERE letter_id = ? ORDER BY occurred_at, id",
        {letter});
    std::vector<std::string> out;
    for (int r = 0; r < rows.size(); ++r) out.emplace_back(rows.Text(r, 0));
    std::sort(out.begin() + (out.empty() ? 0 : 1), out.end());  // one transaction's rows share a time
    return out;
  }
  // Returns the first column of the first row as text. No row gives an empty string, which tests
  // use to check that a row is gone; an empty text column gives the same result.
  static std::string Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = FixtureExec(sql, params);
    return rows.size() ? std::string(rows.Text(0, 0)) : "";
  }

  // Shared by both fixtures. Their suites run one after the other, and the teardown resets the
  // pointer after deleting the process.
  static inline ServerProcess* server_ = nullptr;
};

// Compared as dumped text by the approval checks, so the order success, data, errors matters.
const json kApproved = {{"success", true}, {"data", {{"message", "approved"}}}, {"errors", nullptr}};

// The error body is flat, unlike the success envelope. The code inside it repeats the HTTP status,
// so a case with 400 or 404 must pass the code here as well.
json PlainError(const std::string& text, int code = 500) { return {{"error", text}, {"message", ""}, {"code", code}}; }

// Follows one letter through each of its states. Ana and Bo share order 1 in different parallel
// groups and Cy holds order 2, so the second stage may open only after two approvals.
TEST_F(LetterOutgoingApi, ALetterWalksThroughItsFlowToTheArchive) {
  Uuid dept = CreateDepartment("Finance", "FIN");
  auto author = Make("writer", {dept});
  auto a = Make("ana"), b = Make("bo"), c = Make("cy");
  Flow(dept, {{1, a.user.id}, {1, b.user.id, std::nullopt, true, 2}, {2, c.user.id}});

  // The UserID member names a stranger on purpose, to show that the creator comes from the token.
  // In the attachments, the extra level of braces makes an array holding one object.
  json created = Create(author, {{"subject", "Budget"},
                                 {"issue_date", "2024-05-01T00:00:00+07:00"},
                                 {"UserID", Uuid::NewV4().ToString()},
                                 {"attachments", {{{"file_url", "http://f/a.pdf"}, {"file_name", "a.pdf"}, {"file_type", "pdf"}}}}});
  std::string id = created["id"];
  // Holds only while no earlier letter in this database has taken a number and no settings row
  // changes the prefix or the sequence.
  EXPECT_EQ(created["letter_number"], "KRVO0001");
  EXPECT_EQ(created["status"], "pending_approval");
  // The signed-in user is recorded, not the random UserID sent in the body.
  EXPECT_EQ(created["created_by"], author.user.id.ToString());
  EXPECT_EQ(created["issue_date"], "2024-05-01T00:00:00+07:00");
  // Only the people of the open stage are recipients at creation. Cy, who stands at order 2, is
  // added when that stage opens.
  ASSERT_EQ(created["recipients"].size(), 2u);
  EXPECT_EQ(created["recipients"][0]["user_id"], a.user.id.ToString());
  EXPECT_EQ(created["recipients"][0]["is_primary"], true);
  EXPECT_EQ(created["recipients"][1]["is_primary"], false);
  EXPECT_EQ(created["recipients"][1]["status"], "pending");
  // The answer to a creation carries bare user ids; the list answer is the one that embeds the
  // user.
  EXPECT_FALSE(created["recipients"][0].contains("user"));
  EXPECT_EQ(created["attachments"][0]["file_name"], "a.pdf");
  // Both order 1 rows wait at once, while the row of order 2 has not been started.
  EXPECT_EQ(Statuses(id), (std::vector<std::string>{"pending", "pending", "not_started"}));

  // C is not on the active stage yet.
  json cta = Read(c, id, "/cta");
  // Someone whose stage is closed still gets 200 and a PENDING decision, but with null actions and
  // read-only notes.
  EXPECT_EQ(cta, (json{{"is_approver_on_active_step", false}, {"decision_status", "PENDING"}, {"can_approve", false},
                       {"actions", nullptr}, {"notes_visibility", "READONLY"}}));
  // The second action offered to an approver on the open stage is the rejection, with a ready path
  // to call.
  EXPECT_EQ(Read(a, id, "/cta")["actions"][1]["href"], fmt::format("/api/v1/letters/outgoing/{}/reject", id));

  EXPECT_EQ(Approve(a, id, {{"remarks", "fine"}}), "200 " + kApproved.dump());
  // One of two required approvals leaves the stage open, so Cy's row must not move yet.
  EXPECT_EQ(Statuses(id), (std::vector<std::string>{"approved", "pending", "not_started"}));
  EXPECT_EQ(Approve(b, id), "200 " + kApproved.dump());
  // The last approval of order 1 and the opening of order 2 show up together after a single call.
  EXPECT_EQ(Statuses(id), (std::vector<std::string>{"approved", "approved", "pending"}));
  // A recipient added by a stage opening later starts as "unread" and is not primary, whereas
  // those added at creation start as "pending".
  EXPECT_EQ(Scalar("SELECT status || '/' || is_primary FROM letter_outgoing_recipients WHERE letter_id = ? AND user_id = ?",
                   {id, c.user.id.ToString()}),
            "unread/false");
  EXPECT_EQ(Read(author, id)["status"], "pending_approval");
  json history = Read(author, id, "/approvals");
  EXPECT_EQ(history["current_step"], 2);
  // Steps are counted by order, not by row: the flow has three rows, but two of them share order
  // 1, which gives 2.
  EXPECT_EQ(history["total_steps"], 2);
  EXPECT_EQ(history["approvals"][0]["remarks"], "fine");
  // In this view the approver is a reduced record. The activity flag and both times hold zero
  // values, so they say nothing about the real user, who was created a moment ago.
  EXPECT_EQ(history["approvals"][0]["approver"], (json{{"id", a.user.id.ToString()}, {"name", "ana"}, {"email", "ana@example.test"},
                                                       {"is_active", false}, {"created_at", "0001-01-01T00:00:00Z"},
                                                       {"updated_at", "0001-01-01T00:00:00Z"}, {"department_response", nullptr}}));
  // This view gives the step's approver as an embedded user and leaves out the bare id. The
  // combined view read further down does carry the id, and adds the profile.
  EXPECT_FALSE(history["approvals"][0]["step"].contains("approver_user_id"));
  EXPECT_EQ(history["approvals"][0]["step"]["approver_user"]["email"], "ana@example.test");

  EXPECT_EQ(Approve(c, id), "200 " + kApproved.dump());
  EXPECT_EQ(Read(author, id)["status"], "approved");
  // Once the last stage is decided the decision reads COMPLETED.
  EXPECT_EQ(Read(c, id, "/cta")["decision_status"], "COMPLETED");
  json combined = Read(author, id, "/approval-discussions");
  EXPECT_EQ(combined["approvals"].size(), 3u);
  EXPECT_EQ(combined["approvals"][0]["step"]["approver_user_id"], a.user.id.ToString());
  EXPECT_EQ(combined["approvals"][0]["approver"]["profile"]["full_name"], "ana Full");
  // With no discussion the member is an empty array, neither null nor missing.
  EXPECT_EQ(combined["discussions"], json::array());

  auto sent = Call(author, "POST", "/" + id + "/send");
  EXPECT_EQ(sent.status, 200);
  // Sending and archiving answer with a bare message, not with the success envelope of an
  // approval.
  EXPECT_EQ(sent.body, (json{{"message", "sent"}}));
  EXPECT_EQ(Call(author, "POST", "/" + id + "/archive").body, (json{{"message", "archived"}}));
  EXPECT_EQ(Read(author, id)["status"], "archived");
  // Approvals log no status change, not even the last one that turns the letter to approved. Send
  // and archive record both ends.
  EXPECT_EQ(Log(id), (std::vector<std::string>{"created:>", "approved:>", "approved:>", "approved:>",
                                               "archived:sent>archived", "sent:approved>sent"}));
}

// Sends a table of requests that must fail, each with its exact status and body, then checks that
// no log row or letter was added.
TEST_F(LetterOutgoingApi, WrongStatesAndBadInputAreRefusedAndWriteNothing) {
  Uuid dept = CreateDepartment("Legal", "LEG");
  auto author = Make("writer", {dept});
  auto a = Make("ana");
  auto loner = Make("loner");  // no department: no flow
  Flow(dept, {{1, a.user.id}});
  std::string pending = Create(author)["id"];
  // A letter whose author has no department finds no flow and is approved at creation. That gives
  // an approved letter without any approver acting.
  std::string approved = Create(loner)["id"];
  std::string missing = Uuid::NewV4().ToString();
  ASSERT_EQ(Read(loner, approved)["status"], "approved");

  // Holds raw body text, because some cases need broken JSON. The person is a pointer to a local
  // of the test, which outlives the table.
  struct Case {
    const Person* who;
    std::string method, path;
    std::optional<std::string> body;
    int status;
    json answer;
  };
  // Refusals fall into groups. A wrong state or a person who may not act gives 500 "unsupported
  // data", and malformed ids or bodies give 400. A missing letter gives 500 "record not found" for
  // a send or the cta view, but 404 for the two approval views. An approved letter cannot be
  // archived directly, since it must be sent first.
  const std::vector<Case> cases = {
      {&author, "POST", "/" + pending + "/send", std::nullopt, 500, PlainError("unsupported data")},
      {&author, "POST", "/" + pending + "/archive", std::nullopt, 500, PlainError("unsupported data")},
      {&author, "POST", "/" + pending + "/submit", std::nullopt, 500, PlainError("unsupported data")},
      {&author, "PUT", "/" + pending, R"({"subject": "x"})", 500, PlainError("unsupported data")},
      {&author, "DELETE", "/" + pending, std::nullopt, 500, PlainError("unsupported data")},
      {&author, "POST", "/" + pending + "/approve", "{}", 500, PlainError("unsupported data")},  // not an approver
      {&a, "POST", "/" + pending + "/approve", "", 400, PlainError("invalid body", 400)},
      {&a, "POST", "/" + pending + "/approve", R"({"remarks": 5})", 400, PlainError("invalid body", 400)},
      {&a, "POST", "/" + pending + "/reject", "[1", 400, PlainError("invalid body", 400)},
      {&loner, "POST", "/" + approved + "/archive", std::nullopt, 500, PlainError("unsupported data")},
      {&loner, "POST", "/" + approved + "/approve", "{}", 500, PlainError("unsupported data")},
      {&author, "POST", "/not-a-uuid/approve", "{}", 400, PlainError("invalid id", 400)},
      {&author, "GET", "/not-a-uuid", std::nullopt, 400, PlainError("invalid id", 400)},
      {&author, "POST", "/" + missing + "/send", std::nullopt, 500, PlainError("record not found")},
      {&author, "GET", "/" + missing + "/cta", std::nullopt, 500, PlainError("record not found")},
      {&author, "GET", "/" + missing + "/approvals", std::nullopt, 404, PlainError("letter not found", 404)},
      {&author, "GET", "/" + missing + "/approval-discussions", std::nullopt, 404, PlainError("letter not found", 404)},
      {&author, "POST", "", R"({"issue_date": "2024-05-01"})", 400, PlainError("invalid body", 400)},
      {&author, "POST", "", R"({"priority_id": "nope"})", 400, PlainError("invalid body", 400)},
      {&author, "POST", "", R"({"attachments": {"file_url": 1}})", 400, PlainError("invalid body", 400)},
  };
  // Taken after the two letters exist, so any difference afterwards comes from the cases alone.
  std::string logs = Scalar("SELECT count(*) FROM letter_outgoing_activity_logs");
  std::string letters = Scalar("SELECT count(*) FROM letters_outgoing");
  for (const auto& c : cases) {
    // Names the failing request in the output, as all cases share the same two assertions.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    auto answer = Call(c.who->token, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_activity_logs"), logs);
  EXPECT_EQ(Scalar("SELECT count(*) FROM letters_outgoing"), letters);
  // The refused approvals and rejections must also have left the open approval row as it was.
  EXPECT_EQ(Statuses(pending), (std::vector<std::string>{"pending"}));
}

// Takes a letter through rejection, editing and a second submission, and checks that the old round
// stays stored but no longer counts.
TEST_F(LetterOutgoingApi, RejectionReturnsADraftAndOnlyTheNewestSubmissionCounts) {
  Uuid dept = CreateDepartment("Works", "WRK");
  auto author = Make("writer", {dept});
  auto a = Make("ana"), b = Make("bo");
  Flow(dept, {{1, a.user.id}, {2, b.user.id}});
  std::string id = Create(author)["id"];

  // An empty object is enough to reject; the remark is then stored as an empty text.
  auto rejected = Call(a, "POST", "/" + id + "/reject", json::object());
  EXPECT_EQ(rejected.body, (json{{"success", true}, {"data", {{"message", "rejected"}}}, {"errors", nullptr}}));
  EXPECT_EQ(Read(author, id)["status"], "draft");
  EXPECT_EQ(Scalar("SELECT remarks FROM letter_outgoing_approvals WHERE letter_id = ? AND status = 'rejected'", {id}), "");
  // Read before the resubmission, so the rejected round is still the newest one. The same view
  // turns back to PENDING after the letter is submitted again.
  EXPECT_EQ(Read(a, id, "/cta")["decision_status"], "REJECTED");

  // A draft can be edited (an empty subject is not written) and deleted; here it is edited and resubmitted.
  auto edited = Call(author, "PUT", "/" + id, json{{"subject", ""}, {"description", "second try"}});
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body["data"]["subject"], "Budget");
  EXPECT_EQ(edited.body["data"]["description"], "second try");
  EXPECT_EQ(Call(author, "POST", "/" + id + "/submit").body, (json{{"message", "submitted for approval"}}));
  // The second submission starts again at the first stage with fresh rows, whatever had been
  // decided before.
  EXPECT_EQ(Statuses(id), (std::vector<std::string>{"pending", "not_started"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_recipients WHERE letter_id = ?", {id}), "1");  // A once

  json cta = Read(a, id, "/cta");
  EXPECT_EQ(cta["decision_status"], "PENDING");
  EXPECT_EQ(cta["can_approve"], true);
  EXPECT_EQ(Approve(a, id), "200 " + kApproved.dump());
  EXPECT_EQ(Approve(b, id), "200 " + kApproved.dump());
  EXPECT_EQ(Read(author, id)["status"], "approved");
  // The history shows the two rows of the current round, while the table checked next holds 2
  // submissions x 2 steps = 4 rows.
  EXPECT_EQ(Read(author, id, "/approvals")["approvals"].size(), 2u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_approvals WHERE letter_id = ?", {id}), "4");
  // In real time the order was rejected, updated, submitted, approved twice. The list is
  // alphabetical after the first entry because the helper sorts it.
  EXPECT_EQ(Log(id), (std::vector<std::string>{"created:>", "approved:>", "approved:>", "rejected:pending_approval>draft",
                                               "submitted_for_approval:draft>pending_approval", "updated:>"}));

  // Deleting: only a draft, then it is gone.
  std::string other = Create(author)["id"];
  ASSERT_EQ(Call(a, "POST", "/" + other + "/reject", json{{"reason", "no"}}).status, 200);
  EXPECT_EQ(Call(author, "DELETE", "/" + other).body, (json{{"message", "deleted"}}));
  EXPECT_EQ(Call(author, "DELETE", "/" + other).body, PlainError("record not found"));
}

// Covers a step given to a role and a flow whose orders jump from 10 to 30.
TEST_F(LetterOutgoingApi, RoleStepsAreActedOnByCurrentHoldersAndGapsAreBridged) {
  Uuid dept = CreateDepartment("Ops", "OPS");
  Uuid role = EnsureRole("reviewer", "Reviewer");
  auto author = Make("writer", {dept});
  auto h1 = Make("holder1", {}, {"reviewer"}), h2 = Make("holder2", {}, {"reviewer"});
  auto gone = Make("former", {}, {"reviewer"});
  // The role link stays in the table with a removal time, so this user held the role once but does
  // not hold it when the letter is created.
  FixtureExec("UPDATE user_role SET removed_at = now() WHERE user_id = ?", {gone.user.id.ToString()});
  auto c = Make("cy");
  Flow(dept, {{10, std::nullopt, role}, {30, c.user.id}});  // a gap: no order 20

  json created = Create(author);
  std::string id = created["id"];
  std::set<std::string> recipients;
  // Each current holder gets a recipient row of their own, and all are primary because they come
  // from the same first step. A set is used since the order of holders is not part of the check.
  for (const auto& r : created["recipients"]) {
    recipients.insert(r["user_id"].get<std::string>());
    EXPECT_EQ(r["is_primary"], true);
  }
  EXPECT_EQ(recipients, (std::set<std::string>{h1.user.id.ToString(), h2.user.id.ToString()}));
  EXPECT_EQ(Read(h1, id, "/cta")["can_approve"], true);
  EXPECT_EQ(Approve(c, id), "500 " + PlainError("unsupported data").dump());  // its stage is not open yet

  // One holder's approval settles the role's step. The next stage is the next order that exists,
  // so 30 opens straight after 10.
  EXPECT_EQ(Approve(h2, id), "200 " + kApproved.dump());
  // The row was opened for a role and now records the person who acted.
  EXPECT_EQ(Scalar("SELECT approver_id FROM letter_outgoing_approvals WHERE letter_id = ? AND step_order = 10", {id}),
            h2.user.id.ToString());
  EXPECT_EQ(Approve(h1, id), "500 " + PlainError("unsupported data").dump());  // the role's one row is decided
  EXPECT_EQ(Statuses(id), (std::vector<std::string>{"approved", "pending"}));
  EXPECT_EQ(Approve(c, id), "200 " + kApproved.dump());
  EXPECT_EQ(Read(author, id)["status"], "approved");
}

// Guards against two approvals of one stage each seeing the other as still pending. Neither would
// then open the next stage, and the letter would wait forever. The opposite mistake, both opening
// it, would show as a doubled recipient.
TEST_F(LetterOutgoingApi, TwoApproversOfOneStageActingAtOnceNeverLeaveTheLetterWaiting) {
  Uuid dept = CreateDepartment("Race", "RACE");
  auto author = Make("writer", {dept});
  auto a = Make("ana"), b = Make("bo"), c = Make("cy");
  Flow(dept, {{1, a.user.id}, {1, b.user.id}, {2, c.user.id}});
  // A clash depends on timing, so one letter proves little; forty give it forty chances.
  constexpr int kLetters = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kLetters; ++i) ids.push_back(Create(author)["id"]);

  for (const auto& id : ids) {
    // A new barrier for each letter releases both threads together, after both have started, which
    // brings the two requests as close as possible.
    std::barrier start(2);
    // Each thread writes its own string, and both are read only after the joins, so no lock is
    // needed.
    std::string first, second;
    std::thread ta([&] { start.arrive_and_wait(); first = Approve(a, id); });
    std::thread tb([&] { start.arrive_and_wait(); second = Approve(b, id); });
    ta.join();
    tb.join();
    EXPECT_EQ(first, "200 " + kApproved.dump());
    EXPECT_EQ(second, "200 " + kApproved.dump());
  }
  // Every letter's second stage is open, and C is its recipient exactly once.
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_approvals WHERE step_order = 2 AND status = 'pending'"),
            std::to_string(kLetters));
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_recipients WHERE user_id = ?", {c.user.id.ToString()}),
            std::to_string(kLetters));
  // Two approvals for each of 40 letters make 80 log rows; a lost or repeated approval would
  // change the sum.
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_activity_logs WHERE action_type = 'approved'"),
            std::to_string(2 * kLetters));
}

// Lets twenty requests compete for letter numbers and expects an unbroken run without duplicates
// or failures. The author has no department, so no flow is involved.
TEST_F(LetterOutgoingApi, SimultaneousCreationsAllSucceedWithTheNextNumbers) {
  auto author = Make("writer");
  // The stored sequence is the last number used: with 41 in place the next letter gets 42. The
  // prefix goes in front of the number as it is.
  FixtureExec("INSERT INTO app_settings (key, value) VALUES ('OUTGOING_LETTER_PREFIX', '{\"value\": \"OUT/\"}'), "
              "('OUTGOING_LETTER_SEQUENCE', '{\"value\": 41}')");
  constexpr int kCreations = 20;
  std::barrier start(kCreations);
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<Answer> answers(kCreations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreations; ++i)
    threads.emplace_back([&, i] {
      // The barrier counts all the threads, so no request leaves before the last thread has
      // started.
      start.arrive_and_wait();
      answers[i] = Call(author, "POST", "", json{{"subject", "parallel"}});
    });
  for (auto& t : threads) t.join();
  // Two letters with the same number would collapse to one entry here and make the set smaller
  // than the expected one.
  std::set<std::string> numbers;
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 201) << a.body.dump();
    if (a.status == 201) numbers.insert(a.body["data"]["letter_number"].get<std::string>());
  }
  std::set<std::string> expected;
  // Twenty creations after 41 give 42 to 61, padded to four digits: OUT/0042 up to OUT/0061.
  for (int n = 42; n < 42 + kCreations; ++n) expected.insert(fmt::format("OUT/{:04d}", n));
  EXPECT_EQ(numbers, expected);
}

// Checks who sees which letters, then the filters, sorting and paging, using two letters one
// second apart around midnight UTC.
TEST_F(LetterOutgoingApi, TheListShowsANonAdministratorOnlyTheLettersTheyReceive) {
  Uuid dept = CreateDepartment("List", "LST");
  auto author = Make("writer", {dept});
  auto a = Make("ana");
  auto admin = Make("boss", {}, {"admin"});
  auto capital = Make("capital", {}, {"Admin"});
  Flow(dept, {{1, a.user.id}});
  // The two issue dates lie on either side of midnight UTC. At +07:00 both would fall on 2 May, so
  // the date filters can tell the letters apart only if they count days in UTC.
  std::string first = Create(author, {{"subject", "First"}, {"issue_date", "2024-05-01T23:59:59Z"}})["id"];
  std::string second = Create(author, {{"subject", "Second"}, {"issue_date", "2024-05-02T00:00:00Z"}})["id"];

  // Returns the subjects of the page followed by the total as text. The total counts all matches,
  // not the page: page 2 with a limit of 1 gives "First" and still "2".
  auto numbers = [&](const Person& who, const std::string& query) {
    auto answer = Call(who, "GET", "?" + query);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    std::vector<std::string> subjects;
    for (const auto& item : answer.body["data"]["items"]) subjects.push_back(item["subject"]);
    subjects.push_back(std::to_string(answer.body["data"]["total"].get<std::int64_t>()));
    return subjects;
  };
  using V = std::vector<std::string>;
  struct Case {
    const Person* who;
    std::string query;
    V expected;  // subjects, then the total
  };
  // Both date bounds include their whole day. An impossible date and a department_id that matches
  // nothing are ignored, whereas an unknown status matches no letter. A negative page and a zero
  // limit still give a result, and q finds text inside the subject: "irs" is in "First". An
  // unknown sort column is not an error, but the order differs from that of an empty query.
  const std::vector<Case> cases = {
      {&author, "", V{"0"}},  // the author is not a recipient
      {&capital, "", V{"0"}},  // "Admin" is not "admin"
      {&a, "", V{"Second", "First", "2"}},
      {&admin, "sort_by=subject&sort_order=asc", V{"First", "Second", "2"}},
      {&admin, "to_date=2024-05-01", V{"First", "1"}},
      {&admin, "from_date=2024-13-01", V{"Second", "First", "2"}},
      {&admin, "from_date=2024-05-02&department_id=" + Uuid::NewV4().ToString(), V{"Second", "1"}},
      {&admin, "page=2&limit=1", V{"First", "2"}},
      {&admin, "page=-3&limit=0&status=pending_approval&q=irs", V{"First", "1"}},
      {&admin, "status=unknown", V{"0"}},
      {&admin, "sort_by=subject;DROP%20TABLE%20letters_outgoing", V{"First", "Second", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(numbers(*c.who, c.query), c.expected);
  }
  // Values that cannot be read as their type are refused with 400, in contrast to page=-3 above,
  // which is a number and is put up with.
  for (std::string bad : {"created_by=abc", "page=x", "limit=1.5", "priority_id=1"}) {
    SCOPED_TRACE(bad);
    auto answer = Call(admin, "GET", "?" + bad);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, PlainError("invalid query parameters", 400));
  }
  auto listed = Call(a, "GET", "");
  // In the list each recipient carries the embedded user, which the answer to a creation leaves
  // out.
  EXPECT_EQ(listed.body["data"]["items"][0]["recipients"][0]["user"]["email"], "ana@example.test");
  (void)first, (void)second;
}

// The priority and the receiving institution are read in the letter's own statement: shown in full in
// the list and the read alike (an institution's NULL columns left out), left out when the letter has none.
TEST_F(LetterOutgoingApi, PriorityAndInstitutionAreShownWhereTheLetterHasThem) {
  Uuid dept = CreateDepartment("Refs", "RFS");
  auto author = Make("refs-writer", {dept});
  auto admin = Make("refs-boss", {}, {"admin"});
  Flow(dept, {{1, admin.user.id}});
  // The name holds quotation marks to test JSON escaping, and only one of the times has a fraction
  // of a second. The id is copied into a string before the temporary query result goes away at the
  // end of the statement.
  std::string priority = FixtureExec("INSERT INTO priorities (name, level, created_at, updated_at) VALUES "
                                     "('Urgent \"now\"', 7, '2024-01-02T03:04:05.5Z', '2024-01-02T03:04:05Z') RETURNING id")
                             .Text(0, 0).data();
  std::string institution = FixtureExec("INSERT INTO institutions (name, type, phone, created_at, updated_at) VALUES "
                                        "('Port authority', 'gov', '', '2024-02-03T00:00:00Z', '2024-02-03T00:00:00Z') "
                                        "RETURNING id").Text(0, 0).data();
  std::string with = Create(author, {{"subject", "Refs with"}, {"priority_id", priority}, {"receiver_institution_id", institution}})["id"];
  std::string without = Create(author, {{"subject", "Refs plain"}})["id"];

  // Times are stored in UTC and shown at +07:00, so 03:04:05.5Z becomes 10:04:05.5+07:00. The
  // fraction appears only where there is one.
  const json expected_priority = {{"id", priority}, {"name", "Urgent \"now\""}, {"level", 7},
                                  {"created_at", "2024-01-02T10:04:05.5+07:00"}, {"updated_at", "2024-01-02T10:04:05+07:00"}};
  // The phone was stored as an empty text, not NULL, so it must still appear.
  const json expected_institution = {{"id", institution}, {"name", "Port authority"}, {"type", "gov"}, {"phone", ""},
                                     {"created_at", "2024-02-03T07:00:00+07:00"}, {"updated_at", "2024-02-03T07:00:00+07:00"}};
  // The search word keeps letters of other tests out. Descending by subject, "Refs with" comes
  // before "Refs plain", which fixes the indexes used below.
  auto items = Call(admin, "GET", "?q=Refs&sort_by=subject&sort_order=desc").body["data"]["items"];
  ASSERT_EQ(items.size(), 2u);
  // The same assertions run on the list item and on the single read, so the two answers cannot
  // drift apart unnoticed.
  for (const json& letter : {items[0], Read(admin, with)}) {
    EXPECT_EQ(letter["subject"], "Refs with");
    EXPECT_EQ(letter["priority_id"], priority);
    EXPECT_EQ(letter["priority"], expected_priority);
    EXPECT_EQ(letter["receiver_institution_id"], institution);
    EXPECT_EQ(letter["receiver_institution"], expected_institution);
  }
  for (const json& letter : {items[1], Read(admin, without)}) {
    // Letters without a priority or institution lack the keys entirely, both the ids and the
    // embedded objects, instead of showing null.
    EXPECT_EQ(letter["subject"], "Refs plain");
    for (const char* key : {"priority_id", "priority", "receiver_institution_id", "receiver_institution"})
      EXPECT_FALSE(letter.contains(key)) << key;
  }
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// A draft: created with a one-step flow and rejected back to its author.
class LetterOutgoingDraftApi : public LetterOutgoingApi {
 protected:
  // Runs before each test of the suite. Both letters start out pending with Ana as approver, and
  // the rejection turns the first into a draft. If that call fails, the fatal assertion keeps the
  // test body from running on a letter in the wrong state.
  void SetUp() override {
    Uuid dept = CreateDepartment("Drafts", "DRF");
    author_ = Make("writer", {dept});
    approver_ = Make("ana");
    Flow(dept, {{1, approver_.user.id}});
    draft_ = Create(author_)["id"];
    ASSERT_EQ(Call(approver_, "POST", "/" + draft_ + "/reject", json{{"reason", "edit it"}}).status, 200);
    pending_ = Create(author_)["id"];
  }
  Person author_, approver_;
  // The same author owns both letters, so a different outcome between them comes from their status
  // alone.
  std::string draft_, pending_;
};

TEST_F(LetterOutgoingDraftApi, RecipientsAndAttachmentsOfADraftAreAddedUpdatedAndRemoved) {
  // The first recipient names another letter in its body, which must be ignored in favour of the
  // one in the path. The second has a random department id, which is accepted.
  auto added = Call(author_, "POST", "/" + draft_ + "/recipients",
                    json{{"recipients",
                          {{{"user_id", author_.user.id.ToString()}, {"letter_id", pending_}},
                           {{"department_id", Uuid::NewV4().ToString()}, {"is_primary", true}, {"status", "read"},
                            {"flag", "cc"}}}}});
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, (json{{"message", "recipients added"}}));
  // Gives one recipient of the draft as "id|status|primary|flag|archived", with "-" for a NULL
  // flag. The condition is pasted into the SQL, so it must be built from the test's own values.
  auto row = [&](const std::string& where) {
    return Scalar("SELECT id || '|' || status || '|' || is_primary || '|' || coalesce(flag, '-') || '|' || is_archived "
                  "FROM letter_outgoing_recipients WHERE letter_id = ? AND " + where, {draft_});
  };
  std::string mine = row("user_id = '" + author_.user.id.ToString() + "'");
  // A UUID as text has 36 characters, so the id is the first 36 and the rest starts at 37, after
  // the separator.
  std::string recipient = mine.substr(0, 36);
  EXPECT_EQ(mine.substr(37), "pending|false|-|false");  // the path's letter, the table's default status
  EXPECT_EQ(row("department_id IS NOT NULL").substr(37), "read|true|cc|false");

  // Flags can be set but not cleared; absent members stay.
  auto updated = Call(author_, "PUT", "/" + draft_ + "/recipients/" + recipient,
                      json{{"is_primary", true}, {"flag", "urgent"}, {"is_archived", true}});
  EXPECT_EQ(updated.body, (json{{"message", "recipient updated"}}));
  // Sending false is accepted with 200, yet the row checked next still has the flag set.
  ASSERT_EQ(Call(author_, "PUT", "/" + draft_ + "/recipients/" + recipient, json{{"is_primary", false}}).status, 200);
  EXPECT_EQ(row("id = '" + recipient + "'").substr(37), "pending|true|urgent|true");

  EXPECT_EQ(Call(author_, "DELETE", "/" + draft_ + "/recipients/" + recipient).body,
            (json{{"message", "recipient removed"}}));
  // An empty result means the row is gone.
  EXPECT_EQ(row("id = '" + recipient + "'"), "");

  auto files = Call(author_, "POST", "/" + draft_ + "/attachments",
                    json{{"attachments", {{{"file_url", "http://f/b.docx"}, {"file_name", "b.docx"}, {"file_type", "docx"}}}}});
  EXPECT_EQ(files.body, (json{{"message", "attachments added"}}));
  json letter = Read(author_, draft_);
  ASSERT_EQ(letter["attachments"].size(), 1u);
  std::string attachment = letter["attachments"][0]["id"];
  // The uploader is taken from the token; the request did not name one.
  EXPECT_EQ(Scalar("SELECT uploaded_by FROM letter_outgoing_attachments WHERE id = ?", {attachment}),
            author_.user.id.ToString());
  EXPECT_EQ(Call(author_, "DELETE", "/" + draft_ + "/attachments/" + attachment).body,
            (json{{"message", "attachment removed"}}));
  // When the last attachment goes, the key disappears from the letter rather than holding an empty
  // array.
  EXPECT_FALSE(Read(author_, draft_).contains("attachments"));

  // An empty list is valid and logs nothing: the check below finds two recipient_added rows, one
  // for each recipient of the first call.
  EXPECT_EQ(Call(author_, "POST", "/" + draft_ + "/recipients", json{{"recipients", json::array()}}).status, 200);
  // The escaped underscore in the pattern matches a literal one, which leaves out "created" and
  // "rejected". Additions are logged without a target and removals with the removed id. The two
  // recipient updates made above appear nowhere in the list.
  EXPECT_EQ(Scalar("SELECT string_agg(action_type || ':' || coalesce(target_id::text, '-'), ',' ORDER BY action_type, "
                   "target_id) FROM letter_outgoing_activity_logs WHERE letter_id = ? AND action_type LIKE '%\\_%'",
                   {draft_}),
            fmt::format("attachment_added:-,attachment_removed:{},recipient_added:-,recipient_added:-,"
                        "recipient_removed:{}",
                        attachment, recipient));
}

// Sends eight deletes of the same discussion at once and expects one success, with "record not
// found" for the other seven.
TEST_F(LetterOutgoingDraftApi, DeletesOfOneDiscussionThatMeetDeleteItOnce) {
  constexpr int kDeletes = 8;
  // Each round uses a new discussion, which repeats the race ten times.
  for (int round = 0; round < 10; ++round) {
    auto created = Call(author_, "POST", "/" + pending_ + "/discussions", json{{"message", "going"}});
    ASSERT_EQ(created.status, 201) << created.body.dump();
    std::string id = created.body["data"]["id"];
    std::barrier start(kDeletes);
    // One element for each thread, checked on the main thread after all have been joined.
    std::vector<json> answers(kDeletes);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDeletes; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = Call(author_, "DELETE", "/discussions/" + id).body;
      });
    for (auto& t : threads) t.join();
    int deleted = 0;
    for (const auto& answer : answers) {
      if (answer == json{{"message", "discussion deleted"}}) ++deleted;
      else EXPECT_EQ(answer, PlainError("record not found"));
    }
    EXPECT_EQ(deleted, 1) << "round " << round;
  }
}

// Follows a discussion through reply, edit and deletion, and checks who may change it and in which
// states of the letter it can be written.
TEST_F(LetterOutgoingDraftApi, DiscussionsAreWrittenAtEveryStatusAndChangedOnlyByTheirAuthor) {
  // The mentions mix a real user with a number and a text that is no id. The request is still
  // accepted, and only the real user comes back among the mentioned users.
  auto created = Call(author_, "POST", "/" + pending_ + "/discussions",
                      json{{"message", "Please check"},
                           {"mentions", {{"user_ids", {approver_.user.id.ToString(), 42, "nope"}}}},
                           {"attachments", {{{"file_url", "u1"}, {"file_name", "n1"}, {"file_type", "t"}},
                                            {{"file_url", "u2"}, {"file_name", "n2"}, {"file_type", "t"}}}}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  json entry = created.body["data"];
  std::string id = entry["id"];
  EXPECT_FALSE(entry.contains("edited_at"));
  EXPECT_FALSE(entry.contains("letter_id"));
  EXPECT_EQ(entry["user_id"], author_.user.id.ToString());
  // The approver may reply on the author's letter; the link to the first message is the parent id.
  auto reply = Call(approver_, "POST", "/" + pending_ + "/discussions", json{{"message", "ok"}, {"parent_id", id}});
  ASSERT_EQ(reply.status, 201);

  json view = Read(author_, pending_, "/approval-discussions");
  ASSERT_EQ(view["discussions"].size(), 2u);
  // A reference into the view read above, so the view must stay alive and unchanged while it is
  // used.
  const json& first = view["discussions"][0];
  EXPECT_EQ(first["attachments"].size(), 2u);
  ASSERT_EQ(first["mentioned_users"].size(), 1u);
  EXPECT_EQ(first["mentioned_users"][0]["email"], "ana@example.test");
  EXPECT_EQ(first["mentioned_users"][0]["profile"]["full_name"], "ana Full");
  EXPECT_EQ(first["user"]["profile"]["full_name"], "writer Full");
  EXPECT_EQ(view["discussions"][1]["parent_id"], id);

  // Only the author edits and deletes; an empty message is kept, new mentions replace the old.
  EXPECT_EQ(Call(approver_, "PUT", "/discussions/" + id, json{{"message", "mine now"}}).body,
            PlainError("unsupported data"));
  EXPECT_EQ(Call(author_, "PUT", "/discussions/" + id, json{{"message", ""}, {"mentions", {{"user_ids", json::array()}}}}).body,
            (json{{"message", "discussion updated"}}));
  // The old text survives the empty message, the mention list is now empty, and the edit time is
  // set.
  EXPECT_EQ(Scalar("SELECT message || '|' || mentions::text || '|' || (edited_at IS NOT NULL) FROM "
                   "letter_outgoing_discussions WHERE id = ?", {id}),
            R"(Please check|{"user_ids": []}|true)");
  // Mentions must be an object; a plain array is refused, unlike odd entries inside user_ids.
  EXPECT_EQ(Call(author_, "PUT", "/discussions/" + id, json{{"mentions", {1, 2}}}).body, PlainError("invalid body", 400));
  EXPECT_EQ(Call(approver_, "DELETE", "/discussions/" + id).body, PlainError("unsupported data"));
  EXPECT_EQ(Call(author_, "DELETE", "/discussions/" + id).body, (json{{"message", "discussion deleted"}}));
  EXPECT_EQ(Call(author_, "DELETE", "/discussions/" + id).body, PlainError("record not found"));
  // The reply stays, with a parent that no longer resolves.
  EXPECT_EQ(Read(author_, pending_, "/approval-discussions")["discussions"][0]["parent_id"], id);

  // Archived letters take discussions too; a letter that does not exist does not.
  std::string loner_letter = Create(Make("loner"))["id"];
  // The status is set by SQL because only the status matters here, not the way to it.
  FixtureExec("UPDATE letters_outgoing SET status = 'archived' WHERE id = ?", {loner_letter});
  // The writer here is neither the author of this letter nor one of its approvers.
  EXPECT_EQ(Call(author_, "POST", "/" + loner_letter + "/discussions", json{{"message", "late"}}).status, 201);
  EXPECT_EQ(Call(author_, "POST", "/" + Uuid::NewV4().ToString() + "/discussions", json{{"message", "x"}}).body,
            PlainError("record not found"));
  // Three entries were accepted in this test: the first message, the reply and the late one. The
  // one for the missing letter must not be logged. The count is over the whole table.
  EXPECT_EQ(Scalar("SELECT count(*) FROM letter_outgoing_activity_logs WHERE action_type = 'discussion_added'"), "3");
}

// Like the table of refusals for letters, but for recipients, attachments and discussions, with
// the author as the caller throughout.
TEST_F(LetterOutgoingDraftApi, RefusalsWriteNothing) {
  // A real recipient id that belongs to the pending letter, used to show that it cannot be removed
  // through the draft's path.
  std::string other_recipient =
      Scalar("SELECT id FROM letter_outgoing_recipients WHERE letter_id = ?", {pending_});  // the approver's row
  std::string missing = Uuid::NewV4().ToString();
  // The extra braces make an array with one object in it, so this is a valid request that fails
  // only because of the letter it is sent to.
  json one = {{"recipients", {{{"user_id", author_.user.id.ToString()}}}}};
  json many = {{"recipients", json::array()}};
  // Ten thousand valid entries, far above the limit of 1000, so the number of items is the only
  // reason to refuse them.
  for (int i = 0; i < 10000; ++i) many["recipients"].push_back({{"user_id", author_.user.id.ToString()}});
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    json answer;
  };
  // An empty attachment list is refused on a pending letter, so the status counts even when there
  // is nothing to add. A malformed id gets a message naming the part of the path that is wrong.
  const std::vector<Case> cases = {
      {"POST", "/" + pending_ + "/recipients", one.dump(), 500, PlainError("unsupported data")},
      {"POST", "/" + pending_ + "/attachments", R"({"attachments": []})", 500, PlainError("unsupported data")},
      {"DELETE", "/" + draft_ + "/recipients/" + other_recipient, std::nullopt, 500, PlainError("unsupported data")},
      {"PUT", "/" + draft_ + "/recipients/" + missing, "{}", 500, PlainError("unsupported data")},
      {"DELETE", "/" + draft_ + "/attachments/" + missing, std::nullopt, 500, PlainError("unsupported data")},
      {"POST", "/" + missing + "/recipients", one.dump(), 500, PlainError("record not found")},
      {"POST", "/bad/recipients", one.dump(), 400, PlainError("invalid id", 400)},
      {"DELETE", "/bad/recipients/" + missing, std::nullopt, 400, PlainError("invalid letter id", 400)},
      {"DELETE", "/" + draft_ + "/recipients/bad", std::nullopt, 400, PlainError("invalid recipient id", 400)},
      {"DELETE", "/" + draft_ + "/attachments/bad", std::nullopt, 400, PlainError("invalid attachment id", 400)},
      {"POST", "/bad/discussions", R"({"message": "x"})", 400, PlainError("invalid letter id", 400)},
      {"PUT", "/discussions/bad", R"({"message": "x"})", 400, PlainError("invalid discussion id", 400)},
      {"POST", "/" + draft_ + "/recipients", R"({"recipients": {"user_id": 1}})", 400, PlainError("invalid body", 400)},
      {"POST", "/" + draft_ + "/recipients", R"({"recipients": [{"user_id": "x"}]})", 400, PlainError("invalid body", 400)},
      {"POST", "/" + draft_ + "/recipients", "[]", 400, PlainError("invalid body", 400)},
      {"POST", "/" + draft_ + "/recipients", many.dump(), 400, PlainError("too many items: at most 1000 per request", 400)},
      {"POST", "/" + draft_ + "/discussions", R"({"mentions": "all"})", 400, PlainError("invalid body", 400)},
      {"POST", "/" + draft_ + "/discussions", R"({"message": 7})", 400, PlainError("invalid body", 400)},
  };
  // Three counts in one string, so a single comparison shows whether a recipient, a log row or a
  // discussion was added or lost.
  std::string before = Scalar("SELECT (SELECT count(*) FROM letter_outgoing_recipients) || '/' || (SELECT count(*) FROM "
                              "letter_outgoing_activity_logs) || '/' || (SELECT count(*) FROM letter_outgoing_discussions)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = Call(author_.token, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM letter_outgoing_recipients) || '/' || (SELECT count(*) FROM "
                   "letter_outgoing_activity_logs) || '/' || (SELECT count(*) FROM letter_outgoing_discussions)"),
            before);
}

}  // namespace
}  // namespace korvane::testing
