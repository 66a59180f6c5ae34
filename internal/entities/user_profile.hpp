/*
 * Holds a user's profile as one record of the user_profiles table, with a compile-time column list
 * that also says how unset values are written. Being keyed by user_id, the table has no profile id
 * of its own.
 */
#pragma once

#include <optional>
#include <string>

#include "internal/db/query.hpp"

namespace korvane::entities {

struct UserProfile {
  Uuid user_id;
  std::string full_name;
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar_url;
  std::optional<std::string> job_title;
  std::optional<std::string> employee_no;
  std::optional<std::string> bio;
  std::string timezone;  // empty on insert: the column default
  std::string locale;    // empty on insert: the column default
  db::JSONB preferences;         // absent on insert: the column default {}
  db::JSONB notification_prefs;  // absent on insert: the column default {}
  std::optional<Time> last_seen_at;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "user_profiles";
  // The flags follow the member types: optional texts carry kWriteWhenSet, while the two plain
  // strings and the two JSON members carry kDbDefault, since for them empty or absent means that
  // the column default applies. last_seen_at is optional too but has no flag, so don't assume that
  // it is written like the other optionals.
  static constexpr auto kColumns = std::make_tuple(
      db::Col("user_id", &UserProfile::user_id, db::kKey), db::Col("full_name", &UserProfile::full_name),
      db::Col("display_name", &UserProfile::display_name, db::kWriteWhenSet), db::Col("phone", &UserProfile::phone, db::kWriteWhenSet),
      db::Col("avatar_url", &UserProfile::avatar_url, db::kWriteWhenSet), db::Col("job_title", &UserProfile::job_title, db::kWriteWhenSet),
      db::Col("employee_no", &UserProfile::employee_no, db::kWriteWhenSet), db::Col("bio", &UserProfile::bio, db::kWriteWhenSet),
      db::Col("timezone", &UserProfile::timezone, db::kDbDefault),
      db::Col("locale", &UserProfile::locale, db::kDbDefault),
      db::Col("preferences", &UserProfile::preferences, db::kDbDefault),
      db::Col("notification_prefs", &UserProfile::notification_prefs, db::kDbDefault),
      db::Col("last_seen_at", &UserProfile::last_seen_at), db::Col("created_at", &UserProfile::created_at),
      db::Col("updated_at", &UserProfile::updated_at));
};

}  // namespace korvane::entities
