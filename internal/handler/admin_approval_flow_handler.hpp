#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/approval_flow_service.hpp"

namespace korvane::handler {

// The approval flow administration under /setting/approval-flows. Activation, deactivation and cloning
// are composed here from the service's read, update and create.
class AdminApprovalFlowHandler final : public router::AdminApprovalFlowHandlerInterface {
 public:
  explicit AdminApprovalFlowHandler(std::shared_ptr<const service::ApprovalFlowService> service)
      : service_(std::move(service)) {}

  void CreateApprovalFlow(router::HttpContext& c) const override;
  void ListApprovalFlows(router::HttpContext& c) const override;
  void GetApprovalFlow(router::HttpContext& c) const override;
  void GetApprovalFlowByDepartment(router::HttpContext& c) const override;
  void UpdateApprovalFlow(router::HttpContext& c) const override;
  void DeleteApprovalFlow(router::HttpContext& c) const override;
  void ActivateApprovalFlow(router::HttpContext& c) const override;
  void DeactivateApprovalFlow(router::HttpContext& c) const override;
  void CloneApprovalFlow(router::HttpContext& c) const override;

 private:
  void SetActive(router::HttpContext& c, bool active, std::string_view method) const;

  std::shared_ptr<const service::ApprovalFlowService> service_;
};

}  // namespace korvane::handler
