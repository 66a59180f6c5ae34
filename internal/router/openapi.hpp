#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/router/engine.hpp"
#include "internal/util/json.hpp"

namespace korvane::router {

// The OpenAPI 3.1 document of the routes as their rows described them: each route's method and path,
// its path, query and header parameters, whether it needs sign-in, an administrator or permissions, its
// body, and every answer it gives by status, with the records' schemas as named components. The group
// of a route (its tag) is the first segment under /api/v1, or "service" outside it.
inline constexpr std::string_view kApiVersion = "1.0.0";

Json OpenApiDocument(const std::vector<RouteDoc>& routes, std::string_view version);

// The tag a route's path falls under.
std::string RouteGroup(std::string_view path);

}  // namespace korvane::router
