/*
 * Builds and runs the sorted listings of the reference catalogues and the paged department list.
 * ListSql takes the columns and table from the entity type, and each statement is kept in a
 * function-local static, so a call passes nothing but values. The catalogue lists hand the pool
 * straight to db::Find, while the department methods pick their executor from the context, so a
 * count and its page run on the same one.
 */
#include "internal/repository/master_repository.hpp"

#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::Department;
using entities::DispositionAction;
using entities::Institution;
using entities::Label;
using entities::Priority;

namespace {

// The tail goes into the SQL as it stands, so callers pass fixed text and leave values to the ?
// placeholders.
template <class T>
std::string ListSql(std::string_view where_and_order) {
  return fmt::format("SELECT {} FROM {} {}", db::Columns<T>(), T::kTable, where_and_order);
}

// The pattern of a "contains" search; the text goes in unchanged.
std::string Contains(std::string_view search) { return fmt::format("%{}%", search); }

}  // namespace

Result<std::vector<Label>> LabelRepository::List(const Context& ctx) const {
  static const std::string sql = ListSql<Label>("ORDER BY name ASC");
  return db::Find<Label>(*pool_, ctx, sql);
}

Result<std::vector<Priority>> PriorityRepository::List(const Context& ctx) const {
  static const std::string sql = ListSql<Priority>("ORDER BY level ASC");
  return db::Find<Priority>(*pool_, ctx, sql);
}

Result<std::vector<Institution>> InstitutionRepository::ListWithSearch(const Context& ctx,
                                                                       std::string_view search) const {
  static const std::string all = ListSql<Institution>("ORDER BY name ASC");
  static const std::string matching = ListSql<Institution>(
      "WHERE name ILIKE ? OR type ILIKE ? OR address ILIKE ? OR contact_person ILIKE ? ORDER BY name ASC");
  // With an empty search the pattern would be "%%", which matches any non-null text; the plain
  // statement spares the four comparisons per row.
  if (search.empty()) return db::Find<Institution>(*pool_, ctx, all);
  std::string pattern = Contains(search);
  // One ? per column, so the pattern is bound four times; another column in the WHERE needs
  // another argument here.
  return db::Find<Institution>(*pool_, ctx, matching, pattern, pattern, pattern, pattern);
}

Result<std::vector<DispositionAction>> DispositionActionRepository::List(const Context& ctx) const {
  static const std::string sql = ListSql<DispositionAction>("ORDER BY sort_order ASC NULLS LAST, label ASC");
  return db::Find<DispositionAction>(*pool_, ctx, sql);
}

Result<DepartmentPage> DepartmentRepository::List(const Context& ctx, std::string_view search, std::int64_t limit,
                                                  std::int64_t offset) const {
  // Each count must keep the same condition as its page statement below, or the total and the rows
  // would disagree.
  static const std::string count_all = "SELECT count(*) FROM departments";
  static const std::string count_matching = "SELECT count(*) FROM departments WHERE name ILIKE ?";
  static const std::string page_all = ListSql<Department>("ORDER BY name ASC, id ASC LIMIT ? OFFSET ?");
  static const std::string page_matching =
      ListSql<Department>("WHERE name ILIKE ? ORDER BY name ASC, id ASC LIMIT ? OFFSET ?");

  db::Executor& ex = DBFromContext(ctx, *pool_);
  std::string pattern = Contains(search);
  auto counted = search.empty() ? db::Query(ex, ctx, count_all) : db::Query(ex, ctx, count_matching, pattern);
  if (!counted) return Fail(counted.error());
  DepartmentPage page;
  if (auto read = db::FromText(counted->Text(0, 0), page.total); !read) return Fail(read.error());
  // With a total of 45 and a limit of 10, offset 40 still reads five rows, while offset 45 returns
  // here with the total alone.
  if (page.total == 0 || offset >= page.total) return page;  // nothing on this page: no second statement

  // This is a second statement, so a department added or removed since the count can make the two
  // differ, unless the caller's transaction reads from one snapshot.
  auto rows = search.empty() ? db::Find<Department>(ex, ctx, page_all, limit, offset)
                             : db::Find<Department>(ex, ctx, page_matching, pattern, limit, offset);
  if (!rows) return Fail(rows.error());
  page.departments = std::move(*rows);
  return page;
}

Result<Department> DepartmentRepository::GetByCode(const Context& ctx, std::string_view code) const {
  return db::First<Department>(DBFromContext(ctx, *pool_), ctx, "departments.code = ?", code);
}

}  // namespace korvane::repository
