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
  // Creates the user's profile, or writes the record's non-empty fields and updated_at to the one that
  // exists, in one statement; the stored row is read back into the record. On insert, empty timezone
  // and locale and absent objects take the column defaults.
  virtual Status Save(const Context& ctx, entities::UserProfile& profile) = 0;
};

// On the caller's transaction when the context carries one (the pool hands it on), else on the pool.
class UserProfileRepository final : public UserProfileRepositoryInterface {
 public:
  explicit UserProfileRepository(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  Result<entities::UserProfile> GetByUserID(const Context& ctx, const Uuid& user_id) override;
  Status Save(const Context& ctx, entities::UserProfile& profile) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace korvane::repository
