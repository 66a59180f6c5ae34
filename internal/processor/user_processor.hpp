#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/user.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"

namespace korvane::processor {

using appcontext::Context;

// Stored users turned into user records; used by sign-in, the user service and uploads.
class UserProcessor {
 public:
  virtual ~UserProcessor() = default;
  // With profile, departments and roles; "user not found: …" when the read fails.
  virtual Result<contract::UserResponse> GetUserByID(const Context& ctx, const Uuid& id) = 0;
  // With profile and departments, no roles.
  virtual Result<contract::UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) = 0;
  // The stored record, password hash included.
  virtual Result<entities::User> GetUserEntityByEmail(const Context& ctx, const std::string& email) = 0;
  // The user record and the stored record from one read (sign-in needs both).
  virtual Result<std::pair<contract::UserResponse, entities::User>> GetUserAndEntityByEmail(const Context& ctx,
                                                                                          const std::string& email) = 0;
  // Existence, activity, e-mail and first department, in one statement (the per-request access check).
  virtual Result<repository::UserAccess> GetUserAccess(const Context& ctx, const Uuid& id) = 0;
  virtual Result<std::vector<contract::RoleResponse>> GetUserRoles(const Context& ctx, const Uuid& id) = 0;
  virtual Result<std::vector<std::string>> GetUserPermissionCodes(const Context& ctx, const Uuid& id) = 0;
  // The profile with the user's current roles, in one statement.
  virtual Result<contract::UserProfileResponse> GetUserProfile(const Context& ctx, const Uuid& id) = 0;
  virtual Result<contract::UserProfileResponse> UpdateUserProfile(const Context& ctx, const Uuid& id,
                                                                  const contract::UpdateUserProfileRequest& request) = 0;
  virtual Status ChangePassword(const Context& ctx, const Uuid& id, const contract::ChangePasswordRequest& request) = 0;
  virtual Result<std::pair<std::vector<contract::UserResponse>, std::int64_t>> ListUsersWithFilters(
      const Context& ctx, const contract::ListUsersRequest& request) = 0;
  virtual Result<std::vector<contract::UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                                               const std::optional<std::string>& search,
                                                                               int limit) = 0;
  // The same page as ListUsersWithFilters as the database returned it, with the page's roles and the
  // total: one statement whatever the page size (two for a page past the end).
  virtual Result<entities::UserListRows> ListUserRows(const Context& ctx, const contract::ListUsersRequest& request) = 0;
};

class UserProcessorImpl final : public UserProcessor {
 public:
  UserProcessorImpl(std::shared_ptr<repository::UserRepository> users,
                    std::shared_ptr<repository::UserProfileRepositoryInterface> profiles)
      : users_(std::move(users)), profiles_(std::move(profiles)) {}

  Result<contract::UserResponse> GetUserByID(const Context& ctx, const Uuid& id) override;
  Result<contract::UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) override;
  Result<entities::User> GetUserEntityByEmail(const Context& ctx, const std::string& email) override;
  Result<std::pair<contract::UserResponse, entities::User>> GetUserAndEntityByEmail(const Context& ctx,
                                                                                  const std::string& email) override;
  Result<repository::UserAccess> GetUserAccess(const Context& ctx, const Uuid& id) override;
  Result<std::vector<contract::RoleResponse>> GetUserRoles(const Context& ctx, const Uuid& id) override;
  Result<std::vector<std::string>> GetUserPermissionCodes(const Context& ctx, const Uuid& id) override;
  Result<contract::UserProfileResponse> GetUserProfile(const Context& ctx, const Uuid& id) override;
  Result<contract::UserProfileResponse> UpdateUserProfile(const Context& ctx, const Uuid& id,
                                                          const contract::UpdateUserProfileRequest& request) override;
  Status ChangePassword(const Context& ctx, const Uuid& id, const contract::ChangePasswordRequest& request) override;
  Result<std::pair<std::vector<contract::UserResponse>, std::int64_t>> ListUsersWithFilters(
      const Context& ctx, const contract::ListUsersRequest& request) override;
  Result<std::vector<contract::UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                                       const std::optional<std::string>& search,
                                                                       int limit) override;
  Result<entities::UserListRows> ListUserRows(const Context& ctx, const contract::ListUsersRequest& request) override;

 private:
  void AttachRoles(const Context& ctx, std::vector<contract::UserResponse>& users);
  std::shared_ptr<repository::UserRepository> users_;
  std::shared_ptr<repository::UserProfileRepositoryInterface> profiles_;
};

}  // namespace korvane::processor
