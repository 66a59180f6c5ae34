#pragma once

#include <string>

#include "internal/db/query.hpp"

namespace korvane::entities {

// One entry of the key-value store of JSON objects (letter-number prefixes and sequences, the recipient
// departments of new letters).
struct AppSetting {
  std::string key;
  db::JSONB value;  // absent on insert: the column default {}
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "app_settings";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("key", &AppSetting::key, db::kKey), db::Col("value", &AppSetting::value, db::kDbDefault),
      db::Col("created_at", &AppSetting::created_at), db::Col("updated_at", &AppSetting::updated_at));
};

}  // namespace korvane::entities
