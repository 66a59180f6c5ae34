/*
 * Turns a set of department ids into user and department pairs with one statement, leaving out
 * links whose removed_at is set.
 */
#include "internal/repository/user_department_repository.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

Result<std::vector<UserDepartmentPair>> UserDepartmentRepository::ListActiveByDepartmentIDs(
    const Context& ctx, const std::vector<Uuid>& department_ids) {
  std::vector<UserDepartmentPair> out;
  // An empty set matches nothing, so it is answered without a statement.
  if (department_ids.empty()) return out;
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx,
                        "SELECT user_id, department_id FROM user_department WHERE department_id = ANY(?) AND "
                        "removed_at IS NULL",
                        department_ids);
  if (!rows) return Fail(rows.error());
  // Sized first so that row r parses straight into out[r]; one unreadable id fails the whole call.
  out.resize(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    if (auto s = db::FromText(rows->Text(r, 0), out[r].user_id); !s) return Fail(s.error());
    if (auto s = db::FromText(rows->Text(r, 1), out[r].department_id); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace korvane::repository
