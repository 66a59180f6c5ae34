/*
 * Copies a stored notification into its answer record, member by member, with no lookups or
 * checks.
 */
#include "internal/transformer/notification_transformer.hpp"

namespace korvane::transformer {

contract::NotificationResponse NotificationToResponse(const entities::Notification& n) {
  // Designated initializers must follow the order in which the contract declares its members; a
  // new member goes in at its declared place.
  return contract::NotificationResponse{.id = n.id,
                                        .type = n.type,
                                        .letter_kind = n.letter_kind,
                                        .letter_id = n.letter_id,
                                        .letter_number = n.letter_number,
                                        .subject = n.subject,
                                        .actor_user_id = n.actor_user_id,
                                        .created_at = n.created_at,
                                        .read_at = n.read_at};
}

}  // namespace korvane::transformer
