#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "internal/db/postgres.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::repository {

using appcontext::Context;

struct UserDepartmentPair {
  Uuid user_id;
  Uuid department_id;
};

class UserDepartmentRepositoryInterface {
 public:
  virtual ~UserDepartmentRepositoryInterface() = default;
  // Current members of the departments; a user in two of them is listed twice.
  virtual Result<std::vector<UserDepartmentPair>> ListActiveByDepartmentIDs(const Context& ctx,
                                                                            const std::vector<Uuid>& department_ids) = 0;
};

// Joins the caller's transaction when the context carries one.
class UserDepartmentRepository final : public UserDepartmentRepositoryInterface {
 public:
  explicit UserDepartmentRepository(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  Result<std::vector<UserDepartmentPair>> ListActiveByDepartmentIDs(const Context& ctx,
                                                                    const std::vector<Uuid>& department_ids) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace korvane::repository
