/*
 * Registers the approval flow routes and holds the request checks and compositions behind them. A
 * row's binder turns the request into a contract record or answers the refusal itself; the row's
 * call then goes to the service, and kAnswer turns a returned flow into its response. Activating,
 * deactivating and cloning have no service call of their own: they read a flow, rebuild a request
 * from it and send that through update or create.
 */
#include "internal/handler/admin_approval_flow_handler.hpp"

#include <limits>

#include <fmt/format.h>

#include "internal/handler/endpoint.hpp"
#include "internal/transformer/approval_flow_transformer.hpp"
#include "internal/util/strings.hpp"

namespace korvane::handler {

namespace {

constexpr std::string_view kInvalidBody = "invalid body";

// The steps of a create or update body: at least one, each naming exactly one approver. Answers 400 and
// gives false at the first step that fails.
bool CheckSteps(HttpContext& c, const contract::ApprovalFlowRequest& request) {
  // Tested apart from the loop, which would accept an empty list without looking at anything.
  if (request.steps.empty()) {
    router::RespondError(c, 400, "at least one approval step is required");
    return false;
  }
  for (std::size_t i = 0; i < request.steps.size(); ++i) {
    const auto& step = request.steps[i];
    if (!step.approver_role_id && !step.approver_user_id) {
      // Steps are numbered from 1 in the error texts, so a fault at index 0 is reported as step 1.
      router::RespondError(c, 400, fmt::format("step {} must have either approver_role_id or approver_user_id", i + 1));
      return false;
    }
    if (step.approver_role_id && step.approver_user_id) {
      router::RespondError(c, 400, fmt::format("step {} cannot have both approver_role_id and approver_user_id", i + 1));
      return false;
    }
  }
  return true;
}

// limit × (page − 1), saturated instead of overflowing for absurd query values.
std::int64_t Offset(std::int64_t page, std::int64_t limit) {
  std::int64_t previous = 0;
  std::int64_t offset = 0;
  // The subtraction overflows only for the smallest page, and || then skips the multiplication.
  // Page 3 with limit 10 gives 20; page 0 gives -10, which is returned as it is. On overflow the
  // sign of the true product decides: limit 10 with a huge page saturates to the maximum, while
  // limit 10 with a hugely negative page gives 0, as a negative offset has no use.
  if (__builtin_sub_overflow(page, 1, &previous) || __builtin_mul_overflow(limit, previous, &offset))
    return (limit < 0) == (page <= 0) ? std::numeric_limits<std::int64_t>::max() : 0;
  return offset;
}

// A create or update body whose steps pass the check.
std::optional<contract::ApprovalFlowRequest> FlowBody(HttpContext& c) {
  auto request = router::BindBody<contract::ApprovalFlowRequest>(c, kInvalidBody);
  // Both failures have already answered the request, so nullopt needs no further answer. The first
  // test also guards the dereference in the second.
  if (!request || !CheckSteps(c, *request)) return std::nullopt;
  return request;
}

std::optional<contract::ListApprovalFlowsRequest> ListQuery(HttpContext& c) {
  // kPagesRaw never refuses a value, so the result can be dereferenced unchecked; a policy with
  // kRefuse here would need a test first. Absent values give page 1 and limit 10, hence offset 0.
  auto page = endpoint::ReadPage(c, endpoint::kPagesRaw);
  contract::ListApprovalFlowsRequest request;
  request.limit = page->limit;
  request.offset = Offset(page->page, page->limit);
  if (auto department = c.Query("department_id")) request.department_id = Uuid::Parse(*department);
  // Only the exact texts "true" and "false" set the filter; anything else, "1" or "TRUE" included,
  // leaves it untouched.
  if (auto active = c.Query("is_active")) {
    if (*active == "true") request.is_active = true;
    if (*active == "false") request.is_active = false;
  }
  return request;
}

// The flow stored again as it is, in the given state (the step check does not run: stored steps are
// taken as they are).
Result<entities::ApprovalFlow> SetActive(const service::ApprovalFlowServiceImpl& s, const Context& ctx,
                                         const Uuid& id, bool active) {
  // The update takes a whole request, so the current flow is read to fill it; a failed read is
  // returned and nothing is written.
  auto current = s.GetApprovalFlow(ctx, id);
  if (!current) return current;
  return s.UpdateApprovalFlow(ctx, id, transformer::ApprovalFlowToRequest(*current, active));
}

// A new, inactive flow: the clone body's department and name, the source's description and steps.
Result<entities::ApprovalFlow> Clone(const service::ApprovalFlowServiceImpl& s, const Context& ctx,
                                     const Uuid& id, const contract::CloneApprovalFlowRequest& body) {
  auto source = s.GetApprovalFlow(ctx, id);
  if (!source) return source;
  auto request = transformer::ApprovalFlowToRequest(*source, false);
  // These overrides must follow the conversion, which builds the request from the source flow.
  request.department_id = body.department_id;
  request.name = body.name;
  return s.CreateApprovalFlow(ctx, request);
}

// Passed to Then, which applies it to a successful result and lets an error through unchanged.
constexpr auto kAnswer = transformer::TransformApprovalFlowToResponse;

// FlowBody is a plain function that cannot describe itself to the API document, so the rows using
// it pass this beside it. It changes the document only: keep it in step with what FlowBody and
// CheckSteps refuse.
const endpoint::Reads kReadsFlow = endpoint::ReadsBody<contract::ApprovalFlowRequest>() +
                                   endpoint::Refuses(400, "invalid body, or a step without exactly one approver") +
                                   endpoint::Refuses(413, "request body too large");

}  // namespace

void AdminApprovalFlowHandler::Register(const router::ApiGroups& groups) const {
  Routes r(groups.approval_flows, groups.access);
  auto s = service_;

  r.POST("", "AdminApprovalFlowHandler::CreateApprovalFlow").Admin().From(FlowBody, kReadsFlow).Created(
      [s](const Context& ctx, const auto& req) { return Then(s->CreateApprovalFlow(ctx, req), kAnswer); });
  r.GET("", "AdminApprovalFlowHandler::ListApprovalFlows").From(ListQuery, endpoint::ReadsQuery<contract::ListApprovalFlowsRequest>()).Data(
      [s](const Context& ctx, const auto& req) { return s->ListApprovalFlows(ctx, req); });
  r.GET("/department/:department_id", "AdminApprovalFlowHandler::GetApprovalFlowByDepartment")
      .Id("department_id")
      .Data([s](const Context& ctx, const Uuid& id) { return Then(s->GetApprovalFlowByDepartment(ctx, id), kAnswer); });
  r.GET("/:id", "AdminApprovalFlowHandler::GetApprovalFlow").Id().Data([s](const Context& ctx, const Uuid& id) {
    return Then(s->GetApprovalFlow(ctx, id), kAnswer);
  });
  // Inputs bind in this order, so a malformed id is refused before the body is read into a record,
  // and the call takes its arguments in the same order.
  r.PUT("/:id", "AdminApprovalFlowHandler::UpdateApprovalFlow").Admin().Id().From(FlowBody, kReadsFlow).Data(
      [s](const Context& ctx, const Uuid& id, const auto& req) {
        return Then(s->UpdateApprovalFlow(ctx, id, req), kAnswer);
      });
  r.DELETE("/:id", "AdminApprovalFlowHandler::DeleteApprovalFlow").Admin().Id().Message(
      "approval flow deleted", [s](const Context& ctx, const Uuid& id) { return s->DeleteApprovalFlow(ctx, id); });
  r.POST("/:id/activate", "AdminApprovalFlowHandler::ActivateApprovalFlow").Admin().Id().Data(
      [s](const Context& ctx, const Uuid& id) { return Then(SetActive(*s, ctx, id, true), kAnswer); });
  r.POST("/:id/deactivate", "AdminApprovalFlowHandler::DeactivateApprovalFlow").Admin().Id().Data(
      [s](const Context& ctx, const Uuid& id) { return Then(SetActive(*s, ctx, id, false), kAnswer); });
  r.POST("/:id/clone", "AdminApprovalFlowHandler::CloneApprovalFlow")
      .Admin()
      .Id()
      .Body<contract::CloneApprovalFlowRequest>()
      .Created([s](const Context& ctx, const Uuid& id, const auto& body) {
        return Then(Clone(*s, ctx, id, body), kAnswer);
      });
}

}  // namespace korvane::handler
