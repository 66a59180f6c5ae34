#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>

#include "internal/processor/letter_processor.hpp"
#include "internal/repository/letter_disposition_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "tests/support/test_env.hpp"

// Two edits of one incoming letter, or of one discussion entry, made at the same moment: each changes
// a field the other leaves alone, and neither may write back a stale copy of the other's field.
namespace korvane::testing {
namespace {

using appcontext::Context;
using namespace repository;

constexpr int kRounds = 150;

class LetterConcurrentUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = TestDatabase::Get().NewPool(4); }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    // Only what the two edits use.
    processor::LetterProcessorDeps deps;
    deps.tx = std::make_shared<TxManager>(pool_);
    auto logs = std::make_shared<LetterIncomingActivityLogRepository>(pool_);
    deps.activity = std::make_shared<processor::ActivityLogProcessorImpl>(logs);
    deps.letters = std::make_shared<LetterIncomingRepository>(pool_);
    deps.discussions = std::make_shared<LetterDiscussionRepository>(pool_);
    processor_ = std::make_shared<processor::LetterProcessorImpl>(std::move(deps));
  }

  db::Rows Sql(const std::string& sql, const db::Params& params = {}) {
    auto rows = pool_->Run(Context(), db::Rebind(sql), params);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    return rows ? std::move(*rows) : db::Rows();
  }

  std::string Text(const std::string& sql, const Uuid& id) {
    auto rows = Sql(sql, {id.ToString()});
    return rows.size() == 1 && rows.Value(0, 0) ? std::string(*rows.Value(0, 0)) : "<none>";
  }

  // Runs `first` and `second` at the same moment in every round (a barrier before each pair), then
  // `check` once both have returned.
  static void Race(const std::function<void(int)>& first, const std::function<void(int)>& second,
                   const std::function<void(int)>& check) {
    std::barrier start(2), done(3);
    auto side = [&](const std::function<void(int)>& edit) {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        edit(round);
        done.arrive_and_wait();
        done.arrive_and_wait();  // the check has run
      }
    };
    std::thread a(side, std::cref(first)), b(side, std::cref(second));
    for (int round = 0; round < kRounds; ++round) {
      done.arrive_and_wait();
      check(round);
      done.arrive_and_wait();
    }
    a.join();
    b.join();
  }

  static inline std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<processor::LetterProcessorImpl> processor_;
};

TEST_F(LetterConcurrentUpdateTest, SimultaneousLetterEditsKeepBothFields) {
  Uuid id = Uuid::NewV4();
  Sql("INSERT INTO letters_incoming (id, letter_number, subject, description, received_date, created_by) "
      "VALUES (?, 'KRVI-1', 'subject', 'description', now(), ?)",
      {id.ToString(), Uuid::NewV4().ToString()});
  int lost = 0;
  Race(
      [&](int round) {
        contract::UpdateIncomingLetterRequest edit;
        edit.subject = "subject " + std::to_string(round);
        auto done = processor_->UpdateIncomingLetter(Context(), id, edit);
        EXPECT_TRUE(done) << (done ? "" : done.error().message());
      },
      [&](int round) {
        contract::UpdateIncomingLetterRequest edit;
        edit.description = "description " + std::to_string(round);
        auto done = processor_->UpdateIncomingLetter(Context(), id, edit);
        EXPECT_TRUE(done) << (done ? "" : done.error().message());
      },
      [&](int round) {
        std::string subject = Text("SELECT subject FROM letters_incoming WHERE id = ?", id);
        std::string description = Text("SELECT description FROM letters_incoming WHERE id = ?", id);
        if (subject != "subject " + std::to_string(round) || description != "description " + std::to_string(round))
          ++lost;
      });
  EXPECT_EQ(lost, 0) << "rounds of " << kRounds << " in which one edit undid the other";
}

TEST_F(LetterConcurrentUpdateTest, SimultaneousDiscussionEditsKeepTheMentions) {
  Uuid letter = Uuid::NewV4(), entry = Uuid::NewV4();
  Sql("INSERT INTO letter_incoming_discussions (id, letter_id, user_id, message, mentions) "
      "VALUES (?, ?, ?, 'message', '{\"user_ids\": []}')",
      {entry.ToString(), letter.ToString(), Uuid::NewV4().ToString()});
  auto named = [](int round) { return fmt::format("00000000-0000-4000-8000-{:012}", round); };
  auto mentions = [&](int round) { return *db::JSONB::FromJson({{"user_ids", {named(round)}}}); };
  int lost = 0;
  // One side rewrites the message alone; the other names a new user each round.
  Race(
      [&](int round) {
        auto done = processor_->UpdateDiscussion(
            Context(), letter, entry, {.message = "text " + std::to_string(round), .mentions = std::nullopt});
        EXPECT_TRUE(done) << (done ? "" : done.error().message());
      },
      [&](int round) {
        auto done = processor_->UpdateDiscussion(
            Context(), letter, entry, {.message = "named " + std::to_string(round), .mentions = mentions(round)});
        EXPECT_TRUE(done) << (done ? "" : done.error().message());
      },
      [&](int round) {
        if (Text("SELECT mentions->'user_ids'->>0 FROM letter_incoming_discussions WHERE id = ?", entry) !=
            named(round))
          ++lost;
      });
  EXPECT_EQ(lost, 0) << "rounds of " << kRounds << " in which the message edit wrote back old mentions";
  // Each edit logs the message it replaced, the one the edit before it left: every message is new, so
  // no two log rows name the same old one.
  auto logs = Sql("SELECT count(*), count(DISTINCT context->>'old_message') FROM letter_incoming_activity_logs "
                  "WHERE target_id = ?",
                  {entry.ToString()});
  ASSERT_EQ(logs.size(), 1);
  EXPECT_EQ(logs.Text(0, 0), std::to_string(2 * kRounds));
  EXPECT_EQ(logs.Text(0, 1), std::to_string(2 * kRounds));
}

}  // namespace
}  // namespace korvane::testing
