/*
 * Converts department and disposition route rows into contract records, with both list converters
 * going through one shared helper.
 */
#include "internal/transformer/common_transformer.hpp"

#include "internal/transformer/user_transformer.hpp"

namespace korvane::transformer {

namespace {

// Out stands first because it cannot be deduced from the arguments: callers name it and leave In
// and F to the compiler.
template <class Out, class In, class F>
std::vector<Out> Map(const std::vector<In>& rows, F convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(convert(row));
  return out;
}

// An absent department and one with the nil id give the same default record, so readers handle a
// single "not loaded" case.
contract::DepartmentInfo InfoOf(const std::optional<entities::Department>& department) {
  if (!department || department->id.IsNil()) return {};
  return {department->id, department->name, department->code};
}

}  // namespace

contract::DispositionRouteResponse DispositionRouteToContract(const entities::DispositionRoute& r) {
  // Filled by position, so the order must match the record's declaration.
  return {r.id,         r.from_department_id, r.to_department_id,       r.is_active,
          r.allowed_actions, r.created_at,    r.updated_at,             InfoOf(r.from_department),
          InfoOf(r.to_department)};
}

std::vector<contract::DepartmentResponse> DepartmentsToContract(const std::vector<entities::Department>& departments) {
  return Map<contract::DepartmentResponse>(departments, DepartmentToContract);
}

std::vector<contract::DispositionRouteResponse> DispositionRoutesToContract(
    const std::vector<entities::DispositionRoute>& routes) {
  return Map<contract::DispositionRouteResponse>(routes, DispositionRouteToContract);
}

}  // namespace korvane::transformer
