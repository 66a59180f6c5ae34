/*
 * Stores disposition routes and reads them back with both departments attached, on whatever
 * executor DBFromContext picks for the context. The two reads share one joined SELECT and one
 * loader, which scans the route columns and then fills in the departments row by row. The writes
 * touch only the route itself and never load departments.
 */
#include "internal/repository/disposition_route_repository.hpp"

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::Department;
using entities::DispositionRoute;

namespace {

// The route's columns and its two departments as JSON objects (NULL when no department has the id).
const std::string& SelectWithDepartments() {
  // Left joins keep a route whose department row is missing. The trailing space lets callers
  // append their WHERE clause directly.
  static const std::string sql = fmt::format(
      "SELECT {}, to_json(fd) AS from_department, to_json(td) AS to_department FROM disposition_routes r "
      "LEFT JOIN departments fd ON fd.id = r.from_department_id "
      "LEFT JOIN departments td ON td.id = r.to_department_id ",
      db::ColumnsOf<DispositionRoute>("r"));
  return sql;
}

// Leaves out empty for an SQL NULL, unparsable text, a JSON null or a nil id; only a failed
// mapping onto Department is an error.
Status ReadDepartment(std::optional<std::string_view> column, std::optional<Department>& out) {
  out.reset();
  if (!column) return Ok();
  // The false argument turns off exceptions, so bad text comes back as a discarded value.
  auto object = nlohmann::ordered_json::parse(*column, nullptr, false);
  if (object.is_discarded() || object.is_null()) return Ok();
  Department department;
  if (auto read = db::FromJsonObject(object, department); !read) return read;
  if (!department.id.IsNil()) out = std::move(department);
  return Ok();
}

// The statement must start from SelectWithDepartments, whose column aliases are looked up below,
// and take key as its one parameter.
Result<std::vector<DispositionRoute>> FindWithDepartments(db::Executor& ex, const Context& ctx, const std::string& sql,
                                                          const Uuid& key) {
  auto rows = db::Query(ex, ctx, sql, key);
  if (!rows) return Fail(rows.error());
  auto routes = db::ScanAll<DispositionRoute>(*rows);
  if (!routes) return Fail(routes.error());
  int from = rows->Column("from_department");
  int to = rows->Column("to_department");
  // Index r is used for both the row and its route, which relies on ScanAll keeping one route per
  // row in row order.
  for (int r = 0; r < rows->size(); ++r) {
    auto& route = (*routes)[static_cast<std::size_t>(r)];
    if (auto read = ReadDepartment(rows->Value(r, from), route.from_department); !read) return Fail(read.error());
    if (auto read = ReadDepartment(rows->Value(r, to), route.to_department); !read) return Fail(read.error());
  }
  return routes;
}

}  // namespace

Status DispositionRouteRepository::Create(const Context& ctx, DispositionRoute& route) const {
  return db::Create(DBFromContext(ctx, *pool_), ctx, route);
}

// An id without a row gives NotFound, whereas ListByFromDept answers an empty list.
Result<DispositionRoute> DispositionRouteRepository::Get(const Context& ctx, const Uuid& id) const {
  static const std::string sql = SelectWithDepartments() + "WHERE r.id = ? ORDER BY r.id LIMIT 1";
  auto routes = FindWithDepartments(DBFromContext(ctx, *pool_), ctx, sql, id);
  if (!routes) return Fail(routes.error());
  if (routes->empty()) return Fail(NotFound());
  return std::move(routes->front());
}

// Changes only the fields the caller supplied. Since updated_at is always added, the SET list is
// never empty: with is_active alone it reads "is_active = ?, updated_at = ?", and the parameters
// are the flag, the time and the id. The time returned is the one sent as updated_at.
Result<Time> DispositionRouteRepository::Update(const Context& ctx, const DispositionRouteChanges& changes) const {
  Time now = Time::Now();
  std::vector<std::pair<std::string_view, db::Param>> columns;
  if (changes.is_active) columns.emplace_back("is_active", db::ToParam(*changes.is_active));
  if (!changes.allowed_actions.absent()) columns.emplace_back("allowed_actions", db::ToParam(changes.allowed_actions));
  columns.emplace_back("updated_at", db::ToParam(now));
  std::string set;
  db::Params params;
  for (auto& [name, value] : columns) {
    if (!set.empty()) set += ", ";
    set += fmt::format("{} = ?", name);
    // Placeholders bind by position, so each value is pushed in the same pass that writes its
    // placeholder, and the id for the WHERE clause comes last.
    params.push_back(std::move(value));
  }
  params.push_back(db::ToParam(changes.id));
  std::string sql = db::Rebind(fmt::format("UPDATE disposition_routes SET {} WHERE id = ?", set));
  auto updated = DBFromContext(ctx, *pool_).Run(ctx, sql, params);
  if (!updated) return Fail(updated.error());
  return now;
}

Result<std::vector<DispositionRoute>> DispositionRouteRepository::ListByFromDept(const Context& ctx,
                                                                                 const Uuid& from) const {
  // Inactive routes are listed too, as the source department is the only filter.
  static const std::string sql = SelectWithDepartments() + "WHERE r.from_department_id = ? ORDER BY r.to_department_id";
  return FindWithDepartments(DBFromContext(ctx, *pool_), ctx, sql, from);
}

Status DispositionRouteRepository::SetActive(const Context& ctx, const Uuid& id, bool active) const {
  auto updated =
      db::UpdateColumns<DispositionRoute>(DBFromContext(ctx, *pool_), ctx, {{"is_active", db::ToParam(active)}},
                                          "id = ?", id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

}  // namespace korvane::repository
