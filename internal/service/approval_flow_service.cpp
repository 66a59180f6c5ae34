/*
 * Manages approval flows and their steps through two stores, flows_ and steps_. Creating and
 * updating write the flow row and its steps inside one transaction, then read the flow back so the
 * caller gets what was stored. The other operations pass straight to flows_, with the list also
 * turned into response records. Failures travel as Status or Result values, so each one is checked
 * before the next step.
 */
#include "internal/service/approval_flow_service.hpp"

#include "internal/transformer/approval_flow_transformer.hpp"

namespace korvane::service {

using entities::ApprovalFlow;
using entities::ApprovalFlowStep;

// Checks and builds every step before writing any, so one step with neither a role nor a user
// fails the call before CreateBulk. Naming both is accepted. It opens no transaction of its own:
// callers pass their transaction's context.
Status ApprovalFlowServiceImpl::CreateSteps(const Context& ctx, const Uuid& flow_id,
                                            const contract::ApprovalFlowRequest& request) const {
  std::vector<ApprovalFlowStep> steps;
  steps.reserve(request.steps.size());
  for (const auto& s : request.steps) {
    if (!s.approver_role_id && !s.approver_user_id) return Fail(UnsupportedData());
    ApprovalFlowStep step;
    step.flow_id = flow_id;
    step.step_order = s.step_order;
    step.parallel_group = s.parallel_group;
    step.approver_role_id = s.approver_role_id;
    step.approver_user_id = s.approver_user_id;
    step.required = s.required;
    steps.push_back(std::move(step));
  }
  return steps_->CreateBulk(ctx, steps);
}

Result<ApprovalFlow> ApprovalFlowServiceImpl::CreateApprovalFlow(const Context& ctx,
                                                                 const contract::ApprovalFlowRequest& request) const {
  ApprovalFlow flow;
  flow.department_id = request.department_id;
  flow.name = request.name;
  flow.description = request.description;
  flow.is_active = request.is_active;
  // The flow goes in before its steps, which carry its id. Both writes use `tx`, not the outer
  // `ctx`, to belong to the transaction.
  auto stored = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto s = flows_->Create(tx, flow); !s) return s;
    return CreateSteps(tx, flow.id, request);
  });
  if (!stored) return Fail(stored.error());
  return flows_->Get(ctx, flow.id);
}

Result<ApprovalFlow> ApprovalFlowServiceImpl::GetApprovalFlow(const Context& ctx, const Uuid& id) const {
  return flows_->Get(ctx, id);
}

Result<ApprovalFlow> ApprovalFlowServiceImpl::GetApprovalFlowByDepartment(const Context& ctx,
                                                                          const Uuid& department_id) const {
  return flows_->GetByDepartment(ctx, department_id);
}

Result<ApprovalFlow> ApprovalFlowServiceImpl::UpdateApprovalFlow(const Context& ctx, const Uuid& id,
                                                                 const contract::ApprovalFlowRequest& request) const {
  // An unknown id ends here, before anything is written. The loaded record keeps whatever the
  // request does not carry, while the four fields below are overwritten as given.
  auto flow = flows_->Get(ctx, id);
  if (!flow) return Fail(flow.error());
  flow->department_id = request.department_id;
  flow->name = request.name;
  flow->description = request.description;
  flow->is_active = request.is_active;
  // The flow row is written first: it locks the row, so concurrent replacements of one flow's steps
  // run one after the other and the later one's steps remain.
  auto stored = tx_->WithTransaction(ctx, [&](const Context& tx) -> Status {
    if (auto s = flows_->Update(tx, *flow); !s) return s;
    // Steps are replaced as a whole, not merged: without this delete the old ones would stay
    // beside the new. A request with no steps clears the list.
    if (auto s = steps_->DeleteByFlow(tx, id); !s) return s;
    return CreateSteps(tx, id, request);
  });
  if (!stored) return Fail(stored.error());
  return flows_->Get(ctx, id);
}

Status ApprovalFlowServiceImpl::DeleteApprovalFlow(const Context& ctx, const Uuid& id) const {
  return flows_->Delete(ctx, id);
}

Result<contract::ListApprovalFlowsResponse> ApprovalFlowServiceImpl::ListApprovalFlows(
    const Context& ctx, const contract::ListApprovalFlowsRequest& request) const {
  auto page = flows_->List(ctx, request.department_id, request.is_active, request.limit, request.offset);
  if (!page) return Fail(page.error());
  contract::ListApprovalFlowsResponse out;
  out.items.reserve(page->flows.size());
  for (const auto& flow : page->flows) out.items.push_back(transformer::TransformApprovalFlowToResponse(flow));
  // The total is the store's own figure, not the number of items returned here.
  out.total = page->total;
  return out;
}

}  // namespace korvane::service
