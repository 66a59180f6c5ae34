#pragma once

#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/disposition_route.hpp"
#include "internal/contract/master.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/disposition_route.hpp"

// Reference-data records as answer records (the catalogue rows answer as they are: entities/row_json.hpp). List converters keep the order of the rows.
namespace korvane::transformer {

// The departments as loaded; a route whose department was not loaded shows the nil id and no name.
contract::DispositionRouteResponse DispositionRouteToContract(const entities::DispositionRoute& route);

std::vector<contract::DepartmentResponse> DepartmentsToContract(const std::vector<entities::Department>& departments);
std::vector<contract::DispositionRouteResponse> DispositionRoutesToContract(
    const std::vector<entities::DispositionRoute>& routes);

}  // namespace korvane::transformer
