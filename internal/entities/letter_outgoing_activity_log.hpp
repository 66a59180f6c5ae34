/*
 * Maps one audit entry of an outgoing letter to a row of letter_outgoing_activity_logs. The struct
 * holds plain values, and kColumns pairs each of them with its column name for the query layer.
 */
#pragma once

#include <optional>
#include <string>

#include "internal/db/query.hpp"

namespace korvane::entities {

// One line of a letter's append-only audit trail.
struct LetterOutgoingActivityLog {
  Uuid id;
  Uuid letter_id;
  std::string action_type;
  std::optional<Uuid> actor_user_id;
  std::optional<Uuid> actor_department_id;
  std::optional<std::string> target_type;
  std::optional<Uuid> target_id;
  std::optional<std::string> from_status;
  std::optional<std::string> to_status;
  db::JSONB context;  // never filled: SQL NULL
  Time occurred_at;

  static constexpr std::string_view kTable = "letter_outgoing_activity_logs";
  // A member missing from this list is not part of the row, so a new column needs both a member
  // and an entry here. The kDbDefault flag leaves an unset context or occurred_at to the column's
  // default.
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoingActivityLog::id, db::kKey),
      db::Col("letter_id", &LetterOutgoingActivityLog::letter_id),
      db::Col("action_type", &LetterOutgoingActivityLog::action_type),
      db::Col("actor_user_id", &LetterOutgoingActivityLog::actor_user_id),
      db::Col("actor_department_id", &LetterOutgoingActivityLog::actor_department_id),
      db::Col("target_type", &LetterOutgoingActivityLog::target_type),
      db::Col("target_id", &LetterOutgoingActivityLog::target_id),
      db::Col("from_status", &LetterOutgoingActivityLog::from_status),
      db::Col("to_status", &LetterOutgoingActivityLog::to_status),
      db::Col("context", &LetterOutgoingActivityLog::context, db::kDbDefault),
      db::Col("occurred_at", &LetterOutgoingActivityLog::occurred_at, db::kDbDefault));
};

}  // namespace korvane::entities
