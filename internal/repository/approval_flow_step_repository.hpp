#pragma once

#include <memory>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/approval_flow.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

// The step writes of the flow administration; steps are always replaced as a whole.
class ApprovalFlowStepRepositoryInterface {
 public:
  virtual ~ApprovalFlowStepRepositoryInterface() = default;
  // One INSERT of all the rows (nothing for an empty list); ids and defaults are read back.
  virtual Status CreateBulk(const Context& ctx, std::vector<entities::ApprovalFlowStep>& steps) const = 0;
  virtual Status DeleteByFlow(const Context& ctx, const Uuid& flow_id) const = 0;
};

// approval_flow_steps. Joins the caller's transaction when the context carries one.
class ApprovalFlowStepRepository final : public ApprovalFlowStepRepositoryInterface {
 public:
  explicit ApprovalFlowStepRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Status CreateBulk(const Context& ctx, std::vector<entities::ApprovalFlowStep>& steps) const override;
  Status DeleteByFlow(const Context& ctx, const Uuid& flow_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
