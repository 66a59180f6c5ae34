#pragma once

// One description for the SQL and the answer: a record whose answer is its row declares
// `static constexpr bool kAnswerIsRow = true;` and is written to JSON from its kColumns, members in
// column order under the column names. Two column flags shape the answer (the SQL layer uses only the
// low bits and ignores these):
//   kOmitNull     an absent (NULL) optional column is left out instead of written as null;
//   kNotInAnswer  the column is not part of the answer (a raw foreign key, a secret).
// Ids are written as canonical text and times in RFC 3339, as in every answer.
//
//   struct Label {
//     Uuid id; std::string name; std::optional<std::string> color; Time created_at, updated_at;
//     static constexpr std::string_view kTable = "labels";
//     static constexpr bool kAnswerIsRow = true;
//     static constexpr auto kColumns = std::make_tuple(db::Col("id", &Label::id, db::kKey),
//         db::Col("name", &Label::name), db::Col("color", &Label::color, kOmitNull), ...);
//   };
//   Json(label) == {"id": "…", "name": "…", "created_at": "…", "updated_at": "…"}  // color NULL

#include <optional>
#include <string>

#include "internal/db/jsonb.hpp"
#include "internal/db/query.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"

namespace korvane::entities {

inline constexpr unsigned kOmitNull = 1u << 16;
inline constexpr unsigned kNotInAnswer = 1u << 17;

namespace row_json {

inline Json Value(const Uuid& v) { return v.ToString(); }
inline Json Value(const Time& v) { return v.ToRfc3339(); }
template <class V>
Json Value(const V& v) {
  return Json(v);
}

}  // namespace row_json

template <class T>
concept AnswerIsRow = db::Record<T> && T::kAnswerIsRow;

template <AnswerIsRow T>
void to_json(Json& j, const T& row) {
  j = Json::object();
  db::ForEachColumn<T>([&](const auto& c) {
    if (c.flags & kNotInAnswer) return;
    const auto& value = row.*(c.member);
    std::string name(c.name);
    if constexpr (requires { value.has_value(); }) {
      if (value) {
        j[name] = row_json::Value(*value);
      } else if (!(c.flags & kOmitNull)) {
        j[name] = nullptr;
      }
    } else {
      j[name] = row_json::Value(value);
    }
  });
}

// A record whose answer is its row: members in column order under the column names, absent optional
// columns null or left out (kOmitNull), kNotInAnswer columns skipped; the same text as Json(row).dump(),
// written straight to text.
template <AnswerIsRow T>
void Write(util::JsonText& w, const T& row) {
  w.BeginObject();
  db::ForEachColumn<T>([&](const auto& c) {
    if (c.flags & kNotInAnswer) return;
    const auto& value = row.*(c.member);
    if constexpr (requires { value.has_value(); }) {
      if (!value && (c.flags & kOmitNull)) return;
    }
    w.Key(c.name);
    Write(w, value);
  });
  w.EndObject();
}

// The schema of such a record, from the same columns: a NULL-able column is null when NULL, or left
// out when kOmitNull; kNotInAnswer columns are not in it.
template <AnswerIsRow T>
schema::Object Describe(schema::Of<T>) {
  schema::Object out;
  db::ForEachColumn<T>([&](const auto& c) {
    if (c.flags & kNotInAnswer) return;
    using V = std::remove_cvref_t<decltype(std::declval<const T&>().*(c.member))>;
    if constexpr (db::IsOptionalColumn<V>::value) {
      if (c.flags & kOmitNull) {
        out.Optional<V>(std::string(c.name), "left out when NULL");
        return;
      }
    }
    out.Required<V>(std::string(c.name));
  });
  return out;
}

}  // namespace korvane::entities
