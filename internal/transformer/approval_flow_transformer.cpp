/*
 * Copies approval flow entities into contract records for two purposes: an answer with nested
 * department, role and user details, and a request that carries the flow's fields and steps
 * without nested objects or timestamps. The entities are read by const reference, so the source
 * stays intact.
 */
#include "internal/transformer/approval_flow_transformer.hpp"

namespace korvane::transformer {

namespace {

contract::ApprovalFlowStepResponse StepToResponse(const entities::ApprovalFlowStep& step) {
  contract::ApprovalFlowStepResponse r;
  r.id = step.id;
  r.step_order = step.step_order;
  r.parallel_group = step.parallel_group;
  r.approver_role_id = step.approver_role_id;
  // The values are matched by position, so they have to follow the declaration order of
  // RoleResponse; the last one is left empty on purpose of showing id and name only.
  if (step.approver_role) r.approver_role = contract::RoleResponse{step.approver_role->id, step.approver_role->name, ""};
  r.approver_user_id = step.approver_user_id;
  if (step.approver_user) {
    contract::UserResponse user;
    user.id = step.approver_user->id;
    user.name = step.approver_user->name;
    user.email = step.approver_user->email;
    r.approver_user = std::move(user);
  }
  r.required = step.required;
  r.created_at = step.created_at;
  r.updated_at = step.updated_at;
  return r;
}

}  // namespace

contract::ApprovalFlowResponse TransformApprovalFlowToResponse(const entities::ApprovalFlow& flow) {
  contract::ApprovalFlowResponse r;
  r.id = flow.id;
  r.department_id = flow.department_id;
  if (flow.department) r.department = contract::DepartmentResponse{flow.department->id, flow.department->name, "", ""};
  r.name = flow.name;
  r.description = flow.description;
  r.is_active = flow.is_active;
  r.steps.reserve(flow.steps.size());
  for (const auto& step : flow.steps) r.steps.push_back(StepToResponse(step));
  r.created_at = flow.created_at;
  r.updated_at = flow.updated_at;
  return r;
}

// The state comes from the argument, not from the flow: an active flow passed with false yields an
// inactive request. The flow's own id is not carried over.
contract::ApprovalFlowRequest ApprovalFlowToRequest(const entities::ApprovalFlow& flow, bool is_active) {
  contract::ApprovalFlowRequest r;
  r.department_id = flow.department_id;
  r.name = flow.name;
  r.description = flow.description;
  r.is_active = is_active;
  r.steps.reserve(flow.steps.size());
  // These five values are also matched by position to the fields of a request step.
  for (const auto& step : flow.steps)
    r.steps.push_back({step.step_order, step.parallel_group, step.approver_role_id, step.approver_user_id, step.required});
  return r;
}

}  // namespace korvane::transformer
