#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/approval_flow_service.hpp"

namespace korvane::handler {

// The approval flow administration under /setting/approval-flows. Reads are open to every signed-in
// caller; every write (activation, deactivation and cloning included) needs an administrator.
// Activation, deactivation and cloning are composed here from the service's read, update and create.
class AdminApprovalFlowHandler final {
 public:
  explicit AdminApprovalFlowHandler(std::shared_ptr<const service::ApprovalFlowServiceImpl> service)
      : service_(std::move(service)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<const service::ApprovalFlowServiceImpl> service_;
};

}  // namespace korvane::handler
