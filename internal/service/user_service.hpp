/*
 * Declares the operations on users, their profiles and passwords, plus the list of titles, as an
 * interface and its final implementation. Callers depend on the interface, while the
 * implementation shares ownership of a user processor and a title repository. Results come back by
 * value, except for the user list, which is written into a text the caller supplies and reports
 * only a Status.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/contract/user.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/title_repository.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::service {

using appcontext::Context;

class UserService {
 public:
  // Needed so that an implementation held through this interface is destroyed completely.
  virtual ~UserService() = default;
  // The list's data, {"users", "pagination"}, written to the text.
  virtual Status ListUsers(const Context& ctx, const contract::ListUsersRequest& request, util::JsonText& data) = 0;
  // The profile with the user's roles (null when they cannot be read).
  virtual Result<contract::UserProfileResponse> GetProfile(const Context& ctx, const Uuid& id) = 0;
  virtual Result<contract::UserProfileResponse> UpdateProfile(const Context& ctx, const Uuid& id,
                                                              const contract::UpdateUserProfileRequest& request) = 0;
  // The caller learns only success or failure; no profile is returned to show afterwards.
  virtual Status ChangePassword(const Context& ctx, const Uuid& id, const contract::ChangePasswordRequest& request) = 0;
  virtual Result<contract::ListTitlesResponse> ListTitles(const Context& ctx) = 0;
  // The optional keeps "no search given" distinct from an empty search string, and the
  // implementation hands both search and limit to the processor as they are.
  virtual Result<std::vector<contract::UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                                               const std::optional<std::string>& search,
                                                                               int limit) = 0;
  // The result is not optional, so a lookup cannot report a missing user as an empty success.
  virtual Result<contract::UserResponse> GetUserByID(const Context& ctx, const Uuid& id) = 0;
  virtual Result<contract::UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) = 0;
};

class UserServiceImpl final : public UserService {
 public:
  // Takes shared ownership of both collaborators by moving the arguments into the members.
  UserServiceImpl(std::shared_ptr<processor::UserProcessor> users,
                  std::shared_ptr<repository::TitleRepositoryInterface> titles)
      : users_(std::move(users)), titles_(std::move(titles)) {}

  Status ListUsers(const Context& ctx, const contract::ListUsersRequest& request, util::JsonText& data) override;
  Result<contract::UserProfileResponse> GetProfile(const Context& ctx, const Uuid& id) override;
  Result<contract::UserProfileResponse> UpdateProfile(const Context& ctx, const Uuid& id,
                                                      const contract::UpdateUserProfileRequest& request) override;
  Status ChangePassword(const Context& ctx, const Uuid& id, const contract::ChangePasswordRequest& request) override;
  Result<contract::ListTitlesResponse> ListTitles(const Context& ctx) override;
  Result<std::vector<contract::UserResponse>> GetActiveUsersForMention(const Context& ctx,
                                                                       const std::optional<std::string>& search,
                                                                       int limit) override;
  Result<contract::UserResponse> GetUserByID(const Context& ctx, const Uuid& id) override;
  Result<contract::UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) override;

 private:
  // Serves each operation here except ListTitles.
  std::shared_ptr<processor::UserProcessor> users_;
  // Used by ListTitles alone, which reads the titles without going through the processor.
  std::shared_ptr<repository::TitleRepositoryInterface> titles_;
};

}  // namespace korvane::service
