#include "internal/transformer/common_transformer.hpp"

#include "internal/transformer/user_transformer.hpp"

namespace korvane::transformer {

namespace {

template <class Out, class In, class F>
std::vector<Out> Map(const std::vector<In>& rows, F convert) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(convert(row));
  return out;
}

contract::DepartmentInfo InfoOf(const std::optional<entities::Department>& department) {
  if (!department || department->id.IsNil()) return {};
  return {department->id, department->name, department->code};
}

}  // namespace

contract::LabelResponse LabelToContract(const entities::Label& l) {
  return {l.id, l.name, l.color, l.created_at, l.updated_at};
}

contract::PriorityResponse PriorityToContract(const entities::Priority& p) {
  return {p.id, p.name, p.level, p.created_at, p.updated_at};
}

contract::InstitutionResponse InstitutionToContract(const entities::Institution& i) {
  return {i.id, i.name, i.type, i.address, i.contact_person, i.phone, i.email, i.created_at, i.updated_at};
}

contract::DispositionActionResponse DispositionActionToContract(const entities::DispositionAction& a) {
  return {a.id,         a.code,       a.label,     a.description, a.requires_note,
          a.group_name, a.sort_order, a.is_active, a.created_at,  a.updated_at};
}

contract::DispositionRouteResponse DispositionRouteToContract(const entities::DispositionRoute& r) {
  return {r.id,         r.from_department_id, r.to_department_id,       r.is_active,
          r.allowed_actions, r.created_at,    r.updated_at,             InfoOf(r.from_department),
          InfoOf(r.to_department)};
}

std::vector<contract::LabelResponse> LabelsToContract(const std::vector<entities::Label>& labels) {
  return Map<contract::LabelResponse>(labels, LabelToContract);
}

std::vector<contract::PriorityResponse> PrioritiesToContract(const std::vector<entities::Priority>& priorities) {
  return Map<contract::PriorityResponse>(priorities, PriorityToContract);
}

std::vector<contract::InstitutionResponse> InstitutionsToContract(
    const std::vector<entities::Institution>& institutions) {
  return Map<contract::InstitutionResponse>(institutions, InstitutionToContract);
}

std::vector<contract::DispositionActionResponse> DispositionActionsToContract(
    const std::vector<entities::DispositionAction>& actions) {
  return Map<contract::DispositionActionResponse>(actions, DispositionActionToContract);
}

std::vector<contract::DepartmentResponse> DepartmentsToContract(const std::vector<entities::Department>& departments) {
  return Map<contract::DepartmentResponse>(departments, DepartmentToContract);
}

std::vector<contract::DispositionRouteResponse> DispositionRoutesToContract(
    const std::vector<entities::DispositionRoute>& routes) {
  return Map<contract::DispositionRouteResponse>(routes, DispositionRouteToContract);
}

}  // namespace korvane::transformer
