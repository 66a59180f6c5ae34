#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/processor/letter_number_generator.hpp"
#include "internal/repository/approval_flow_repository.hpp"
#include "internal/repository/letter_outgoing_approval_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/repository/letter_search_row_writer.hpp"
#include "internal/repository/notification_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// The caller as the workflow sees them: the user and the role codes of their token.
struct Actor {
  Uuid user_id;
  std::vector<std::string> role_codes;
};

// An outgoing letter's life, in one place. Every change is one transaction that first locks the
// letter's row and then checks, on what it reads under that lock, the state the change needs: two
// changes of one letter therefore run one after the other and each decides on the other's result
// (two approvers of one stage acting at once: the second sees the first's approval and opens the next
// stage). The letter row is the only row locked before the number counter (creation, where the letter
// row does not exist yet, locks only the counter), so the lock order is always letter, then counter.
//
//   (new) ──create──▶ pending_approval ──approve (last required)──▶ approved ──send──▶ sent ──archive──▶ archived
//   (new) ──create without a flow──▶ approved
//   pending_approval ──reject──▶ draft ──submit──▶ pending_approval (a new set of approval rows)
//   draft ──delete──▶ (soft-deleted); edits and recipient or attachment changes only in draft
//
// A wrong state, a missing flow at submission or no approval of the caller is "unsupported data"; a
// missing or deleted letter is "record not found"; nothing is written in either case.
class LetterOutgoingProcessor {
 public:
  virtual ~LetterOutgoingProcessor() = default;
  // Numbers and stores the letter with its flow's approval rows, first-stage recipients, attachments and
  // the "created" log row; the letter carries its id afterwards.
  virtual Status CreateOutgoingLetter(const Context& ctx, entities::LetterOutgoing& letter,
                                      std::vector<entities::LetterOutgoingAttachment> attachments,
                                      const Uuid& user_id, const Uuid& department_id) const = 0;
  // Writes the non-empty columns of `changes` (its id names the letter) to a draft.
  virtual Status UpdateOutgoingLetter(const Context& ctx, const entities::LetterOutgoing& changes,
                                      const Uuid& user_id) const = 0;
  virtual Status DeleteOutgoingLetter(const Context& ctx, const Uuid& id, const Uuid& user_id) const = 0;
  virtual Status ProcessApprovalSubmission(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const = 0;
  virtual Status ProcessApproval(const Context& ctx, const Uuid& letter_id, const std::optional<std::string>& remarks,
                                 const Actor& actor) const = 0;
  virtual Status ProcessRejection(const Context& ctx, const Uuid& letter_id, const std::string& reason,
                                  const Actor& actor) const = 0;
  // from → to (approved → sent, sent → archived) with its log row.
  virtual Status UpdateLetterStatus(const Context& ctx, const Uuid& letter_id, std::string_view from,
                                    std::string_view to, const Uuid& user_id) const = 0;

  // Changes of a draft's recipients and attachments; a row of another letter is "unsupported data".
  virtual Status AddRecipients(const Context& ctx, const Uuid& letter_id,
                               std::vector<entities::LetterOutgoingRecipient> recipients, const Uuid& user_id) const = 0;
  // Writes the record's non-empty columns (flags can be set, never cleared); no log row.
  virtual Status UpdateRecipient(const Context& ctx, const Uuid& letter_id,
                                 const entities::LetterOutgoingRecipient& recipient) const = 0;
  virtual Status RemoveRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id,
                                 const Uuid& user_id) const = 0;
  virtual Status AddAttachments(const Context& ctx, const Uuid& letter_id,
                                std::vector<entities::LetterOutgoingAttachment> attachments,
                                const Uuid& user_id) const = 0;
  virtual Status RemoveAttachment(const Context& ctx, const Uuid& letter_id, const Uuid& attachment_id,
                                  const Uuid& user_id) const = 0;

  // Discussions, at every status of a live letter. The entry, its attachments and its log row are
  // written in one transaction; the entry carries its id afterwards.
  virtual Status CreateDiscussion(const Context& ctx, entities::LetterOutgoingDiscussion& discussion,
                                  std::vector<entities::LetterOutgoingDiscussionAttachment> attachments,
                                  const Uuid& user_id) const = 0;
  virtual Result<entities::LetterOutgoingDiscussion> GetDiscussionByID(const Context& ctx, const Uuid& id) const = 0;
  virtual Status UpdateDiscussion(const Context& ctx, entities::LetterOutgoingDiscussion& discussion) const = 0;
  virtual Status DeleteDiscussion(const Context& ctx, const Uuid& id) const = 0;

  // Reads, without a transaction.
  virtual Result<entities::LetterOutgoing> GetOutgoingLetterByID(const Context& ctx, const Uuid& id) const = 0;
  virtual Result<repository::LetterOutgoingPage> ListOutgoingLetters(const Context& ctx,
                                                                     const entities::ListOutgoingLettersFilter& filter,
                                                                     std::int64_t limit, std::int64_t offset) const = 0;
  // The letter's own row (id, number, status); "record not found" for a missing or deleted letter.
  virtual Result<entities::LetterOutgoing> GetLetterRow(const Context& ctx, const Uuid& id) const = 0;
  // The newest submission's approval rows in creation order, steps and step roles loaded; with users,
  // also the step users and the acting users with profiles.
  virtual Result<std::vector<entities::LetterOutgoingApproval>> GetApprovalsByLetter(const Context& ctx,
                                                                                    const Uuid& letter_id,
                                                                                    bool with_users) const = 0;
  virtual Result<std::vector<entities::LetterOutgoingDiscussion>> GetDiscussionsByLetter(const Context& ctx,
                                                                                        const Uuid& letter_id) const = 0;
  virtual Result<std::vector<entities::User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
};

// Whether the row is the actor's to decide: pending, its step still exists, and the step names the actor
// or a role among the actor's token role codes.
bool IsActorsApproval(const entities::LetterOutgoingApproval& approval, const Actor& actor);

struct LetterOutgoingRepositories {
  std::shared_ptr<const repository::LetterOutgoingRepositoryInterface> letters;
  std::shared_ptr<const repository::LetterOutgoingRecipientRepositoryInterface> recipients;
  std::shared_ptr<const repository::LetterOutgoingAttachmentRepositoryInterface> attachments;
  std::shared_ptr<const repository::LetterOutgoingApprovalRepositoryInterface> approvals;
  std::shared_ptr<const repository::LetterOutgoingDiscussionRepositoryInterface> discussions;
  std::shared_ptr<const repository::LetterOutgoingDiscussionAttachmentRepositoryInterface> discussion_attachments;
  std::shared_ptr<const repository::LetterOutgoingActivityLogRepositoryInterface> activity_logs;
  std::shared_ptr<const repository::ApprovalFlowReader> flows;
  // The events' notifications (none written when not wired).
  std::shared_ptr<const repository::NotificationWriterInterface> notifications;
  // A new letter's search row, written before its number is drawn. Needed by creation: the letter's
  // search triggers leave a letter stored under its provisional number to it.
  std::shared_ptr<const repository::LetterSearchRowWriterInterface> search_rows = nullptr;
};

class LetterOutgoingProcessorImpl final : public LetterOutgoingProcessor {
 public:
  LetterOutgoingProcessorImpl(LetterOutgoingRepositories repositories,
                              std::shared_ptr<const LetterNumberGenerator> numbers,
                              std::shared_ptr<const repository::TxManager> tx)
      : r_(std::move(repositories)), numbers_(std::move(numbers)), tx_(std::move(tx)) {}

  Status CreateOutgoingLetter(const Context& ctx, entities::LetterOutgoing& letter,
                              std::vector<entities::LetterOutgoingAttachment> attachments, const Uuid& user_id,
                              const Uuid& department_id) const override;
  Status UpdateOutgoingLetter(const Context& ctx, const entities::LetterOutgoing& changes,
                              const Uuid& user_id) const override;
  Status DeleteOutgoingLetter(const Context& ctx, const Uuid& id, const Uuid& user_id) const override;
  Status ProcessApprovalSubmission(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const override;
  Status ProcessApproval(const Context& ctx, const Uuid& letter_id, const std::optional<std::string>& remarks,
                         const Actor& actor) const override;
  Status ProcessRejection(const Context& ctx, const Uuid& letter_id, const std::string& reason,
                          const Actor& actor) const override;
  Status UpdateLetterStatus(const Context& ctx, const Uuid& letter_id, std::string_view from, std::string_view to,
                            const Uuid& user_id) const override;

  Status AddRecipients(const Context& ctx, const Uuid& letter_id,
                       std::vector<entities::LetterOutgoingRecipient> recipients, const Uuid& user_id) const override;
  Status UpdateRecipient(const Context& ctx, const Uuid& letter_id,
                         const entities::LetterOutgoingRecipient& recipient) const override;
  Status RemoveRecipient(const Context& ctx, const Uuid& letter_id, const Uuid& recipient_id,
                         const Uuid& user_id) const override;
  Status AddAttachments(const Context& ctx, const Uuid& letter_id,
                        std::vector<entities::LetterOutgoingAttachment> attachments,
                        const Uuid& user_id) const override;
  Status RemoveAttachment(const Context& ctx, const Uuid& letter_id, const Uuid& attachment_id,
                          const Uuid& user_id) const override;
  Status CreateDiscussion(const Context& ctx, entities::LetterOutgoingDiscussion& discussion,
                          std::vector<entities::LetterOutgoingDiscussionAttachment> attachments,
                          const Uuid& user_id) const override;
  Result<entities::LetterOutgoingDiscussion> GetDiscussionByID(const Context& ctx, const Uuid& id) const override;
  Status UpdateDiscussion(const Context& ctx, entities::LetterOutgoingDiscussion& discussion) const override;
  Status DeleteDiscussion(const Context& ctx, const Uuid& id) const override;

  Result<entities::LetterOutgoing> GetOutgoingLetterByID(const Context& ctx, const Uuid& id) const override;
  Result<repository::LetterOutgoingPage> ListOutgoingLetters(const Context& ctx,
                                                             const entities::ListOutgoingLettersFilter& filter,
                                                             std::int64_t limit, std::int64_t offset) const override;
  Result<entities::LetterOutgoing> GetLetterRow(const Context& ctx, const Uuid& id) const override;
  Result<std::vector<entities::LetterOutgoingApproval>> GetApprovalsByLetter(const Context& ctx, const Uuid& letter_id,
                                                                            bool with_users) const override;
  Result<std::vector<entities::LetterOutgoingDiscussion>> GetDiscussionsByLetter(const Context& ctx,
                                                                                const Uuid& letter_id) const override;
  Result<std::vector<entities::User>> GetUsersByIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;

 private:
  // The flow's steps as a new set of approval rows of the letter (stage m, the lowest order, "pending").
  Status CreateApprovals(const Context& tx, const Uuid& letter_id, const entities::ApprovalFlow& flow,
                         std::int64_t submission, std::vector<entities::LetterOutgoingApproval>& out) const;
  // Makes the approvers of the stage's rows recipients, each user once and only if not one already:
  // named users that exist and current holders of named roles. Rows from `primary_step` are primary.
  Status CreateStageRecipients(const Context& tx, const Uuid& letter_id,
                               const std::vector<const entities::LetterOutgoingApproval*>& stage,
                               std::string_view status, const std::optional<Uuid>& primary_step) const;
  // Locks the letter and requires one of its statuses.
  Result<entities::LetterOutgoing> LockIn(const Context& tx, const Uuid& id, std::string_view status) const;
  // The event's notifications, written in its transaction `tx`.
  Status notify(const Context& tx, std::string_view type, const Uuid& letter_id, const Uuid& actor,
                std::vector<Uuid> targets = {}, std::optional<Uuid> source = std::nullopt) const;
  Status log(const Context& tx, const Uuid& letter_id, std::string_view action, const Uuid& actor,
             std::optional<Uuid> target = std::nullopt, std::optional<std::string_view> from = std::nullopt,
             std::optional<std::string_view> to = std::nullopt) const;

  LetterOutgoingRepositories r_;
  std::shared_ptr<const LetterNumberGenerator> numbers_;
  std::shared_ptr<const repository::TxManager> tx_;
};

}  // namespace korvane::processor
