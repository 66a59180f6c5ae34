/*
 * Checks the record and query helpers in db against a live PostgreSQL server, from single inserts
 * up to row locks, serialisable conflicts and the statement cache of a connection. Records go in
 * by reference and come back filled with what was stored, so many tests first check the object
 * they passed and then read the row again through a typed read or through raw SQL cast to text.
 * States that the helpers are not used to write, such as SQL NULL in a JSON column, are set up
 * with AdminExec. Failures are judged by kind, SQLSTATE and constraint name as well as by message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/db/transaction.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/integration/frame_records.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing::frame {
namespace {

using appcontext::Context;

// googletest builds a new fixture object for each test, so the context and the pool are not
// carried from one test to the next, while the TestDatabase behind Get() is shared.
class SqlLayer : public ::testing::Test {
 protected:
  SqlLayer() : pool_(TestDatabase::Get().NewPool()) {}

  // One text value of the first row of a raw query.
  std::optional<std::string> Scalar(std::string_view sql, const std::string& arg) {
    auto rows = db::Query(*pool_, ctx_, sql, arg);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in a
    // void function.
    EXPECT_TRUE(rows) << rows.error().message();
    // A failed query, an empty result and SQL NULL all become nullopt, so comparing the answer
    // with a text fails in each case; the failed query is also reported by the line above.
    if (!rows || rows->empty() || rows->IsNull(0, 0)) return std::nullopt;
    // Copied into a string because rows, which holds the result, ends with this call.
    return std::string(rows->Text(0, 0));
  }

  Context ctx_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(SqlLayer, NilIdsAreDrawnByTheDatabaseOrByTheProgram) {
  LabelRow label;
  label.name = "urgent";
  ASSERT_TRUE(db::Create(*pool_, ctx_, label));
  EXPECT_FALSE(label.id.IsNil());
  EXPECT_FALSE(label.created_at.IsZero());
  // Both stamps must be the same instant, so an insert that read the clock separately for each
  // column would break this.
  EXPECT_EQ(label.created_at, label.updated_at);
  EXPECT_EQ(Scalar("SELECT name FROM labels WHERE id = ?", label.id.ToString()), "urgent");

  UserRow user = NewUser("a@example.org");
  ASSERT_TRUE(db::Create(*pool_, ctx_, user));
  EXPECT_FALSE(user.id.IsNil());
  // In the 8-4-4-4-12 form the dashes stand at indexes 8 and 13, so index 14 is the first digit of
  // the third group, which holds the version.
  EXPECT_EQ(user.id.ToString()[14], '4') << "a version-4 id from the program";
  EXPECT_FALSE(user.is_active) << "a boolean written with its value, not the column's default";
  // The cast makes the server spell the value out as "false"; an uncast boolean would arrive as
  // "f".
  EXPECT_EQ(Scalar("SELECT is_active::text FROM users WHERE id = ?", user.id.ToString()), "false");

  // A given id is kept.
  LabelRow fixed;
  fixed.id = *Uuid::Parse("0f0f0f0f-0000-4000-8000-000000000001");
  fixed.name = "fixed";
  ASSERT_TRUE(db::Create(*pool_, ctx_, fixed));
  EXPECT_EQ(fixed.id.ToString(), "0f0f0f0f-0000-4000-8000-000000000001");
  UserRow given = NewUser("b@example.org");
  given.id = *Uuid::Parse("0f0f0f0f-0000-4000-8000-000000000002");
  ASSERT_TRUE(db::Create(*pool_, ctx_, given));
  EXPECT_EQ(given.id.ToString(), "0f0f0f0f-0000-4000-8000-000000000002");

  // A flag left to the column default when unset.
  RouteRow route;
  route.from_department_id = Uuid::NewV4();
  route.to_department_id = Uuid::NewV4();
  ASSERT_TRUE(db::Create(*pool_, ctx_, route));
  // The test leaves is_active alone, so true can only be the column's default read back into the
  // record. UserRow above differs: its false is written as given.
  EXPECT_TRUE(route.is_active);
}

TEST_F(SqlLayer, CreateManyReadsEveryRowBackInOrder) {
  std::vector<LabelRow> labels(3);
  labels[0].name = "one";
  labels[1].name = "two";
  labels[1].color = "#ff0000";
  labels[2].name = "three";
  // Half a second past midnight UTC. The row comes back as 07:00:00.5 at +07:00, so the checks
  // below compare the instant and the offset separately.
  labels[2].created_at = *Time::Parse("2020-05-01T00:00:00.5Z");
  ASSERT_TRUE(db::CreateMany(*pool_, ctx_, labels));
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].name, "one");
  EXPECT_EQ(labels[1].name, "two");
  EXPECT_EQ(labels[1].color, "#ff0000");
  EXPECT_EQ(labels[2].name, "three");
  EXPECT_EQ(labels[2].created_at, *Time::Parse("2020-05-01T00:00:00.5Z")) << "a set time is kept";
  EXPECT_EQ(labels[2].created_at.OffsetSeconds(), 7 * 3600) << "read back in the session's zone";
  EXPECT_NE(labels[0].id, labels[1].id);
  EXPECT_NE(labels[1].id, labels[2].id);
  for (const auto& l : labels) EXPECT_FALSE(l.id.IsNil());

  // An empty list has to succeed without an INSERT, since SQL has no form of VALUES with zero
  // rows.
  std::vector<LabelRow> none;
  EXPECT_TRUE(db::CreateMany(*pool_, ctx_, none));
}

TEST_F(SqlLayer, FirstTakesTheSmallestKeyAndReportsRecordNotFound) {
  // The smallest id is inserted second, so neither the first nor the last row written would pass
  // for the one with the smallest key.
  for (const char* id : {"ffffffff-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000009",
                         "77777777-0000-4000-8000-000000000000"}) {
    LabelRow l;
    l.id = *Uuid::Parse(id);
    l.name = "same";
    ASSERT_TRUE(db::Create(*pool_, ctx_, l));
  }
  auto first = db::First<LabelRow>(*pool_, ctx_, "name = ?", "same");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id.ToString(), "00000000-0000-4000-8000-000000000009");

  auto missing = db::First<LabelRow>(*pool_, ctx_, "name = ?", "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  // Wrap puts its text in front and leaves the original message whole after it.
  EXPECT_EQ(Wrap("label not found: ", missing.error()).message(), "label not found: record not found");

  auto list = db::Find<LabelRow>(*pool_, ctx_, "SELECT * FROM labels WHERE name = ?", "nobody");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "an empty list is not an error";

  // A broken statement must stay distinct from an empty list: 42P01 is PostgreSQL's code for a
  // table that does not exist.
  auto bad = db::Find<LabelRow>(*pool_, ctx_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("42P01"), std::string::npos) << bad.error().message();
}

TEST_F(SqlLayer, UpdateFromRecordWritesOnlySetFieldsAndStampsUpdatedAt) {
  LabelRow label;
  label.name = "draft";
  label.color = "#000000";
  // Both stamps are set years back, so the later check that updated_at moved forward cannot fail
  // on two clock readings that happen to be equal.
  label.created_at = *Time::Parse("2020-01-01T00:00:00Z");
  label.updated_at = label.created_at;
  ASSERT_TRUE(db::Create(*pool_, ctx_, label));

  LabelRow change;
  change.color = "#ffffff";  // name left empty: unchanged
  auto touched = db::UpdateFromRecord(*pool_, ctx_, change, "id = ?", label.id);
  ASSERT_TRUE(touched) << touched.error().message();
  EXPECT_EQ(*touched, 1);
  auto after = db::First<LabelRow>(*pool_, ctx_, "id = ?", label.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "draft");
  EXPECT_EQ(after->color, "#ffffff");
  EXPECT_EQ(after->created_at, label.created_at);
  EXPECT_GT(after->updated_at, label.updated_at);

  // The flagged boolean is written even when false; the other zero fields are not.
  UserRow user = NewUser("flag@example.org");
  user.is_active = true;
  ASSERT_TRUE(db::Create(*pool_, ctx_, user));
  // Email and name are empty here and must not reach the UPDATE, or they would wipe the stored
  // values; is_active is the one column this record changes besides the time stamp.
  UserRow off;
  ASSERT_TRUE(db::UpdateFromRecord(*pool_, ctx_, off, "id = ?", user.id));
  auto stored = db::First<UserRow>(*pool_, ctx_, "id = ?", user.id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->is_active);
  EXPECT_EQ(stored->email, "flag@example.org");
  EXPECT_EQ(stored->name, "Someone");

  // No row under the condition touches nothing.
  auto nothing = db::UpdateFromRecord(*pool_, ctx_, change, "id = ?", Uuid::NewV4());
  // Zero touched rows is a success with count 0, unlike First, which reports a missing row as an
  // error. Callers that need the row to exist must look at the count.
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
}

TEST_F(SqlLayer, UpdateColumnsWritesExactlyTheNamedColumns) {
  LabelRow label;
  label.name = "keep";
  label.color = "#123456";
  label.updated_at = *Time::Parse("2020-01-01T00:00:00Z");
  ASSERT_TRUE(db::Create(*pool_, ctx_, label));
  // nullopt as the value writes SQL NULL, which UpdateFromRecord cannot be asked for, as it skips
  // unset fields. The values after the condition fill its placeholders from left to right.
  auto touched = db::UpdateColumns<LabelRow>(*pool_, ctx_, {{"color", std::nullopt}}, "id = ? AND name = ?", label.id, "keep");
  ASSERT_TRUE(touched) << touched.error().message();
  EXPECT_EQ(*touched, 1);
  auto after = db::First<LabelRow>(*pool_, ctx_, "id = ?", label.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->color, std::nullopt) << "a named column can be cleared";
  EXPECT_EQ(after->name, "keep");
  // Only color was named, yet updated_at moves too: the helper adds the stamp for tables that have
  // the column.
  EXPECT_GT(after->updated_at, label.updated_at);

  // A table without updated_at gets no such column in its update.
  DocumentErrorRow error;
  error.document_id = Uuid::NewV4();
  error.error_type = "download";
  error.error_msg = "timeout";
  ASSERT_TRUE(db::Create(*pool_, ctx_, error));
  EXPECT_EQ(error.id.ToString()[14], '4');
  auto renamed = db::UpdateColumns<DocumentErrorRow>(*pool_, ctx_, {{"error_msg", db::ToParam("refused")}}, "id = ?", error.id);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(Scalar("SELECT error_msg FROM document_errors WHERE id = ?", error.id.ToString()), "refused");
}

TEST_F(SqlLayer, FindInLoadsByAKeySetInOneStatement) {
  std::vector<LabelRow> labels(4);
  // Comma, quote, backslash and braces all have a meaning in PostgreSQL's array text form. Names
  // holding them show whether a key set reaches the server with each key intact.
  const char* names[] = {"a,b", "c\"d", "e\\f", "{g}"};
  for (int i = 0; i < 4; ++i) labels[static_cast<std::size_t>(i)].name = names[i];
  ASSERT_TRUE(db::CreateMany(*pool_, ctx_, labels));

  // Three keys give two rows, because the new random id matches nothing and is passed over without
  // an error. The last argument sets the order, which the two index checks below rely on.
  auto by_id = db::FindIn<LabelRow>(*pool_, ctx_, "id", std::vector<Uuid>{labels[0].id, labels[2].id, Uuid::NewV4()}, "labels.name");
  ASSERT_TRUE(by_id) << by_id.error().message();
  ASSERT_EQ(by_id->size(), 2u);
  EXPECT_EQ((*by_id)[0].name, "a,b");
  EXPECT_EQ((*by_id)[1].name, "e\\f");

  // The key "a" must find nothing: it is only the start of the stored name "a,b", and keys match
  // whole values.
  auto by_name = db::FindIn<LabelRow>(*pool_, ctx_, "name", std::vector<std::string>{"c\"d", "{g}", "a"});
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->size(), 2u);

  // An empty key set is a valid request and gives an empty list.
  auto none = db::FindIn<LabelRow>(*pool_, ctx_, "id", std::vector<Uuid>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto grouped = db::GroupBy<LabelRow, std::string>(*by_name, &LabelRow::name);
  EXPECT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped["{g}"].size(), 1u);
}

TEST_F(SqlLayer, JsonbKeepsAbsentAndEmptyApart) {
  // Inserts a route with new department ids and the given JSON value, then hands the record back
  // so that its id can be used to look at the stored row.
  auto make = [&](db::JSONB value) {
    RouteRow r;
    r.from_department_id = Uuid::NewV4();
    r.to_department_id = Uuid::NewV4();
    r.allowed_actions = std::move(value);
    EXPECT_TRUE(db::Create(*pool_, ctx_, r));
    return r;
  };
  RouteRow absent = make(db::JSONB());
  RouteRow empty = make(db::JSONB::Empty());
  RouteRow full = make(*db::JSONB::FromJson({{"actions", {"read", "sign"}}, {"note", nullptr}}));

  // jsonb_typeof answers "null" for a stored JSON null, but SQL NULL for SQL NULL, which Scalar
  // would turn into nullopt and so fail here.
  EXPECT_EQ(Scalar("SELECT jsonb_typeof(allowed_actions) FROM disposition_routes WHERE id = ?", absent.id.ToString()), "null")
      << "stored as the JSON value null, not SQL NULL";
  EXPECT_EQ(Scalar("SELECT allowed_actions::text FROM disposition_routes WHERE id = ?", empty.id.ToString()), "{}");

  // Loads the row anew on each call, so the checks after the AdminExec statements see the changed
  // column. A failed read returns an absent value, but is reported first.
  auto read = [&](const Uuid& id) {
    auto row = db::First<RouteRow>(*pool_, ctx_, "id = ?", id);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->allowed_actions : db::JSONB();
  };
  EXPECT_TRUE(read(absent.id).absent());
  EXPECT_EQ(read(absent.id).ToJson(), nullptr);
  EXPECT_FALSE(read(empty.id).absent());
  EXPECT_EQ(read(empty.id).ToJson(), nlohmann::ordered_json::object());
  // jsonb does not keep the order of keys, so the text is parsed and compared as an object instead
  // of as a string.
  EXPECT_EQ(nlohmann::json::parse(read(full.id).Encode()), (nlohmann::json{{"actions", {"read", "sign"}}, {"note", nullptr}}));

  TestDatabase::Get().AdminExec("UPDATE disposition_routes SET allowed_actions = NULL WHERE id = '" + absent.id.ToString() + "'");
  EXPECT_FALSE(read(absent.id).absent()) << "SQL NULL reads as an empty map";
  EXPECT_EQ(read(absent.id).ToJson(), nlohmann::ordered_json::object());

  // The array is valid jsonb, so the server stores it; the failure has to come from turning the
  // row into a record.
  TestDatabase::Get().AdminExec("UPDATE disposition_routes SET allowed_actions = '[1, 2]' WHERE id = '" + empty.id.ToString() + "'");
  auto not_object = db::First<RouteRow>(*pool_, ctx_, "id = ?", empty.id);
  EXPECT_FALSE(not_object) << "a JSON value that is not an object cannot be read";
}

TEST_F(SqlLayer, DuplicateKeyIsRecognisedWithItsIndex) {
  UserRow first = NewUser("same@example.org");
  ASSERT_TRUE(db::Create(*pool_, ctx_, first));
  UserRow second = NewUser("same@example.org");
  auto created = db::Create(*pool_, ctx_, second);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(ErrorKind::kDuplicate)) << created.error().message();
  EXPECT_EQ(created.error().constraint(), "uidx_users_email");
  EXPECT_NE(created.error().message().find("23505"), std::string::npos) << created.error().message();

  LabelRow label;
  label.name = "x";
  ASSERT_TRUE(db::Create(*pool_, ctx_, label));
  // The copy is taken after Create, so it carries the id already stored and collides on the
  // primary key. A copy taken before would still have a nil id and get a new one.
  LabelRow again = label;
  auto pkey = db::Create(*pool_, ctx_, again);
  ASSERT_FALSE(pkey);
  EXPECT_TRUE(pkey.error().Is(ErrorKind::kDuplicate));
  EXPECT_EQ(pkey.error().constraint(), "labels_pkey");

  // Other failures are not duplicates.
  UserRow incomplete;
  incomplete.email = "x@example.org";
  incomplete.name = std::string(300, 'n');  // longer than the column allows
  auto too_long = db::Create(*pool_, ctx_, incomplete);
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().Is(ErrorKind::kDuplicate));
  // A value that is too long breaks the column's type, not a named constraint, so there is no name
  // to report.
  EXPECT_TRUE(too_long.error().constraint().empty());
}

TEST_F(SqlLayer, TextWithANulByteIsRefusedNotCut) {
  LabelRow label;
  // The length is 6 + 1 + 5 = 12. Without it the constructor would stop at the NUL byte and the
  // test would store a plain "before".
  label.name = std::string("before\0after", 12);  // a JSON body may carry \u0000
  auto created = db::Create(*pool_, ctx_, label);
  EXPECT_FALSE(created) << "stored as " << label.name;
  // The pattern also matches a bare "before", so a value cut at the NUL byte would be found here.
  auto stored = db::Find<LabelRow>(*pool_, ctx_, "SELECT * FROM labels WHERE name LIKE ?", "before%");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty()) << "nothing was written in its place";
  EXPECT_TRUE(db::Query(*pool_, ctx_, "SELECT 1")) << "the connection stays usable";
}

TEST_F(SqlLayer, SessionsRunInJakartaTimeAndKeepTheZeroTime) {
  EXPECT_EQ(Scalar("SELECT current_setting(?)", "TimeZone"), "Asia/Jakarta");
  // Scalar binds one argument to every query, so this one has a placeholder just to take it.
  auto now = Scalar("SELECT now()::text || ?", "");
  ASSERT_TRUE(now);
  // PostgreSQL leaves the minutes out of an offset of whole hours, hence "+07" and not "+07:00".
  EXPECT_TRUE(now->ends_with("+07")) << *now;

  // The zero time written and read back through a timestamptz column.
  auto zero = db::Query(*pool_, ctx_, "SELECT ?::timestamptz", Time());
  ASSERT_TRUE(zero) << zero.error().message();
  Time back(1, 1);
  // For dates before a zone's first recorded change PostgreSQL uses local mean time, +07:07:12 for
  // Asia/Jakarta. The text parsed here therefore has seconds in its offset, and FromText must
  // accept them to get back to the zero time.
  ASSERT_TRUE(db::FromText(zero->Text(0, 0), back)) << zero->Text(0, 0);
  EXPECT_TRUE(back.IsZero()) << zero->Text(0, 0);
  EXPECT_EQ(back.ToRfc3339(), "0001-01-01T00:00:00Z");

  // Microseconds and offsets survive the round trip.
  Time precise = *Time::Parse("2024-03-01T10:00:00.123456-03:30");
  auto echoed = db::Query(*pool_, ctx_, "SELECT ?::timestamptz", precise);
  ASSERT_TRUE(echoed);
  Time read;
  ASSERT_TRUE(db::FromText(echoed->Text(0, 0), read));
  EXPECT_EQ(read, precise);
  // 10:00 at -03:30 is 13:30 UTC, which is 20:30 at +07:00.
  EXPECT_EQ(read.ToRfc3339(), "2024-03-01T20:30:00.123456+07:00");
}


TEST_F(SqlLayer, PlaceholdersAreRewrittenOnlyOutsideTextAndComments) {
  struct Case {
    std::string_view sql;
    std::string_view want;
  };
  const Case cases[] = {
      {"SELECT ? , '?', \"?\"", "SELECT $1 , '?', \"?\""},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT ? -- is it? yes\n, ?", "SELECT $1 -- is it? yes\n, $2"},
      {"SELECT ? -- to the end?", "SELECT $1 -- to the end?"},
      {"SELECT /* a /* nested? */ still? */ ?", "SELECT /* a /* nested? */ still? */ $1"},
      {"SELECT $$ what? it's $$, ?", "SELECT $$ what? it's $$, $1"},
      {"SELECT $fn$ a $$ b? $fn$ || ?", "SELECT $fn$ a $$ b? $fn$ || $1"},
      {"SELECT E'don\\'t ?', ?", "SELECT E'don\\'t ?', $1"},
      {"SELECT e'\\\\', ?", "SELECT e'\\\\', $1"},
      {"SELECT 'a\\', ?", "SELECT 'a\\', $1"},  // a plain string keeps its backslash
      {"SELECT name$1 FROM t WHERE a = ?", "SELECT name$1 FROM t WHERE a = $1"},
      {"SELECT ?::text", "SELECT $1::text"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::Rebind(c.sql), c.want) << c.sql;
  // The second argument is the number of the first placeholder, for a fragment that follows three
  // values already bound.
  EXPECT_EQ(db::Rebind("a = ? AND b = ?", 4), "a = $4 AND b = $5");

  // And the server reads them the same way: each statement takes exactly its one value.
  const std::string_view statements[] = {
      "SELECT ? -- is it? yes\n",
      "SELECT ? || $$ it's? $$",
      "SELECT ? || E'don\\'t?'",
      "SELECT /* why? */ ? || 'x?'",
  };
  for (auto sql : statements) {
    // One value is bound, so a question mark wrongly counted inside a comment or text would make
    // the server refuse the statement.
    auto rows = db::Query(*pool_, ctx_, sql, std::string("v"));
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
  }
}

TEST_F(SqlLayer, ErrorsCarryTheirSqlState) {
  auto missing = db::Query(*pool_, ctx_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sqlstate(), "42P01");
  EXPECT_EQ(Wrap("reading: ", missing.error()).sqlstate(), "42P01") << "wrapping keeps it";

  UserRow first = NewUser("state@example.org");
  ASSERT_TRUE(db::Create(*pool_, ctx_, first));
  UserRow again = NewUser("state@example.org");
  auto dup = db::Create(*pool_, ctx_, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlstate(), "23505");
  // Repeating the same insert would hit the same key again, so a duplicate must not be offered for
  // a retry.
  EXPECT_FALSE(dup.error().Retryable());

  // A serialisation failure: two serializable transactions that each read what the other writes.
  LabelRow a, b;
  a.name = "ser-a";
  b.name = "ser-b";
  ASSERT_TRUE(db::Create(*pool_, ctx_, a));
  ASSERT_TRUE(db::Create(*pool_, ctx_, b));
  auto t1 = db::Transaction::Begin(*pool_, ctx_);
  auto t2 = db::Transaction::Begin(*pool_, ctx_);
  ASSERT_TRUE(t1 && t2);
  // PostgreSQL accepts a new isolation level only before the first query of a transaction, so this
  // must precede the reads.
  for (auto* t : {&*t1, &*t2}) ASSERT_TRUE(db::Query(**t, ctx_, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
  ASSERT_TRUE(db::Query(**t1, ctx_, "SELECT count(*) FROM labels WHERE name = 'ser-b'"));
  ASSERT_TRUE(db::Query(**t2, ctx_, "SELECT count(*) FROM labels WHERE name = 'ser-a'"));
  // The two updates touch different rows, so neither waits for the other; the conflict lies only
  // in what each transaction read before.
  ASSERT_TRUE(db::Query(**t1, ctx_, "UPDATE labels SET color = 'x' WHERE name = 'ser-a'"));
  ASSERT_TRUE(db::Query(**t2, ctx_, "UPDATE labels SET color = 'y' WHERE name = 'ser-b'"));
  // The order of the commits decides who loses: the first goes through, and the second then
  // completes the cycle and gets 40001. Run again from the start it could succeed, hence
  // Retryable.
  ASSERT_TRUE((*t1)->Commit(ctx_));
  auto second = (*t2)->Commit(ctx_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sqlstate(), "40001") << second.error().message();
  EXPECT_TRUE(second.error().Retryable());
}

TEST_F(SqlLayer, FirstForUpdateHoldsTheRowUntilTheTransactionEnds) {
  LabelRow label;
  label.name = "counter";
  ASSERT_TRUE(db::Create(*pool_, ctx_, label));
  auto holder = db::Transaction::Begin(*pool_, ctx_);
  ASSERT_TRUE(holder);
  auto locked = db::FirstForUpdate<LabelRow>(**holder, ctx_, "name = ?", "counter");
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(locked->id, label.id);

  // A second reader asking for the lock waits for the first transaction, then sees its write.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    repository::TxManager tx(pool_);
    auto status = tx.WithTransaction(ctx_, [&](const Context& ctx) -> Status {
      // The call must get the ctx handed to the callback and not ctx_: the pool is the same either
      // way, so ctx is what ties the read to the transaction and keeps the lock until it ends.
      auto row = db::FirstForUpdate<LabelRow>(*pool_, ctx, "name = ?", "counter");
      if (!row) return Fail(row.error());
      got = true;
      // The waiting read returns the row as committed by the holder, not as it was when the wait
      // began.
      EXPECT_EQ(row->color, "#111111");
      return Ok();
    });
    EXPECT_TRUE(status) << status.error().message();
  });
  // Gives the waiter time to reach the locked row. A waiter that starts late does not upset the
  // check below, since it cannot have the row before the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(got) << "the row is locked";
  // Runs on the holder's own transaction; through the pool it would wait for the lock that holder
  // itself keeps.
  ASSERT_TRUE(db::UpdateColumns<LabelRow>(**holder, ctx_, {{"color", db::ToParam("#111111")}}, "id = ?", label.id));
  ASSERT_TRUE((*holder)->Commit(ctx_));
  // The thread uses got and the fixture by reference, so it must end before they do; only after
  // the join is got sure to have its final value.
  waiter.join();
  EXPECT_TRUE(got);

  auto missing = db::FirstForUpdate<LabelRow>(*pool_, ctx_, "name = ?", "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST_F(SqlLayer, UpsertInsertsOrWritesTheSetColumnsAndReturnsTheRow) {
  TestDatabase::Get().AdminExec("CREATE TABLE IF NOT EXISTS upsert_probe (code text PRIMARY KEY, note text, "
                                "hits int NOT NULL DEFAULT 7, created_at timestamptz, updated_at timestamptz)");
  TestDatabase::Get().AdminExec("GRANT ALL ON upsert_probe TO " + TestDatabase::Get().Settings().Username);
  ProbeRow row;
  row.code = "a";
  row.note = "first";
  // The list names the columns that decide whether a row already exists. PostgreSQL needs a unique
  // index on them, here the primary key on code.
  ASSERT_TRUE(db::Upsert(*pool_, ctx_, row, {"code"}));
  EXPECT_EQ(row.hits, 7) << "a zero column flagged for the default takes it, read back";
  Time created = row.created_at;

  ProbeRow change;
  change.code = "a";
  change.hits = 9;  // note left empty: kept
  ASSERT_TRUE(db::Upsert(*pool_, ctx_, change, {"code"}));
  EXPECT_EQ(change.note, "first");
  EXPECT_EQ(change.hits, 9);
  EXPECT_EQ(change.created_at, created) << "created_at is never rewritten";
  // Not strictly greater, as the two calls follow closely and may get equal stamps.
  EXPECT_GE(change.updated_at, created);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM upsert_probe WHERE code = ?", "a"), "1");
}

TEST_F(SqlLayer, OneOffStatementsNeverCrowdOutTheHotOnesFromTheStatementCache) {
  // One connection, because prepared statements belong to a session and pg_prepared_statements
  // lists those of the session that asks.
  auto one = TestDatabase::Get().NewPool(1);
  auto prepared = [&](std::string_view like) {
    // The pattern is bound and not part of the text, so the counting query does not match
    // "%one_off%" or "%AS hot%" itself.
    auto rows = db::Query(*one, ctx_, "SELECT count(*)::text FROM pg_prepared_statements WHERE statement LIKE ?", like);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::stoi(std::string(rows->Text(0, 0))) : -1;
  };
  // Ten thousand statements used once each (as dynamic filters and multi-row inserts make them),
  // with two hot statements running all along.
  for (int i = 0; i < 10000; ++i) {
    // The number is written into the text, which makes every round a different statement to the
    // cache.
    ASSERT_TRUE(db::Query(*one, ctx_, fmt::format("SELECT {} AS one_off", i)));
    // Each hot statement runs 100 times, with 100 one-off texts between two uses, so it must
    // outlast them to be counted at the end.
    if (i % 100 == 0) {
      ASSERT_TRUE(db::Query(*one, ctx_, "SELECT 'hot a' AS hot WHERE ? = 'x'", "x"));
      ASSERT_TRUE(db::Query(*one, ctx_, "SELECT 'hot b' AS hot WHERE ? = 'x'", "x"));
    }
  }
  EXPECT_EQ(prepared("%one_off%"), 0) << "text run once is not prepared";
  EXPECT_EQ(prepared("%AS hot%"), 2) << "the hot statements stay prepared";
  EXPECT_LE(prepared("%"), static_cast<int>(db::Connection::kMaxPrepared));

  // More distinct statements used repeatedly than the cache holds: it stays bounded, the
  // statement used longest ago is the one let go, and every statement still runs.
  const int many = static_cast<int>(db::Connection::kMaxPrepared) + 40;
  // Two rounds, because a text run once is not prepared; the second round brings each text back
  // after many - 1 others and pushes the cache past its limit.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < many; ++i) ASSERT_TRUE(db::Query(*one, ctx_, fmt::format("SELECT {} AS repeated", i)));
  EXPECT_LE(prepared("%"), static_cast<int>(db::Connection::kMaxPrepared));
  EXPECT_GT(prepared("%AS repeated%"), 0);
  // Must work whether or not its prepared copy was dropped during the rounds above.
  ASSERT_TRUE(db::Query(*one, ctx_, "SELECT 'hot a' AS hot WHERE ? = 'x'", "x"));
}

}  // namespace
}  // namespace korvane::testing::frame
