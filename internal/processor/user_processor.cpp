/*
 * Serves user queries and changes by calling the user and profile repositories and turning the
 * stored entities into contract records with the transformer functions. A failed repository read
 * ends the method with its error, often behind a "user not found" or similar prefix, except in
 * AttachRoles, which drops it. The listing methods share two helpers: FilterOf turns a request
 * into a filter, and AttachRoles adds the roles in a second read. The only state is the two
 * repository pointers, so nothing is remembered between calls.
 */
#include "internal/processor/user_processor.hpp"

#include <limits>

#include "internal/transformer/user_transformer.hpp"
#include "internal/util/password.hpp"

namespace korvane::processor {

Result<contract::UserResponse> UserProcessorImpl::GetUserByID(const Context& ctx, const Uuid& id) {
  auto user = users_->GetWithRolesByID(ctx, id);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  contract::UserResponse out = transformer::EntityToContract(user->first);
  // The roles come back beside the user, not inside it, so they are converted separately and set
  // on the finished record.
  out.roles = transformer::RolesToContract(user->second);
  return out;
}

Result<contract::UserResponse> UserProcessorImpl::GetUserByEmail(const Context& ctx, const std::string& email) {
  auto user = users_->GetByEmail(ctx, email);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  return transformer::EntityToContract(*user);
}

Result<entities::User> UserProcessorImpl::GetUserEntityByEmail(const Context& ctx, const std::string& email) {
  auto user = users_->GetByEmail(ctx, email);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  return user;
}

Result<std::pair<contract::UserResponse, entities::User>> UserProcessorImpl::GetUserAndEntityByEmail(
    const Context& ctx, const std::string& email) {
  auto user = users_->GetByEmail(ctx, email);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  // The contract record is built before the entity is moved into the pair; the other way round it
  // would be read from an emptied user.
  auto record = transformer::EntityToContract(*user);
  return std::make_pair(std::move(record), std::move(*user));
}

Result<repository::UserAccess> UserProcessorImpl::GetUserAccess(const Context& ctx, const Uuid& id) {
  auto access = users_->GetAccessByID(ctx, id);
  if (!access) return Fail(Wrap("user not found: ", access.error()));
  return access;
}

Result<std::vector<contract::RoleResponse>> UserProcessorImpl::GetUserRoles(const Context& ctx, const Uuid& id) {
  auto roles = users_->GetRolesByUserID(ctx, id);
  // The error is passed on as it came, without the "user not found" prefix that the user reads
  // add.
  if (!roles) return Fail(roles.error());
  return transformer::RolesToContract(*roles);
}

Result<std::vector<std::string>> UserProcessorImpl::GetUserPermissionCodes(const Context& ctx, const Uuid& id) {
  auto permissions = users_->GetPermissionsByUserID(ctx, id);
  if (!permissions) return Fail(permissions.error());
  std::vector<std::string> codes;
  codes.reserve(permissions->size());
  // The codes keep the order of the permissions read, and a code that occurs twice there is
  // answered twice.
  for (const auto& p : *permissions) codes.push_back(p.code);
  return codes;
}

Result<contract::UserProfileResponse> UserProcessorImpl::GetUserProfile(const Context& ctx, const Uuid& id) {
  auto profile = users_->GetProfileWithRoles(ctx, id);
  if (!profile) return Fail(profile.error());
  contract::UserProfileResponse out = transformer::ProfileToContract(profile->first);
  out.roles = transformer::RolesToContract(profile->second);
  return out;
}

Result<contract::UserProfileResponse> UserProcessorImpl::UpdateUserProfile(
    const Context& ctx, const Uuid& id, const contract::UpdateUserProfileRequest& request) {
  // Only the fields of the request are written; the rest of a stored profile stays as it is, so two
  // updates at once neither fail on the missing row nor write back each other's old values.
  entities::UserProfile profile = transformer::ProfileUpdateToEntity(std::nullopt, id, request);
  // A failed save ends here, so the request's values are never answered as if they had been
  // stored.
  if (auto saved = profiles_->Save(ctx, profile); !saved) return Fail(saved.error());
  // The answer is the stored profile with the request's fields as given (an empty full name is
  // answered, though not stored).
  profile = transformer::ProfileUpdateToEntity(profile, id, request);
  return transformer::ProfileToContract(profile);
}

// Checks the current password against the stored hash, then hashes the new one and stores that
// hash. Each step returns on failure, and the only write comes last, so an earlier failure leaves
// the old password in force.
Status UserProcessorImpl::ChangePassword(const Context& ctx, const Uuid& id,
                                         const contract::ChangePasswordRequest& request) {
  auto user = users_->GetByID(ctx, id);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  if (!util::CheckPassword(request.current_password, user->password_hash))
    return Fail(ErrorKind::kInvalid, "current password is incorrect");
  auto hash = util::HashPassword(request.new_password);
  if (!hash) return Fail(Wrap("failed to hash new password: ", hash.error()));
  if (auto updated = users_->UpdatePassword(ctx, *hash, id); !updated)
    return Fail(Wrap("failed to update password: ", updated.error()));
  return Ok();
}

namespace {

// Builds the filter for both ListUsersWithFilters and ListUserRows, so the same request selects
// the same page in either form.
repository::UserFilter FilterOf(const contract::ListUsersRequest& request) {
  repository::UserFilter filter;
  filter.search = request.search;
  filter.role_code = request.role_code;
  filter.is_active = request.is_active;
  // A limit of zero or less becomes 10. This has to be settled before the offset is worked out,
  // because the overflow test below divides by the limit.
  filter.limit = request.limit > 0 ? request.limit : 10;
  // A page far beyond the end saturates instead of overflowing: it is simply empty.
  filter.offset = 0;
  // Pages count from 1: page 3 with a limit of 20 gives 20 * 2 = 40, while page 1, 0 or a negative
  // page keeps offset 0. The test divides instead of multiplying, since the product itself could
  // overflow.
  if (request.page > 1)
    filter.offset = request.page - 1 > std::numeric_limits<std::int64_t>::max() / filter.limit
                        ? std::numeric_limits<std::int64_t>::max()
                        : filter.limit * (request.page - 1);
  return filter;
}

}  // namespace

// Fills in the roles of a whole page with one read, changing the records in place: the ids are
// collected, the roles are fetched as a map by user id, and each user is looked up in it.
void UserProcessorImpl::AttachRoles(const Context& ctx, std::vector<contract::UserResponse>& users) {
  std::vector<Uuid> ids;
  ids.reserve(users.size());
  for (const auto& u : users) ids.push_back(u.id);
  auto roles = users_->GetRolesByUserIDs(ctx, ids);
  if (!roles) return;  // the users are answered without roles
  // A user with no entry in the map is left as it was.
  for (auto& u : users)
    if (auto it = roles->find(u.id); it != roles->end()) u.roles = transformer::RolesToContract(it->second);
}

Result<std::pair<std::vector<contract::UserResponse>, std::int64_t>> UserProcessorImpl::ListUsersWithFilters(
    const Context& ctx, const contract::ListUsersRequest& request) {
  const repository::UserFilter filter = FilterOf(request);
  auto page = users_->ListWithFilters(ctx, filter);
  if (!page) return Fail(Wrap("failed to get users: ", page.error()));
  auto users = transformer::EntitiesToContracts(page->first);
  // A failed role read does not fail the listing, because AttachRoles reports nothing back.
  AttachRoles(ctx, users);
  return std::make_pair(std::move(users), page->second);
}

Result<std::vector<contract::UserResponse>> UserProcessorImpl::GetActiveUsersForMention(
    const Context& ctx, const std::optional<std::string>& search, int limit) {
  repository::UserFilter filter;
  filter.search = search;
  filter.is_active = true;
  // The limit is handed on as given; the default of 10 belongs to FilterOf, which is not used
  // here.
  filter.limit = limit;
  filter.offset = 0;
  auto page = users_->ListWithFilters(ctx, filter);
  if (!page) return Fail(Wrap("failed to get active users: ", page.error()));
  auto users = transformer::EntitiesToContracts(page->first);
  AttachRoles(ctx, users);
  return users;
}

Result<entities::UserListRows> UserProcessorImpl::ListUserRows(const Context& ctx,
                                                              const contract::ListUsersRequest& request) {
  // The rows are returned unconverted and AttachRoles is not called, since they already carry
  // their roles.
  auto page = users_->ListPageRows(ctx, FilterOf(request));
  if (!page) return Fail(Wrap("failed to get users: ", page.error()));
  return page;
}

}  // namespace korvane::processor
