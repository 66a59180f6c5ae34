#pragma once

#include <memory>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/approval_flow.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

class LetterOutgoingApprovalRepositoryInterface {
 public:
  virtual ~LetterOutgoingApprovalRepositoryInterface() = default;
  // Inserts the whole set in one statement; ids and defaults are read back.
  virtual Status CreateBulk(const Context& ctx, std::vector<entities::LetterOutgoingApproval>& approvals) const = 0;
  // Writes the record's non-empty columns (the table has no updated_at).
  virtual Status Update(const Context& ctx, const entities::LetterOutgoingApproval& approval) const = 0;
  // Sets the "not_started" rows among the ids to "pending".
  virtual Status Open(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
  // The newest submission's number (0 when the letter has no rows).
  virtual Result<std::int64_t> LatestSubmission(const Context& ctx, const Uuid& letter_id) const = 0;
  // The rows of the newest submission in creation order, each with its step and the step's approver
  // role (one statement). With `with_users`, also the step's approver user and the acting user with
  // their profiles (one statement more).
  virtual Result<std::vector<entities::LetterOutgoingApproval>> ListByLetter(const Context& ctx, const Uuid& letter_id,
                                                                            bool with_users) const = 0;
};

class LetterOutgoingApprovalRepository final : public LetterOutgoingApprovalRepositoryInterface {
 public:
  explicit LetterOutgoingApprovalRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Status CreateBulk(const Context& ctx, std::vector<entities::LetterOutgoingApproval>& approvals) const override;
  Status Update(const Context& ctx, const entities::LetterOutgoingApproval& approval) const override;
  Status Open(const Context& ctx, const std::vector<Uuid>& ids) const override;
  Result<std::int64_t> LatestSubmission(const Context& ctx, const Uuid& letter_id) const override;
  Result<std::vector<entities::LetterOutgoingApproval>> ListByLetter(const Context& ctx, const Uuid& letter_id,
                                                                    bool with_users) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
