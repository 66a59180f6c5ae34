#pragma once

#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/disposition_route.hpp"
#include "internal/contract/master.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/disposition_action.hpp"
#include "internal/entities/disposition_route.hpp"
#include "internal/entities/institution.hpp"
#include "internal/entities/label.hpp"
#include "internal/entities/priority.hpp"

// Reference-data records as answer records. List converters keep the order of the rows.
namespace korvane::transformer {

contract::LabelResponse LabelToContract(const entities::Label& label);
contract::PriorityResponse PriorityToContract(const entities::Priority& priority);
contract::InstitutionResponse InstitutionToContract(const entities::Institution& institution);
contract::DispositionActionResponse DispositionActionToContract(const entities::DispositionAction& action);
// The departments as loaded; a route whose department was not loaded shows the nil id and no name.
contract::DispositionRouteResponse DispositionRouteToContract(const entities::DispositionRoute& route);

std::vector<contract::LabelResponse> LabelsToContract(const std::vector<entities::Label>& labels);
std::vector<contract::PriorityResponse> PrioritiesToContract(const std::vector<entities::Priority>& priorities);
std::vector<contract::InstitutionResponse> InstitutionsToContract(
    const std::vector<entities::Institution>& institutions);
std::vector<contract::DispositionActionResponse> DispositionActionsToContract(
    const std::vector<entities::DispositionAction>& actions);
std::vector<contract::DepartmentResponse> DepartmentsToContract(const std::vector<entities::Department>& departments);
std::vector<contract::DispositionRouteResponse> DispositionRoutesToContract(
    const std::vector<entities::DispositionRoute>& routes);

}  // namespace korvane::transformer
