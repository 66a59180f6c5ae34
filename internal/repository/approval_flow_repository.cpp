/*
 * Stores approval flows and reads them back together with their related rows. A read first selects
 * the flow rows, then LoadAll collects their ids, fetches departments and steps for all of them at
 * once, and attaches the results through hash maps. Single reads and listings share these loaders,
 * a single flow being passed as a list of one; only single reads also load the approvers. Each
 * public read takes its executor from the context once and passes it down, so all its statements
 * go through the same one.
 */
#include "internal/repository/approval_flow_repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::ApprovalFlow;
using entities::ApprovalFlowStep;
using entities::Department;
using entities::Role;
using entities::User;

namespace {

// Ties of step_order and parallel_group fall back to the id, so every read gives one order.
constexpr std::string_view kStepOrder =
    "approval_flow_steps.step_order ASC, approval_flow_steps.parallel_group ASC, approval_flow_steps.id ASC";
// An approver's public columns: the password hash is never read here.
constexpr std::string_view kApproverUsersSql =
    "SELECT users.id, users.name, users.email, users.is_active, users.created_at, users.updated_at FROM users "
    "WHERE users.id = ANY(?)";
constexpr std::string_view kDeleteSql = "DELETE FROM approval_flows WHERE id = ?";

// Each distinct key once, in first-seen order.
template <class T, class F>
std::vector<Uuid> Keys(const std::vector<T>& rows, F&& key_of) {
  // The vector keeps the order and the set only answers whether a key was seen: departments A, B,
  // A give A, B.
  std::vector<Uuid> keys;
  std::unordered_set<Uuid> seen;
  for (const auto& row : rows) {
    std::optional<Uuid> key = key_of(row);
    // A row without a key, such as a step with no approver user, adds nothing.
    if (key && seen.insert(*key).second) keys.push_back(*key);
  }
  return keys;
}

// Takes the rows by value so that they can be moved into the map. Should an id occur twice, the
// first row stays, because emplace does not overwrite.
template <class T>
std::unordered_map<Uuid, T> ById(std::vector<T> rows) {
  std::unordered_map<Uuid, T> out;
  for (auto& row : rows) {
    // The id is copied out first, so the key does not depend on a row that is moved from in the
    // same call.
    Uuid id = row.id;
    out.emplace(id, std::move(row));
  }
  return out;
}

Status LoadDepartments(db::Executor& ex, const Context& ctx, std::vector<ApprovalFlow>& flows) {
  auto keys = Keys(flows, [](const ApprovalFlow& f) { return std::optional<Uuid>(f.department_id); });
  auto departments = db::FindIn<Department>(ex, ctx, "id", keys);
  if (!departments) return Fail(departments.error());
  auto by_id = ById(std::move(*departments));
  // The department is copied, not moved, because several flows may belong to the same one. A flow
  // whose department is not found is left without it, and this is no error.
  for (auto& flow : flows)
    if (auto it = by_id.find(flow.department_id); it != by_id.end()) flow.department = it->second;
  return Ok();
}

Status LoadApprovers(db::Executor& ex, const Context& ctx, std::vector<ApprovalFlowStep>& steps) {
  auto role_keys = Keys(steps, [](const ApprovalFlowStep& s) { return s.approver_role_id; });
  auto user_keys = Keys(steps, [](const ApprovalFlowStep& s) { return s.approver_user_id; });
  auto roles = db::FindIn<Role>(ex, ctx, "id", role_keys);
  if (!roles) return Fail(roles.error());
  // Starts as a successful empty list, so when no step names a user the query is skipped and the
  // code below still works unchanged.
  Result<std::vector<User>> users = std::vector<User>{};
  if (!user_keys.empty()) users = db::Find<User>(ex, ctx, kApproverUsersSql, user_keys);
  if (!users) return Fail(users.error());
  auto roles_by_id = ById(std::move(*roles));
  auto users_by_id = ById(std::move(*users));
  // Role and user are looked up independently, so a step may have either, both or neither. They
  // are copied because several steps can name the same approver.
  for (auto& step : steps) {
    if (step.approver_role_id)
      if (auto it = roles_by_id.find(*step.approver_role_id); it != roles_by_id.end()) step.approver_role = it->second;
    if (step.approver_user_id)
      if (auto it = users_by_id.find(*step.approver_user_id); it != users_by_id.end()) step.approver_user = it->second;
  }
  return Ok();
}

// The steps of every flow in one statement (and, when asked, their approvers in one statement per kind).
Status LoadSteps(db::Executor& ex, const Context& ctx, std::vector<ApprovalFlow>& flows, bool with_approvers) {
  auto keys = Keys(flows, [](const ApprovalFlow& f) { return std::optional<Uuid>(f.id); });
  auto steps = db::FindIn<ApprovalFlowStep>(ex, ctx, "flow_id", keys, kStepOrder);
  if (!steps) return Fail(steps.error());
  // The approvers are attached while the steps are still one flat list; the grouping below moves
  // them out of it.
  if (with_approvers)
    if (auto s = LoadApprovers(ex, ctx, *steps); !s) return s;
  // The statement sorts the steps across all flows, so each flow's list is in step order only as
  // long as the grouping keeps the rows' sequence.
  auto by_flow = db::GroupBy<ApprovalFlowStep, Uuid>(std::move(*steps), &ApprovalFlowStep::flow_id);
  for (auto& flow : flows)
    if (auto it = by_flow.find(flow.id); it != by_flow.end()) flow.steps = std::move(it->second);
  return Ok();
}

Status LoadAll(db::Executor& ex, const Context& ctx, std::vector<ApprovalFlow>& flows, bool with_approvers) {
  // An empty page needs no further statements.
  if (flows.empty()) return Ok();
  if (auto s = LoadDepartments(ex, ctx, flows); !s) return s;
  return LoadSteps(ex, ctx, flows, with_approvers);
}

}  // namespace

// Reads the first flow matching the condition and loads all its relations. The condition is SQL
// text with exactly one placeholder, filled by arg; values belong in arg, not in the text.
Result<ApprovalFlow> ApprovalFlowRepository::FirstWithRelations(const Context& ctx, std::string_view where,
                                                                const Uuid& arg) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  auto flow = db::First<ApprovalFlow>(ex, ctx, where, arg);
  if (!flow) return Fail(flow.error());
  std::vector<ApprovalFlow> one{std::move(*flow)};
  if (auto s = LoadAll(ex, ctx, one, true); !s) return Fail(s.error());
  // front() is a reference into the local vector, so without the move the flow and its steps would
  // be copied.
  return std::move(one.front());
}

Result<ApprovalFlow> ApprovalFlowRepository::Get(const Context& ctx, const Uuid& id) const {
  return FirstWithRelations(ctx, "approval_flows.id = ?", id);
}

Result<ApprovalFlow> ApprovalFlowRepository::GetByDepartment(const Context& ctx, const Uuid& department_id) const {
  return FirstWithRelations(ctx, "approval_flows.department_id = ? AND approval_flows.is_active = true",
                            department_id);
}

Status ApprovalFlowRepository::Create(const Context& ctx, ApprovalFlow& flow) const {
  return db::Create(DBFromContext(ctx, *db_), ctx, flow);
}

Status ApprovalFlowRepository::Update(const Context& ctx, const ApprovalFlow& flow) const {
  auto updated = db::UpdateFromRecord(DBFromContext(ctx, *db_), ctx, flow, "id = ?", flow.id);
  if (!updated) return Fail(updated.error());
  // An UPDATE that matches no row succeeds in the database, so the row count is what reveals a
  // missing flow.
  if (*updated == 0) return Fail(NotFound());
  return Ok();
}

Status ApprovalFlowRepository::Delete(const Context& ctx, const Uuid& id) const {
  auto deleted = db::Exec(DBFromContext(ctx, *db_), ctx, kDeleteSql, id);
  if (!deleted) return Fail(deleted.error());
  return Ok();
}

Result<ApprovalFlowPage> ApprovalFlowRepository::List(const Context& ctx, const std::optional<Uuid>& department_id,
                                                      const std::optional<bool>& is_active, std::int64_t limit,
                                                      std::int64_t offset) const {
  db::Executor& ex = DBFromContext(ctx, *db_);
  db::Conditions where;
  if (department_id) where.Add("approval_flows.department_id = ?", db::ToParam(*department_id));
  // A filter set to false still counts as a filter and selects the inactive flows; only an unset
  // one adds no condition.
  if (is_active) where.Add("approval_flows.is_active = ?", db::ToParam(*is_active));

  // The total is counted with the filters alone, before limit and offset: with 25 matching flows,
  // limit 10 and offset 20, the total is 25 and the page holds 5. The count must run before the
  // parameters are moved away below.
  auto counted = ex.Run(ctx, db::Rebind("SELECT COUNT(*) FROM approval_flows" + where.text), where.params);
  if (!counted) return Fail(counted.error());
  ApprovalFlowPage page;
  if (auto s = db::FromText(counted->Text(0, 0), page.total); !s) return Fail(s.error());

  std::string sql =
      fmt::format("SELECT {} FROM approval_flows{} ORDER BY approval_flows.created_at DESC", db::Columns<ApprovalFlow>(),
                  where.text);
  // The filter values stay in front and the limit and offset are appended after them, matching the
  // order of the placeholders in the text.
  db::Params params = std::move(where.params);
  // A limit of 0 is sent as it is and gives an empty page with the total still filled in.
  if (limit >= 0) {
    sql += " LIMIT ?";
    params.push_back(db::ToParam(limit));
  }
  // Leaving out the clause for a negative offset also matters because PostgreSQL rejects one.
  if (offset > 0) {
    sql += " OFFSET ?";
    params.push_back(db::ToParam(offset));
  }
  auto rows = ex.Run(ctx, db::Rebind(sql), params);
  if (!rows) return Fail(rows.error());
  auto flows = db::ScanAll<ApprovalFlow>(*rows);
  if (!flows) return Fail(flows.error());
  if (auto s = LoadAll(ex, ctx, *flows, false); !s) return Fail(s.error());
  page.flows = std::move(*flows);
  return page;
}

}  // namespace korvane::repository
