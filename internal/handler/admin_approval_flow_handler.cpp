#include "internal/handler/admin_approval_flow_handler.hpp"

#include <limits>

#include <fmt/format.h>

#include "internal/logger/logger.hpp"
#include "internal/transformer/approval_flow_transformer.hpp"
#include "internal/util/response.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

using router::HttpContext;

namespace {

constexpr std::string_view kInvalidId = "invalid id";
constexpr std::string_view kInvalidDepartmentId = "invalid department_id";
constexpr std::string_view kInvalidBody = "invalid body";


void AnswerFlow(HttpContext& c, std::string_view method, const entities::ApprovalFlow& flow, int status = 200) {
  util::LogSuccess(c, method);
  util::RespondData(c, Json(transformer::TransformApprovalFlowToResponse(flow)), status);
}

// The steps of a create or update body: at least one, each naming exactly one approver. Answers 400 and
// gives false at the first step that fails.
bool CheckSteps(HttpContext& c, const contract::ApprovalFlowRequest& request) {
  if (request.steps.empty()) {
    util::RespondError(c, 400, "at least one approval step is required");
    return false;
  }
  for (std::size_t i = 0; i < request.steps.size(); ++i) {
    const auto& step = request.steps[i];
    if (!step.approver_role_id && !step.approver_user_id) {
      util::RespondError(c, 400, fmt::format("step {} must have either approver_role_id or approver_user_id", i + 1));
      return false;
    }
    if (step.approver_role_id && step.approver_user_id) {
      util::RespondError(c, 400, fmt::format("step {} cannot have both approver_role_id and approver_user_id", i + 1));
      return false;
    }
  }
  return true;
}

std::int64_t QueryInt(HttpContext& c, std::string_view name, std::string_view fallback) {
  std::string text = c.Query(name).value_or(std::string(fallback));
  return util::ParseInt(text).value_or(0);
}

// limit × (page − 1), saturated instead of overflowing for absurd query values.
std::int64_t Offset(std::int64_t page, std::int64_t limit) {
  std::int64_t previous = 0;
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(page, 1, &previous) || __builtin_mul_overflow(limit, previous, &offset))
    return (limit < 0) == (page <= 0) ? std::numeric_limits<std::int64_t>::max() : 0;
  return offset;
}

}  // namespace

void AdminApprovalFlowHandler::CreateApprovalFlow(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::CreateApprovalFlow";
  auto request = util::BindBody<contract::ApprovalFlowRequest>(c, kInvalidBody);
  if (!request || !CheckSteps(c, *request)) return;
  auto flow = service_->CreateApprovalFlow(c.Context(), *request);
  if (!flow) return util::RespondFailure(c, kMethod, flow.error());
  AnswerFlow(c, kMethod, *flow, 201);
}

void AdminApprovalFlowHandler::ListApprovalFlows(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::ListApprovalFlows";
  std::int64_t page = QueryInt(c, "page", "1");
  contract::ListApprovalFlowsRequest request;
  request.limit = QueryInt(c, "limit", "10");
  request.offset = Offset(page, request.limit);
  if (auto department = c.Query("department_id")) request.department_id = Uuid::Parse(*department);
  if (auto active = c.Query("is_active")) {
    if (*active == "true") request.is_active = true;
    if (*active == "false") request.is_active = false;
  }
  auto result = service_->ListApprovalFlows(c.Context(), request);
  if (!result) return util::RespondFailure(c, kMethod, result.error());
  logger::NewContextLogger(c.Context(), kMethod).Infof("{} -> success", kMethod);
  util::RespondData(c, Json(*result));
}

void AdminApprovalFlowHandler::GetApprovalFlow(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::GetApprovalFlow";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto flow = service_->GetApprovalFlow(c.Context(), *id);
  if (!flow) return util::RespondFailure(c, kMethod, flow.error());
  AnswerFlow(c, kMethod, *flow);
}

void AdminApprovalFlowHandler::GetApprovalFlowByDepartment(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::GetApprovalFlowByDepartment";
  auto department_id = util::PathUuid(c, "department_id", kInvalidDepartmentId);
  if (!department_id) return;
  auto flow = service_->GetApprovalFlowByDepartment(c.Context(), *department_id);
  if (!flow) return util::RespondFailure(c, kMethod, flow.error());
  AnswerFlow(c, kMethod, *flow);
}

void AdminApprovalFlowHandler::UpdateApprovalFlow(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::UpdateApprovalFlow";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto request = util::BindBody<contract::ApprovalFlowRequest>(c, kInvalidBody);
  if (!request || !CheckSteps(c, *request)) return;
  auto flow = service_->UpdateApprovalFlow(c.Context(), *id, *request);
  if (!flow) return util::RespondFailure(c, kMethod, flow.error());
  AnswerFlow(c, kMethod, *flow);
}

void AdminApprovalFlowHandler::DeleteApprovalFlow(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::DeleteApprovalFlow";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  if (auto deleted = service_->DeleteApprovalFlow(c.Context(), *id); !deleted)
    return util::RespondFailure(c, kMethod, deleted.error());
  logger::NewContextLogger(c.Context(), kMethod).Infof("{} -> success", kMethod);
  util::RespondMessage(c, "approval flow deleted");
}

// The flow stored again as it is, in the given state (the step check does not run: stored steps are
// taken as they are).
void AdminApprovalFlowHandler::SetActive(HttpContext& c, bool active, std::string_view method) const {
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto current = service_->GetApprovalFlow(c.Context(), *id);
  if (!current) return util::RespondFailure(c, method, current.error());
  auto flow = service_->UpdateApprovalFlow(c.Context(), *id, transformer::ApprovalFlowToRequest(*current, active));
  if (!flow) return util::RespondFailure(c, method, flow.error());
  AnswerFlow(c, method, *flow);
}

void AdminApprovalFlowHandler::ActivateApprovalFlow(HttpContext& c) const {
  SetActive(c, true, "AdminApprovalFlowHandler::ActivateApprovalFlow");
}

void AdminApprovalFlowHandler::DeactivateApprovalFlow(HttpContext& c) const {
  SetActive(c, false, "AdminApprovalFlowHandler::DeactivateApprovalFlow");
}

void AdminApprovalFlowHandler::CloneApprovalFlow(HttpContext& c) const {
  constexpr std::string_view kMethod = "AdminApprovalFlowHandler::CloneApprovalFlow";
  auto id = util::PathUuid(c, "id", kInvalidId);
  if (!id) return;
  auto body = util::BindBody<contract::CloneApprovalFlowRequest>(c, kInvalidBody);
  if (!body) return;
  auto source = service_->GetApprovalFlow(c.Context(), *id);
  if (!source) return util::RespondFailure(c, kMethod, source.error());
  // A new, inactive flow: the clone body's department and name, the source's description and steps.
  auto request = transformer::ApprovalFlowToRequest(*source, false);
  request.department_id = body->department_id;
  request.name = body->name;
  auto flow = service_->CreateApprovalFlow(c.Context(), request);
  if (!flow) return util::RespondFailure(c, kMethod, flow.error());
  AnswerFlow(c, kMethod, *flow, 201);
}

}  // namespace korvane::handler
