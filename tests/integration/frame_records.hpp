#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "internal/db/query.hpp"

// Small records over real tables of the schema, for the SQL layer's tests.
namespace korvane::testing::frame {

using db::Col;
using db::kDbDefault;
using db::kKey;
using db::kWriteAlways;

// Ids drawn by the database.
struct LabelRow {
  Uuid id;
  std::string name;
  std::optional<std::string> color;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "labels";
  static constexpr auto kColumns =
      std::make_tuple(Col("id", &LabelRow::id, kKey), Col("name", &LabelRow::name), Col("color", &LabelRow::color),
                      Col("created_at", &LabelRow::created_at), Col("updated_at", &LabelRow::updated_at));
};

// Ids drawn by the program; a boolean written with its value.
struct UserRow {
  Uuid id;
  std::string name;
  std::string email;
  std::string password_hash;
  bool is_active = false;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "users";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &UserRow::id, kKey), Col("name", &UserRow::name), Col("email", &UserRow::email),
      Col("password_hash", &UserRow::password_hash), Col("is_active", &UserRow::is_active, kWriteAlways),
      Col("created_at", &UserRow::created_at), Col("updated_at", &UserRow::updated_at));
};

// A JSON column that may hold SQL NULL; the flag takes the column's default when false.
struct RouteRow {
  Uuid id;
  Uuid from_department_id;
  Uuid to_department_id;
  bool is_active = false;
  db::JSONB allowed_actions;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "disposition_routes";
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &RouteRow::id, kKey), Col("from_department_id", &RouteRow::from_department_id),
      Col("to_department_id", &RouteRow::to_department_id), Col("is_active", &RouteRow::is_active, kDbDefault),
      Col("allowed_actions", &RouteRow::allowed_actions), Col("created_at", &RouteRow::created_at),
      Col("updated_at", &RouteRow::updated_at));
};

// A table without updated_at, with program ids.
struct DocumentErrorRow {
  Uuid id;
  Uuid document_id;
  std::optional<Uuid> session_id;
  std::string error_type;
  std::string error_msg;
  db::JSONB details;
  Time created_at;

  static constexpr std::string_view kTable = "document_errors";
  static constexpr bool kProgramId = true;
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &DocumentErrorRow::id, kKey), Col("document_id", &DocumentErrorRow::document_id),
      Col("session_id", &DocumentErrorRow::session_id), Col("error_type", &DocumentErrorRow::error_type),
      Col("error_msg", &DocumentErrorRow::error_msg), Col("details", &DocumentErrorRow::details),
      Col("created_at", &DocumentErrorRow::created_at));
};

// A text key and a column default, over a table the upsert test makes.
struct ProbeRow {
  std::string code;
  std::string note;
  int hits = 0;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "upsert_probe";
  static constexpr auto kColumns =
      std::make_tuple(Col("code", &ProbeRow::code, kKey), Col("note", &ProbeRow::note),
                      Col("hits", &ProbeRow::hits, kDbDefault), Col("created_at", &ProbeRow::created_at),
                      Col("updated_at", &ProbeRow::updated_at));
};

inline UserRow NewUser(std::string email) {
  UserRow u;
  u.name = "Someone";
  u.email = std::move(email);
  u.password_hash = "$2b$10$notarealhashnotarealhashnotarealhashnotarealhashnota";
  return u;
}

}  // namespace korvane::testing::frame
