#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/entities/letter_outgoing_activity_log.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/util/error.hpp"

// The tables of an outgoing letter. Every operation is one statement, or one statement plus one batched
// statement per loaded relation, on the context's connection (the caller's transaction when it has one).
// Errors of the database come back unchanged.
namespace korvane::repository {

using appcontext::Context;

// The conditions on a letter's row (letters_outgoing) that decide whether the list shows it: live, and
// for a caller who is not an administrator, one they receive (bound to their user id). The search holds
// its letters to the same ones.
inline constexpr std::string_view kOutgoingLetterLive = "letters_outgoing.deleted_at IS NULL";
// A letter on which the user is a recipient several times still counts and shows once.
inline constexpr std::string_view kOutgoingLetterReceivedBy =
    "EXISTS (SELECT 1 FROM letter_outgoing_recipients r WHERE r.letter_id = letters_outgoing.id AND r.user_id = ?)";

struct LetterOutgoingPage {
  std::vector<entities::LetterOutgoing> letters;
  std::int64_t total = 0;  // every matching letter, each once
};

class LetterOutgoingRepositoryInterface {
 public:
  virtual ~LetterOutgoingRepositoryInterface() = default;
  // Inserts the letter; its id and defaults are read back into the record.
  virtual Status Create(const Context& ctx, entities::LetterOutgoing& letter) const = 0;
  // Sends the insert of a letter (its id and registration time, created_at, chosen by the caller) whose
  // number is drawn later in the same transaction: until then it holds its provisional number
  // (ProvisionalNumber).
  virtual Status CreateUnnumbered(const Context& ctx, entities::LetterOutgoing& letter) const = 0;
  // The write of the drawn number into the letter CreateUnnumbered stored, for the statement that draws
  // it (IssueNumber), which takes the period from the letter's created_at; the stored row is read back
  // into `letter`.
  virtual DrawnWrite NumberDrawn(entities::LetterOutgoing& letter) const = 0;
  // A live letter with its priority, receiving institution, recipients (without their user or
  // department), attachments and approval rows of every submission; "record not found" otherwise.
  virtual Result<entities::LetterOutgoing> Get(const Context& ctx, const Uuid& id) const = 0;
  // The live letter's own row, locked for the rest of the caller's transaction: the first statement of
  // every change of a letter, so that changes of one letter run one after the other.
  virtual Result<entities::LetterOutgoing> Lock(const Context& ctx, const Uuid& id) const = 0;
  // Whether a live letter has the id, as its own row only.
  virtual Result<entities::LetterOutgoing> GetRow(const Context& ctx, const Uuid& id) const = 0;
  // Writes the record's non-empty columns and updated_at to the live letter.
  virtual Status Update(const Context& ctx, const entities::LetterOutgoing& letter) const = 0;
  // Sets deleted_at (and updated_at) of a live letter; a missing or deleted letter changes nothing.
  virtual Status SoftDelete(const Context& ctx, const Uuid& id) const = 0;
  virtual Status UpdateStatus(const Context& ctx, const Uuid& id, std::string_view status) const = 0;
  // One page and the total. Recipients carry their user and department; approvals carry no relation.
  virtual Result<LetterOutgoingPage> List(const Context& ctx, const entities::ListOutgoingLettersFilter& filter,
                                          std::int64_t limit, std::int64_t offset) const = 0;
  // Users (public columns) with their profiles, in no defined order; nothing for an empty list.
  virtual Result<std::vector<entities::User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
};

class LetterOutgoingRepository final : public LetterOutgoingRepositoryInterface {
 public:
  explicit LetterOutgoingRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, entities::LetterOutgoing& letter) const override;
  Status CreateUnnumbered(const Context& ctx, entities::LetterOutgoing& letter) const override;
  DrawnWrite NumberDrawn(entities::LetterOutgoing& letter) const override;
  Result<entities::LetterOutgoing> Get(const Context& ctx, const Uuid& id) const override;
  Result<entities::LetterOutgoing> Lock(const Context& ctx, const Uuid& id) const override;
  Result<entities::LetterOutgoing> GetRow(const Context& ctx, const Uuid& id) const override;
  Status Update(const Context& ctx, const entities::LetterOutgoing& letter) const override;
  Status SoftDelete(const Context& ctx, const Uuid& id) const override;
  Status UpdateStatus(const Context& ctx, const Uuid& id, std::string_view status) const override;
  Result<LetterOutgoingPage> List(const Context& ctx, const entities::ListOutgoingLettersFilter& filter,
                                  std::int64_t limit, std::int64_t offset) const override;
  Result<std::vector<entities::User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

// A user who is to become a recipient because an approval stage opened.
struct ApproverRecipient {
  Uuid user_id;
  std::optional<Uuid> role_id;  // set when the user holds the step's role rather than being named
};

class LetterOutgoingRecipientRepositoryInterface {
 public:
  virtual ~LetterOutgoingRecipientRepositoryInterface() = default;
  virtual Status Create(const Context& ctx, entities::LetterOutgoingRecipient& recipient) const = 0;
  virtual Status CreateBulk(const Context& ctx, std::vector<entities::LetterOutgoingRecipient>& recipients) const = 0;
  // Primary recipients first, then by creation time; each with its user and department.
  virtual Result<std::vector<entities::LetterOutgoingRecipient>> ListByLetter(const Context& ctx,
                                                                             const Uuid& letter_id) const = 0;
  virtual Status Update(const Context& ctx, const entities::LetterOutgoingRecipient& recipient) const = 0;
  virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
  // Whether the recipient row is one of the letter's.
  virtual Result<bool> BelongsTo(const Context& ctx, const Uuid& id, const Uuid& letter_id) const = 0;
  // The existing users among `user_ids` and the current holders of `role_ids` (user_role.removed_at NULL)
  // who are not yet recipients of the letter, in one statement.
  virtual Result<std::vector<ApproverRecipient>> ListMissingApprovers(const Context& ctx, const Uuid& letter_id,
                                                                      const std::vector<Uuid>& user_ids,
                                                                      const std::vector<Uuid>& role_ids) const = 0;
};

class LetterOutgoingRecipientRepository final : public LetterOutgoingRecipientRepositoryInterface {
 public:
  explicit LetterOutgoingRecipientRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, entities::LetterOutgoingRecipient& recipient) const override;
  Status CreateBulk(const Context& ctx, std::vector<entities::LetterOutgoingRecipient>& recipients) const override;
  Result<std::vector<entities::LetterOutgoingRecipient>> ListByLetter(const Context& ctx,
                                                                     const Uuid& letter_id) const override;
  Status Update(const Context& ctx, const entities::LetterOutgoingRecipient& recipient) const override;
  Status Delete(const Context& ctx, const Uuid& id) const override;
  Result<bool> BelongsTo(const Context& ctx, const Uuid& id, const Uuid& letter_id) const override;
  Result<std::vector<ApproverRecipient>> ListMissingApprovers(const Context& ctx, const Uuid& letter_id,
                                                              const std::vector<Uuid>& user_ids,
                                                              const std::vector<Uuid>& role_ids) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterOutgoingAttachmentRepositoryInterface {
 public:
  virtual ~LetterOutgoingAttachmentRepositoryInterface() = default;
  virtual Status CreateBulk(const Context& ctx, std::vector<entities::LetterOutgoingAttachment>& attachments) const = 0;
  virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
  // Whether the attachment row is one of the letter's.
  virtual Result<bool> BelongsTo(const Context& ctx, const Uuid& id, const Uuid& letter_id) const = 0;
};

class LetterOutgoingAttachmentRepository final : public LetterOutgoingAttachmentRepositoryInterface {
 public:
  explicit LetterOutgoingAttachmentRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status CreateBulk(const Context& ctx, std::vector<entities::LetterOutgoingAttachment>& attachments) const override;
  Status Delete(const Context& ctx, const Uuid& id) const override;
  Result<bool> BelongsTo(const Context& ctx, const Uuid& id, const Uuid& letter_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterOutgoingDiscussionRepositoryInterface {
 public:
  virtual ~LetterOutgoingDiscussionRepositoryInterface() = default;
  // Inserts the entry; the database assigns its id.
  virtual Status Create(const Context& ctx, entities::LetterOutgoingDiscussion& discussion) const = 0;
  // The entry with its author (with profile) and attachments; "record not found" otherwise.
  virtual Result<entities::LetterOutgoingDiscussion> Get(const Context& ctx, const Uuid& id) const = 0;
  // Stamps edited_at (in the caller's record too), then writes the non-empty columns and updated_at.
  virtual Status Update(const Context& ctx, entities::LetterOutgoingDiscussion& discussion) const = 0;
  // Deletes that one row; its attachments and replies stay.
  virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
  // Every entry of the letter, replies included, oldest first, with authors (with profiles) and attachments.
  virtual Result<std::vector<entities::LetterOutgoingDiscussion>> ListByLetter(const Context& ctx,
                                                                              const Uuid& letter_id) const = 0;
};

class LetterOutgoingDiscussionRepository final : public LetterOutgoingDiscussionRepositoryInterface {
 public:
  explicit LetterOutgoingDiscussionRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, entities::LetterOutgoingDiscussion& discussion) const override;
  Result<entities::LetterOutgoingDiscussion> Get(const Context& ctx, const Uuid& id) const override;
  Status Update(const Context& ctx, entities::LetterOutgoingDiscussion& discussion) const override;
  Status Delete(const Context& ctx, const Uuid& id) const override;
  Result<std::vector<entities::LetterOutgoingDiscussion>> ListByLetter(const Context& ctx,
                                                                      const Uuid& letter_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterOutgoingDiscussionAttachmentRepositoryInterface {
 public:
  virtual ~LetterOutgoingDiscussionAttachmentRepositoryInterface() = default;
  virtual Status CreateBulk(const Context& ctx,
                            std::vector<entities::LetterOutgoingDiscussionAttachment>& attachments) const = 0;
};

class LetterOutgoingDiscussionAttachmentRepository final : public LetterOutgoingDiscussionAttachmentRepositoryInterface {
 public:
  explicit LetterOutgoingDiscussionAttachmentRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status CreateBulk(const Context& ctx,
                    std::vector<entities::LetterOutgoingDiscussionAttachment>& attachments) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterOutgoingActivityLogRepositoryInterface {
 public:
  virtual ~LetterOutgoingActivityLogRepositoryInterface() = default;
  virtual Status Create(const Context& ctx, entities::LetterOutgoingActivityLog& entry) const = 0;
};

class LetterOutgoingActivityLogRepository final : public LetterOutgoingActivityLogRepositoryInterface {
 public:
  explicit LetterOutgoingActivityLogRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, entities::LetterOutgoingActivityLog& entry) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
