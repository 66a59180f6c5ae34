/*
 * Runs GenerateNumber against a real database to pin down which number the stored settings lead
 * to, that a rolled-back transaction gives its number back, and that transactions racing for the
 * counter get consecutive numbers. The fixture builds the settings, the generator and the
 * transaction manager on one pool and empties the tables for each test. Register draws a number
 * and stores a letter within one transaction, so both stand or fall together; the tests then read
 * the counter row back through Stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/processor/letter_number_generator.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;
using processor::LetterNumberGeneratorImpl;
using repository::AppSettingRepository;
using repository::DBFromContext;
using repository::TxManager;

// The SQL in the tests below spells out these two keys as literals, so a renamed key has to change
// there as well.
constexpr std::string_view kPrefixKey = "INCOMING_LETTER_PREFIX";
constexpr std::string_view kSequenceKey = "INCOMING_LETTER_SEQUENCE";

class LetterNumberGeneratorTest : public ::testing::Test {
 protected:
  explicit LetterNumberGeneratorTest(int pool_size = 4)
      : pool_(TestDatabase::Get().NewPool(pool_size)),
        settings_(std::make_shared<AppSettingRepository>(pool_)),
        generator_(settings_, std::make_shared<repository::LetterNumberRepository>(pool_)),
        tx_(pool_) {
    // GoogleTest constructs a fresh fixture for each test, so emptying the tables here keeps a
    // counter left by one test out of the next.
    TestDatabase::Get().TruncateAll();
  }

  static void Sql(const std::string& sql) { TestDatabase::Get().AdminExec(sql); }

  // The stored object of the key as text, nullopt when the row is missing.
  std::optional<std::string> Stored(std::string_view key) {
    auto row = settings_->Get(Context(), key);
    if (!row) return std::nullopt;
    return row->value.Encode();
  }

  // Draws a number and stores a letter with it in one transaction; `fail` aborts after the insert.
  Result<std::string> Register(bool fail = false) {
    // Kept outside the lambda because the transaction reports only a status. It is returned after
    // the commit, so a caller doesn't get a number that was rolled back.
    std::string number;
    auto done = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
      auto drawn = generator_.GenerateNumber(ctx, kPrefixKey, kSequenceKey, "KRVI");
      if (!drawn) return Fail(drawn.error());
      number = *drawn;
      auto inserted = db::Exec(DBFromContext(ctx, *pool_), ctx,
                               "INSERT INTO letters_incoming (letter_number, subject, received_date, created_by) "
                               "VALUES (?, 'subject', now(), gen_random_uuid())",
                               number);
      if (!inserted) return Fail(inserted.error());
      if (fail) return Fail("a later step failed");
      return Ok();
    });
    if (!done) return Fail(done.error());
    return number;
  }

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AppSettingRepository> settings_;
  LetterNumberGeneratorImpl generator_;
  TxManager tx_;
};

TEST_F(LetterNumberGeneratorTest, SettingsDecideThePrefixAndTheNextNumber) {
  struct Case {
    const char* name;
    std::optional<std::string> prefix;    // stored object, none: no row
    std::optional<std::string> sequence;  // stored object, none: no row
    std::string number;
    std::string stored_sequence;
  };
  // A sequence that isn't a JSON number under "value" counts as 0, and a prefix that is missing,
  // empty or not text gives way to the fallback KRVI. Fractions are cut toward zero before the
  // step: 41.9 becomes 41 and then 42, while -1.5 becomes -1 and then 0, where rounding down would
  // give -2 and then -1. Four digits is a minimum width, so 9999 is followed by 10000.
  const std::vector<Case> cases = {
      {"empty store", std::nullopt, std::nullopt, "KRVI0001", R"({"value":1})"},
      {"fraction truncated", std::nullopt, R"({"value": 41.9})", "KRVI0042", R"({"value":42})"},
      {"negative fraction toward zero", std::nullopt, R"({"value": -1.5})", "KRVI0000", R"({"value":0})"},
      {"five digits, no wrap", R"({"value": "IN-"})", R"({"value": 9999})", "IN-10000", R"({"value":10000})"},
      {"empty prefix", R"({"value": ""})", R"({"value": 6})", "KRVI0007", R"({"value":7})"},
      {"prefix not text", R"({"value": 7})", R"({"value": 1})", "KRVI0002", R"({"value":2})"},
      {"prefix without value", R"({"other": "X"})", std::nullopt, "KRVI0001", R"({"value":1})"},
      {"sequence as text", std::nullopt, R"({"value": "12"})", "KRVI0001", R"({"value":1})"},
      {"sequence not an object", std::nullopt, "[3]", "KRVI0001", R"({"value":1})"},
      {"sequence other keys replaced", std::nullopt, R"({"value": 3, "note": "x"})", "KRVI0004", R"({"value":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a prefix or sequence relies on that row being absent, and the plain INSERTs
    // below would collide with rows left by the case before.
    TestDatabase::Get().TruncateAll();
    if (c.prefix) Sql("INSERT INTO app_settings (key, value) VALUES ('INCOMING_LETTER_PREFIX', '" + *c.prefix + "')");
    if (c.sequence)
      Sql("INSERT INTO app_settings (key, value) VALUES ('INCOMING_LETTER_SEQUENCE', '" + *c.sequence + "')");
    auto number = generator_.GenerateNumber(Context(), kPrefixKey, kSequenceKey, "KRVI");
    ASSERT_TRUE(number) << number.error().message();
    EXPECT_EQ(*number, c.number);
    auto stored = Stored(kSequenceKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(*stored), nlohmann::json::parse(c.stored_sequence));
  }
}

TEST_F(LetterNumberGeneratorTest, AFailedRegistrationGivesItsNumberBack) {
  // Without a row the counter row created by the failed transaction goes too.
  auto failed = Register(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Stored(kSequenceKey), std::nullopt);
  auto first = Register();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "KRVI0001");

  // This time the counter row exists, so the rollback has to restore its old value 1 instead of
  // removing it.
  auto failed_again = Register(true);
  ASSERT_FALSE(failed_again);
  EXPECT_EQ(nlohmann::json::parse(*Stored(kSequenceKey)), nlohmann::json::parse(R"({"value":1})"));
  auto second = Register();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "KRVI0002");
}

class ConcurrentNumbering : public LetterNumberGeneratorTest {
 protected:
  // Each transaction keeps a connection while it waits for the counter's lock. With fewer than
  // kParallel connections some threads would queue for the pool instead of meeting the lock.
  ConcurrentNumbering() : LetterNumberGeneratorTest(kParallel + 2) {}
  static constexpr int kParallel = 20;

  // kParallel transactions start together; each holds its number a moment before committing, so that
  // every other one has to meet its lock.
  std::vector<std::string> RegisterAtOnce() {
    // Each thread writes to its own slot, so no mutex is needed, and the slots are read after the
    // joins.
    std::vector<std::string> numbers(kParallel);
    std::vector<std::string> errors(kParallel);
    std::barrier start(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto done = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
          auto drawn = generator_.GenerateNumber(ctx, kPrefixKey, kSequenceKey, "KRVI");
          if (!drawn) return Fail(drawn.error());
          numbers[i] = *drawn;
          auto inserted = db::Exec(DBFromContext(ctx, *pool_), ctx,
                                   "INSERT INTO letters_incoming (letter_number, subject, received_date, created_by) "
                                   "SELECT ?, 'subject', now(), gen_random_uuid() FROM pg_sleep(0.01)",
                                   *drawn);
          if (!inserted) return Fail(inserted.error());
          return Ok();
        });
        if (!done) errors[i] = done.error().message();
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Commit order among the threads is arbitrary, so the sorted numbers are compared. Text order
    // equals numeric order here because the numbers are padded to one width.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  static std::vector<std::string> Expected(int first) {
    std::vector<std::string> out;
    for (int n = first; n < first + kParallel; ++n) out.push_back(processor::FormatLetterNumber("KRVI", std::to_string(n)));
    return out;
  }
};

TEST_F(ConcurrentNumbering, SimultaneousRegistrationsGetTheNextNumbersWithoutGapOrRepeat) {
  // Once with no counter row (every transaction races to create it), once from a stored counter.
  EXPECT_EQ(RegisterAtOnce(), Expected(1));
  // The row exists since the first run, which left it at 20; from 500 the next twenty draws give
  // 501 to 520.
  Sql("UPDATE app_settings SET value = '{\"value\": 500}' WHERE key = 'INCOMING_LETTER_SEQUENCE'");
  EXPECT_EQ(RegisterAtOnce(), Expected(501));
  auto letters = db::Query(*pool_, Context(), "SELECT count(*) FROM letters_incoming");
  ASSERT_TRUE(letters);
  EXPECT_EQ(letters->Text(0, 0), std::to_string(2 * kParallel));
  EXPECT_EQ(nlohmann::json::parse(*Stored(kSequenceKey)), nlohmann::json::parse(R"({"value":520})"));
}

}  // namespace
}  // namespace korvane::testing
