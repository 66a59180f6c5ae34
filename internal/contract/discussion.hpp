#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/contract/user.hpp"
#include "internal/db/jsonb.hpp"
#include "internal/util/schema.hpp"

namespace korvane::contract {

// The members a discussion entry has on a letter of either kind; the outgoing kind adds its attachments.
inline schema::Object DescribeDiscussionEntry() {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("letter_id")
      .Optional<std::optional<Uuid>>("parent_id")
      .Required<Uuid>("user_id")
      .Required<std::string>("message")
      .Optional<db::JSONB>("mentions")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Optional<std::optional<Time>>("edited_at")
      .Optional<std::optional<UserResponse>>("user")
      .Optional<std::vector<UserResponse>>("mentioned_users");
}

}  // namespace korvane::contract
