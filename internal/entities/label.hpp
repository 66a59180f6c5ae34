/*
 * Maps a row of the labels table to a struct through kColumns, with id as the key and color as the
 * one optional field.
 */
#pragma once

#include <optional>
#include <string>

#include "internal/db/query.hpp"
#include "internal/entities/row_json.hpp"

namespace korvane::entities {

struct Label {
  Uuid id;
  std::string name;
  // An absent color keeps the stored one in an update, while a color set to "" replaces it.
  std::optional<std::string> color;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "labels";
  static constexpr bool kAnswerIsRow = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &Label::id, db::kKey), db::Col("name", &Label::name), db::Col("color", &Label::color, kOmitNull | db::kWriteWhenSet),
      db::Col("created_at", &Label::created_at), db::Col("updated_at", &Label::updated_at));
};

}  // namespace korvane::entities
