#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/db/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

// A department as a route shows it: {"id", "name", "code" (left out when empty)}.
struct DepartmentInfo {
  Uuid id;
  std::string name;
  std::string code;
};

struct DispositionRouteResponse {
  Uuid id;
  Uuid from_department_id;
  Uuid to_department_id;
  bool is_active = true;
  db::JSONB allowed_actions;  // left out when absent or an empty object
  Time created_at;
  Time updated_at;
  DepartmentInfo from_department;  // the nil id and an empty name when not loaded
  DepartmentInfo to_department;
};

struct ListDispositionRoutesResponse {
  std::vector<DispositionRouteResponse> routes;  // [] when none
};

void to_json(Json& j, const DepartmentInfo& r);
void to_json(Json& j, const DispositionRouteResponse& r);
void to_json(Json& j, const ListDispositionRoutesResponse& r);

// Department ids are UUID text (absent: the nil id); allowed_actions must be a JSON object when given.
struct CreateDispositionRouteRequest {
  Uuid from_department_id;
  Uuid to_department_id;
  std::optional<bool> is_active;
  db::JSONB allowed_actions;  // absent when not given
};

struct UpdateDispositionRouteRequest {
  std::optional<bool> is_active;
  db::JSONB allowed_actions;  // absent when not given; an empty object is given
};

void from_json(const Json& j, CreateDispositionRouteRequest& r);
void from_json(const Json& j, UpdateDispositionRouteRequest& r);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<CreateDispositionRouteRequest>) {
  return schema::Object()
      .Optional<Uuid>("from_department_id")
      .Optional<Uuid>("to_department_id")
      .Optional<std::optional<bool>>("is_active")
      .Optional<db::JSONB>("allowed_actions");
}
inline schema::Object Describe(schema::Of<UpdateDispositionRouteRequest>) {
  return schema::Object()
      .Optional<std::optional<bool>>("is_active")
      .Optional<db::JSONB>("allowed_actions");
}
inline schema::Object Describe(schema::Of<DepartmentInfo>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Optional<std::string>("code");
}
inline schema::Object Describe(schema::Of<DispositionRouteResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<Uuid>("from_department_id")
      .Required<Uuid>("to_department_id")
      .Required<bool>("is_active")
      .Optional<db::JSONB>("allowed_actions")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Required<DepartmentInfo>("from_department")
      .Required<DepartmentInfo>("to_department");
}
inline schema::Object Describe(schema::Of<ListDispositionRoutesResponse>) {
  return schema::Object()
      .Required<std::vector<DispositionRouteResponse>>("routes");
}

}  // namespace korvane::contract
