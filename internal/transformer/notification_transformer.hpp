/*
 * Declares the conversion from a stored notification to its answer record.
 */
#pragma once

#include "internal/contract/notification.hpp"
#include "internal/entities/notification.hpp"

namespace korvane::transformer {

contract::NotificationResponse NotificationToResponse(const entities::Notification& n);

}  // namespace korvane::transformer
