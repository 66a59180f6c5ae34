/*
 * Inserts and deletes the steps of approval flows through the executor found for the context.
 * Replacing a flow's steps takes both calls, so they need one surrounding transaction to succeed
 * or fail together.
 */
#include "internal/repository/approval_flow_step_repository.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

namespace {
constexpr std::string_view kDeleteByFlowSql = "DELETE FROM approval_flow_steps WHERE flow_id = ?";
}  // namespace

Status ApprovalFlowStepRepository::CreateBulk(const Context& ctx, std::vector<entities::ApprovalFlowStep>& steps) const {
  return db::CreateMany(DBFromContext(ctx, *db_), ctx, steps);
}

Status ApprovalFlowStepRepository::DeleteByFlow(const Context& ctx, const Uuid& flow_id) const {
  auto deleted = db::Exec(DBFromContext(ctx, *db_), ctx, kDeleteByFlowSql, flow_id);
  // Only a failed statement is an error; a flow without steps deletes nothing and succeeds.
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

}  // namespace korvane::repository
