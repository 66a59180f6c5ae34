#pragma once

#include <memory>
#include <string_view>

#include "internal/repository/audit_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"

namespace korvane::repository {

// The entry of a log row: its action and actor, and a status change as the change of "status".
template <class Row>
AuditRecord AuditRecordOf(std::string_view kind, const Row& row) {
  AuditRecord record{.letter_kind = kind, .letter_id = row.letter_id, .action = row.action_type,
                     .actor_user_id = row.actor_user_id, .changes = Json::object(), .log_id = row.id};
  if (row.from_status || row.to_status)
    record.changes["status"] = Json::array({row.from_status ? Json(*row.from_status) : Json(nullptr),
                                            row.to_status ? Json(*row.to_status) : Json(nullptr)});
  return record;
}

// A letter kind's activity log with the audit trail behind it: each row written is followed, in the same
// transaction, by the audit entry that binds it, so no write path can log a change without its entry.
template <class Interface, class Row, const std::string_view* Kind>
class AuditedActivityLogRepository final : public Interface {
 public:
  AuditedActivityLogRepository(std::shared_ptr<const Interface> logs, std::shared_ptr<const AuditTrailWriter> audit)
      : logs_(std::move(logs)), audit_(std::move(audit)) {}
  Status Create(const Context& ctx, Row& entry) const override {
    if (auto s = logs_->Create(ctx, entry); !s) return s;
    return audit_->Append(ctx, AuditRecordOf(*Kind, entry));
  }

 private:
  std::shared_ptr<const Interface> logs_;
  std::shared_ptr<const AuditTrailWriter> audit_;
};

using AuditedIncomingActivityLogRepository =
    AuditedActivityLogRepository<LetterIncomingActivityLogRepositoryInterface, entities::LetterIncomingActivityLog,
                                 &kAuditIncoming>;
using AuditedOutgoingActivityLogRepository =
    AuditedActivityLogRepository<LetterOutgoingActivityLogRepositoryInterface, entities::LetterOutgoingActivityLog,
                                 &kAuditOutgoing>;

}  // namespace korvane::repository
