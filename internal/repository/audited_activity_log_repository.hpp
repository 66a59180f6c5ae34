#pragma once

#include <memory>

#include "internal/repository/audit_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"

namespace korvane::repository {

// The activity logs of both letter kinds with the audit trail behind them: each row written is followed,
// in the same transaction, by the audit entry that binds it, so no write path can log a change without
// its entry.
class AuditedIncomingActivityLogRepository final : public LetterIncomingActivityLogRepositoryInterface {
 public:
  AuditedIncomingActivityLogRepository(std::shared_ptr<const LetterIncomingActivityLogRepositoryInterface> logs,
                                       std::shared_ptr<const AuditTrailWriter> audit)
      : logs_(std::move(logs)), audit_(std::move(audit)) {}
  Status Create(const Context& ctx, entities::LetterIncomingActivityLog& entry) const override;

 private:
  std::shared_ptr<const LetterIncomingActivityLogRepositoryInterface> logs_;
  std::shared_ptr<const AuditTrailWriter> audit_;
};

class AuditedOutgoingActivityLogRepository final : public LetterOutgoingActivityLogRepositoryInterface {
 public:
  AuditedOutgoingActivityLogRepository(std::shared_ptr<const LetterOutgoingActivityLogRepositoryInterface> logs,
                                       std::shared_ptr<const AuditTrailWriter> audit)
      : logs_(std::move(logs)), audit_(std::move(audit)) {}
  Status Create(const Context& ctx, entities::LetterOutgoingActivityLog& entry) const override;

 private:
  std::shared_ptr<const LetterOutgoingActivityLogRepositoryInterface> logs_;
  std::shared_ptr<const AuditTrailWriter> audit_;
};

}  // namespace korvane::repository
