#pragma once

#include <memory>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/letter_incoming.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

class LetterIncomingDispositionRepositoryInterface {
 public:
  virtual ~LetterIncomingDispositionRepositoryInterface() = default;
  virtual Status Create(const Context& ctx, entities::LetterIncomingDisposition& disposition) const = 0;
  // Oldest first, each with its issuing department, its target departments (each with its department),
  // its chosen actions (each with its action) and its notes (each with its user). One statement per
  // relation and level, whatever the number of dispositions; related rows come in no defined order.
  virtual Result<std::vector<entities::LetterIncomingDisposition>> ListByLetter(const Context& ctx,
                                                                                const Uuid& letter_id) const = 0;
};

class LetterIncomingDispositionRepository final : public LetterIncomingDispositionRepositoryInterface {
 public:
  explicit LetterIncomingDispositionRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, entities::LetterIncomingDisposition& disposition) const override;
  Result<std::vector<entities::LetterIncomingDisposition>> ListByLetter(const Context& ctx,
                                                                        const Uuid& letter_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterIncomingDispositionDepartmentRepositoryInterface {
 public:
  virtual ~LetterIncomingDispositionDepartmentRepositoryInterface() = default;
  // One statement; an empty list is the error "empty slice found".
  virtual Status CreateBulk(const Context& ctx,
                            std::vector<entities::LetterIncomingDispositionDepartment>& list) const = 0;
};

class LetterIncomingDispositionDepartmentRepository final
    : public LetterIncomingDispositionDepartmentRepositoryInterface {
 public:
  explicit LetterIncomingDispositionDepartmentRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status CreateBulk(const Context& ctx,
                    std::vector<entities::LetterIncomingDispositionDepartment>& list) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterDispositionActionSelectionRepositoryInterface {
 public:
  virtual ~LetterDispositionActionSelectionRepositoryInterface() = default;
  // One statement; an empty list is the error "empty slice found".
  virtual Status CreateBulk(const Context& ctx,
                            std::vector<entities::LetterDispositionActionSelection>& list) const = 0;
};

class LetterDispositionActionSelectionRepository final : public LetterDispositionActionSelectionRepositoryInterface {
 public:
  explicit LetterDispositionActionSelectionRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status CreateBulk(const Context& ctx, std::vector<entities::LetterDispositionActionSelection>& list) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterDiscussionRepositoryInterface {
 public:
  virtual ~LetterDiscussionRepositoryInterface() = default;
  // Inserts the row with the id the record carries (a nil id gets a new random one here).
  virtual Status Create(const Context& ctx, entities::LetterDiscussion& discussion) const = 0;
  // "record not found" when no row has the id.
  virtual Result<entities::LetterDiscussion> Get(const Context& ctx, const Uuid& id) const = 0;
  // Get, with the row locked until the end of the context's transaction (FOR UPDATE).
  virtual Result<entities::LetterDiscussion> GetForUpdate(const Context& ctx, const Uuid& id) const = 0;
  // Stamps edited_at now when the record has none (in the caller's record too), then writes exactly
  // message, mentions, edited_at and updated_at to the row of its id; a missing row is not an error.
  virtual Status Update(const Context& ctx, entities::LetterDiscussion& discussion) const = 0;
  // Oldest first, each with its author and the author's profile (two statements for all of them).
  virtual Result<std::vector<entities::LetterDiscussion>> ListByLetter(const Context& ctx,
                                                                       const Uuid& letter_id) const = 0;
  // The users of the ids that exist, each with its profile, in no defined order; an empty list reads
  // nothing.
  virtual Result<std::vector<entities::User>> GetUsersByIDs(const Context& ctx,
                                                            const std::vector<Uuid>& user_ids) const = 0;
};

class LetterDiscussionRepository final : public LetterDiscussionRepositoryInterface {
 public:
  explicit LetterDiscussionRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, entities::LetterDiscussion& discussion) const override;
  Result<entities::LetterDiscussion> Get(const Context& ctx, const Uuid& id) const override;
  Result<entities::LetterDiscussion> GetForUpdate(const Context& ctx, const Uuid& id) const override;
  Status Update(const Context& ctx, entities::LetterDiscussion& discussion) const override;
  Result<std::vector<entities::LetterDiscussion>> ListByLetter(const Context& ctx,
                                                               const Uuid& letter_id) const override;
  Result<std::vector<entities::User>> GetUsersByIDs(const Context& ctx,
                                                    const std::vector<Uuid>& user_ids) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
