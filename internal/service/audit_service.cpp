/*
 * Runs the audit check through the processor and reshapes its findings for the response, where a
 * broken chain is part of a successful answer and not an error.
 */
#include "internal/service/audit_service.hpp"

namespace korvane::service {

Result<contract::AuditVerifyResponse> AuditServiceImpl::Verify(const Context& ctx,
                                                               const repository::AuditFilter& filter) const {
  auto checked = audit_->Verify(ctx, filter);
  if (!checked) return Fail(checked.error());
  contract::AuditVerifyResponse out;
  out.entries_checked = checked->entries_checked;
  out.chains = checked->chains;
  // Derived from first_break alone, so the flag and the reported break agree.
  out.ok = !checked->first_break;
  if (const auto& b = checked->first_break)
    out.first_break = contract::AuditBreakResponse{
        b->letter_id ? std::optional(b->letter_id->ToString()) : std::nullopt, b->seq, b->reason};
  return out;
}

}  // namespace korvane::service
