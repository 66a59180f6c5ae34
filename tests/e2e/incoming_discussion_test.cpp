/*
 * Exercises the discussion endpoints of incoming letters over HTTP and compares three views of the
 * same message: the answer to the request, the activity-log row and the letter's history. Messages
 * are posted and edited under the path Discuss builds, while reading back goes through History,
 * because discussions are returned by the dispositions endpoint. Each test registers its own
 * letter first and feeds the ids from one answer into the next request. Clerk and administrator
 * take turns, so the checks also cover who is recorded as author and who may edit.
 */
#include "tests/e2e/incoming_letter_fixture.hpp"

namespace korvane::e2e {
namespace {

// Well-formed, so it passes id parsing and fails only at the lookup: as a message id it gives 500
// "record not found", where malformed text gives 400.
constexpr const char* kUnknownId = "0b0c0d0e-0000-4000-8000-00000000abcd";

class Discussions : public IncomingLetterApiTest {
 protected:
  static std::string Discuss(const std::string& letter_id) { return "/api/v1/letters/discussions/" + letter_id; }
  // Reads as the clerk, who has no department, so every use also shows that reading a letter's
  // history needs none.
  static OJson History(const std::string& letter_id) {
    return Data(Clerk("GET", "/api/v1/letters/dispositions/" + letter_id));
  }
};

TEST_F(Discussions, PostingAndReplyingAreLoggedAndShownWithAuthorsAndMentions) {
  std::string letter = Register()["id"];
  testing::NewUser a;
  a.email = "a@example.test";
  a.full_name = "Ann Example";
  Uuid ann = testing::CreateUser(a).id;
  std::string admin_id = Scalar("SELECT id FROM users WHERE email = 'admin@example.test'");

  // Five entries of mixed quality. Posting checks only the outer shape, so all five are stored and
  // echoed unchanged; the sorting out happens when the history is read.
  OJson mentions = {{"user_ids", {ann.ToString(), "not-a-uuid", 42, ann.ToString(), kUnknownId}}};
  auto posted = Data(Admin("POST", Discuss(letter), OJson{{"message", "Look at this"}, {"mentions", mentions}}), 201);
  // The key list is exact: a message that starts a thread has no parent_id key at all, though its
  // log entry below does record parent_id as null.
  EXPECT_EQ(Keys(posted), (std::vector<std::string>{"id", "letter_id", "user_id", "message", "mentions", "created_at",
                                                    "updated_at"}));
  EXPECT_EQ(posted["user_id"], admin_id);
  EXPECT_EQ(posted["mentions"], mentions);
  std::string first = posted["id"];
  // A reply may come without text: the missing message is stored as empty, and the missing
  // mentions leave the key out of the answer.
  auto reply = Data(Clerk("POST", Discuss(letter), OJson{{"parent_id", first}}), 201);
  EXPECT_EQ(reply["parent_id"], first);
  EXPECT_EQ(reply["message"], "");
  EXPECT_FALSE(reply.contains("mentions"));

  auto log = testing::FixtureExec(
      "SELECT target_type, target_id, context FROM letter_incoming_activity_logs WHERE letter_id = ? "
      "AND action_type = 'discussion.created' ORDER BY occurred_at",
      {letter});
  // ASSERT rather than EXPECT, since the lines below index rows 0 and 1 and must not run on a
  // shorter result.
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log.Text(0, 0), "discussion");
  EXPECT_EQ(log.Text(0, 1), first);
  EXPECT_EQ(nlohmann::json::parse(log.Text(0, 2)), (nlohmann::json{{"message", "Look at this"}, {"parent_id", nullptr}}));
  EXPECT_EQ(nlohmann::json::parse(log.Text(1, 2)), (nlohmann::json{{"message", ""}, {"parent_id", first}}));

  // The history lists messages oldest first, so index 0 is the administrator's post and index 1
  // the clerk's reply.
  auto history = History(letter)["discussions"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], first);
  EXPECT_EQ(history[1]["parent_id"], first);
  EXPECT_EQ(history[0]["user"]["id"], admin_id);
  EXPECT_TRUE(history[0]["user"]["department_response"].is_null());
  // Ann twice (listed twice, fetched once); the text, the number and the unknown id are left out.
  ASSERT_EQ(history[0]["mentioned_users"].size(), 2u);
  auto mentioned = history[0]["mentioned_users"][0];
  EXPECT_EQ(mentioned, history[0]["mentioned_users"][1]);
  EXPECT_EQ(mentioned["id"], ann.ToString());
  EXPECT_EQ(mentioned["name"], "Ann Example");
  EXPECT_EQ(mentioned["profile"]["full_name"], "Ann Example");
  EXPECT_TRUE(mentioned["profile"]["preferences"].is_null());
  EXPECT_TRUE(mentioned["profile"]["roles"].is_null());
  // The zero time: a mentioned user's profile does not carry the real creation time.
  EXPECT_EQ(mentioned["profile"]["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(history[1].contains("mentioned_users"));
  EXPECT_FALSE(history[1]["user"].contains("profile"));  // the clerk has no profile row
}

TEST_F(Discussions, EditingReplacesTheTextKeepsOrClearsMentionsAndLogsBothTexts) {
  std::string letter = Register()["id"];
  OJson mentions = {{"user_ids", {kUnknownId}}};
  std::string id = Data(Admin("POST", Discuss(letter), OJson{{"message", "first"}, {"mentions", mentions}}), 201)["id"];
  // Checked before the first edit, so that finding edited_at after the PUT shows the edit itself
  // set it.
  EXPECT_FALSE(History(letter)["discussions"][0].contains("edited_at"));

  // No mentions in the body: kept. The editor need not be the author, and the path's letter is the log's.
  auto edited = Data(Clerk("PUT", Discuss(letter) + "/" + id, OJson{{"message", "second"}}));
  EXPECT_EQ(edited["message"], "second");
  EXPECT_EQ(edited["mentions"], mentions);
  EXPECT_TRUE(edited.contains("edited_at"));
  EXPECT_FALSE(edited.contains("user"));
  // Empty mentions clear them; an absent message empties the text.
  auto cleared = Data(Admin("PUT", Discuss(letter) + "/" + id, OJson{{"mentions", OJson::object()}}));
  EXPECT_FALSE(cleared.contains("mentions"));
  EXPECT_EQ(cleared["message"], "");
  // The column holds an empty object, not NULL, although the answer leaves the key out. Scalar
  // would return "SQL NULL" for a null column, so the two cases cannot be confused.
  EXPECT_EQ(Scalar("SELECT mentions::text FROM letter_incoming_discussions WHERE id = ?", {id}), "{}");

  auto log = testing::FixtureExec(
      "SELECT context, target_id FROM letter_incoming_activity_logs WHERE letter_id = ? "
      "AND action_type = 'discussion.updated' ORDER BY occurred_at",
      {letter});
  ASSERT_EQ(log.size(), 2);
  // jsonb keeps its own key order: compared as unordered objects.
  EXPECT_EQ(nlohmann::json::parse(log.Text(0, 0)), (nlohmann::json{{"old_message", "first"}, {"new_message", "second"}}));
  // The old text is what the previous edit left, not the original: "first" became "second" in row
  // 0, and "second" became "" here.
  EXPECT_EQ(nlohmann::json::parse(log.Text(1, 0)), (nlohmann::json{{"old_message", "second"}, {"new_message", ""}}));
  EXPECT_EQ(log.Text(0, 1), id);

  // Errors: an unknown message, malformed ids, a body that does not decode; nothing changes.
  EXPECT_EQ(Admin("PUT", Discuss(letter) + "/" + kUnknownId, OJson{{"message", "x"}}).json,
            PlainError(500, "record not found"));
  // One bad path part at a time, with the other one valid, so each error is tied to the id it
  // names.
  EXPECT_EQ(Admin("PUT", Discuss("x") + "/" + id, OJson{{"message", "x"}}).json, PlainError(400, "invalid letter_id"));
  EXPECT_EQ(Admin("PUT", Discuss(letter) + "/x", OJson{{"message", "x"}}).json, PlainError(400, "invalid discussion_id"));
  // Sent as raw text through Call, because "nope" is not JSON and could not be built as an OJson
  // value.
  for (const char* body : {R"({"message": 1})", R"({"mentions": [1]})", "nope"})
    EXPECT_EQ(Call(admin_token_, "PUT", Discuss(letter) + "/" + id, std::string(body)).json,
              PlainError(400, "invalid request body"))
        << body;
  // Posting refuses a malformed parent id and mentions that are not an object, although the first
  // test shows that bad entries inside user_ids are let through.
  for (const char* body : {R"({"parent_id": "x"})", R"({"mentions": "a"})"})
    EXPECT_EQ(Call(admin_token_, "POST", Discuss(letter), std::string(body)).json, PlainError(400, "invalid request body"))
        << body;
  // Only the message posted at the start is left, and its text is still the empty one from the
  // second edit, so no refused "x" was written.
  EXPECT_EQ(Count("letter_incoming_discussions"), 1);
  EXPECT_EQ(Scalar("SELECT message FROM letter_incoming_discussions WHERE id = ?", {id}), "");
}

}  // namespace
}  // namespace korvane::e2e
