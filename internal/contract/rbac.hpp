#pragma once

#include <string>

#include "internal/router/http_context.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

// {"id", "name", "code"}: a role wherever it is part of another answer.
struct RoleResponse {
  Uuid id;
  std::string name;
  std::string code;
};

inline void to_json(Json& j, const RoleResponse& r) {
  j = Json{{"id", r.id.ToString()}, {"name", r.name}, {"code", r.code}};
}

}  // namespace korvane::contract
