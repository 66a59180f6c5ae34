#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/query.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/entities/user.hpp"

namespace korvane::entities {

// One approver of a flow: exactly one of approver_role_id and approver_user_id is set (the API keeps it so).
struct ApprovalFlowStep {
  Uuid id;
  Uuid flow_id;
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;  // 0 on insert takes the column default, 1; NULL reads as 0
  std::optional<Uuid> approver_role_id;
  std::optional<Uuid> approver_user_id;
  bool required = false;  // stored as given, false included
  Time created_at;
  Time updated_at;

  // Loaded relations, not columns. The user carries id, name, email, is_active and times, never its hash.
  std::optional<Role> approver_role;
  std::optional<User> approver_user;

  static constexpr std::string_view kTable = "approval_flow_steps";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &ApprovalFlowStep::id, db::kKey), db::Col("flow_id", &ApprovalFlowStep::flow_id),
      db::Col("step_order", &ApprovalFlowStep::step_order),
      db::Col("parallel_group", &ApprovalFlowStep::parallel_group, db::kDbDefault),
      db::Col("approver_role_id", &ApprovalFlowStep::approver_role_id),
      db::Col("approver_user_id", &ApprovalFlowStep::approver_user_id),
      db::Col("required", &ApprovalFlowStep::required, db::kWriteAlways),
      db::Col("created_at", &ApprovalFlowStep::created_at), db::Col("updated_at", &ApprovalFlowStep::updated_at));
};

// Who must approve a department's outgoing letters, and in which order.
struct ApprovalFlow {
  Uuid id;
  Uuid department_id;
  std::string name;
  std::optional<std::string> description;
  bool is_active = false;  // stored as given, false included; NULL reads as false
  Time created_at;
  Time updated_at;

  // Loaded relations, not columns. Steps are in "step_order ASC, parallel_group ASC" order.
  std::optional<Department> department;
  std::vector<ApprovalFlowStep> steps;

  static constexpr std::string_view kTable = "approval_flows";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &ApprovalFlow::id, db::kKey), db::Col("department_id", &ApprovalFlow::department_id),
      db::Col("name", &ApprovalFlow::name), db::Col("description", &ApprovalFlow::description, db::kWriteWhenSet),
      db::Col("is_active", &ApprovalFlow::is_active, db::kWriteAlways),
      db::Col("created_at", &ApprovalFlow::created_at), db::Col("updated_at", &ApprovalFlow::updated_at));
};

// One approval of an outgoing letter, copied from a step of its flow when the letter enters approval.
// Every submission writes a complete new set, numbered by `submission`; only the newest set decides.
struct LetterOutgoingApproval {
  Uuid id;
  Uuid letter_id;
  Uuid step_id;
  std::int64_t step_order = 0;
  std::int64_t parallel_group = 0;  // 0 on insert takes the column default, 1
  bool is_required = false;         // stored as given, false included
  std::optional<Uuid> approver_id;  // the step's user at first, then whoever acted
  std::string status;               // empty on insert: the column default "pending"
  std::optional<std::string> remarks;
  std::optional<Time> acted_at;
  Time created_at;
  std::int64_t submission = 0;  // 0 on insert takes the column default, 1

  // Loaded relations, not columns: the step with its approver role and user, and the acting user.
  std::optional<ApprovalFlowStep> step;
  std::optional<User> approver;

  static constexpr std::string_view kTable = "letter_outgoing_approvals";
  static constexpr auto kColumns = std::make_tuple(
      db::Col("id", &LetterOutgoingApproval::id, db::kKey), db::Col("letter_id", &LetterOutgoingApproval::letter_id),
      db::Col("step_id", &LetterOutgoingApproval::step_id), db::Col("step_order", &LetterOutgoingApproval::step_order),
      db::Col("parallel_group", &LetterOutgoingApproval::parallel_group, db::kDbDefault),
      db::Col("is_required", &LetterOutgoingApproval::is_required),
      db::Col("approver_id", &LetterOutgoingApproval::approver_id),
      db::Col("status", &LetterOutgoingApproval::status, db::kDbDefault),
      db::Col("remarks", &LetterOutgoingApproval::remarks, db::kWriteWhenSet), db::Col("acted_at", &LetterOutgoingApproval::acted_at),
      db::Col("created_at", &LetterOutgoingApproval::created_at),
      db::Col("submission", &LetterOutgoingApproval::submission, db::kDbDefault));
};

}  // namespace korvane::entities
