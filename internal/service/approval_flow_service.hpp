#pragma once

#include <memory>

#include "internal/appcontext/context.hpp"
#include "internal/contract/approval_flow.hpp"
#include "internal/entities/approval_flow.hpp"
#include "internal/repository/approval_flow_repository.hpp"
#include "internal/repository/approval_flow_step_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// Approval flow administration, as its handler uses it. Single flows come back with every relation
// loaded (department, ordered steps, approver roles and users).
class ApprovalFlowServiceImpl final {
 public:
  ApprovalFlowServiceImpl(std::shared_ptr<const repository::ApprovalFlowRepositoryInterface> flows,
                          std::shared_ptr<const repository::ApprovalFlowStepRepositoryInterface> steps,
                          std::shared_ptr<const repository::TxManager> tx)
      : flows_(std::move(flows)), steps_(std::move(steps)), tx_(std::move(tx)) {}

  // Stores the flow and its steps in one transaction, then reads it back. A step without an approver
  // fails the whole write with "unsupported data".
  Result<entities::ApprovalFlow> CreateApprovalFlow(const Context& ctx,
                                                    const contract::ApprovalFlowRequest& request) const;
  Result<entities::ApprovalFlow> GetApprovalFlow(const Context& ctx, const Uuid& id) const;
  Result<entities::ApprovalFlow> GetApprovalFlowByDepartment(const Context& ctx,
                                                             const Uuid& department_id) const;
  // Writes the flow row and replaces its steps as a whole, in one transaction, then reads it back.
  Result<entities::ApprovalFlow> UpdateApprovalFlow(const Context& ctx, const Uuid& id,
                                                    const contract::ApprovalFlowRequest& request) const;
  Status DeleteApprovalFlow(const Context& ctx, const Uuid& id) const;
  Result<contract::ListApprovalFlowsResponse> ListApprovalFlows(
      const Context& ctx, const contract::ListApprovalFlowsRequest& request) const;

 private:
  // Inserts the request's steps for the flow, in request order (inside the caller's transaction).
  Status CreateSteps(const Context& ctx, const Uuid& flow_id, const contract::ApprovalFlowRequest& request) const;

  std::shared_ptr<const repository::ApprovalFlowRepositoryInterface> flows_;
  std::shared_ptr<const repository::ApprovalFlowStepRepositoryInterface> steps_;
  std::shared_ptr<const repository::TxManager> tx_;
};

}  // namespace korvane::service
