#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/query.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::entities {

// The event kinds a notification tells of.
namespace notification_type {
inline constexpr std::string_view kIncomingRegistered = "incoming_registered";
inline constexpr std::string_view kDisposition = "disposition";
inline constexpr std::string_view kMention = "mention";
inline constexpr std::string_view kApprovalRequested = "approval_requested";
inline constexpr std::string_view kApprovalDecided = "approval_decided";
inline constexpr std::string_view kLetterSent = "letter_sent";
}  // namespace notification_type

inline constexpr std::string_view kLetterKindIncoming = "incoming";
inline constexpr std::string_view kLetterKindOutgoing = "outgoing";

// One user's notification of one event; seq is its place in the user's own delivery order.
struct Notification {
  Uuid id;
  Uuid user_id;
  std::int64_t seq = 0;
  std::string type;
  std::string letter_kind;
  Uuid letter_id;
  std::string letter_number;
  std::string subject;
  std::optional<Uuid> actor_user_id;
  std::optional<Uuid> source_id;
  Time created_at;
  std::optional<Time> read_at;

  static constexpr std::string_view kTable = "notifications";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &Notification::id, db::kKey), db::Col("user_id", &Notification::user_id),
      db::Col("seq", &Notification::seq), db::Col("type", &Notification::type),
      db::Col("letter_kind", &Notification::letter_kind), db::Col("letter_id", &Notification::letter_id),
      db::Col("letter_number", &Notification::letter_number), db::Col("subject", &Notification::subject),
      db::Col("actor_user_id", &Notification::actor_user_id), db::Col("source_id", &Notification::source_id),
      db::Col("created_at", &Notification::created_at, db::kDbDefault), db::Col("read_at", &Notification::read_at));
};

// Who of an incoming letter's readers has opened it, and when first (unset: not yet).
struct LetterReader {
  Uuid user_id;
  std::string name;
  std::optional<Uuid> department_id;
  std::optional<Time> first_read_at;
};

}  // namespace korvane::entities
