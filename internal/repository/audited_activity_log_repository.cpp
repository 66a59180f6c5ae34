/*
 * Pairs each activity-log insert with an audit entry built from the same row, for incoming and
 * outgoing letters alike. The log row goes first because the entry takes its id, and both calls
 * share one context.
 */
#include "internal/repository/audited_activity_log_repository.hpp"

namespace korvane::repository {

namespace {

// The entry of a log row: its action and actor, and a status change as the change of "status".
template <class Row>
AuditRecord RecordOf(std::string_view kind, const Row& row) {
  // The action is held as a view, so the record must not outlive the row.
  AuditRecord record{.letter_kind = kind, .letter_id = row.letter_id, .action = row.action_type,
                     .actor_user_id = row.actor_user_id, .changes = Json::object(), .log_id = row.id};
  // A missing side becomes null: a first status of "draft" gives {"status": [null, "draft"]}. With
  // neither side set, changes stays an empty object.
  if (row.from_status || row.to_status)
    record.changes["status"] = Json::array({row.from_status ? Json(*row.from_status) : Json(nullptr),
                                            row.to_status ? Json(*row.to_status) : Json(nullptr)});
  return record;
}

}  // namespace

Status AuditedIncomingActivityLogRepository::Create(const Context& ctx,
                                                    entities::LetterIncomingActivityLog& entry) const {
  // A failed insert returns before any entry is appended.
  if (auto s = logs_->Create(ctx, entry); !s) return s;
  return audit_->Append(ctx, RecordOf(kAuditIncoming, entry));
}

Status AuditedOutgoingActivityLogRepository::Create(const Context& ctx,
                                                    entities::LetterOutgoingActivityLog& entry) const {
  if (auto s = logs_->Create(ctx, entry); !s) return s;
  return audit_->Append(ctx, RecordOf(kAuditOutgoing, entry));
}

}  // namespace korvane::repository
