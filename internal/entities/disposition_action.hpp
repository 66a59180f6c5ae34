#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/db/query.hpp"
#include "internal/entities/row_json.hpp"

namespace korvane::entities {

// An instruction that can be chosen when a letter is disposed to a department.
struct DispositionAction {
  Uuid id;
  std::string code;  // unique
  std::string label;
  std::optional<std::string> description;
  bool requires_note = false;
  std::optional<std::string> group_name;
  std::optional<std::int64_t> sort_order;  // rows without one are listed last
  bool is_active = true;
  Time created_at;
  Time updated_at;

  static constexpr std::string_view kTable = "disposition_actions";
  static constexpr bool kAnswerIsRow = true;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DispositionAction::id, db::kKey), db::Col("code", &DispositionAction::code),
      db::Col("label", &DispositionAction::label),
      db::Col("description", &DispositionAction::description, kOmitNull),
      db::Col("requires_note", &DispositionAction::requires_note),
      db::Col("group_name", &DispositionAction::group_name, kOmitNull),
      db::Col("sort_order", &DispositionAction::sort_order, kOmitNull),
      db::Col("is_active", &DispositionAction::is_active), db::Col("created_at", &DispositionAction::created_at),
      db::Col("updated_at", &DispositionAction::updated_at));
};

// The columns an update of a disposition action writes: each field that is set, the two flags with
// whichever value they carry, and updated_at. Unset fields keep their stored value.
struct DispositionActionChanges {
  Uuid id;
  std::string code;   // written when not empty
  std::string label;  // written when not empty
  std::optional<std::string> description;
  std::optional<bool> requires_note;
  std::optional<std::string> group_name;
  std::optional<std::int64_t> sort_order;
  std::optional<bool> is_active;
  Time updated_at;

  static constexpr std::string_view kTable = DispositionAction::kTable;
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &DispositionActionChanges::id, db::kKey), db::Col("code", &DispositionActionChanges::code),
      db::Col("label", &DispositionActionChanges::label),
      db::Col("description", &DispositionActionChanges::description, db::kWriteWhenSet),
      db::Col("requires_note", &DispositionActionChanges::requires_note, db::kWriteWhenSet),
      db::Col("group_name", &DispositionActionChanges::group_name, db::kWriteWhenSet),
      db::Col("sort_order", &DispositionActionChanges::sort_order, db::kWriteWhenSet),
      db::Col("is_active", &DispositionActionChanges::is_active, db::kWriteWhenSet),
      db::Col("updated_at", &DispositionActionChanges::updated_at));
};

}  // namespace korvane::entities
