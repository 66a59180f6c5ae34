#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/db/postgres.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/entities/user.hpp"

namespace korvane::repository {

using appcontext::Context;

// What the access check needs to know about a caller, read in one statement.
struct UserAccess {
  Uuid id;
  std::string email;
  bool is_active = false;
  std::optional<Uuid> first_department_id;
  std::vector<std::string> held_role_codes;  // roles not removed, at the time of the read
};

struct UserFilter {
  std::optional<std::string> search = {};
  std::optional<std::string> role_code = {};
  std::optional<bool> is_active = {};
  std::int64_t limit = 10;
  std::int64_t offset = 0;
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // The user with its profile and every linked department (removed memberships included).
  virtual Result<entities::User> GetByID(const Context& ctx, const Uuid& id) = 0;
  virtual Result<entities::User> GetByEmail(const Context& ctx, const std::string& email) = 0;
  // GetByID and GetRolesByUserID in one statement.
  virtual Result<std::pair<entities::User, std::vector<entities::Role>>> GetWithRolesByID(const Context& ctx,
                                                                                          const Uuid& id) = 0;
  // The user's profile and current roles in one statement; "record not found" without a profile.
  virtual Result<std::pair<entities::UserProfile, std::vector<entities::Role>>> GetProfileWithRoles(
      const Context& ctx, const Uuid& user_id) = 0;
  virtual Result<UserAccess> GetAccessByID(const Context& ctx, const Uuid& id) = 0;
  virtual Status UpdatePassword(const Context& ctx, const std::string& password_hash, const Uuid& id) = 0;
  // Current roles, a role held twice listed twice.
  virtual Result<std::vector<entities::Role>> GetRolesByUserID(const Context& ctx, const Uuid& user_id) = 0;
  // Permissions of the current roles, each once.
  virtual Result<std::vector<entities::Permission>> GetPermissionsByUserID(const Context& ctx, const Uuid& user_id) = 0;
  // Current roles (id, name and code only) per user; users without roles have no entry.
  virtual Result<std::unordered_map<Uuid, std::vector<entities::Role>>> GetRolesByUserIDs(
      const Context& ctx, const std::vector<Uuid>& user_ids) = 0;
  // One page of the matching users as rows, with their current roles, and the number of all matching
  // users (see entities::UserListRows): one statement whatever the page size, two for a page past the end.
  virtual Result<entities::UserListRows> ListPageRows(const Context& ctx, const UserFilter& filter) = 0;
  // The current roles of the users as rows: user id, role id, name, code. No statement for no users.
  virtual Result<db::Rows> RoleRowsOfUsers(const Context& ctx, const std::vector<Uuid>& user_ids) = 0;
  // One page of the matching users (each once) and the number of all matching users.
  virtual Result<std::pair<std::vector<entities::User>, std::int64_t>> ListWithFilters(const Context& ctx,
                                                                                       const UserFilter& filter) = 0;
};

// On the caller's transaction when the context carries one (the pool hands it on), else on the pool.
class UserRepositoryImpl final : public UserRepository {
 public:
  explicit UserRepositoryImpl(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Result<entities::User> GetByID(const Context& ctx, const Uuid& id) override;
  Result<entities::User> GetByEmail(const Context& ctx, const std::string& email) override;
  Result<std::pair<entities::User, std::vector<entities::Role>>> GetWithRolesByID(const Context& ctx,
                                                                                  const Uuid& id) override;
  Result<std::pair<entities::UserProfile, std::vector<entities::Role>>> GetProfileWithRoles(
      const Context& ctx, const Uuid& user_id) override;
  Result<UserAccess> GetAccessByID(const Context& ctx, const Uuid& id) override;
  Status UpdatePassword(const Context& ctx, const std::string& password_hash, const Uuid& id) override;
  Result<std::vector<entities::Role>> GetRolesByUserID(const Context& ctx, const Uuid& user_id) override;
  Result<std::vector<entities::Permission>> GetPermissionsByUserID(const Context& ctx, const Uuid& user_id) override;
  Result<std::unordered_map<Uuid, std::vector<entities::Role>>> GetRolesByUserIDs(
      const Context& ctx, const std::vector<Uuid>& user_ids) override;
  Result<std::pair<std::vector<entities::User>, std::int64_t>> ListWithFilters(const Context& ctx,
                                                                               const UserFilter& filter) override;
  Result<entities::UserListRows> ListPageRows(const Context& ctx, const UserFilter& filter) override;
  Result<db::Rows> RoleRowsOfUsers(const Context& ctx, const std::vector<Uuid>& user_ids) override;

 private:
  Result<entities::User> GetOne(const Context& ctx, std::string_view where, const std::string& value);
  // The number of users the filter matches (the conditions are the filter's, as MatchingUsers makes them).
  Result<std::int64_t> CountMatching(const Context& ctx, const UserFilter& filter, const db::Conditions& where);
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
