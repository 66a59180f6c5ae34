#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/user.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

// ---- request bodies ---------------------------------------------------------------------------------
// Strict about types (a string where a number belongs, a fraction for an integer, a malformed UUID: the
// body does not decode), lenient about unknown members; absent and null members mean "not given".

struct ApprovalFlowStepRequest {
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;
  std::optional<Uuid> approver_role_id;
  std::optional<Uuid> approver_user_id;
  bool required = false;
};

// The create and update body.
struct ApprovalFlowRequest {
  Uuid department_id;
  std::string name;
  std::optional<std::string> description;
  bool is_active = false;
  std::vector<ApprovalFlowStepRequest> steps;
};

struct CloneApprovalFlowRequest {
  Uuid department_id;
  std::string name;
};

// Built by the handler from the query string.
struct ListApprovalFlowsRequest {
  std::int64_t limit = 10;
  std::int64_t offset = 0;
  std::optional<Uuid> department_id;
  std::optional<bool> is_active;
};

void from_json(const Json& j, ApprovalFlowStepRequest& r);
void from_json(const Json& j, ApprovalFlowRequest& r);
void from_json(const Json& j, CloneApprovalFlowRequest& r);

// ---- answers ----------------------------------------------------------------------------------------

struct ApprovalFlowStepResponse {
  Uuid id;
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;
  std::optional<Uuid> approver_role_id;        // left out when null
  std::optional<RoleResponse> approver_role;   // left out when not loaded
  std::optional<Uuid> approver_user_id;        // left out when null
  std::optional<UserResponse> approver_user;   // left out when not loaded
  bool required = false;
  Time created_at;
  Time updated_at;
};

struct ApprovalFlowResponse {
  Uuid id;
  Uuid department_id;
  std::optional<DepartmentResponse> department;  // left out when not loaded or missing
  std::string name;
  std::optional<std::string> description;        // left out when null
  bool is_active = false;
  std::vector<ApprovalFlowStepResponse> steps;   // left out when empty
  Time created_at;
  Time updated_at;
};

struct ListApprovalFlowsResponse {
  std::vector<ApprovalFlowResponse> items;  // [] when empty
  std::int64_t total = 0;
};

void to_json(Json& j, const ApprovalFlowStepResponse& r);
void to_json(Json& j, const ApprovalFlowResponse& r);
void to_json(Json& j, const ListApprovalFlowsResponse& r);

}  // namespace korvane::contract
