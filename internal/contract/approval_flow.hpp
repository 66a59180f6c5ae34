/*
 * Defines what clients send to and receive from the approval flow routes, with a schema of each
 * record for the API document. A JSON body is decoded by from_json into a request whose defaults
 * stand for members not given; the list request comes from the query string instead. Answers go
 * out through to_json, a list holding flows and a flow its steps. A member added to a record also
 * needs its line in the matching conversion and schema, since nothing here links them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/user.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

// ---- request bodies ---------------------------------------------------------------------------------
// Strict about types (a string where a number belongs, a fraction for an integer, a malformed UUID: the
// body does not decode), lenient about unknown members; absent and null members mean "not given".

struct ApprovalFlowStepRequest {
  // An omitted number decodes as 0, so a missing step_order and an explicit 0 look the same.
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;
  // Decoding checks only the form of the two approver ids: both, one or neither may be set.
  std::optional<Uuid> approver_role_id;
  std::optional<Uuid> approver_user_id;
  bool required = false;
};

// The create and update body.
struct ApprovalFlowRequest {
  // Stays the nil id when not given; decoding does not refuse that.
  Uuid department_id;
  std::string name;
  // Unset and an empty string stay distinct.
  std::optional<std::string> description;
  // Leaving is_active out reads as false, in an update too.
  bool is_active = false;
  std::vector<ApprovalFlowStepRequest> steps;
};

// Has no steps member, so steps in the body are ignored like other unknown members.
struct CloneApprovalFlowRequest {
  Uuid department_id;
  std::string name;
};

// Built by the handler from the query string.
struct ListApprovalFlowsRequest {
  std::int64_t limit = 10;
  // The query carries page, counted from 1, instead: at 10 rows a page, page 3 starts at offset
  // 20.
  std::int64_t offset = 0;
  std::optional<Uuid> department_id;
  // Unset is no filter, which false is not: false asks for inactive flows.
  std::optional<bool> is_active;
};

// nlohmann finds these by argument-dependent lookup, so they must stay in the namespace of the
// records.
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
  // Written as stored, not counted from items, so whoever fills the record must set it.
  std::int64_t total = 0;
};

void to_json(Json& j, const ApprovalFlowStepResponse& r);
void to_json(Json& j, const ApprovalFlowResponse& r);
void to_json(Json& j, const ListApprovalFlowsResponse& r);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Query DescribeQuery(schema::Of<ListApprovalFlowsRequest>) {
  return schema::Query()
      .Param<std::int64_t>("page", "from 1")
      .Param<std::int64_t>("limit", "rows per page")
      .Param<Uuid>("department_id", "a text that is no UUID is no filter")
      .ParamSchema("is_active", schema::OneOf({"true", "false"}), "anything else is no filter");
}
inline schema::Object Describe(schema::Of<ApprovalFlowStepRequest>) {
  // Everything is Optional because from_json accepts a body without these members.
  return schema::Object()
      .Optional<std::int64_t>("step_order")
      .Optional<std::int64_t>("parallel_group")
      .Optional<std::optional<Uuid>>("approver_role_id")
      .Optional<std::optional<Uuid>>("approver_user_id")
      .Optional<bool>("required");
}
inline schema::Object Describe(schema::Of<ApprovalFlowRequest>) {
  return schema::Object()
      .Optional<Uuid>("department_id")
      .Optional<std::string>("name")
      .Optional<std::optional<std::string>>("description")
      .Optional<bool>("is_active")
      .Optional<std::vector<ApprovalFlowStepRequest>>("steps");
}
inline schema::Object Describe(schema::Of<CloneApprovalFlowRequest>) {
  return schema::Object()
      .Optional<Uuid>("department_id")
      .Optional<std::string>("name");
}
inline schema::Object Describe(schema::Of<ApprovalFlowStepResponse>) {
  // The approver members are Optional because to_json drops their keys when unset.
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::int64_t>("step_order")
      .Required<std::int64_t>("parallel_group")
      .Optional<std::optional<Uuid>>("approver_role_id")
      .Optional<std::optional<RoleResponse>>("approver_role")
      .Optional<std::optional<Uuid>>("approver_user_id")
      .Optional<std::optional<UserResponse>>("approver_user")
      .Required<bool>("required")
      .Optional<Time>("created_at")
      .Optional<Time>("updated_at");
}
inline schema::Object Describe(schema::Of<ApprovalFlowResponse>) {
  // steps is Optional although it is a plain vector, because to_json drops an empty one.
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("department_id")
      .Optional<std::optional<DepartmentResponse>>("department")
      .Required<std::string>("name")
      .Optional<std::optional<std::string>>("description")
      .Required<bool>("is_active")
      .Optional<std::vector<ApprovalFlowStepResponse>>("steps")
      .Optional<Time>("created_at")
      .Optional<Time>("updated_at");
}
inline schema::Object Describe(schema::Of<ListApprovalFlowsResponse>) {
  return schema::Object()
      .Required<std::vector<ApprovalFlowResponse>>("items")
      .Required<std::int64_t>("total");
}

}  // namespace korvane::contract
