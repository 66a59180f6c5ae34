/*
 * Declares the handler that puts the audit routes into the router; it shares ownership of the
 * audit service, and the registered rows take their share from it.
 */
#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/audit_service.hpp"

namespace korvane::handler {

// GET /api/v1/audit/verify and /api/v1/audit/export, for administrators only.
class AuditHandler final {
 public:
  explicit AuditHandler(std::shared_ptr<const service::AuditServiceImpl> service) : service_(std::move(service)) {}
  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::AuditServiceImpl> service_;
};

}  // namespace korvane::handler
