#pragma once

#include <memory>

#include "internal/db/postgres.hpp"
#include "internal/entities/user_profile.hpp"

namespace korvane::repository {

using appcontext::Context;

class UserProfileRepositoryInterface {
 public:
  virtual ~UserProfileRepositoryInterface() = default;
  virtual Result<entities::UserProfile> GetByUserID(const Context& ctx, const Uuid& user_id) = 0;
  // Inserts the profile; empty timezone and locale and absent objects take the column defaults.
  virtual Status Create(const Context& ctx, entities::UserProfile& profile) = 0;
  // Writes the profile's non-empty fields and updated_at.
  virtual Status Update(const Context& ctx, const entities::UserProfile& profile) = 0;
};

// Always on the pool.
class UserProfileRepository final : public UserProfileRepositoryInterface {
 public:
  explicit UserProfileRepository(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  Result<entities::UserProfile> GetByUserID(const Context& ctx, const Uuid& user_id) override;
  Status Create(const Context& ctx, entities::UserProfile& profile) override;
  Status Update(const Context& ctx, const entities::UserProfile& profile) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace korvane::repository
