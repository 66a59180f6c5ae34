/*
 * Starts two servers once for the whole suite and drives them with plain HTTP calls, raw-socket
 * stream clients and direct SQL. Calls go to the first server unless another is named, so opening
 * a stream on the second shows what passes between processes through the database. The database is
 * emptied once, before the servers start; later tests run beside the rows of earlier ones and
 * therefore create their own people and departments. Stream clients read from the socket only
 * while a wait is running, so a test waits first and inspects the received ids or events
 * afterwards.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// Notifications through two real server processes on one database: who each letter event notifies,
// the list and read routes, the event stream (tickets, delivery from the other process, resuming under
// concurrent writers, the replay bound, the per-user bound, shutdown) and the read receipts.
namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// body is a discarded JSON value when the answer is not JSON; text keeps the raw bytes for exact
// comparison and for failure messages.
struct Answer {
  int status = 0;
  json body;
  std::string text;
};

// The token stays empty for an inactive user, and a default Person stands for a caller who is not
// signed in.
struct Person {
  TestUser user;
  std::string token;
  std::string name;
};

// An event-stream client on a socket of its own: the head, then the chunked body decoded as it comes.
class StreamClient {
 public:
  // Sends the request and returns without reading the answer. Status or one of the waits must be
  // called before the head or body holds anything.
  StreamClient(int port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the server into an error here instead of a
    // SIGPIPE that would end the test process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send");
  }
  ~StreamClient() { Close(); }
  // Setting fd_ to -1 lets the destructor call this again without effect. The text received so far
  // is kept, so Ids and Events still work after closing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status once the head is in (0 when it did not come in time).
  int Status(std::chrono::milliseconds wait = 10s) {
    Until([&] { return head_done_; }, wait);
    return status_;
  }
  const std::string& Head() const { return head_; }
  // The decoded body so far.
  const std::string& Body() const { return body_; }
  // Reads until the body holds `count` occurrences of the text, the server closes, or the wait ends.
  bool WaitFor(std::string_view text, std::size_t count = 1, std::chrono::milliseconds wait = 10s) {
    return Until([&] { return Occurrences(text) >= count; }, wait);
  }
  // Reads until the server closes the connection; true when it did within the wait.
  bool WaitClosed(std::chrono::milliseconds wait = 10s) {
    return Until([&] { return closed_; }, wait);
  }
  std::size_t Occurrences(std::string_view text) const {
    std::size_t n = 0;
    // Steps past each match, so matches do not overlap; the text must not be empty, or the search
    // would not advance.
    for (std::size_t at = body_.find(text); at != std::string::npos; at = body_.find(text, at + text.size())) ++n;
    return n;
  }
  // The ids of the notification events received, in order.
  std::vector<std::int64_t> Ids() const {
    std::vector<std::int64_t> ids;
    for (std::size_t at = body_.find("id: "); at != std::string::npos; at = body_.find("id: ", at + 4)) {
      // Skips "id: " in the middle of a line, where it is part of some other text and not the
      // event's id field.
      if (at != 0 && body_[at - 1] != '\n') continue;
      // For "id: 12" at position 0 the line break is at 6, so 6 - 0 - 4 = 2 characters are taken.
      ids.push_back(std::stoll(body_.substr(at + 4, body_.find('\n', at) - at - 4)));
    }
    return ids;
  }
  // The data of the notification events, in order.
  std::vector<json> Events() const {
    std::vector<json> out;
    for (std::size_t at = body_.find("event: notification\ndata: "); at != std::string::npos;
         at = body_.find("event: notification\ndata: ", at + 1)) {
      // 26 is the length of the searched text: 19 for the event line, 1 for the line break, 6 for
      // "data: ". The JSON runs from there to the end of the line, so it has to be on a single
      // line directly below the event line.
      std::size_t from = at + 26;
      out.push_back(json::parse(body_.substr(from, body_.find('\n', from) - from)));
    }
    return out;
  }

 private:
  // The single place that reads the socket. The condition is tested before each read, so text
  // already received satisfies a wait at once, and the deadline is fixed at the start however many
  // reads it takes.
  template <class Done>
  bool Until(Done done, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      // After the server has closed nothing more can arrive, so the wait ends now instead of
      // running to its deadline.
      if (closed_) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left is worked out
      // again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error; both count as closed. Going round
      // the loop once more lets WaitClosed see the flag and succeed.
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      Take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return true;
  }
  // A read can end anywhere, even inside the head or a chunk size, so bytes collect in raw_ and
  // are removed once a complete piece has been decoded.
  void Take(std::string_view bytes) {
    raw_.append(bytes);
    if (!head_done_) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end);
      // In "HTTP/1.1 200 OK" the status is the three characters from position 9.
      status_ = std::stoi(head_.substr(9, 3));
      // What follows the blank line is already body and stays in raw_ for the decoding below.
      raw_.erase(0, end + 4);
      head_done_ = true;
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      // The chunk size is hexadecimal: "1a" means 26 bytes.
      std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // A chunk is its size line, a line break, the data and another line break. "5", break,
      // "hello", break needs 1 + 2 + 5 + 2 = 10 bytes; with fewer it stays in raw_ until the next
      // read. Body therefore grows by whole chunks.
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  // raw_ holds bytes not yet decoded. body_ is only appended to, which is why counts and ids cover
  // the stream from its start.
  std::string raw_, head_, body_;
  int status_ = 0;
  // closed_ records that the server ended the connection; the client's own Close does not set it.
  bool head_done_ = false, chunked_ = false, closed_ = false;
};

// The servers are static because gtest builds a new fixture object for every test, while the two
// processes have to last for the suite.
class NotificationApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestDatabase::Get().TruncateAll();
    a_ = new ServerProcess();
    b_ = new ServerProcess();
    // On failure the server's own error output is the most useful thing to show, so it is added to
    // the message.
    ASSERT_TRUE(a_->Listening()) << a_->Stderr();
    ASSERT_TRUE(b_->Listening()) << b_->Stderr();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }

  // The name also forms the e-mail address and is what TakeNotified prints, so each test uses
  // names no other test uses.
  static Person Make(const std::string& name, std::vector<Uuid> departments = {}, std::vector<std::string> roles = {},
                     bool active = true) {
    NewUser person;
    person.email = name + "@example.test";
    person.name = name;
    person.departments = std::move(departments);
    person.role_codes = std::move(roles);
    person.active = active;
    Person out{CreateUser(person), "", name};
    // An inactive user is created but not signed in. The token comes from the first server and is
    // used on the second as well.
    if (active) out.token = SignIn(a_->port(), out.user);
    return out;
  }

  // Without a server the call goes to the first one. The Content-Type header is sent only together
  // with a body.
  static Answer Call(const Person& p, const std::string& method, const std::string& path,
                     const std::optional<json>& body = std::nullopt, const ServerProcess* server = nullptr) {
    auto headers = Bearer(p.token);
    if (body) headers["Content-Type"] = "application/json";
    auto a = Http((server ? server : a_)->port(), method, path, headers, body ? body->dump() : "");
    // Parsing with exceptions off lets an answer that is not JSON reach the test's own checks
    // instead of throwing here.
    return {a.status, json::parse(a.body, nullptr, false), a.body};
  }
  // A wrong status is reported but does not stop the test; an answer that is not a JSON object
  // yields null.
  static json Data(const Answer& a, int status = 200) {
    EXPECT_EQ(a.status, status) << a.text;
    return a.body.is_object() ? a.body["data"] : json();
  }

  // Tickets are issued by the first server, so a stream opened with one on the second shows that
  // it is valid in both processes.
  static std::string Ticket(const Person& p) {
    auto data = Data(Call(p, "POST", "/api/v1/notifications/stream-ticket"));
    EXPECT_EQ(data["expires_in"], 60);
    return data["ticket"];
  }
  // Fetches a new ticket for each stream because a ticket works once. extra is appended to the
  // query string and so has to begin with "&".
  static std::unique_ptr<StreamClient> Open(const Person& p, const ServerProcess* server, const std::string& extra = "",
                                            const std::map<std::string, std::string>& headers = {}) {
    return std::make_unique<StreamClient>(server->port(),
                                          "/api/v1/notifications/stream?ticket=" + Ticket(p) + extra, headers);
  }

  // "name:type" of every notification stored since the last call, sorted.
  static std::vector<std::string> TakeNotified() {
    // Remembers row ids for the life of the test process, so rows from earlier tests count as new
    // until the first call has taken them.
    static std::set<std::string> seen;
    auto rows = FixtureExec(
        "SELECT n.id, u.name || ':' || n.type FROM notifications n JOIN users u ON u.id = n.user_id ORDER BY 2");
    std::vector<std::string> out;
    // The rows arrive sorted and are only filtered, so the result stays sorted. A user notified
    // twice appears twice, which makes a duplicate visible.
    for (int r = 0; r < rows.size(); ++r)
      if (seen.emplace(rows.Text(r, 0)).second) out.emplace_back(rows.Text(r, 1));
    return out;
  }
  // No row and a NULL both come back as the empty string.
  static std::string Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = FixtureExec(sql, params);
    return rows.size() && !rows.IsNull(0, 0) ? std::string(rows.Text(0, 0)) : "";
  }
  // Replaces the setting if it exists. It stays in force for later tests, so a test that depends
  // on the recipients sets them itself.
  static void SetRecipients(const std::string& code) {
    FixtureExec("INSERT INTO app_settings (key, value) VALUES ('INCOMING_LETTER_RECIPIENTS', ?::jsonb) "
                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                {json{{"department_codes", {code}}}.dump()});
  }
  static std::string Register(const Person& p, const std::string& subject = "A letter") {
    return Data(Call(p, "POST", "/api/v1/letters/incoming", json{{"subject", subject}}), 201)["id"];
  }
  // The letter id is sent both in the path and in the body. Anything but 201 is reported as a
  // failure.
  static void Dispose(const Person& p, const std::string& letter, const std::vector<Uuid>& to,
                      const ServerProcess* server = nullptr) {
    json ids = json::array();
    for (const auto& d : to) ids.push_back(d.ToString());
    Data(Call(p, "POST", "/api/v1/letters/dispositions/" + letter, json{{"letter_id", letter}, {"to_department_ids", ids}},
              server),
         201);
  }
  // Writes the flow straight into the database. Each step is a pair of which the tests fill one
  // half, a user or a role; the empty half is stored as NULL.
  static Uuid Flow(const Uuid& department, const std::vector<std::pair<std::optional<Uuid>, std::optional<Uuid>>>& steps) {
    auto flow = FixtureExec(
        "INSERT INTO approval_flows (department_id, name, is_active) VALUES (?, 'flow', true) RETURNING id",
        {department.ToString()});
    Uuid id = *Uuid::Parse(flow.Text(0, 0));
    int order = 1;
    // Steps are numbered from 1 in the order given, so the first pair approves first.
    for (const auto& [user, role] : steps)
      FixtureExec("INSERT INTO approval_flow_steps (flow_id, step_order, approver_user_id, approver_role_id) "
                  "VALUES (?, ?, ?, ?)",
                  {id.ToString(), std::to_string(order++), user ? db::Param(user->ToString()) : db::Param(),
                   role ? db::Param(role->ToString()) : db::Param()});
    return id;
  }
  static json MentionOf(const std::vector<std::string>& ids) { return json{{"user_ids", ids}}; }

  static inline ServerProcess* a_ = nullptr;
  static inline ServerProcess* b_ = nullptr;
};

// Each event against who it notifies; the actor never is, nor an inactive user.
TEST_F(NotificationApi, EachEventNotifiesItsAudienceButNeverTheActor) {
  Uuid sec = CreateDepartment("Secretariat", "NSEC", "/nsec");
  Uuid legal = CreateDepartment("Legal", "NLEG", "/nleg");
  Uuid office = CreateDepartment("Office", "NOFF", "/noff");
  Uuid reviewer = EnsureRole("nreviewer", "Reviewer");
  Person author = Make("author", {office, sec});  // letters it writes go through its first department's flow
  Person r1 = Make("r1", {sec});
  // Belongs to both departments that are notified below and is mentioned as well, so a missing
  // check for inactive users would show up in several steps.
  Person idle = Make("idle", {sec, legal}, {}, false);
  Person m1 = Make("m1", {legal});
  Person m2 = Make("m2", {legal});
  Person a1 = Make("a1");
  Person h1 = Make("h1", {}, {"nreviewer"});
  Person h2 = Make("h2", {}, {"nreviewer"});
  // The author belongs to this department too, so the registration step shows the actor being left
  // out of an audience that would otherwise include them.
  SetRecipients("NSEC");
  // a1 approves first, as a named user; then anyone holding the reviewer role, which is h1 or h2.
  Flow(office, {{a1.user.id, std::nullopt}, {std::nullopt, reviewer}});
  // Discards what is already stored, so the first step sees its own notifications alone.
  TakeNotified();

  // Filled in by the steps that create them and read by later ones through the captured
  // references, so the steps have to run in the listed order.
  std::string letter, entry, outgoing, second;
  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> notified;
  };
  // An approval tells the author and the next step's approvers, so a1's approval reaches h1 and
  // h2. h1's approval completes the role step and h2 hears nothing of it, but sending reaches a1,
  // h1 and h2 alike.
  std::vector<Step> steps = {
      {"registration", [&] { letter = Register(author); }, {"r1:incoming_registered"}},
      {"disposition", [&] { Dispose(author, letter, {legal, office}); }, {"m1:disposition", "m2:disposition"}},
      {"mention",
       [&] {
         // Of these five mentions one counts: r1 once despite being listed twice, not the author
         // who writes, not the inactive user, and not the text that is no id.
         entry = Data(Call(author, "POST", "/api/v1/letters/discussions/" + letter,
                           json{{"message", "see"},
                                {"mentions", MentionOf({r1.user.id.ToString(), author.user.id.ToString(),
                                                        idle.user.id.ToString(), "nope", r1.user.id.ToString()})}}),
                      201)["id"];
       },
       {"r1:mention"}},
      {"edited mention",
       [&] {
         // r1 was already mentioned before the edit, so only the newly added m1 is notified.
         Data(Call(author, "PUT", "/api/v1/letters/discussions/" + letter + "/" + entry,
                   json{{"message", "see again"},
                        {"mentions", MentionOf({r1.user.id.ToString(), m1.user.id.ToString()})}}));
       },
       {"m1:mention"}},
      {"outgoing creation",
       [&] {
         // The request goes to the first step's approver alone; the reviewers have to wait until
         // a1 has approved.
         outgoing = Data(Call(author, "POST", "/api/v1/letters/outgoing", json{{"subject", "Budget"}}), 201)["id"];
       },
       {"a1:approval_requested"}},
      {"first approval",
       [&] { Data(Call(a1, "POST", "/api/v1/letters/outgoing/" + outgoing + "/approve", json::object())); },
       {"author:approval_decided", "h1:approval_requested", "h2:approval_requested"}},
      {"role approval",
       [&] { Data(Call(h1, "POST", "/api/v1/letters/outgoing/" + outgoing + "/approve", json::object())); },
       {"author:approval_decided"}},
      {"sending", [&] { Call(author, "POST", "/api/v1/letters/outgoing/" + outgoing + "/send"); },
       {"a1:letter_sent", "h1:letter_sent", "h2:letter_sent"}},
      {"outgoing mention",
       [&] {
         Data(Call(a1, "POST", "/api/v1/letters/outgoing/" + outgoing + "/discussions",
                   json{{"message", "done"}, {"mentions", MentionOf({author.user.id.ToString()})}}),
              201);
       },
       {"author:mention"}},
      {"rejection",
       [&] {
         second = Data(Call(author, "POST", "/api/v1/letters/outgoing", json{{"subject", "Second"}}), 201)["id"];
         // Creating the second letter notifies a1. Taking that away here leaves only the effect of
         // the rejection for the comparison.
         TakeNotified();
         Data(Call(a1, "POST", "/api/v1/letters/outgoing/" + second + "/reject", json{{"reason", "no"}}));
       },
       {"author:approval_decided"}},
      {"resubmission", [&] { Call(author, "POST", "/api/v1/letters/outgoing/" + second + "/submit"); },
       {"a1:approval_requested"}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(TakeNotified(), step.notified) << step.what;
  }

  // What a notification names, as its user lists it (newest first).
  Register(author, "Contract renewal");
  auto list = Data(Call(r1, "GET", "/api/v1/notifications"));
  // The first registration, the mention and this second registration; the edited mention added
  // none for r1.
  ASSERT_EQ(list["notifications"].size(), 3u) << list.dump();
  auto n = list["notifications"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.items()) keys.push_back(k);
  // The JSON type keeps insertion order, so this pins the order of the fields as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "letter_kind", "letter_id", "letter_number", "subject",
                                            "actor_user_id", "created_at", "read_at"}));
  EXPECT_EQ(n["type"], "incoming_registered");
  EXPECT_EQ(n["letter_kind"], "incoming");
  EXPECT_EQ(n["subject"], "Contract renewal");
  EXPECT_EQ(n["letter_number"], Scalar("SELECT letter_number FROM letters_incoming WHERE id = ?", {n["letter_id"]}));
  EXPECT_EQ(n["actor_user_id"], author.user.id.ToString());
  // A notification that has not been read carries read_at as null instead of leaving it out.
  EXPECT_TRUE(n["read_at"].is_null());
}

TEST_F(NotificationApi, ListsCountsAndMarksOnlyTheCallersOwn) {
  Uuid dept = CreateDepartment("Archive", "NARC", "/narc");
  Person boss = Make("boss");
  Person reader = Make("reader", {dept});
  Person other = Make("other", {dept});
  std::string letter = Register(boss);
  // Three dispositions of the same letter give each member three notifications; they are not
  // merged.
  for (int i = 0; i < 3; ++i) Dispose(boss, letter, {dept});

  auto all = Data(Call(reader, "GET", "/api/v1/notifications?limit=2"));
  EXPECT_EQ(all["unread_count"], 3);
  // Three rows at two to a page make two pages. The unread count covers the user's whole list, not
  // the page shown.
  EXPECT_EQ(all["pagination"], (json{{"total_count", 3}, {"page", 1}, {"limit", 2}, {"total_pages", 2}}));
  ASSERT_EQ(all["notifications"].size(), 2u);
  std::string newest = all["notifications"][0]["id"];
  std::string theirs = Data(Call(other, "GET", "/api/v1/notifications"))["notifications"][0]["id"];

  EXPECT_EQ(Call(reader, "POST", "/api/v1/notifications/" + newest + "/read").body, (json{{"message", "read"}}));
  // Someone else's notification is answered as if it did not exist, and the count of 3 below shows
  // that it was not marked either.
  auto refused = Call(reader, "POST", "/api/v1/notifications/" + theirs + "/read");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, (json{{"error", "notification not found"}, {"message", ""}, {"code", 404}}));
  EXPECT_EQ(Data(Call(other, "GET", "/api/v1/notifications/unread-count")), (json{{"unread_count", 3}}));
  EXPECT_EQ(Call(reader, "POST", "/api/v1/notifications/not-a-uuid/read").status, 400);

  // A page of 0 and a limit that is no number fall back to 1 and 10, while an unread value that is
  // neither true nor false is refused further down.
  auto unread = Data(Call(reader, "GET", "/api/v1/notifications?unread=true&page=0&limit=abc"));
  EXPECT_EQ(unread["unread_count"], 2);
  EXPECT_EQ(unread["pagination"], (json{{"total_count", 2}, {"page", 1}, {"limit", 10}, {"total_pages", 1}}));
  for (const auto& n : unread["notifications"]) EXPECT_NE(n["id"], newest);
  EXPECT_EQ(Call(reader, "GET", "/api/v1/notifications?unread=maybe").status, 400);

  EXPECT_EQ(Call(reader, "POST", "/api/v1/notifications/read-all").body, (json{{"message", "read"}}));
  EXPECT_EQ(Data(Call(reader, "GET", "/api/v1/notifications/unread-count")), (json{{"unread_count", 0}}));
  // Marking everything as read touched the reader's rows and left the other member's three unread.
  EXPECT_EQ(Data(Call(other, "GET", "/api/v1/notifications/unread-count")), (json{{"unread_count", 3}}));
  EXPECT_EQ(Call(Person{}, "GET", "/api/v1/notifications").status, 401);
}

TEST_F(NotificationApi, StreamTicketsAreSingleUseOwnAndShortLived) {
  Person owner = Make("owner");
  Person stranger = Make("stranger");
  Person leaving = Make("leaving");
  std::string reused = Ticket(owner);
  // The first use succeeds and consumes the ticket; the temporary client closes its connection at
  // the end of this statement.
  ASSERT_EQ(StreamClient(a_->port(), "/api/v1/notifications/stream?ticket=" + reused).Status(), 200);
  std::string expired = Ticket(owner);
  // Expires the ticket in the database instead of waiting a minute. The row is found by the hex
  // SHA-256 of the ticket text, the form in which it is stored.
  FixtureExec("UPDATE notification_stream_tickets SET expires_at = now() - interval '1 second' WHERE ticket_hash = "
              "encode(sha256(convert_to(?, 'UTF8')), 'hex')",
              {expired});
  std::string theirs = Ticket(owner);
  std::string deactivated = Ticket(leaving);
  // The ticket was issued while the user was still active, so the user's state has to be checked
  // again when the stream is opened.
  FixtureExec("UPDATE users SET is_active = false WHERE id = ?", {leaving.user.id.ToString()});

  struct Case {
    std::string what, query;
    std::map<std::string, std::string> headers;
  };
  // Every case must give the same 401 and the same body, so the caller cannot tell from the answer
  // why a ticket was refused.
  std::vector<Case> cases = {
      {"reused", "?ticket=" + reused, {}},
      {"expired", "?ticket=" + expired, {}},
      {"another user's", "?ticket=" + theirs, Bearer(stranger.token)},
      {"made up", "?ticket=" + std::string(43, 'A'), {}},
      {"absent", "", {}},
      {"of a deactivated user", "?ticket=" + deactivated, {}},
  };
  for (const auto& c : cases) {
    // A refused request gets an ordinary, complete answer, so the plain HTTP helper is enough.
    auto a = Http(a_->port(), "GET", "/api/v1/notifications/stream" + c.query, c.headers);
    EXPECT_EQ(a.status, 401) << c.what;
    EXPECT_EQ(json::parse(a.body, nullptr, false),
              (json{{"error", "auth_error"},
                    {"message", "invalid or expired stream ticket"},
                    {"details", {{"entity", "auth_handler"}}},
                    {"code", 401}}))
        << c.what << ": " << a.body;
  }
  // The owner's own bearer token beside the ticket is fine.
  StreamClient mine(b_->port(), "/api/v1/notifications/stream?ticket=" + Ticket(owner), Bearer(owner.token));
  EXPECT_EQ(mine.Status(), 200);
  EXPECT_NE(mine.Head().find("Content-Type: text/event-stream"), std::string::npos) << mine.Head();
  // Only the ticket's hash is stored.
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_stream_tickets WHERE ticket_hash = ? OR ticket_hash = "
                   "encode(sha256(convert_to(?, 'UTF8')), 'hex')",
                   {reused, reused}),
            "1");
}

// Written through one process, read from a stream held by the other; resuming after a gap while four
// writers run at once loses nothing and repeats nothing.
TEST_F(NotificationApi, StreamsCarryEveryWriteFromTheOtherProcessAndResumeWithoutGaps) {
  Uuid dept = CreateDepartment("Registry", "NREG", "/nreg");
  Person writer = Make("writer");
  Person watcher = Make("watcher", {dept});
  std::string letter = Register(writer);

  auto first = Open(watcher, b_);
  // The stream must be established before the letter is disposed of, so that the event arrives
  // live.
  ASSERT_EQ(first->Status(), 200);
  Dispose(writer, letter, {dept}, a_);
  ASSERT_TRUE(first->WaitFor("event: notification")) << first->Body();
  auto events = first->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "disposition");
  EXPECT_EQ(events[0]["letter_id"], letter);
  // Event ids are numbered per user from 1, which is what lets the rest of the test predict them.
  EXPECT_EQ(first->Ids(), (std::vector<std::int64_t>{1}));

  constexpr int kWriters = 4, kEach = 6;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // Odd writers use the first server and even ones the second, so both processes number
      // notifications for the same user at the same time.
      for (int i = 0; i < kEach; ++i) Dispose(writer, letter, {dept}, w % 2 ? a_ : b_);
    });
  // The first stream drops out part-way; the second resumes after the last id it had.
  first->WaitFor("event: notification", 5);
  first->Close();
  std::int64_t last = first->Ids().back();
  // Resumes on the other server while the writers may still be running, so replayed and live
  // events have to join up without a seam.
  auto second = Open(watcher, a_, "", {{"Last-Event-ID", std::to_string(last)}});
  for (auto& t : writers) t.join();
  constexpr std::int64_t kTotal = 1 + kWriters * kEach;
  // With 4 writers of 6 there are 1 + 24 = 25 events; had the first stream stopped at 5, the
  // second would owe 20.
  ASSERT_TRUE(second->WaitFor("event: notification", static_cast<std::size_t>(kTotal - last))) << second->Body();
  std::vector<std::int64_t> seen = first->Ids();
  for (auto id : second->Ids()) seen.push_back(id);
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 1; i <= kTotal; ++i) expected.push_back(i);
  // The ids of both streams in order of arrival must read exactly 1 to 25, so a gap, a repeat or a
  // swap fails here.
  EXPECT_EQ(seen, expected);

  // The parameter works as the header does; an id that is no number starts the stream live.
  auto by_parameter = Open(watcher, b_, "&last_event_id=" + std::to_string(kTotal - 2));
  ASSERT_TRUE(by_parameter->WaitFor("event: notification", 2));
  // Resuming after 23 brings 24 and 25: the id given is the last one already received and is not
  // sent again.
  EXPECT_EQ(by_parameter->Ids(), (std::vector<std::int64_t>{kTotal - 1, kTotal}));
  auto live = Open(watcher, b_, "", {{"Last-Event-ID", "yesterday"}});
  ASSERT_EQ(live->Status(), 200);
  Dispose(writer, letter, {dept});
  ASSERT_TRUE(live->WaitFor("event: notification"));
  // Nothing older was replayed: the first id is that of the disposition made after the stream
  // opened, 26.
  EXPECT_EQ(live->Ids(), (std::vector<std::int64_t>{kTotal + 1}));
}

TEST_F(NotificationApi, AResumeFarBehindReplaysTheNewestThousandThenResets) {
  Person behind = Make("behind");
  // Inserted directly with the numbers 1 to 1500, since creating that many through the API would
  // be slow.
  FixtureExec("INSERT INTO notifications (user_id, seq, type, letter_kind, letter_id) "
              "SELECT ?, g, 'disposition', 'incoming', gen_random_uuid() FROM generate_series(1, 1500) g",
              {behind.user.id.ToString()});
  // The user's counter has to agree with the rows just inserted, because they were not numbered by
  // the server.
  FixtureExec("INSERT INTO notification_cursors (user_id, last_seq) VALUES (?, 1500)", {behind.user.id.ToString()});
  auto stream = Open(behind, a_, "", {{"Last-Event-ID", "3"}});
  ASSERT_TRUE(stream->WaitFor("event: reset")) << stream->Body().size();
  auto ids = stream->Ids();
  ASSERT_EQ(ids.size(), 1000u);
  // After id 3 there are 1497 events to catch up on, more than the bound. The newest thousand run
  // from 1500 - 1000 + 1 = 501 to 1500.
  EXPECT_EQ(ids.front(), 501);
  EXPECT_EQ(ids.back(), 1500);
  // The reset has to come after the last replayed event, not before the replay or in the middle of
  // it.
  EXPECT_GT(stream->Body().find("event: reset"), stream->Body().rfind("id: 1500"));
}

TEST_F(NotificationApi, AUsersSixthStreamClosesTheOldestAndShutdownEndsStreams) {
  // A server of its own, because the test stops it and the shared ones are still needed by other
  // tests.
  ServerProcess own;
  ASSERT_TRUE(own.Listening()) << own.Stderr();
  Person many = Make("many");
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(Open(many, &own));
    // Waiting for each answer before opening the next fixes which stream is the oldest.
    ASSERT_EQ(streams.back()->Status(), 200);
  }
  EXPECT_TRUE(streams[0]->WaitClosed(5s));
  // The sixth stream pushes out one and no more, so the second oldest must still be open after a
  // short wait.
  EXPECT_FALSE(streams[1]->WaitClosed(300ms));

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(own.Stop(SIGTERM), 0) << own.Stderr();
  // Five streams are still open at this point; they must not hold up the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Starts at 1 because the first stream was closed by the limit and not by the shutdown.
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->WaitClosed(1s)) << i;
}

TEST_F(NotificationApi, ReceiptsKeepEachReadersFirstOpening) {
  Uuid desk = CreateDepartment("Desk", "NDSK", "/ndsk");
  Uuid annex = CreateDepartment("Annex", "NANX", "/nanx");
  Person clerk = Make("clerk");
  Person first = Make("first", {desk});
  Person second = Make("second", {desk});
  Person member = Make("member", {annex});
  // first and second become readers through registration, member through the later disposition to
  // the annex.
  SetRecipients("NDSK");
  std::string letter = Register(clerk);
  Dispose(clerk, letter, {annex});

  std::string path = "/api/v1/letters/incoming/" + letter;
  auto opened = Call(first, "GET", path);
  ASSERT_EQ(opened.status, 200);
  std::string at = Scalar("SELECT first_read_at FROM letter_incoming_reads WHERE user_id = ?", {first.user.id.ToString()});
  // Opening the letter again must return the same bytes, so recording the reading does not show in
  // the letter itself.
  EXPECT_EQ(Call(first, "GET", path).text, opened.text);
  // The stored time is that of the first opening and is not moved by the second.
  EXPECT_EQ(Scalar("SELECT first_read_at FROM letter_incoming_reads WHERE user_id = ?", {first.user.id.ToString()}), at);
  Call(clerk, "GET", path);  // neither a recipient nor a member: stored, not listed

  auto reads = Data(Call(clerk, "GET", path + "/reads"));
  ASSERT_EQ(reads["reads"].size(), 1u) << reads.dump();
  EXPECT_EQ(reads["reads"][0]["user_id"], first.user.id.ToString());
  EXPECT_EQ(reads["reads"][0]["name"], "first");
  EXPECT_EQ(reads["reads"][0]["department_id"], desk.ToString());
  std::set<std::string> unread;
  for (const auto& u : reads["unread"]) unread.insert(u["name"].get<std::string>() + "@" + u["department_id"].get<std::string>());
  // Each entry pairs the name with the department, so the check also covers the department through
  // which a person received the letter.
  EXPECT_EQ(unread, (std::set<std::string>{"second@" + desk.ToString(), "member@" + annex.ToString()}));

  // A well-formed id without a letter gives 404; one that cannot be parsed gives 400.
  auto missing = Call(clerk, "GET", "/api/v1/letters/incoming/" + Uuid::NewV4().ToString() + "/reads");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (json{{"error", "letter not found"}, {"message", ""}, {"code", 404}}));
  EXPECT_EQ(Call(clerk, "GET", "/api/v1/letters/incoming/nope/reads").status, 400);
}

}  // namespace
}  // namespace korvane::testing
