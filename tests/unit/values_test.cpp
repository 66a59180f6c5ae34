/*
 * Pins the text forms in which times, ids, JSON columns and SQL parameters are read and written,
 * together with the error-wrapping, zero-value and UTF-8 rules around them. The value types are
 * called directly, with no database behind them. Some rules build on others: a bound Time uses the
 * same RFC 3339 text the format tests check, and the zero rule for SQL values relies on what Time,
 * Uuid and JSONB regard as unset.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/db/jsonb.hpp"
#include "internal/db/query.hpp"
#include "internal/util/error.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane {
namespace {

TEST(TimeParse, ReadsRfc3339AndTheDatabaseTextForm) {
  struct Case {
    const char* text;
    // Microseconds since 1970 in UTC, independent of the offset: 17:00 at +07:00 and 10:00Z give
    // the same number.
    std::int64_t unix_micros;
    // Seconds east of UTC, so +07:07:12 is 25200 + 420 + 12 = 25632, and -04:30 is -16200.
    std::int32_t offset;
  };
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", 1709287200000000, 0},
      {"2024-03-01t10:00:00z", 1709287200000000, 0},
      {"2024-03-01T17:00:00+07:00", 1709287200000000, 25200},
      {"2024-03-01 17:00:00.25+07", 1709287200250000, 25200},  // the database's form
      {"2024-03-01 17:00:00+0700", 1709287200000000, 25200},
      {"2024-03-01T05:30:00.000001-04:30", 1709287200000001, -16200},
      {"2024-03-01T10:00:00.1234567Z", 1709287200123456, 0},  // past microseconds is cut
      {"1900-01-01 07:07:12+07:07:12", -2208988800000000, 25632},  // a zone's old local mean time
      {"2024-02-29T00:00:00Z", 1709164800000000, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixMicros(), c.unix_micros) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
  }
}

// The whole text must match, with seconds and a zone present. Dates are checked against the
// calendar, so 29 February passes in 2024 but not in 2023, and a single trailing space is enough
// to refuse.
TEST(TimeParse, RefusesWhatIsNotATime) {
  for (const char* bad : {"", "2024-03-01", "2024-03-01T10:00:00", "2024-03-01T10:00Z", "2024-3-01T10:00:00Z",
                          "2024-03-01X10:00:00Z", "2024-02-30T10:00:00Z", "2023-02-29T10:00:00Z", "2024-13-01T10:00:00Z",
                          "2024-03-01T24:00:00Z", "2024-03-01T10:60:00Z", "2024-03-01T10:00:00.Z",
                          "2024-03-01T10:00:00+7", "2024-03-01T10:00:00+07:0", "2024-03-01T10:00:00Z ",
                          "2024-03-01T10:00:00+07:00x", "infinity"})
    EXPECT_FALSE(Time::Parse(bad)) << bad;
}

// Instants before 1970 need rounding down: -1 microsecond is second -1 plus 999999, where cutting
// towards zero would leave a negative fraction. An offset of 25632 is written as +07:07, and the
// clock is computed from that shortened offset, giving 07:07:00 and not 07:07:12, so the text
// still names the same instant.
TEST(TimeFormat, WritesRfc3339WithTrimmedFractionAndOffset) {
  const std::pair<Time, const char*> cases[] = {
      {Time(1709287200000000, 0), "2024-03-01T10:00:00Z"},
      {Time(1709287200250000, 25200), "2024-03-01T17:00:00.25+07:00"},
      {Time(1709287200000001, -16200), "2024-03-01T05:30:00.000001-04:30"},
      {Time(1709287200120000, 3600), "2024-03-01T11:00:00.12+01:00"},
      {Time(-1, 0), "1969-12-31T23:59:59.999999Z"},
      {Time(-2208988800000000, 25632), "1900-01-01T07:07:00+07:07"},  // offset seconds cannot be written
      {Time(-2208988800000000, -25632), "1899-12-31T16:53:00-07:07"},
      {Time(), "0001-01-01T00:00:00Z"},
      {Time(253402300800000000, 0), "10000-01-01T00:00:00Z"},  // a year past four digits takes five
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(t.ToRfc3339(), text);
  EXPECT_EQ(Time(1709287200250000, 25200).ToRfc3339Seconds(), "2024-03-01T17:00:00+07:00");
}

// The local clock reads 07:07:12 at an offset of 07:07:12, which is exactly midnight UTC in year
// 1. The zero time is then written with Z, not with the offset it was read with.
TEST(TimeFormat, TheZeroTimeSurvivesAnyZone) {
  EXPECT_TRUE(Time().IsZero());
  // The zero instant read back from a session in Asia/Jakarta.
  auto jakarta = Time::Parse("0001-01-01 07:07:12+07:07:12");
  ASSERT_TRUE(jakarta);
  EXPECT_TRUE(jakarta->IsZero());
  EXPECT_EQ(jakarta->ToRfc3339(), "0001-01-01T00:00:00Z");
  auto utc = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(utc);
  EXPECT_TRUE(utc->IsZero());
  // Zero means year 1, not the Unix epoch, so 1970 is an ordinary time.
  EXPECT_FALSE(Time(0, 0).IsZero());
}

TEST(TimeFormat, TextNamesTheSameInstantItWasReadFrom) {
  for (const char* text : {"2024-03-01 17:00:00.25+07", "1900-01-01 07:07:12+07:07:12", "1969-12-31T23:59:59.5-00:30",
                           "2024-03-01T05:30:00.000001-04:30", "1800-06-01 12:00:00+07:07:12"}) {
    auto t = Time::Parse(text);
    ASSERT_TRUE(t) << text;
    auto again = Time::Parse(t->ToRfc3339());
    ASSERT_TRUE(again) << t->ToRfc3339();
    // Only the instant is compared, since the seconds of an offset such as +07:07:12 are lost in
    // the text.
    EXPECT_EQ(again->UnixMicros(), t->UnixMicros()) << text << " -> " << t->ToRfc3339();
  }
}

TEST(TimeNow, CarriesTheLocalOffsetAndAdvances) {
  Time a = Time::Now();
  Time b = Time::Now();
  // Equality is allowed because the clock may not tick between the two calls.
  EXPECT_LE(a, b);
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(Time::Parse(a.ToRfc3339()));
  // Whole seconds round down, not towards zero: -1.5 s becomes -2, while 1.5 s becomes 1.
  EXPECT_EQ(Time(-1500000, 0).Unix(), -2);
  EXPECT_EQ(Time(1500000, 0).Unix(), 1);
}

TEST(UuidText, ParsesCanonicalTextInAnyCaseAndPrintsLowerCase) {
  auto id = Uuid::Parse("ABCDEF01-2345-6789-ABCD-EF0123456789");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToString(), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(Uuid::Parse("00000000-0000-0000-0000-000000000000"), kNilUuid);
  EXPECT_TRUE(kNilUuid.IsNil());
  // Several of these have the right length of 36 and fail on content alone: a plus for a hyphen, a
  // hyphen one place late, a leading space, a g as last digit.
  for (const char* bad : {"", "abcdef0123456789abcdef0123456789", "{abcdef01-2345-6789-abcd-ef0123456789}",
                          "abcdef01-2345-6789-abcd-ef012345678g", "abcdef01+2345-6789-abcd-ef0123456789",
                          "abcdef012-345-6789-abcd-ef0123456789", " abcdef01-2345-6789-abcd-ef012345678"})
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
}

TEST(UuidRandom, IsVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string text = Uuid::NewV4().ToString();
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // leaving 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Wrapping changes only the message, so callers can still test the kind and constraint after
// several layers. The outermost prefix comes first, and an Error made from text alone is of the
// internal kind.
TEST(ErrorWrap, PrefixesTheTextAndKeepsKindAndConstraint) {
  Error duplicate = Error(ErrorKind::kDuplicate, "ERROR: duplicate key (SQLSTATE 23505)").set_constraint("uidx_users_email");
  Error wrapped = Wrap("failed to create user: ", duplicate);
  EXPECT_EQ(wrapped.message(), "failed to create user: ERROR: duplicate key (SQLSTATE 23505)");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kDuplicate));
  EXPECT_EQ(wrapped.constraint(), "uidx_users_email");

  Error twice = Wrap("outer: ", Wrap("user not found: ", NotFound()));
  EXPECT_EQ(twice.message(), "outer: user not found: record not found");
  EXPECT_TRUE(twice.Is(ErrorKind::kNotFound));
  EXPECT_EQ(UnsupportedData().message(), "unsupported data");
  EXPECT_TRUE(Error("boom").Is(ErrorKind::kInternal));
}

// A default JSONB is absent and differs from an empty object. Only an object or null is accepted,
// and members keep their insertion order, b before a.
TEST(JsonbColumn, WritesAbsentAsJsonNullAndEmptyAsObject) {
  EXPECT_EQ(db::JSONB().Encode(), "null");
  EXPECT_EQ(db::JSONB::Empty().Encode(), "{}");
  auto value = db::JSONB::FromJson({{"b", 1}, {"a", {1, 2}}});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Encode(), R"({"b":1,"a":[1,2]})");
  EXPECT_EQ(db::JSONB().ToJson(), nullptr);
  EXPECT_EQ(db::JSONB::Empty().ToJson(), nlohmann::ordered_json::object());
  EXPECT_TRUE(db::JSONB::FromJson(nullptr)->absent());
  EXPECT_FALSE(db::JSONB::FromJson(nlohmann::ordered_json::array()));
  EXPECT_FALSE(db::JSONB::FromJson("text"));
}

TEST(JsonbColumn, ReadsEachKindOfColumnValue) {
  // SQL NULL reads as an empty object, whereas the JSON text null reads as absent. The two must
  // not be confused, because they encode differently when written back.
  auto sql_null = db::JSONB::Decode(std::nullopt);
  ASSERT_TRUE(sql_null);
  EXPECT_FALSE(sql_null->absent());
  EXPECT_EQ(sql_null->ToJson(), nlohmann::ordered_json::object());

  auto json_null = db::JSONB::Decode("null");
  ASSERT_TRUE(json_null);
  EXPECT_TRUE(json_null->absent());

  auto object = db::JSONB::Decode(R"({"k": "v"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->ToJson()["k"], "v");

  for (const char* bad : {"[1, 2]", "3", "\"text\"", "true", "{", ""}) EXPECT_FALSE(db::JSONB::Decode(bad)) << bad;
}

TEST(SqlRebind, NumbersPlaceholdersOutsideQuotedText) {
  EXPECT_EQ(db::Rebind("a = ? AND b IN (?, ?)"), "a = $1 AND b IN ($2, $3)");
  // The doubled quote in 'it''s ?' does not end the quoted text, so the question mark after it
  // stays as it is and the next real placeholder becomes $2.
  EXPECT_EQ(db::Rebind("x = '?' AND \"q?\" = ? AND y = 'it''s ?' AND z = ?"),
            "x = '?' AND \"q?\" = $1 AND y = 'it''s ?' AND z = $2");
  // The second argument is the first number to use, so a fragment can follow three parameters that
  // are already numbered.
  EXPECT_EQ(db::Rebind("id = ?", 4), "id = $4");
  EXPECT_EQ(db::Rebind("no placeholders"), "no placeholders");
}

TEST(SqlParams, BindTextFormsAndArrayLiterals) {
  EXPECT_EQ(db::ToParam(true), "true");
  EXPECT_EQ(db::ToParam(std::int64_t{-42}), "-42");
  EXPECT_EQ(db::ToParam(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(db::ToParam(Time(1709287200250000, 25200)), "2024-03-01T17:00:00.25+07:00");
  // Elements are quoted so that a comma or an empty string survives, and inner quotes and
  // backslashes get a backslash. A missing element is a bare NULL, which quotes would turn into
  // the word itself.
  EXPECT_EQ(db::ToParam(std::vector<std::string>{"a,b", "c\"d", "e\\f", ""}), R"({"a,b","c\"d","e\\f",""})");
  EXPECT_EQ(db::ToParam(std::vector<std::optional<int>>{1, std::nullopt}), R"({"1",NULL})");
  EXPECT_EQ(db::ToParam(std::vector<Uuid>{}), "{}");
}

TEST(SqlZeroRule, CountsTheUnsetValuesOfEachKind) {
  EXPECT_TRUE(db::IsZero(std::string()));
  EXPECT_TRUE(db::IsZero(false));
  EXPECT_TRUE(db::IsZero(0));
  EXPECT_TRUE(db::IsZero(0.0));
  EXPECT_TRUE(db::IsZero(kNilUuid));
  EXPECT_TRUE(db::IsZero(Time()));
  EXPECT_TRUE(db::IsZero(db::JSONB()));
  EXPECT_TRUE(db::IsZero(std::optional<std::string>()));
  EXPECT_TRUE(db::IsZero(std::optional<std::string>("")));  // a present empty value is as empty as none
  EXPECT_TRUE(db::IsZero(std::optional<Uuid>(kNilUuid)));
  EXPECT_FALSE(db::IsZero(std::optional<std::string>(" ")));
  // An empty object is a set value; only an absent JSONB counts as zero.
  EXPECT_FALSE(db::IsZero(db::JSONB::Empty()));
  EXPECT_FALSE(db::IsZero(Time(0, 0)));
  EXPECT_FALSE(db::IsZero(-1));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(StorableText, IsValidUtf8WithoutNul) {
  using namespace std::string_literals;
  // The s suffix on the NUL case matters: a plain literal would end at the zero byte and test just
  // "a", which is storable. Overlong forms are refused although their bits decode, as c0 ae would
  // to 2e.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2-, 3- and 4-byte forms
      {"\xf4\x8f\xbf\xbf", true},                          // U+10FFFF
      {"a\0b"s, false},
      {"\xc0\xae", false},          // overlong "."
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xc3", false},              // cut short
      {"\xc3\x28", false},          // a lead byte without its continuation
      {"\x80", false},              // a continuation byte alone
      {"\xff", false},
  };
  // PrintToString escapes the raw bytes, so a failure message stays readable.
  for (const auto& [text, storable] : cases) EXPECT_EQ(util::StorableText(text), storable) << testing::PrintToString(text);
}

}  // namespace
}  // namespace korvane
