#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/approval_flow.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

// The reads that letter workflows rely on: a flow with its department, its steps in "step_order ASC,
// parallel_group ASC" order and each step's approver role and user loaded; "record not found" if none.
class ApprovalFlowReader {
 public:
  virtual ~ApprovalFlowReader() = default;
  virtual Result<entities::ApprovalFlow> Get(const Context& ctx, const Uuid& id) const = 0;
  // The department's active flow; with several active, the one with the smallest id.
  virtual Result<entities::ApprovalFlow> GetByDepartment(const Context& ctx, const Uuid& department_id) const = 0;
};

struct ApprovalFlowPage {
  std::vector<entities::ApprovalFlow> flows;
  std::int64_t total = 0;  // all flows matching the filters
};

// The flow administration's view of the table.
class ApprovalFlowRepositoryInterface : public ApprovalFlowReader {
 public:
  // Inserts the row; the database supplies the id, which is read back into the record.
  virtual Status Create(const Context& ctx, entities::ApprovalFlow& flow) const = 0;
  // Writes department_id unless nil, name unless empty, description when set, is_active always and
  // updated_at to the row of the record's id. No such row is "record not found".
  virtual Status Update(const Context& ctx, const entities::ApprovalFlow& flow) const = 0;
  // Deletes the row only (steps stay); a missing row is no error.
  virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
  // Newest first, each with its department and ordered steps (approvers not loaded). A negative limit
  // reads every matching flow; an offset of 0 or less starts at the first.
  virtual Result<ApprovalFlowPage> List(const Context& ctx, const std::optional<Uuid>& department_id,
                                        const std::optional<bool>& is_active, std::int64_t limit,
                                        std::int64_t offset) const = 0;
};

// approval_flows, with the eager loads of its relations: one statement per relation and level, whatever
// the number of rows. Joins the caller's transaction when the context carries one.
class ApprovalFlowRepository final : public ApprovalFlowRepositoryInterface {
 public:
  explicit ApprovalFlowRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Result<entities::ApprovalFlow> Get(const Context& ctx, const Uuid& id) const override;
  Result<entities::ApprovalFlow> GetByDepartment(const Context& ctx, const Uuid& department_id) const override;
  Status Create(const Context& ctx, entities::ApprovalFlow& flow) const override;
  Status Update(const Context& ctx, const entities::ApprovalFlow& flow) const override;
  Status Delete(const Context& ctx, const Uuid& id) const override;
  Result<ApprovalFlowPage> List(const Context& ctx, const std::optional<Uuid>& department_id,
                                const std::optional<bool>& is_active, std::int64_t limit,
                                std::int64_t offset) const override;

 private:
  Result<entities::ApprovalFlow> FirstWithRelations(const Context& ctx, std::string_view where, const Uuid& arg) const;

  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
