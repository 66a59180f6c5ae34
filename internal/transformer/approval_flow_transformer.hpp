#pragma once

#include "internal/contract/approval_flow.hpp"
#include "internal/entities/approval_flow.hpp"

// Approval flows as answer records.
namespace korvane::transformer {

// The flow's own fields; its department (id and name only) when loaded; its steps in stored order, each
// with its role (id and name) and its user (id, name and e-mail; everything else left empty) when loaded.
contract::ApprovalFlowResponse TransformApprovalFlowToResponse(const entities::ApprovalFlow& flow);

// A request that stores the flow again as it is, with the given state: how activation, deactivation and
// cloning carry a flow's fields and steps over.
contract::ApprovalFlowRequest ApprovalFlowToRequest(const entities::ApprovalFlow& flow, bool is_active);

}  // namespace korvane::transformer
