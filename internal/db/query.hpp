#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/db/postgres.hpp"
#include "internal/db/value.hpp"

// The thin SQL layer: statements are written out by the repositories with "?" placeholders; this file
// binds them, maps rows to records and back, and offers the few record-level writes every table shares.
namespace korvane::db {

// Turns "?" into "$1", "$2", … numbering from first, outside string constants ('…', E'…' with its
// backslash escapes, $$…$$ and $tag$…$tag$), quoted names and comments (-- to the end of the line,
// nested /* */). Every other "?" is a placeholder: write the jsonb operators ?, ?| and ?& as the
// functions jsonb_exists, jsonb_exists_any and jsonb_exists_all.
std::string Rebind(std::string_view sql, int first = 1);

template <class... A>
Params MakeParams(const A&... args) {
  return Params{ToParam(args)...};
}

template <class... A>
Result<Rows> Query(Executor& ex, const Context& ctx, std::string_view sql, const A&... args) {
  return ex.Run(ctx, Rebind(sql), MakeParams(args...));
}

// Runs a write whose outcome only matters when it fails: inside a transaction it may travel with the
// next statement that needs an answer (Executor::Send).
template <class... A>
Status Send(Executor& ex, const Context& ctx, std::string_view sql, const A&... args) {
  return ex.Send(ctx, Rebind(sql), MakeParams(args...));
}

// Runs a write and answers the number of rows it touched.
template <class... A>
Result<std::int64_t> Exec(Executor& ex, const Context& ctx, std::string_view sql, const A&... args) {
  auto rows = Query(ex, ctx, sql, args...);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

// A WHERE clause built from optional filters: each condition has one "?" and its value.
struct Conditions {
  std::string text;  // "" or " WHERE a = ? AND b = ?"
  Params params;

  void Add(std::string_view condition, Param value) {
    text += text.empty() ? " WHERE " : " AND ";
    text += condition;
    params.push_back(std::move(value));
  }
};

// ---- records ----------------------------------------------------------------------------------------

enum ColumnFlags : unsigned {
  kKey = 1,          // primary key (or part of it)
  kDbDefault = 2,    // a zero value on insert lets the column's default apply
  kWriteAlways = 4,  // written by an update from a record even when zero (booleans "written with their value")
  kWriteWhenSet = 8,  // an optional column an update from a record writes whenever it holds a value, the
                      // empty text, 0 and false included (a field the client may clear)
};

template <class V>
struct IsOptionalColumn : std::false_type {};
template <class V>
struct IsOptionalColumn<std::optional<V>> : std::true_type {};

// Whether an update from a record leaves the column as it is stored: a zero value, unless the column is
// written always, or is an optional written whenever it holds a value.
template <class V>
bool LeftAsStored(unsigned flags, const V& value) {
  if (flags & kWriteAlways) return false;
  if constexpr (IsOptionalColumn<V>::value) {
    if (flags & kWriteWhenSet) return !value.has_value();
  }
  return IsZero(value);
}

template <class T, class M>
struct Column {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Column<T, M> Col(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// A table record: `static constexpr std::string_view kTable` and `static constexpr auto kColumns`
// (a tuple of Col(...)). `static constexpr bool kProgramId = true` makes inserts draw a v4 id in the program.
template <class T>
concept Record = requires {
  { T::kTable } -> std::convertible_to<std::string_view>;
  T::kColumns;
};

template <Record T>
constexpr bool ProgramId() {
  if constexpr (requires { T::kProgramId; })
    return T::kProgramId;
  else
    return false;
}

template <Record T, class F>
void ForEachColumn(F&& f) {
  std::apply([&](const auto&... column) { (f(column), ...); }, T::kColumns);
}

template <Record T>
bool HasColumn(std::string_view name) {
  bool found = false;
  ForEachColumn<T>([&](const auto& c) { found = found || c.name == name; });
  return found;
}

// "labels.id, labels.name, …": the select list of the record, qualified so it survives joins.
template <Record T>
const std::string& Columns() {
  static const std::string list = [] {
    std::string out;
    ForEachColumn<T>([&](const auto& c) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{}.{}", T::kTable, c.name);
    });
    return out;
  }();
  return list;
}

// The select list of the record under another name for its table ("r.id, r.name, …").
template <Record T>
std::string ColumnsOf(std::string_view alias) {
  std::string out;
  ForEachColumn<T>([&](const auto& c) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, c.name);
  });
  return out;
}

// json_build_object('id', t.id, …) over the record's columns, for reading a relation in its owner's
// statement. jsonb columns travel as their text, so that SQL NULL (JSON null) and a stored JSON null
// (the text "null") stay apart, as they do when read as a column.
template <Record T>
std::string JsonObjectOf(std::string_view alias) {
  std::string out = "json_build_object(";
  bool first = true;
  ForEachColumn<T>([&](const auto& c) {
    using M = std::remove_cvref_t<decltype(std::declval<T>().*(c.member))>;
    if (!first) out += ", ";
    first = false;
    out += fmt::format("'{}', {}.{}{}", c.name, alias, c.name, std::is_same_v<M, JSONB> ? "::text" : "");
  });
  out += ')';
  return out;
}

// The primary key as an ORDER BY list.
template <Record T>
const std::string& KeyOrder() {
  static const std::string list = [] {
    std::string out;
    ForEachColumn<T>([&](const auto& c) {
      if (!(c.flags & kKey)) return;
      if (!out.empty()) out += ", ";
      out += fmt::format("{}.{}", T::kTable, c.name);
    });
    return out;
  }();
  return list;
}

// "p.id AS p_id, p.name AS p_name, …": the select list of a joined record under a prefix, so that its
// columns do not meet its owner's names. Read back with ScanJoined.
template <Record T>
std::string ColumnsAs(std::string_view alias, std::string_view prefix) {
  std::string out;
  ForEachColumn<T>([&](const auto& c) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{} AS {}{}", alias, c.name, prefix, c.name);
  });
  return out;
}

namespace detail {

// The result column of each of the record's columns, found by its name after the prefix (-1: not returned).
template <Record T>
std::vector<int> ColumnIndex(const Rows& rows, std::string_view prefix) {
  std::vector<int> index;
  std::string name;
  ForEachColumn<T>([&](const auto& c) {
    name.assign(prefix);
    name += c.name;
    index.push_back(rows.Column(name));
  });
  return index;
}

template <Record T>
Status ScanRow(const Rows& rows, int r, const std::vector<int>& index, T& out) {
  std::size_t i = 0;
  std::optional<Error> failure;
  ForEachColumn<T>([&](const auto& c) {
    int col = index[i++];
    if (col < 0 || failure) return;
    std::optional<std::string_view> text;
    if (!rows.IsNull(r, col)) text = rows.Text(r, col);
    if (auto s = FromColumn(text, out.*(c.member)); !s) failure = Wrap(fmt::format("{}.{}: ", T::kTable, c.name), s.error());
  });
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

}  // namespace detail

// Maps the result columns of the record by name; columns the statement did not return are left as they are.
template <Record T>
Result<std::vector<T>> ScanAll(const Rows& rows) {
  std::vector<int> index = detail::ColumnIndex<T>(rows, "");
  std::vector<T> out(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r)
    if (auto s = detail::ScanRow(rows, r, index, out[static_cast<std::size_t>(r)]); !s) return Fail(s.error());
  return out;
}

template <Record T>
constexpr int ColumnCount() {
  return static_cast<int>(std::tuple_size_v<std::remove_cvref_t<decltype(T::kColumns)>>);
}

// The record's columns from row r, by position: the record's columns in its own order, starting at
// result column `first` (for statements whose select list is known, so no column is looked up by name).
template <Record T>
Status ScanAt(const Rows& rows, int r, int first, T& out) {
  int col = first;
  std::optional<Error> failure;
  ForEachColumn<T>([&](const auto& c) {
    const int at = col++;
    if (failure) return;
    if (auto s = FromColumn(rows.Value(r, at), out.*(c.member)); !s)
      failure = Wrap(fmt::format("{}.{}: ", T::kTable, c.name), s.error());
  });
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

// The joined record of each row, from the columns ColumnsAs named; nullopt where the join found no row
// (its key column is NULL).
template <Record T>
Result<std::vector<std::optional<T>>> ScanJoined(const Rows& rows, std::string_view prefix) {
  std::vector<int> index = detail::ColumnIndex<T>(rows, prefix);
  int key = -1;
  std::size_t i = 0;
  ForEachColumn<T>([&](const auto& c) {
    if ((c.flags & kKey) && key < 0) key = index[i];
    ++i;
  });
  std::vector<std::optional<T>> out(static_cast<std::size_t>(rows.size()));
  if (key < 0) return Fail(fmt::format("{}: the joined key column {}… was not returned", T::kTable, prefix));
  for (int r = 0; r < rows.size(); ++r) {
    if (rows.IsNull(r, key)) continue;
    auto& item = out[static_cast<std::size_t>(r)].emplace();
    if (auto s = detail::ScanRow(rows, r, index, item); !s) return Fail(s.error());
  }
  return out;
}

// Maps a JSON object (row_to_json of the record's table) to the record: relations read in the same
// statement as their owner arrive this way.
template <Record T>
Status FromJsonObject(const nlohmann::ordered_json& object, T& out) {
  if (!object.is_object()) return Fail(fmt::format("{}: expected a JSON object", T::kTable));
  std::optional<Error> failure;
  ForEachColumn<T>([&](const auto& c) {
    if (failure) return;
    auto it = object.find(c.name);
    std::optional<std::string> text;
    if (it != object.end() && !it->is_null())
      text = it->is_string() ? it->template get<std::string>() : it->dump();
    std::optional<std::string_view> view;
    if (text) view = *text;
    if (auto s = FromColumn(view, out.*(c.member)); !s) failure = Wrap(fmt::format("{}.{}: ", T::kTable, c.name), s.error());
  });
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

// A JSON array of such objects (json_agg); SQL NULL is the empty list.
template <Record T>
Result<std::vector<T>> FromJsonArray(std::optional<std::string_view> column) {
  std::vector<T> out;
  if (!column) return out;
  auto array = nlohmann::ordered_json::parse(*column, nullptr, false);
  if (array.is_discarded() || !array.is_array()) return Fail(fmt::format("{}: expected a JSON array", T::kTable));
  out.resize(array.size());
  for (std::size_t i = 0; i < array.size(); ++i)
    if (auto s = FromJsonObject(array[i], out[i]); !s) return Fail(s.error());
  return out;
}

template <Record T, class... A>
Result<std::vector<T>> Find(Executor& ex, const Context& ctx, std::string_view sql, const A&... args) {
  auto rows = Query(ex, ctx, sql, args...);
  if (!rows) return Fail(rows.error());
  return ScanAll<T>(*rows);
}

namespace detail {

template <Record T, class... A>
Result<T> FirstRow(Executor& ex, const Context& ctx, std::string_view lock, std::string_view where, const A&... args) {
  std::string sql = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT 1{}", Columns<T>(), T::kTable, where,
                                KeyOrder<T>(), lock);
  auto found = Find<T>(ex, ctx, sql, args...);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(NotFound());
  return std::move(found->front());
}

}  // namespace detail

// The first row, in primary-key order, of the record's table under the condition; "record not found" if none.
template <Record T, class... A>
Result<T> First(Executor& ex, const Context& ctx, std::string_view where, const A&... args) {
  return detail::FirstRow<T>(ex, ctx, "", where, args...);
}

// First, with the row locked until the end of the transaction the context carries (FOR UPDATE after
// the LIMIT): a second transaction asking for the same row waits until this one ends.
template <Record T, class... A>
Result<T> FirstForUpdate(Executor& ex, const Context& ctx, std::string_view where, const A&... args) {
  return detail::FirstRow<T>(ex, ctx, " FOR UPDATE", where, args...);
}

namespace detail {

template <Record T>
void StampForInsert(T& record) {
  Time now = Time::Now();
  ForEachColumn<T>([&](const auto& c) {
    using M = std::remove_cvref_t<decltype(record.*(c.member))>;
    if constexpr (std::is_same_v<M, Time>) {
      if ((c.name == "created_at" || c.name == "updated_at") && (record.*(c.member)).IsZero()) record.*(c.member) = now;
    } else if constexpr (std::is_same_v<M, Uuid>) {
      if (ProgramId<T>() && (c.flags & kKey) && c.name == "id" && (record.*(c.member)).IsNil())
        record.*(c.member) = Uuid::NewV4();
    }
  });
}

// One "( … )" of VALUES, with DEFAULT where the database should fill the column.
template <Record T>
std::string ValuesRow(const T& record, Params& params) {
  std::string out = "(";
  bool first = true;
  ForEachColumn<T>([&](const auto& c) {
    if (!first) out += ", ";
    first = false;
    const auto& value = record.*(c.member);
    using M = std::remove_cvref_t<decltype(value)>;
    bool use_default = false;
    if constexpr (std::is_same_v<M, Uuid>) use_default = (c.flags & kKey) && value.IsNil();
    if (c.flags & kDbDefault) use_default = use_default || IsZero(value);
    if (use_default) {
      out += "DEFAULT";
      return;
    }
    params.push_back(ToParam(value));
    out += fmt::format("${}", params.size());
  });
  out += ')';
  return out;
}

template <Record T>
const std::string& InsertHead() {
  static const std::string head = [] {
    std::string cols;
    ForEachColumn<T>([&](const auto& c) {
      if (!cols.empty()) cols += ", ";
      cols += c.name;
    });
    return fmt::format("INSERT INTO {} ({}) VALUES ", T::kTable, cols);
  }();
  return head;
}

// INSERT … VALUES of the records, stamped for insert.
template <Record T>
std::string InsertRows(std::vector<T>& records, Params& params) {
  std::string sql = InsertHead<T>();
  for (std::size_t i = 0; i < records.size(); ++i) {
    StampForInsert(records[i]);
    if (i) sql += ", ";
    sql += ValuesRow(records[i], params);
  }
  return sql;
}

}  // namespace detail

// Inserts the records in one statement and reads every column back (generated ids and defaults included).
// A nil id is left to the database, or drawn here for records with program-set ids.
template <Record T>
Status CreateMany(Executor& ex, const Context& ctx, std::vector<T>& records) {
  if (records.empty()) return Ok();
  Params params;
  std::string sql = detail::InsertRows(records, params);
  sql += " RETURNING ";
  sql += Columns<T>();
  auto rows = ex.Run(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  auto back = ScanAll<T>(*rows);
  if (!back) return Fail(back.error());
  if (back->size() == records.size()) records = std::move(*back);
  return Ok();
}

// Inserts the records in one statement that reads nothing back (Executor::Send): ids and times are
// drawn here as CreateMany draws them; a column left to the database (a nil id without program-set
// ids, a zero kDbDefault column) stays as it is in the records.
template <Record T>
Status InsertMany(Executor& ex, const Context& ctx, std::vector<T>& records) {
  if (records.empty()) return Ok();
  Params params;
  std::string sql = detail::InsertRows(records, params);
  return ex.Send(ctx, sql, params);
}

template <Record T>
Status Create(Executor& ex, const Context& ctx, T& record) {
  std::vector<T> one{record};
  if (auto s = CreateMany(ex, ctx, one); !s) return s;
  record = std::move(one.front());
  return Ok();
}

namespace detail {

// UPDATE table SET <columns> [, updated_at] WHERE <condition>: the statement both update writers share.
template <class... A>
Result<std::int64_t> RunUpdate(Executor& ex, const Context& ctx, std::string_view table,
                               std::vector<std::pair<std::string_view, Param>> columns, bool stamp,
                               std::string_view where, const A&... args) {
  if (stamp) columns.emplace_back("updated_at", ToParam(Time::Now()));
  if (columns.empty()) return 0;
  Params params;
  std::string set;
  for (auto& [name, value] : columns) {
    params.push_back(std::move(value));
    if (!set.empty()) set += ", ";
    set += fmt::format("{} = ${}", name, params.size());
  }
  std::string sql =
      fmt::format("UPDATE {} SET {} WHERE {}", table, set, Rebind(where, static_cast<int>(params.size()) + 1));
  for (auto& p : MakeParams(args...)) params.push_back(std::move(p));
  auto rows = ex.Run(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

}  // namespace detail

// Writes the record's non-zero columns (key and created_at excepted, flagged booleans always) plus
// updated_at, under the condition. A field cannot be cleared this way, except a kWriteWhenSet column
// holding an empty value. Answers the rows touched.
template <Record T, class... A>
Result<std::int64_t> UpdateFromRecord(Executor& ex, const Context& ctx, const T& record, std::string_view where,
                                      const A&... args) {
  std::vector<std::pair<std::string_view, Param>> columns;
  ForEachColumn<T>([&](const auto& c) {
    if ((c.flags & kKey) || c.name == "created_at" || c.name == "updated_at") return;
    const auto& value = record.*(c.member);
    if (LeftAsStored(c.flags, value)) return;
    columns.emplace_back(c.name, ToParam(value));
  });
  return detail::RunUpdate(ex, ctx, T::kTable, std::move(columns), HasColumn<T>("updated_at"), where, args...);
}

// Writes exactly the named columns (plus updated_at when the table has it) under the condition.
template <Record T, class... A>
Result<std::int64_t> UpdateColumns(Executor& ex, const Context& ctx,
                                   std::vector<std::pair<std::string_view, Param>> columns, std::string_view where,
                                   const A&... args) {
  return detail::RunUpdate(ex, ctx, T::kTable, std::move(columns), HasColumn<T>("updated_at"), where, args...);
}

// Inserts the record, or, when a row with the same values in the conflict columns exists (a unique
// index over exactly them), writes the record's non-zero columns to it as UpdateFromRecord does (key,
// conflict columns and created_at excepted, updated_at always). One statement, so two callers racing
// on a missing row cannot both insert; the stored row is read back into the record.
template <Record T>
Status Upsert(Executor& ex, const Context& ctx, T& record, std::initializer_list<std::string_view> conflict) {
  detail::StampForInsert(record);
  Params params;
  std::string sql = detail::InsertHead<T>() + detail::ValuesRow(record, params);
  std::string target, set;
  for (std::string_view c : conflict) {
    if (!target.empty()) target += ", ";
    target += c;
  }
  ForEachColumn<T>([&](const auto& c) {
    if ((c.flags & kKey) || c.name == "created_at") return;
    if (std::find(conflict.begin(), conflict.end(), c.name) != conflict.end()) return;
    if (c.name != "updated_at" && LeftAsStored(c.flags, record.*(c.member))) return;
    if (!set.empty()) set += ", ";
    set += fmt::format("{} = EXCLUDED.{}", c.name, c.name);
  });
  // Nothing to write still answers the stored row.
  if (set.empty()) set = fmt::format("{} = EXCLUDED.{}", *conflict.begin(), *conflict.begin());
  sql += fmt::format(" ON CONFLICT ({}) DO UPDATE SET {} RETURNING {}", target, set, Columns<T>());
  auto rows = ex.Run(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  auto back = ScanAll<T>(*rows);
  if (!back) return Fail(back.error());
  if (back->size() != 1) return Fail("upsert: the statement returned no row");
  record = std::move(back->front());
  return Ok();
}

// Eager loading: the rows of T whose column is in the key set, in one statement. Callers group them.
template <Record T, class K>
Result<std::vector<T>> FindIn(Executor& ex, const Context& ctx, std::string_view column, const std::vector<K>& keys,
                              std::string_view order_by = {}) {
  if (keys.empty()) return std::vector<T>{};
  std::string sql = fmt::format("SELECT {} FROM {} WHERE {}.{} = ANY(?)", Columns<T>(), T::kTable, T::kTable, column);
  if (!order_by.empty()) sql += fmt::format(" ORDER BY {}", order_by);
  return Find<T>(ex, ctx, sql, keys);
}

// Index of records by a key, for attaching eagerly loaded rows to their owners.
template <class T, class K, class M>
std::unordered_map<K, std::vector<T>> GroupBy(std::vector<T> rows, M T::*member) {
  std::unordered_map<K, std::vector<T>> out;
  for (auto& row : rows) {
    K key = row.*member;
    out[key].push_back(std::move(row));
  }
  return out;
}

}  // namespace korvane::db
