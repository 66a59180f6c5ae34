/*
 * Maps a row of the institutions table to a struct, with kColumns tying each column to its field
 * and flagging the optional contact fields.
 */
#pragma once

#include <optional>
#include <string>

#include "internal/db/query.hpp"
#include "internal/entities/row_json.hpp"

namespace korvane::entities {

// A sender or receiver of letters outside the organisation.
struct Institution {
  Uuid id;
  std::string name;
  std::string type;  // free text
  std::optional<std::string> address;
  std::optional<std::string> contact_person;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "institutions";
  static constexpr bool kAnswerIsRow = true;
  // With kWriteWhenSet an optional is written whenever it holds a value, so an address of ""
  // replaces the stored one. An empty name has no such flag and is left alone by an update from a
  // record.
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &Institution::id, db::kKey), db::Col("name", &Institution::name),
      db::Col("type", &Institution::type), db::Col("address", &Institution::address, kOmitNull | db::kWriteWhenSet),
      db::Col("contact_person", &Institution::contact_person, kOmitNull | db::kWriteWhenSet),
      db::Col("phone", &Institution::phone, kOmitNull | db::kWriteWhenSet),
      db::Col("email", &Institution::email, kOmitNull | db::kWriteWhenSet), db::Col("created_at", &Institution::created_at),
      db::Col("updated_at", &Institution::updated_at));
};

}  // namespace korvane::entities
