/*
 * Loads and stores profiles through the generic query helpers, keyed by user_id both ways.
 */
#include "internal/repository/user_profile_repository.hpp"

#include "internal/db/query.hpp"

namespace korvane::repository {

Result<entities::UserProfile> UserProfileRepository::GetByUserID(const Context& ctx, const Uuid& user_id) {
  return db::First<entities::UserProfile>(*db_, ctx, "user_id = ?", user_id);
}

Status UserProfileRepository::Save(const Context& ctx, entities::UserProfile& profile) {
  // A conflict on user_id turns the insert into an update.
  return db::Upsert(*db_, ctx, profile, {"user_id"});
}

}  // namespace korvane::repository
