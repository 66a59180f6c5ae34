/*
 * Runs the incoming letter repository's Open against the test database and compares its result
 * with a Get followed by LoadRelations. Each letter is inserted with plain SQL, read both ways,
 * and turned into response JSON so that the two results can be compared as text. The repository
 * runs its statements through a counting executor, whose counter is reset just before the Open
 * being measured. Receipt rows are then read back with direct SQL to check what Open stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/contract/letter_incoming.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/transformer/letter_transformer.hpp"
#include "internal/util/json_text.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

// Opening an incoming letter: one statement reads the letter with its relations and stores the
// reader's first opening, and the letter read is the one the separate reads give.
namespace korvane::testing {
namespace {

using appcontext::Context;

const Uuid kAuthor = *Uuid::Parse("b0000000-0000-4000-8000-0000000000c1");

class LetterOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    pool_ = TestDatabase::Get().NewPool(2);
    counting_ = std::make_shared<CountingExecutor>(pool_);
    letters_ = std::make_unique<repository::LetterIncomingRepository>(counting_);
  }

  // A letter, with a priority and a sender institution when asked, and attachments uploaded in the order
  // given (the second and third at the same instant, so the id breaks the tie).
  Uuid Letter(bool relations, int attachments) {
    // These strings are spliced into the INSERT as SQL text, so the absent case must be the bare
    // keyword NULL, while a real id carries its own single quotes.
    std::string priority = "NULL", institution = "NULL";
    if (relations) {
      priority = "'" + std::string(FixtureExec("INSERT INTO priorities (name, level) VALUES ('Urgent', 1) RETURNING id").Text(0, 0)) + "'";
      institution = "'" + std::string(FixtureExec("INSERT INTO institutions (name, type, email) VALUES "
                                                  "('Office \"A\"', 'government', 'a@x') RETURNING id").Text(0, 0)) + "'";
    }
    // The letter number gets a fresh UUID because one test inserts several letters without
    // truncating between them.
    Uuid id = *Uuid::Parse(FixtureExec("INSERT INTO letters_incoming (letter_number, subject, received_date, created_by, "
                                       "priority_id, sender_institution_id) VALUES (?, 'subject', now(), ?, " +
                                       priority + ", " + institution + ") RETURNING id",
                                       {"IN-" + Uuid::NewV4().ToString(), kAuthor.ToString()})
                               .Text(0, 0));
    // With attachments = 3, f0 is uploaded at 10:00:00 and f1 and f2 at 10:00:01; with 0 the loop
    // adds nothing.
    for (int i = 0; i < attachments; ++i)
      FixtureExec("INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type, uploaded_at) "
                  "VALUES (?, ?, ?, 'pdf', '2024-03-01 10:00:00+00'::timestamptz + make_interval(secs => ?))",
                  {id.ToString(), "http://x/" + std::to_string(i), "f" + std::to_string(i) + ".pdf",
                   std::to_string(i == 0 ? 0 : 1)});
    return id;
  }

  // Takes the letter by value because the transformer consumes it; the caller's copy stays usable
  // for later checks. Fields that the response leaves out are not compared.
  static std::string Text(entities::LetterIncoming letter) {
    std::string out;
    util::JsonText w(out);
    Write(w, transformer::IncomingLetterToResponse(std::move(letter)));
    return out;
  }

  // count(*) returns one row even when nothing matches, so reading cell (0, 0) works for a letter
  // without receipts and gives 0.
  std::int64_t Receipts(const Uuid& letter) {
    return std::stoll(std::string(
        FixtureExec("SELECT count(*) FROM letter_incoming_reads WHERE letter_id = ?", {letter.ToString()}).Text(0, 0)));
  }

  Context ctx_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<CountingExecutor> counting_;
  std::unique_ptr<repository::LetterIncomingRepository> letters_;
};

TEST_F(LetterOpenTest, ReadsWhatTheSeparateReadsGiveAndKeepsTheFirstOpening) {
  const Uuid reader = Uuid::NewV4(), other = Uuid::NewV4();
  for (auto [relations, attachments] : {std::pair{false, 0}, std::pair{true, 3}, std::pair{false, 1}}) {
    SCOPED_TRACE(fmt::format("relations {} attachments {}", relations, attachments));
    Uuid id = Letter(relations, attachments);
    // LoadRelations fills the letters of a list in place, hence a vector of one.
    std::vector<entities::LetterIncoming> separate{*letters_->Get(ctx_, id)};
    ASSERT_TRUE(letters_->LoadRelations(ctx_, separate));

    // The separate reads went through the same executor, so their statements must be cleared
    // before Open is counted.
    counting_->statements = 0;
    auto opened = letters_->Open(ctx_, id, reader);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(counting_->statements.load(), 1);
    EXPECT_EQ(Text(*opened), Text(separate.front()));
    // Equal texts alone would also pass if both reads lost the attachments, so the number is
    // checked against what was inserted.
    EXPECT_EQ(opened->attachments.size(), static_cast<std::size_t>(attachments));

    // A later opening keeps the first one's time; another reader gets a receipt of their own.
    std::string first = std::string(FixtureExec("SELECT first_read_at::text FROM letter_incoming_reads "
                                                "WHERE letter_id = ? AND user_id = ?",
                                                {id.ToString(), reader.ToString()})
                                        .Text(0, 0));
    ASSERT_TRUE(letters_->Open(ctx_, id, reader));
    ASSERT_TRUE(letters_->Open(ctx_, id, other));
    // Three openings, two by reader and one by other, leave one row per reader, hence 2.
    EXPECT_EQ(Receipts(id), 2);
    EXPECT_EQ(FixtureExec("SELECT first_read_at::text FROM letter_incoming_reads WHERE letter_id = ? AND user_id = ?",
                          {id.ToString(), reader.ToString()})
                  .Text(0, 0),
              first);
  }

  // No letter: "record not found", and no receipt of it.
  const Uuid missing = Uuid::NewV4();
  auto none = letters_->Open(ctx_, missing, reader);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "record not found");
  EXPECT_EQ(Receipts(missing), 0);
}

}  // namespace
}  // namespace korvane::testing
