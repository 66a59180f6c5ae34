#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_incoming.hpp"
#include "internal/processor/activity_log_processor.hpp"
#include "internal/repository/audit_repository.hpp"
#include "internal/processor/letter_number_generator.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/letter_disposition_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_search_row_writer.hpp"
#include "internal/repository/master_repository.hpp"
#include "internal/repository/notification_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/repository/user_department_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::processor {

using appcontext::Context;

// Incoming letters: registration, reads, maintenance, dispositions and discussions. Every write runs in
// one transaction together with its activity-log rows; the acting user is the request context's.
class LetterProcessor {
 public:
  virtual ~LetterProcessor() = default;
  virtual Result<contract::IncomingLetterResponse> CreateIncomingLetter(
      const Context& ctx, const contract::CreateIncomingLetterRequest& req) const = 0;
  virtual Result<contract::IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const = 0;
  virtual Result<contract::ListIncomingLettersResponse> ListIncomingLetters(
      const Context& ctx, const contract::ListIncomingLettersRequest& req) const = 0;
  virtual Result<contract::IncomingLetterResponse> UpdateIncomingLetter(
      const Context& ctx, const Uuid& id, const contract::UpdateIncomingLetterRequest& req) const = 0;
  virtual Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const = 0;
  virtual Result<contract::ListDispositionsResponse> CreateDispositions(
      const Context& ctx, const contract::CreateLetterDispositionRequest& req) const = 0;
  virtual Result<contract::ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(
      const Context& ctx, const Uuid& letter_id) const = 0;
  virtual Result<contract::LetterDiscussionResponse> CreateDiscussion(
      const Context& ctx, const Uuid& letter_id, const contract::CreateLetterDiscussionRequest& req) const = 0;
  virtual Result<contract::LetterDiscussionResponse> UpdateDiscussion(
      const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
      const contract::UpdateLetterDiscussionRequest& req) const = 0;
};

struct LetterProcessorDeps {
  std::shared_ptr<const repository::TxManager> tx;
  std::shared_ptr<const LetterNumberGenerator> numbers;
  std::shared_ptr<const ActivityLogProcessor> activity;
  std::shared_ptr<const repository::AppSettingRepositoryInterface> settings;
  std::shared_ptr<const repository::DepartmentRepositoryInterface> departments;
  std::shared_ptr<repository::UserDepartmentRepositoryInterface> memberships;
  std::shared_ptr<const repository::LetterIncomingRepositoryInterface> letters;
  std::shared_ptr<const repository::LetterIncomingAttachmentRepositoryInterface> attachments;
  std::shared_ptr<const repository::LetterIncomingRecipientRepositoryInterface> recipients;
  std::shared_ptr<const repository::LetterIncomingDispositionRepositoryInterface> dispositions;
  std::shared_ptr<const repository::LetterIncomingDispositionDepartmentRepositoryInterface> disposition_departments;
  std::shared_ptr<const repository::LetterDispositionActionSelectionRepositoryInterface> disposition_actions;
  std::shared_ptr<const repository::LetterDiscussionRepositoryInterface> discussions;
  // The events' notifications, and the receipt of each user's first opening of a letter (none written
  // when not wired).
  std::shared_ptr<const repository::NotificationWriterInterface> notifications;
  std::shared_ptr<const repository::LetterReadRepositoryInterface> reads;
  // The letters' audit trail; the activity-log repository given to `activity` writes its entries too.
  std::shared_ptr<const repository::AuditTrailWriter> audit = nullptr;
  // A registration's search row, written before its number is drawn. Needed by registration: the
  // letter's search triggers leave a letter stored under its provisional number to it.
  std::shared_ptr<const repository::LetterSearchRowWriterInterface> search_rows = nullptr;
};

class LetterProcessorImpl final : public LetterProcessor {
 public:
  explicit LetterProcessorImpl(LetterProcessorDeps deps) : d_(std::move(deps)) {}

  Result<contract::IncomingLetterResponse> CreateIncomingLetter(
      const Context& ctx, const contract::CreateIncomingLetterRequest& req) const override;
  Result<contract::IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const override;
  Result<contract::ListIncomingLettersResponse> ListIncomingLetters(
      const Context& ctx, const contract::ListIncomingLettersRequest& req) const override;
  Result<contract::IncomingLetterResponse> UpdateIncomingLetter(
      const Context& ctx, const Uuid& id, const contract::UpdateIncomingLetterRequest& req) const override;
  Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const override;
  Result<contract::ListDispositionsResponse> CreateDispositions(
      const Context& ctx, const contract::CreateLetterDispositionRequest& req) const override;
  Result<contract::ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(
      const Context& ctx, const Uuid& letter_id) const override;
  Result<contract::LetterDiscussionResponse> CreateDiscussion(
      const Context& ctx, const Uuid& letter_id, const contract::CreateLetterDiscussionRequest& req) const override;
  Result<contract::LetterDiscussionResponse> UpdateDiscussion(
      const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
      const contract::UpdateLetterDiscussionRequest& req) const override;

 private:
  // The members of the departments configured for new letters: one (user, department) pair per user.
  std::vector<repository::UserDepartmentPair> ConfiguredRecipients(const Context& ctx) const;
  // The users an entry mentions and were not yet notified for it (the entry as stored in `tx`).
  Status NotifyMentions(const Context& tx, const Uuid& letter_id, const Uuid& entry,
                        const std::optional<Uuid>& actor) const;
  // The answer with the letter's relations read (a failed read only leaves them out).
  contract::IncomingLetterResponse Answer(const Context& ctx, entities::LetterIncoming letter) const;

  LetterProcessorDeps d_;
};

}  // namespace korvane::processor
