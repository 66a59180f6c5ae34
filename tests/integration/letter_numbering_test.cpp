/*
 * Drives the numbering schemes end to end in a real database: numbers are issued by IssueNumber,
 * schemes are changed through StoreScheme, and the letter_numbers register and the counters are
 * then read back with SQL. Time is under the tests' control: Register and Change set the
 * thread-local registration_time, which the clocks of both repositories read when they are called,
 * so each thread has its own present. The generator and the scheme processor share one settings
 * object, which can pause after reading to widen the race between a registration and a scheme
 * change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/processor/letter_number_generator.hpp"
#include "internal/processor/numbering_scheme_processor.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/repository/numbering_scheme_repository.hpp"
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

// The settings as the registrations read them, with a pause after each read: it widens the moment between
// reading the scheme and drawing the number, where a scheme change that did not wait for registrations
// would slip in.
class SlowSettingReads final : public repository::AppSettingRepositoryInterface {
 public:
  explicit SlowSettingReads(std::shared_ptr<db::Executor> db) : inner_(std::move(db)) {}
  Result<entities::AppSetting> Get(const Context& ctx, std::string_view key) const override {
    return inner_.Get(ctx, key);
  }
  Result<std::vector<entities::AppSetting>> GetMany(const Context& ctx,
                                                    const std::vector<std::string>& keys) const override {
    auto rows = inner_.GetMany(ctx, keys);
    // The pause follows the read, so the caller goes on with a scheme that is already 20 ms old,
    // and a change that isn't held back has that long to commit in between.
    if (pause_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return rows;
  }
  Status Upsert(const Context& ctx, std::string_view key, const db::JSONB& value) const override {
    return inner_.Upsert(ctx, key, value);
  }
  Result<std::string> AdvanceCounter(const Context& ctx, std::string_view key) const override {
    return inner_.AdvanceCounter(ctx, key);
  }
  Status Lock(const Context& ctx, std::string_view key, repository::SettingLock mode) const override {
    return inner_.Lock(ctx, key, mode);
  }
  void Pause(bool on) { pause_ = on; }

 private:
  repository::AppSettingRepository inner_;
  std::atomic<bool> pause_ = false;
};

class LetterNumbering : public ::testing::Test {
 protected:
  // The lambdas read registration_time when the repository calls them, in the thread that calls,
  // not when the fixture is built. That is what lets parallel registrations carry different times.
  explicit LetterNumbering(int pool_size = 4)
      : pool_(TestDatabase::Get().NewPool(pool_size)),
        settings_(std::make_shared<SlowSettingReads>(pool_)),
        generator_(settings_,
                   std::make_shared<repository::LetterNumberRepository>(pool_, [] { return registration_time; })),
        schemes_(std::make_shared<repository::TxManager>(pool_), settings_,
                 std::make_shared<repository::NumberingSchemeRepository>(pool_, [] { return registration_time; })),
        tx_(pool_) {
    TestDatabase::Get().TruncateAll();
  }

  static void Sql(const std::string& sql) { TestDatabase::Get().AdminExec(sql); }
  // Writes the scheme straight into the table, past the checks of StoreScheme, so a test can start
  // from a scheme that would be refused or can't be read. The JSON lands in a quoted SQL literal
  // and must not contain a single quote.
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

  // Anything but exactly one cell gives an empty string, so a result expected to be "0" can't pass
  // on a failed query.
  std::string Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "";
  }

  // Stores the scheme through the change the PUT route makes, at the time; "" when stored, else the reason
  // it was refused.
  std::string Change(Time at, const std::string& json) {
    registration_time = at;
    auto scheme = entities::SchemeFromJson(Json::parse(json));
    EXPECT_TRUE(scheme) << scheme.error().message();
    if (!scheme) return "unparsed";
    auto stored = schemes_.StoreScheme(Context(), kIncomingNumbers, *scheme, "KRVI");
    if (stored) return "";
    EXPECT_EQ(stored.error().kind(), ErrorKind::kInvalid) << stored.error().message();
    return stored.error().message();
  }

  // Sequences missing in the periods of the register (each counts from 1): the number of periods with any.
  std::string PeriodsWithGaps() {
    // With sequences that start at 1 and don't repeat, the count equals the highest one exactly
    // when none is missing: 1, 2, 4 gives a count of 3 against a top of 4. The empty period
    // belongs to the never-resetting counter, which may start from a stored value, so it is left
    // out.
    return Scalar("SELECT count(*) FROM (SELECT count(*) AS n, max(sequence) AS top FROM letter_numbers "
                  "WHERE period <> '' GROUP BY period) p WHERE n <> top");
  }

  // Registers a letter at the time as the incoming letters do: the number is drawn, then the letter is
  // stored under it in the same transaction; `fail` aborts after both.
  Result<std::string> Register(Time at, bool fail = false) {
    registration_time = at;
    std::string number;
    auto done = tx_.WithTransaction(Context(), [&](const Context& ctx) -> Status {
      // The letter's id is needed before the letter exists: the number's register row is tied to
      // it, and the letter is inserted under the same id afterwards.
      Uuid id = Uuid::NewV4();
      auto issued = generator_.IssueNumber(ctx, kIncomingNumbers, id);
      if (!issued) return Fail(issued.error());
      number = issued->letter_number;
      // created_at takes the time the number was issued at. The short sleep keeps the transaction
      // open after the draw and lets parallel registrations overlap.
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

  // Members are constructed in this order, and the ones below are built from pool_ and settings_,
  // so these two must stay first.
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<SlowSettingReads> settings_;
  processor::LetterNumberGeneratorImpl generator_;
  processor::NumberingSchemeProcessorImpl schemes_;
  repository::TxManager tx_;
};

TEST_F(LetterNumbering, ThePeriodIsTheRegistrationTimeInTheSchemesZone) {
  struct Case {
    const char* name;
    std::string scheme;
    std::vector<std::string> times;
    std::vector<std::string> numbers;
  };
  // Berlin is an hour ahead of UTC in winter, so 23:00 UTC on 31 December already opens 2027 and
  // its counter starts at 1; in UTC the same instant is still 2026 and gets the next number. New
  // York is five hours behind, so February begins at 05:00 UTC. Without "width" the counter is
  // padded to four digits, and without "reset" it runs on: the year in the last case changes while
  // the sequence goes from 1 to 2.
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
  // Here the period's row exists and holds 1. The rollback has to bring it back to 1, or the next
  // letter would get 2026-0003.
  ASSERT_FALSE(Register(t, true));
  EXPECT_EQ(Register(t).value_or(""), "2026-0002");
  // Back to the default: the never-resetting counter goes on from where it stood.
  Sql("DELETE FROM app_settings WHERE key = 'INCOMING_LETTER_NUMBERING'");
  EXPECT_EQ(Register(t).value_or(""), "KRVI0042");
  // And to the periodic scheme again: its period's counter goes on too.
  Scheme(R"({"format": "{yyyy}-{seq}", "reset": "yearly"})");
  EXPECT_EQ(Register(t).value_or(""), "2026-0003");

  // Four registrations succeeded and two failed: the failed ones leave no row behind, and 2026
  // runs from 1 to 3 without a hole.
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
  // Stored without being parsed; {day} is not a token the format knows. The draw has to fail
  // rather than fall back to the default scheme, which would give a number in another form.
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
      // Tokyo's year ends between these two instants, one microsecond apart. Even threads fall in
      // 2026 and odd ones in 2027, twelve each.
      Time at = At(i % 2 ? "2026-12-31T15:00:00Z" : "2026-12-31T14:59:59.999999Z");
      start.arrive_and_wait();
      auto number = Register(at);
      if (!number) errors[i] = number.error().message();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  // A count of 12, a lowest sequence of 1, a highest of 12 and 12 different numbers together leave
  // no room for a gap or a repeat in either year.
  auto periods = Rows("SELECT period, count(*), min(sequence)::text, max(sequence)::text, "
                      "count(DISTINCT letter_number) FROM letter_numbers GROUP BY period ORDER BY period");
  const std::string half = std::to_string(kParallel / 2);
  EXPECT_EQ(periods, (std::vector<std::vector<std::string>>{{"2026", half, "1", half, half},
                                                            {"2027", half, "1", half, half}}));
  // Checks that the year printed in each number is the period it was counted in, so a letter
  // didn't take its date from one side of midnight and its sequence from the other.
  EXPECT_EQ(Rows("SELECT count(*) FROM letter_numbers n JOIN letters_incoming l ON l.id = n.letter_id "
                 "WHERE l.letter_number = n.letter_number AND l.letter_number LIKE 'KRVI' || n.period || '-%'"),
            (std::vector<std::vector<std::string>>{{std::to_string(kParallel)}}));
}

// Each case numbers letters under one scheme, then asks for another at a given time. A refusal
// must name the number that would come out twice and leave the stored scheme as it was; an
// accepted change is followed by registrations that show where the new counter goes on.
TEST_F(LetterNumbering, ASchemeIsRefusedWhenItCouldGiveAnIssuedNumberAgain) {
  struct Case {
    const char* name;
    std::string before;                    // the scheme the letters below were numbered by
    std::vector<std::string> registered;   // registration times under it
    std::string sequence = "";             // the never-resetting counter's value, when set
    std::string change_at;
    std::string after;
    std::string refused;                   // "" when the change is stored
    std::vector<std::string> next = {};    // registrations after a stored change, and their numbers
    std::vector<std::string> numbers = {};
  };
  const std::string monthly = R"({"format": "{yyyy}{mm}{seq}", "reset": "monthly"})";
  const std::string again = "it could give ";
  // In the first case December holds 2026120001 and 2026120002. The yearly counter for 2026 has no
  // draws yet, so its first letter on 15 December would be 2026120001 again. In the
  // narrower-counter case the monthly number is 2026, 12 and 01, which the yearly scheme with its
  // default four digits would write as 2026 and 1201 on reaching sequence 1201; a repeat that far
  // ahead is refused too. With five digits after the year that text can't arise.
  const std::vector<Case> cases = {
      {"monthly to yearly with the same format: the yearly counter would start over in this month",
       monthly, {"2026-12-01T09:00:00Z", "2026-12-02T09:00:00Z"}, "", "2026-12-15T00:00:00Z",
       R"({"format": "{yyyy}{mm}{seq}", "reset": "yearly"})", again + "2026120001 again, a number already issued"},
      {"the same switch on the first day of a month before its first letter repeats nothing", monthly,
       {"2026-12-01T09:00:00Z"}, "", "2027-01-01T00:00:05Z", R"({"format": "{yyyy}{mm}{seq}", "reset": "yearly"})",
       "", {"2027-01-02T00:00:00Z", "2027-02-01T00:00:00Z"}, {"2027010001", "2027020002"}},
      {"a month already past cannot come again", monthly, {"2026-11-30T09:00:00Z"}, "", "2026-12-01T00:00:00Z",
       R"({"format": "{yyyy}{mm}{seq}", "reset": "yearly"})", "", {"2026-12-01T01:00:00Z"}, {"2026120001"}},
      {"a narrower counter would write the monthly numbers' digits as its own",
       R"({"format": "{yyyy}{mm}{seq}", "reset": "monthly", "width": 2})", {"2026-12-01T09:00:00Z"}, "",
       "2026-12-01T10:00:00Z", R"({"format": "{yyyy}{seq}", "reset": "yearly"})",
       again + "20261201 again, a number already issued"},
      {"a wider one pads them differently", R"({"format": "{yyyy}{mm}{seq}", "reset": "monthly", "width": 2})",
       {"2026-12-01T09:00:00Z"}, "", "2026-12-01T10:00:00Z",
       R"({"format": "{yyyy}{seq}", "reset": "yearly", "width": 5})", "", {"2026-12-01T11:00:00Z"},
       {"202600001"}},
      {"never after yearly: the never-resetting counter goes on from 1 into the year's numbers",
       R"({"format": "{yyyy}{seq}", "reset": "yearly"})", {"2026-03-01T09:00:00Z", "2026-03-02T09:00:00Z"}, "1",
       "2026-03-03T00:00:00Z", R"({"format": "{yyyy}{seq}"})", again + "20260002 again, a number already issued"},
      {"never after yearly, the never-resetting counter already past them",
       R"({"format": "{yyyy}{seq}", "reset": "yearly"})", {"2026-03-01T09:00:00Z", "2026-03-02T09:00:00Z"}, "2",
       "2026-03-03T00:00:00Z", R"({"format": "{yyyy}{seq}"})", "", {"2026-03-03T01:00:00Z"}, {"20260003"}},
      {"the year after the counter: never after yearly repeats too",
       R"({"format": "{seq}-{yyyy}", "reset": "yearly", "width": 2})", {"2026-12-01T09:00:00Z"}, "",
       "2026-12-02T00:00:00Z", R"({"format": "{seq}-{yyyy}", "width": 2})", again + "01-2026 again, a number already issued"},
      {"a zone ahead already numbered the next year, which this zone's counter would reach",
       R"({"format": "{yyyy}-{seq}", "time_zone": "Pacific/Kiritimati"})", {"2026-12-31T12:00:00Z"}, "",
       "2026-12-31T13:00:00Z", R"({"format": "{yyyy}-{seq}", "reset": "yearly"})",
       again + "2027-0001 again, a number already issued"},
      {"a zone ahead's next year kept its own counter, which goes on",
       R"({"format": "{yyyy}-{seq}", "reset": "yearly", "time_zone": "Pacific/Kiritimati"})",
       {"2026-12-31T12:00:00Z"}, "", "2026-12-31T13:00:00Z", R"({"format": "{yyyy}-{seq}", "reset": "yearly"})", "",
       {"2026-12-31T14:00:00Z", "2027-01-01T00:00:00Z"}, {"2026-0001", "2027-0002"}},
      {"the scheme in use stored again, two-digit years of the year before included",
       R"({"format": "{prefix}{yy}-{seq}", "reset": "yearly"})", {"2025-06-01T00:00:00Z", "2026-06-01T00:00:00Z"},
       "", "2026-06-02T00:00:00Z", R"({"format": "{prefix}{yy}-{seq}", "reset": "yearly"})", "",
       {"2026-06-03T00:00:00Z"}, {"KRVI26-0002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase::Get().TruncateAll();
    Scheme(c.before);
    for (const auto& t : c.registered) ASSERT_TRUE(Register(At(t)));
    // Set after the registrations, so this value is what the change finds. It decides two of the
    // never-after-yearly cases: at 1 the next draw is 20260002, which is taken, and at 2 it is
    // 20260003, which is free.
    if (!c.sequence.empty())
      Sql("INSERT INTO app_settings (key, value) VALUES ('INCOMING_LETTER_SEQUENCE', '{\"value\": " + c.sequence +
          "}') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
    std::string stored_before = Scalar("SELECT value::text FROM app_settings WHERE key = 'INCOMING_LETTER_NUMBERING'");

    EXPECT_EQ(Change(At(c.change_at), c.after), c.refused);
    if (!c.refused.empty()) {
      EXPECT_EQ(Scalar("SELECT value::text FROM app_settings WHERE key = 'INCOMING_LETTER_NUMBERING'"),
                stored_before);
      continue;
    }
    std::vector<std::string> numbers;
    // The numbers also show which counter was continued. Kiritimati is 14 hours ahead of UTC, so
    // noon on 31 December 2026 was counted there as 2027-0001 in the 2027 period. After the switch
    // to UTC, 2026 starts at 0001 and 2027 goes on with 0002. In the case listed just before, the
    // old scheme did not reset, so the 2027 counter has no draws and would repeat 2027-0001.
    for (const auto& t : c.next) {
      auto number = Register(At(t));
      ASSERT_TRUE(number) << number.error().message();
      numbers.push_back(*number);
    }
    EXPECT_EQ(numbers, c.numbers);
  }
}

TEST_F(LetterNumbering, ANumberTakenBehindTheSystemsBackIsPassedAndShowsAsAGap) {
  Scheme(R"({"format": "{yyyy}-{seq}", "reset": "yearly"})");
  // Two numbers the counter has not reached are in the register already (written in the database).
  Sql("INSERT INTO letter_numbers (kind, period, sequence, letter_number, letter_id, issued_at) VALUES "
      "('incoming', '', 1, '2026-0001', gen_random_uuid(), now()), "
      "('incoming', '', 2, '2026-0002', gen_random_uuid(), now())");
  // The two rows carry numbers of 2026 but sit in the empty period, so 2026's own counter knows
  // nothing of them. Its draws 1 and 2 would give 2026-0001 and 2026-0002, which are taken; the
  // registration succeeds with 3 instead of failing.
  auto number = Register(At("2026-05-01T00:00:00Z"));
  ASSERT_TRUE(number) << number.error().message();
  EXPECT_EQ(*number, "2026-0003");
  EXPECT_EQ(Register(At("2026-05-01T00:00:01Z")).value_or(""), "2026-0004");
  // The counter has spent 1 and 2 as well and stands at 4 after two letters, while the register
  // for 2026 begins at 3.
  EXPECT_EQ(Scalar("SELECT value::text FROM letter_number_counters WHERE kind = 'incoming' AND period = '2026'"), "4");
  EXPECT_EQ(Scalar("SELECT string_agg(sequence::text, ',' ORDER BY sequence) FROM letter_numbers "
                   "WHERE period = '2026'"),
            "3,4");
}

class ConcurrentNumberingSchemeChange : public LetterNumbering {
 protected:
  static constexpr int kParallel = 12;
  ConcurrentNumberingSchemeChange() : LetterNumbering(kParallel + 4) {}
};

// Registrations read the monthly scheme and, a moment later, draw from it, while the scheme is switched to
// yearly with the same format, which would repeat the month's numbers. Whatever the interleaving, the
// change must see every number drawn by a registration that read the old scheme (and be refused), or be
// made before any (and every registration then numbers by it): no registration fails, no number is
// passed over.
TEST_F(ConcurrentNumberingSchemeChange, AChangeWaitsForTheRegistrationsThatReadTheOldScheme) {
  const std::string yearly = R"({"format": "{yyyy}{mm}{seq}", "reset": "yearly"})";
  // The change starts 5, 8, 11 and 14 ms after the barrier in the four rounds, among registrations
  // that start at 0, 5, 10 and 15 ms, so each round meets them at a different point of their read
  // and draw.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TestDatabase::Get().TruncateAll();
    Scheme(R"({"format": "{yyyy}{mm}{seq}", "reset": "monthly"})");
    settings_->Pause(true);
    std::vector<std::string> errors(kParallel);
    std::string refused;
    std::barrier start(kParallel + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
        auto number = Register(At("2027-01-10T00:00:00Z"));
        if (!number) errors[i] = number.error().message();
      });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
      refused = Change(At("2027-01-10T00:00:00Z"), yearly);
    });
    for (auto& t : threads) t.join();
    settings_->Pause(false);
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Later registrations number by whichever scheme is stored, without passing over a taken number.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Register(At("2027-01-10T00:00:01Z")));
    // A draw that steps past a taken number leaves a hole in its period, so zero here shows that
    // no registration ran into numbers issued under the other scheme.
    EXPECT_EQ(PeriodsWithGaps(), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM letter_numbers"), std::to_string(kParallel + 3));
    // Both outcomes are allowed, depending on who came first. After a refusal the monthly scheme
    // is still in force, so all fifteen letters have to be in the period 2027-01, whose first
    // number is the one the yearly counter would have repeated.
    if (!refused.empty()) {
      EXPECT_EQ(refused, "it could give 2027010001 again, a number already issued");
      EXPECT_EQ(Scalar("SELECT count(*) FROM letter_numbers WHERE period = '2027-01'"), std::to_string(kParallel + 3));
    }
  }
}

}  // namespace
}  // namespace korvane::testing
