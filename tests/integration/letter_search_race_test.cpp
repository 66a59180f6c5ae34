#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/support/test_env.hpp"

// Two transactions that write the same letter's search document, or a name it holds, or a column
// its search row copies, at the same moment: whichever commits last, the row holds both changes. Two
// that bring the same new word both keep it findable.
namespace korvane::testing {
namespace {

using appcontext::Context;

class LetterSearchRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = TestDatabase::Get().NewPool(4); }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override { TestDatabase::Get().TruncateAll(); }

  static db::Rows Sql(const Context& ctx, const std::string& sql, const db::Params& params = {}) {
    auto rows = repository::DBFromContext(ctx, *pool_).Run(ctx, db::Rebind(sql), params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    return rows ? std::move(*rows) : db::Rows();
  }
  static std::string Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = Sql(Context(), sql, params);
    return rows.size() == 1 && !rows.IsNull(0, 0) ? std::string(rows.Text(0, 0)) : "<none>";
  }
  static bool Finds(const std::string& letter, const std::string& word) {
    return Scalar("SELECT count(*) FROM letter_search WHERE kind = 'incoming' AND letter_id = ? AND "
                  "document @@ letter_search_query(?)",
                  {letter, "'" + word + "'"}) == "1";
  }

  // `first` runs in a transaction that writes the search rows it touched at once (its commit-time
  // work brought forward) and then stays open; `second` runs meanwhile in a thread and commits, or
  // waits for `first`, which commits a moment later.
  static void Overlap(const std::string& first, const db::Params& first_params, const std::string& second,
                      const db::Params& second_params) {
    repository::TxManager tx(pool_);
    std::thread other;
    auto done = tx.WithTransaction(Context(), [&](const Context& ctx) -> Status {
      Sql(ctx, first, first_params);
      Sql(ctx, "SET CONSTRAINTS ALL IMMEDIATE");
      other = std::thread([&] { Sql(Context(), second, second_params); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Ok();
    });
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
    other.join();
  }

  static inline std::shared_ptr<db::Pool> pool_;
};

TEST_F(LetterSearchRaceTest, TwoWritersOfOneLetterKeepEachOthersWords) {
  std::string letter = Scalar(
      "INSERT INTO letters_incoming (letter_number, subject, received_date, created_by) "
      "VALUES ('R1', 'plain subject', now(), gen_random_uuid()) RETURNING id");
  // The second writer computes the document only after the first committed, so it reads the entry.
  Overlap("INSERT INTO letter_incoming_discussions (letter_id, user_id, message) VALUES (?, gen_random_uuid(), 'aardvark')",
          {letter}, "UPDATE letters_incoming SET subject = 'bonobo' WHERE id = ?", {letter});
  EXPECT_TRUE(Finds(letter, "aardvark"));
  EXPECT_TRUE(Finds(letter, "bonobo"));
}

TEST_F(LetterSearchRaceTest, AStatusChangeAndARewriteOfTheDocumentMeet) {
  // Whichever of the two holds the letter's search row first, the row ends with the letter's status
  // and the rewrite's words: a rewrite that waited reads the status committed meanwhile, a status
  // change that waited copies its own over the rewrite's.
  const std::string discussion =
      "INSERT INTO letter_incoming_discussions (letter_id, user_id, message) VALUES (?, gen_random_uuid(), 'axolotl')";
  const std::string status = "UPDATE letters_incoming SET status = 'closed' WHERE id = ?";
  struct Case {
    std::string what, first, second;
  };
  for (const auto& c : std::vector<Case>{{"rewrite first", discussion, status}, {"status first", status, discussion}}) {
    SCOPED_TRACE(c.what);
    std::string letter = Scalar(
        "INSERT INTO letters_incoming (letter_number, subject, received_date, created_by) "
        "VALUES ('R-' || gen_random_uuid(), 'plain subject', now(), gen_random_uuid()) RETURNING id");
    Overlap(c.first, {letter}, c.second, {letter});
    EXPECT_EQ(Scalar("SELECT status FROM letter_search WHERE kind = 'incoming' AND letter_id = ?", {letter}), "closed");
    EXPECT_TRUE(Finds(letter, "axolotl"));
  }
}

TEST_F(LetterSearchRaceTest, ARenameAndANewLetterOfTheInstitutionMeet) {
  std::string institution =
      Scalar("INSERT INTO institutions (name, type) VALUES ('Old Name', 'gov') RETURNING id");
  std::string earlier = Scalar(
      "INSERT INTO letters_incoming (letter_number, subject, sender_institution_id, received_date, created_by) "
      "VALUES ('R2', 's', ?, now(), gen_random_uuid()) RETURNING id",
      {institution});
  // The letter registered while the rename is committing waits for it and reads the new name.
  Overlap("UPDATE institutions SET name = 'Cormorant Office' WHERE id = ?", {institution},
          "INSERT INTO letters_incoming (letter_number, subject, sender_institution_id, received_date, created_by) "
          "VALUES ('R3', 's', ?, now(), gen_random_uuid())",
          {institution});
  std::string later = Scalar("SELECT id FROM letters_incoming WHERE letter_number = 'R3'");
  for (const auto& letter : {earlier, later}) {
    EXPECT_TRUE(Finds(letter, "cormorant")) << letter;
    EXPECT_FALSE(Finds(letter, "old")) << letter;
  }
}

TEST_F(LetterSearchRaceTest, TwoLettersBringingTheSameNewWordsBothFindThem) {
  // The second registration meets the first's uncommitted words, waits for its commit and adds
  // nothing twice; both letters are then found by the words' leading characters.
  Overlap("INSERT INTO letters_incoming (letter_number, subject, received_date, created_by) "
          "VALUES ('R4', 'dingovar emuvar', now(), gen_random_uuid())",
          {},
          "INSERT INTO letters_incoming (letter_number, subject, received_date, created_by) "
          "VALUES ('R5', 'emuvar dingovar', now(), gen_random_uuid())",
          {});
  EXPECT_EQ(Scalar("SELECT string_agg(word, ' ' ORDER BY word) FROM letter_search_words WHERE word LIKE '%var'"),
            "dingovar emuvar");
  for (const std::string prefix : {"dingo", "emu"})
    EXPECT_EQ(Scalar("SELECT count(*) FROM letter_search WHERE kind = 'incoming' AND "
                     "document @@ letter_search_match(letter_search_expand(letter_search_query(?)))",
                     {"'" + prefix + "':*"}),
              "2")
        << prefix;
}

}  // namespace
}  // namespace korvane::testing
