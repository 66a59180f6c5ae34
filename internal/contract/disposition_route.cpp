/*
 * Converts disposition routes from JSON bodies and into JSON answers. Ids and allowed_actions pass
 * through two helpers that give a default for a missing member and throw a type error for a
 * malformed one. Answers leave out an empty department code and empty allowed_actions.
 */
#include "internal/contract/disposition_route.hpp"

#include "internal/contract/request_json.hpp"
#include "internal/util/json.hpp"

namespace korvane::contract {

namespace {

Uuid IdMember(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  if (!v) return Uuid{};
  // For a value that is no string, get<std::string>() itself throws type error 302, the number
  // used below for malformed text.
  auto id = Uuid::Parse(v->get<std::string>());
  if (!id) throw Json::type_error::create(302, std::string(key) + " must be a UUID", v);
  return *id;
}

db::JSONB ObjectMember(const Json& j, std::string_view key) {
  const Json* v = request::Member(j, key);
  // An absent JSONB, which is not the same as a given {}.
  if (!v) return db::JSONB();
  if (!v->is_object()) throw Json::type_error::create(302, std::string(key) + " must be an object", v);
  return db::JSONB::FromJson(*v).value();
}

}  // namespace

void to_json(Json& j, const DepartmentInfo& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["name"] = r.name;
  util::PutOmitEmpty(j, "code", r.code);
}

void to_json(Json& j, const DispositionRouteResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["from_department_id"] = r.from_department_id.ToString();
  j["to_department_id"] = r.to_department_id.ToString();
  j["is_active"] = r.is_active;
  util::PutOmitEmpty(j, "allowed_actions", r.allowed_actions.ToJson());
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
  j["from_department"] = r.from_department;
  j["to_department"] = r.to_department;
}

void to_json(Json& j, const ListDispositionRoutesResponse& r) {
  j = Json::object();
  // Set before the loop so that no routes gives [] and not a missing key.
  j["routes"] = Json::array();
  for (const auto& route : r.routes) j["routes"].push_back(route);
}

void from_json(const Json& j, CreateDispositionRouteRequest& r) {
  r.from_department_id = IdMember(j, "from_department_id");
  r.to_department_id = IdMember(j, "to_department_id");
  request::Value(j, "is_active", r.is_active);
  r.allowed_actions = ObjectMember(j, "allowed_actions");
}

void from_json(const Json& j, UpdateDispositionRouteRequest& r) {
  request::Value(j, "is_active", r.is_active);
  // Assigned even when the member is missing, so a reused record does not keep an old value.
  r.allowed_actions = ObjectMember(j, "allowed_actions");
}

}  // namespace korvane::contract
