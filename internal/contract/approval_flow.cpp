/*
 * Turns approval flow bodies into request records and flow records into answers. The from_json
 * functions read through small helpers that leave the target as it is when a member is not given
 * and throw a type error when it has the wrong type, so one bad member ends the decoding of the
 * whole body. A flow decodes its steps through the step overload, and the to_json functions nest
 * the same way.
 */
#include "internal/contract/approval_flow.hpp"

#include <limits>

#include <fmt/format.h>

#include "internal/contract/request_json.hpp"

namespace korvane::contract {

namespace {

// Raises nlohmann's own type error number, 302, so it can be caught like a failed get<T>(); &j is
// the enclosing object, not the faulty member.
[[noreturn]] void Refuse(const Json& j, std::string_view key, std::string_view what) {
  throw Json::type_error::create(302, fmt::format("{} must be {}", key, what), &j);
}

void Integer(const Json& j, std::string_view key, std::int64_t& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_number_integer()) Refuse(j, key, "an integer");
  // The parser keeps non-negative integers as unsigned, so 9223372036854775808 passes the check
  // above; without this test the conversion would turn it negative.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    Refuse(j, key, "a 64-bit integer");
  out = v->get<std::int64_t>();
}

void Boolean(const Json& j, std::string_view key, bool& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_boolean()) Refuse(j, key, "a boolean");
  out = v->get<bool>();
}

void Text(const Json& j, std::string_view key, std::string& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_string()) Refuse(j, key, "a string");
  out = v->get<std::string>();
}

void Text(const Json& j, std::string_view key, std::optional<std::string>& out) {
  std::string text;
  // Checked here first because the string overload returns silently for a missing member, and out
  // would then become an empty string instead of staying unset.
  if (!request::Member(j, key)) return;
  Text(j, key, text);
  out = std::move(text);
}

void Id(const Json& j, std::string_view key, std::optional<Uuid>& out) {
  const Json* v = request::Member(j, key);
  if (!v) return;
  if (!v->is_string()) Refuse(j, key, "a UUID");
  auto id = Uuid::Parse(v->get_ref<const std::string&>());
  if (!id) Refuse(j, key, "a UUID");
  out = *id;
}

// Parses into an optional first, so a missing id leaves out as it was, the nil id in a fresh
// request.
void Id(const Json& j, std::string_view key, Uuid& out) {
  std::optional<Uuid> id;
  Id(j, key, id);
  if (id) out = *id;
}

void PutTime(Json& j, const char* key, const Time& t) { j[key] = t.ToRfc3339(); }

}  // namespace

void from_json(const Json& j, ApprovalFlowStepRequest& r) {
  Integer(j, "step_order", r.step_order);
  Integer(j, "parallel_group", r.parallel_group);
  Id(j, "approver_role_id", r.approver_role_id);
  Id(j, "approver_user_id", r.approver_user_id);
  Boolean(j, "required", r.required);
}

void from_json(const Json& j, ApprovalFlowRequest& r) {
  Id(j, "department_id", r.department_id);
  Text(j, "name", r.name);
  Text(j, "description", r.description);
  Boolean(j, "is_active", r.is_active);
  if (const Json* steps = request::Member(j, "steps")) {
    if (!steps->is_array()) Refuse(j, "steps", "a list");
    // A given list replaces the old steps, and [] empties them; without the member they stay.
    r.steps.clear();
    r.steps.reserve(steps->size());
    for (const auto& step : *steps) r.steps.push_back(step.get<ApprovalFlowStepRequest>());
  }
}

void from_json(const Json& j, CloneApprovalFlowRequest& r) {
  Id(j, "department_id", r.department_id);
  Text(j, "name", r.name);
}

void to_json(Json& j, const ApprovalFlowStepResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["step_order"] = r.step_order;
  j["parallel_group"] = r.parallel_group;
  if (r.approver_role_id) j["approver_role_id"] = r.approver_role_id->ToString();
  if (r.approver_role) j["approver_role"] = *r.approver_role;
  if (r.approver_user_id) j["approver_user_id"] = r.approver_user_id->ToString();
  if (r.approver_user) j["approver_user"] = *r.approver_user;
  j["required"] = r.required;
  PutTime(j, "created_at", r.created_at);
  PutTime(j, "updated_at", r.updated_at);
}

void to_json(Json& j, const ApprovalFlowResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["department_id"] = r.department_id.ToString();
  if (r.department) j["department"] = *r.department;
  j["name"] = r.name;
  if (r.description) j["description"] = *r.description;
  j["is_active"] = r.is_active;
  // A flow without steps has no steps key, while an empty list answer still has items as [].
  if (!r.steps.empty()) j["steps"] = r.steps;
  PutTime(j, "created_at", r.created_at);
  PutTime(j, "updated_at", r.updated_at);
}

void to_json(Json& j, const ListApprovalFlowsResponse& r) {
  j = Json::object();
  j["items"] = r.items.empty() ? Json::array() : Json(r.items);
  j["total"] = r.total;
}

}  // namespace korvane::contract
