#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/processor/letter_number_generator.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;
using processor::kIncomingNumbers;
using repository::DBFromContext;

// The registration time each thread's next draw takes.
thread_local Time registration_time;

Time At(std::string_view rfc3339) { return Time::Parse(rfc3339).value(); }

class LetterNumbering : public ::testing::Test {
 protected:
  explicit LetterNumbering(int pool_size = 4)
      : pool_(TestDatabase::Get().NewPool(pool_size)),
        generator_(std::make_shared<repository::AppSettingRepository>(pool_),
                   std::make_shared<repository::LetterNumberRepository>(pool_, [] { return registration_time; })),
        tx_(pool_) {
    TestDatabase::Get().TruncateAll();
  }

  static void Sql(const std::string& sql) { TestDatabase::Get().AdminExec(sql); }
  static void Scheme(const std::string& json) {
    Sql("INSERT INTO app_settings (key, value) VALUES ('INCOMING_LETTER_NUMBERING', '" + json +
        "') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    auto rows = db::Query(*pool_, Context(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::vector<std::string>> out;
    if (!rows) return out;
    for (int r = 0; r < rows->size(); ++r) {
      out.emplace_back();
      for (int c = 0; c < rows->columns(); ++c) out.back().emplace_back(rows->Value(r, c).value_or("NULL"));
    }
    return out;
  }

  // Registers a letter at the time as the incoming letters do: the number is drawn, then the letter is
  // stored under it in the same transaction; `fail` aborts after both.
  Result<std::string> Register(Time at, bool fail = false) {
    registration_time = at;
    std::string number;
    auto done = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
      Uuid id = Uuid::NewV4();
      auto issued = generator_.IssueNumber(ctx, kIncomingNumbers, id);
      if (!issued) return Fail(issued.error());
      number = issued->letter_number;
      auto inserted = db::Exec(DBFromContext(ctx, *pool_), ctx,
                               "INSERT INTO letters_incoming (id, letter_number, subject, received_date, created_by, "
                               "created_at) SELECT ?, ?, 'subject', now(), gen_random_uuid(), ? FROM pg_sleep(0.002)",
                               id, number, issued->issued_at);
      if (!inserted) return Fail(inserted.error());
      if (fail) return Fail("a later step failed");
      return Ok();
    });
    if (!done) return Fail(done.error());
    return number;
  }

  std::shared_ptr<db::Pool> pool_;
  processor::LetterNumberGeneratorImpl generator_;
  repository::TxManager tx_;
};

TEST_F(LetterNumbering, ThePeriodIsTheRegistrationTimeInTheSchemesZone) {
  struct Case {
    const char* name;
    std::string scheme;
    std::vector<std::string> times;
    std::vector<std::string> numbers;
  };
  const std::vector<Case> cases = {
      {"yearly in Berlin: the last second of the year and the first of the next",
       R"({"format": "{prefix}/{yyyy}/{seq}", "reset": "yearly", "width": 3, "time_zone": "Europe/Berlin"})",
       {"2026-12-31T22:59:58Z", "2026-12-31T22:59:59Z", "2026-12-31T23:00:00Z", "2027-01-01T10:00:00Z"},
       {"KRVI/2026/001", "KRVI/2026/002", "KRVI/2027/001", "KRVI/2027/002"}},
      {"the same instants in UTC are all still the old year, until its midnight",
       R"({"format": "{yy}-{seq}", "reset": "yearly", "time_zone": "UTC"})",
       {"2026-12-31T22:59:59Z", "2026-12-31T23:00:00Z", "2026-12-31T23:59:59Z", "2027-01-01T00:00:00Z"},
       {"26-0001", "26-0002", "26-0003", "27-0001"}},
      {"monthly, a zone behind UTC",
       R"({"format": "{yyyy}{mm}.{seq}", "reset": "monthly", "width": 2, "time_zone": "America/New_York"})",
       {"2027-02-01T04:59:59Z", "2027-02-01T05:00:00Z", "2027-02-01T05:00:01Z"},
       {"202701.01", "202702.01", "202702.02"}},
      {"never resets: the date tokens follow the time, the counter does not",
       R"({"format": "{prefix}-{yyyy}-{seq}", "width": 1})",
       {"2026-12-31T23:59:59Z", "2027-01-01T00:00:00Z"},
       {"KRVI-2026-1", "KRVI-2027-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase::Get().TruncateAll();
    Scheme(c.scheme);
    std::vector<std::string> numbers;
    for (const auto& t : c.times) {
      auto number = Register(At(t));
      ASSERT_TRUE(number) << number.error().message();
      numbers.push_back(*number);
    }
    EXPECT_EQ(numbers, c.numbers);
  }
}

TEST_F(LetterNumbering, PeriodicCountersLeaveTheNeverResettingOneAndFailuresGiveTheirNumberBack) {
  Sql(R"(INSERT INTO app_settings (key, value) VALUES ('INCOMING_LETTER_SEQUENCE', '{"value": 41}'))");
  Scheme(R"({"format": "{yyyy}-{seq}", "reset": "yearly"})");
  Time t = At("2026-06-01T12:00:00Z");
  ASSERT_FALSE(Register(t, true));  // the period's row created by the failed registration goes too
  EXPECT_EQ(Register(t).value_or(""), "2026-0001");
  ASSERT_FALSE(Register(t, true));
  EXPECT_EQ(Register(t).value_or(""), "2026-0002");
  // Back to the default: the never-resetting counter goes on from where it stood.
  Sql("DELETE FROM app_settings WHERE key = 'INCOMING_LETTER_NUMBERING'");
  EXPECT_EQ(Register(t).value_or(""), "KRVI0042");
  // And to the periodic scheme again: its period's counter goes on too.
  Scheme(R"({"format": "{yyyy}-{seq}", "reset": "yearly"})");
  EXPECT_EQ(Register(t).value_or(""), "2026-0003");

  EXPECT_EQ(Rows("SELECT period, sequence::text, letter_number, voided_at IS NULL FROM letter_numbers "
                 "ORDER BY period, sequence"),
            (std::vector<std::vector<std::string>>{{"", "42", "KRVI0042", "t"},
                                                   {"2026", "1", "2026-0001", "t"},
                                                   {"2026", "2", "2026-0002", "t"},
                                                   {"2026", "3", "2026-0003", "t"}}));
  EXPECT_EQ(Rows("SELECT value->>'value' FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE'"),
            (std::vector<std::vector<std::string>>{{"42"}}));
  // Every register row names a stored letter with that number.
  EXPECT_EQ(Rows("SELECT count(*) FROM letter_numbers n JOIN letters_incoming l "
                 "ON l.id = n.letter_id AND l.letter_number = n.letter_number"),
            (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(LetterNumbering, AStoredSchemeThatCannotBeReadStopsTheDrawInsteadOfGuessing) {
  Scheme(R"({"format": "{prefix}{day}{seq}"})");
  auto number = Register(At("2026-06-01T12:00:00Z"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid numbering scheme: unknown token {day} in format");
  EXPECT_EQ(Rows("SELECT count(*) FROM letter_numbers"), (std::vector<std::vector<std::string>>{{"0"}}));
}

class ConcurrentRollover : public LetterNumbering {
 protected:
  static constexpr int kParallel = 24;
  ConcurrentRollover() : LetterNumbering(kParallel + 2) {}
};

TEST_F(ConcurrentRollover, RegistrationsOnBothSidesOfTheYearsEndAreContiguousInEachPeriod) {
  Scheme(R"({"format": "{prefix}{yyyy}-{seq}", "reset": "yearly", "time_zone": "Asia/Tokyo"})");
  // Midnight in Tokyo is 15:00 UTC. The threads alternate sides and start together, so both periods'
  // rows are created and advanced while the other period's transactions run.
  std::vector<std::string> errors(kParallel);
  std::barrier start(kParallel);
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i)
    threads.emplace_back([&, i] {
      Time at = At(i % 2 ? "2026-12-31T15:00:00Z" : "2026-12-31T14:59:59.999999Z");
      start.arrive_and_wait();
      auto number = Register(at);
      if (!number) errors[i] = number.error().message();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  auto periods = Rows("SELECT period, count(*), min(sequence)::text, max(sequence)::text, "
                      "count(DISTINCT letter_number) FROM letter_numbers GROUP BY period ORDER BY period");
  const std::string half = std::to_string(kParallel / 2);
  EXPECT_EQ(periods, (std::vector<std::vector<std::string>>{{"2026", half, "1", half, half},
                                                            {"2027", half, "1", half, half}}));
  EXPECT_EQ(Rows("SELECT count(*) FROM letter_numbers n JOIN letters_incoming l ON l.id = n.letter_id "
                 "WHERE l.letter_number = n.letter_number AND l.letter_number LIKE 'KRVI' || n.period || '-%'"),
            (std::vector<std::vector<std::string>>{{std::to_string(kParallel)}}));
}

}  // namespace
}  // namespace korvane::testing
