#include "internal/repository/user_profile_repository.hpp"

#include "internal/db/query.hpp"

namespace korvane::repository {

Result<entities::UserProfile> UserProfileRepository::GetByUserID(const Context& ctx, const Uuid& user_id) {
  return db::First<entities::UserProfile>(*db_, ctx, "user_id = ?", user_id);
}

Status UserProfileRepository::Create(const Context& ctx, entities::UserProfile& profile) {
  return db::Create(*db_, ctx, profile);
}

Status UserProfileRepository::Update(const Context& ctx, const entities::UserProfile& profile) {
  auto updated = db::UpdateFromRecord(*db_, ctx, profile, "user_id = ?", profile.user_id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

}  // namespace korvane::repository
