/*
 * Holds the direct JSON writer to the same bytes as the JSON tree, which serves as the reference
 * in most of the checks. They build up in layers: escaped strings, numbers and commas, then rows
 * described by their columns, then the success envelope, and last the user answers. JsonText
 * appends to a string owned by the caller, and the Write overloads take that same writer, so
 * nested values share its comma state. A field that is written differently by the two paths fails
 * the comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/contract/user.hpp"
#include "internal/entities/disposition_action.hpp"
#include "internal/entities/institution.hpp"
#include "internal/entities/label.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::entities {

// A record with every shape a row's answer can take.
struct JsonTextSample {
  Uuid id;
  std::string name;
  std::string secret;
  std::optional<std::string> note;      // null when absent
  std::optional<std::string> color;     // left out when absent
  std::optional<std::int64_t> rank;     // left out when absent
  std::optional<Uuid> owner_id;         // null when absent
  std::optional<Time> seen_at;          // null when absent
  int count = 0;
  bool on = false;
  Time created_at;

  static constexpr std::string_view kTable = "samples";
  static constexpr bool kAnswerIsRow = true;
  // The flags here decide what the field comments above promise. `secret` stays out of the answer,
  // `color` and `rank` lose their key when empty, and the unflagged optionals `note`, `owner_id`
  // and `seen_at` keep their key with null.
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &JsonTextSample::id, db::kKey), db::Col("name", &JsonTextSample::name),
      db::Col("secret", &JsonTextSample::secret, kNotInAnswer), db::Col("note", &JsonTextSample::note),
      db::Col("color", &JsonTextSample::color, kOmitNull), db::Col("rank", &JsonTextSample::rank, kOmitNull),
      db::Col("owner_id", &JsonTextSample::owner_id), db::Col("seen_at", &JsonTextSample::seen_at), db::Col("count", &JsonTextSample::count),
      db::Col("on", &JsonTextSample::on), db::Col("created_at", &JsonTextSample::created_at));
};

}  // namespace korvane::entities

namespace korvane {
namespace {

using util::JsonText;

// What the tree writes for the same string: the reference every answer was written with so far.
std::string TreeString(const std::string& s) { return util::Dump(Json(s)); }

// AppendJsonString adds to what is there, so it starts from an empty string to yield the one
// literal, quotes included.
std::string TextString(const std::string& s) {
  std::string out;
  util::AppendJsonString(out, s);
  return out;
}

// Failure messages print bytes as hex because most of the strings compared are not valid UTF-8.
std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  return out;
}

TEST(JsonTextStrings, AreEscapedAsTheTreeEscapesThem) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // One literal is split before "b" because a hex escape takes in as many hex digits as follow it.
  // The NUL case passes its length, 10, so the text after the NUL is kept.
  const std::vector<std::string> cases = {
      "",
      "plain text",
      "quote \" backslash \\ slash / del \x7f",
      controls,
      std::string("nul\0inside", 10),
      "UTF-8: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // 2, 3, 4 bytes and U+10FFFF
      "\x80",                          // a continuation byte alone
      "a\xbf\xbf" "b",                 // two of them
      "\xc0\xaf",                      // overlong '/'
      "\xc1\xbf",                      // overlong
      "\xe0\x80\xaf",                  // overlong, three bytes
      "\xed\xa0\x80",                  // a surrogate half
      "\xf0\x80\x80\xaf",              // overlong, four bytes
      "\xf4\x90\x80\x80",              // past U+10FFFF
      "\xf5\x80",                      // a byte that starts nothing
      "\xff\xfe",
      "cut at the end \xe2\x82",       // an incomplete sequence at the end
      "cut \xe2\x82 in the middle",    // ... and before an ASCII byte, which is kept
      "\xe2\x82\xe2\x82\xac",          // ... and before the start of a good one, which is kept
      "\xf0\x9f\x98\n",                // ... and before a byte that is escaped
  };
  for (const auto& s : cases) EXPECT_EQ(TextString(s), TreeString(s)) << Hex(s);
}

// Every short string over the bytes where the rules change: the same text as the tree, byte for byte.
TEST(JsonTextStrings, AgreeWithTheTreeOnEveryShortMixOfBoundaryBytes) {
  // The length is given because the first byte is NUL. Three positions over 26 bytes make 17576
  // strings, which puts lead bytes, continuation bytes, ASCII and escaped characters next to each
  // other in every order.
  const std::string bytes("\x00\x1f\x20\"\\a\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xed\xef\xf0\xf1\xf4\xf5\xff",
                          26);
  auto check = [&](const std::string& s) {
    std::string text = TextString(s), tree = TreeString(s);
    // Reports through ADD_FAILURE and returns the outcome, so the loops can count mismatches and
    // give up.
    if (text != tree) ADD_FAILURE() << Hex(s) << ": " << Hex(text) << " vs " << Hex(tree);
    return text == tree;
  };
  int failures = 0;
  for (char a : bytes)
    for (char b : bytes)
      for (char c : bytes) {
        // The braces make a string of exactly these three characters, a NUL among them included.
        failures += !check({a, b, c});
        // Leaves the test at the sixth mismatch, so a broken escaper does not print thousands of
        // lines.
        if (failures > 5) return;
      }
  // Four bytes: lead bytes followed by every continuation boundary.
  const std::string leads("\xe0\xed\xf0\xf1\xf4", 5);
  // 0x7f and 0xc0 lie just outside the continuation range 0x80 to 0xbf; the values between them
  // mark where the second byte's range changes. After 0xe0 it starts at 0xa0, after 0xed it ends
  // at 0x9f, after 0xf0 it starts at 0x90 and after 0xf4 it ends at 0x8f. Five leads and three
  // tails give 2560 strings.
  const std::string tails("\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0", 8);
  for (char a : leads)
    for (char b : tails)
      for (char c : tails)
        for (char d : tails) {
          failures += !check({a, b, c, d});
          if (failures > 5) return;
        }
}

TEST(JsonTextWriter, PlacesCommasInNestedContainers) {
  std::string out;
  JsonText w(out);
  // A comma belongs before each element but the first of its container, and none between a key and
  // its value. Closing an inner container must bring back the outer one's state, hence the empty
  // containers followed by siblings. Raw text counts as one element.
  w.BeginObject()
      .Key("a").Int(1)
      .Key("empty_object").BeginObject().EndObject()
      .Key("empty_array").BeginArray().EndArray()
      .Key("list").BeginArray().Int(1).BeginObject().Key("x").Null().EndObject().BeginArray().EndArray().Raw(R"({"r":[1,2]})").String("s").EndArray()
      .Key("after").Bool(false)
      .EndObject();
  EXPECT_EQ(out, R"({"a":1,"empty_object":{},"empty_array":[],"list":[1,{"x":null},[],{"r":[1,2]},"s"],"after":false})");

  // Text already in the string is kept; a writer starts a new value after it.
  std::string prefixed = "[";
  JsonText v(prefixed);
  v.String("k\"ey");
  EXPECT_EQ(prefixed, R"(["k\"ey")");
}

TEST(JsonTextWriter, WritesNumbersAsTheTreeDoes) {
  // The smallest value has no positive counterpart in 64 bits, so a writer that negates before
  // printing would overflow on it.
  const std::vector<std::int64_t> ints = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max()};
  for (auto i : ints) {
    std::string out;
    JsonText(out).Int(i);
    EXPECT_EQ(out, Json(i).dump());
  }
  // This value does not fit a signed 64-bit integer, so it needs Uint rather than Int.
  std::string big;
  JsonText(big).Uint(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big, Json(std::numeric_limits<std::uint64_t>::max()).dump());

  // NaN and infinity have no form in JSON, and negative zero is easily written without its sign,
  // so the expected text comes from the tree instead of being spelled out.
  const std::vector<double> doubles = {0.0, -0.0, 1.0, 0.1, 1.5e-7, 1e100, 123456789012345678.0,
                                       std::numeric_limits<double>::quiet_NaN(), INFINITY};
  for (double d : doubles) {
    std::string out;
    JsonText(out).Double(d);
    // Texts are compared rather than numbers, since NaN is not equal to itself.
    EXPECT_EQ(out, Json(d).dump()) << d;
  }
}

// The unqualified Write is chosen for the type of `row` when the template is instantiated, so one
// helper serves the various row types below.
template <class T>
std::string TextOf(const T& row) {
  std::string out;
  JsonText w(out);
  Write(w, row);
  return out;
}

TEST(JsonTextRows, AreTheSameTextAsTheTree) {
  // Upper-case digits here, and below a fraction of a second with an offset from UTC: inputs that
  // two writers could easily put into different text.
  const Uuid id = *Uuid::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  const Time at = *Time::Parse("2024-03-01T17:00:00.25+07:00");

  entities::JsonTextSample bare;
  entities::JsonTextSample full{id, "n\xc3\xa9\"\n", "hash", "a note", "red", -7, id, at, 3, true, at};
  EXPECT_EQ(TextOf(bare), Json(bare).dump());
  EXPECT_EQ(TextOf(full), Json(full).dump());
  // The record does hold a value for this field ("hash"), so the key is missing because of its
  // column flag and not because the field is empty.
  EXPECT_EQ(TextOf(full).find("secret"), std::string::npos);

  // Written once without a color and once with it, so both outcomes of an optional column are
  // compared.
  entities::Label label{id, "urgent", std::nullopt, at, at};
  EXPECT_EQ(TextOf(label), Json(label).dump());
  label.color = "#ff0000";
  EXPECT_EQ(TextOf(label), Json(label).dump());

  entities::DispositionAction action;
  action.id = id;
  action.code = "FWD";
  action.label = "Forward";
  action.created_at = action.updated_at = at;
  EXPECT_EQ(TextOf(action), Json(action).dump());
  action.description = "d";
  action.group_name = "g";
  action.sort_order = 0;
  EXPECT_EQ(TextOf(action), Json(action).dump());

  entities::Institution institution{id, "Office", "gov", "Street 1", std::nullopt, "123", std::nullopt, at, at};
  EXPECT_EQ(TextOf(institution), Json(institution).dump());

  // A list of rows inside another answer.
  std::string out;
  JsonText w(out);
  w.BeginObject().Key("labels").BeginArray();
  // Both rows go through the writer that opened the array, which is how the comma between them
  // comes about.
  Write(w, label);
  Write(w, label);
  w.EndArray().EndObject();
  const Json tree = {{"labels", Json::array({label, label})}};
  EXPECT_EQ(out, tree.dump());
}

TEST(JsonTextEnvelope, IsTheSuccessAnswerAroundTheData) {
  contract::PaginationResponse p{41, 2, 20, 3};
  std::string body(util::kSuccessOpen);
  JsonText w(body);
  w.BeginObject().Key("items").BeginArray().EndArray().Key("pagination");
  contract::Write(w, p);
  w.EndObject();
  // Taken while the envelope is still open, and copied because `body` grows on the next line. The
  // same call on the closed body must give the same text, as checked further down.
  std::string data(util::SuccessData(body));
  body += util::kSuccessClose;

  const Json tree_data = Json{{"items", Json::array()}, {"pagination", p}};
  contract::Response tree;
  tree.Success = true;
  tree.Data = tree_data;
  EXPECT_EQ(body, util::Dump(Json(tree)));
  EXPECT_EQ(data, util::Dump(tree_data));
  EXPECT_EQ(util::SuccessData(body), data);
  EXPECT_EQ(util::SuccessEnvelope(data), body);
  const contract::Response no_data{true, nullptr, std::nullopt};
  // Data that is null is passed as the text "null" and must give the bytes the tree gives for a
  // null Data.
  EXPECT_EQ(util::SuccessEnvelope("null"), util::Dump(Json(no_data)));
}


TEST(JsonTextProfile, IsTheSameTextAsTheTree) {
  const Uuid id = *Uuid::Parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  const Time at = *Time::Parse("2024-03-01T17:00:00.25+07:00");
  contract::UserProfileResponse bare;
  bare.user_id = id;
  contract::UserProfileResponse full = bare;
  full.full_name = "Full \"Name\"";
  full.display_name = "d";
  full.phone = "p";
  full.avatar_url = "a";
  full.job_title = "j";
  full.employee_no = "e";
  full.bio = "b\n";
  full.timezone = "Asia/Jakarta";
  full.locale = "id-ID";
  // The keys are given out of alphabetical order and one holds a mixed array, so writer and tree
  // must agree on key order inside stored JSON too.
  full.preferences = *db::JSONB::FromJson(Json{{"b", 1}, {"a", Json::array({1.5, "x"})}});
  full.notification_prefs = db::JSONB::Empty();
  full.last_seen_at = at;
  full.created_at = full.updated_at = at;
  full.roles = std::vector<contract::RoleResponse>{{id, "Staff", "staff"}, {id, "Admin", "admin"}};
  contract::UserProfileResponse no_roles = full;
  // A list that is set but empty is a different state from one that was never set, as in `bare`;
  // both must come out as the tree writes them.
  no_roles.roles = std::vector<contract::RoleResponse>{};
  for (const auto& p : {bare, full, no_roles}) {
    std::string out;
    util::JsonText w(out);
    Write(w, p);
    EXPECT_EQ(out, util::Dump(Json(p)));
  }

  // The user record around it: roles left out when none, departments null when none, profile left out.
  contract::UserResponse user{id, "N\"", "e@x", true, at, at, {}, std::nullopt, std::nullopt};
  contract::UserResponse with_all = user;
  with_all.roles = *full.roles;
  with_all.departments = std::vector<contract::DepartmentResponse>{{id, "D", "", "/"}, {id, "E", "c", "/e"}};
  with_all.profile = full;
  // An empty list of departments, against the unset one in `user`.
  contract::UserResponse no_departments = with_all;
  no_departments.departments = std::vector<contract::DepartmentResponse>{};
  for (const auto& u : {user, with_all, no_departments}) {
    std::string out;
    util::JsonText w(out);
    Write(w, u);
    EXPECT_EQ(out, util::Dump(Json(u)));
  }
}

}  // namespace
}  // namespace korvane
