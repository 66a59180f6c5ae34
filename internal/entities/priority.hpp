/*
 * Maps a letter's priority level to its row in the priorities table.
 */
#pragma once

#include <cstdint>
#include <string>

#include "internal/db/query.hpp"
#include "internal/entities/row_json.hpp"

namespace korvane::entities {

struct Priority {
  Uuid id;
  std::string name;
  std::int64_t level = 0;  // rank; lowest first
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "priorities";
  // Turns on the shared JSON writers and schema of row_json.hpp, which work from kColumns, so a
  // column added there also appears in answers.
  static constexpr bool kAnswerIsRow = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &Priority::id, db::kKey), db::Col("name", &Priority::name), db::Col("level", &Priority::level),
      db::Col("created_at", &Priority::created_at), db::Col("updated_at", &Priority::updated_at));
};

}  // namespace korvane::entities
