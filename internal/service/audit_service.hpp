/*
 * Thin layer over the audit processor: a verification is converted into a contract response, while
 * an export is handed on as the processor's own object.
 */
#pragma once

#include <memory>

#include "internal/contract/audit.hpp"
#include "internal/processor/audit_processor.hpp"

namespace korvane::service {

using appcontext::Context;

// The audit trail as administrators read it: a verification, and the entries exported.
class AuditServiceImpl final {
 public:
  explicit AuditServiceImpl(std::shared_ptr<const processor::AuditProcessor> audit) : audit_(std::move(audit)) {}

  Result<contract::AuditVerifyResponse> Verify(const Context& ctx, const repository::AuditFilter& filter) const;
  // The processor's result passes through unchanged, errors included; shared ownership lets the
  // caller keep the export after this call.
  Result<std::shared_ptr<processor::AuditExport>> Export(const Context& ctx, const repository::AuditFilter& filter,
                                                     processor::AuditExportFormat format) const {
    return audit_->Export(ctx, filter, format);
  }

 private:
  std::shared_ptr<const processor::AuditProcessor> audit_;
};

}  // namespace korvane::service
