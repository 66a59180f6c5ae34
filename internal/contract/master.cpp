#include "internal/contract/master.hpp"

#include "internal/contract/request_json.hpp"
#include "internal/util/json.hpp"

namespace korvane::contract {

namespace {

template <class T>
Json ArrayOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

void to_json(Json& j, const LabelResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["name"] = r.name;
  util::PutIfSet(j, "color", r.color);
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const PriorityResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["name"] = r.name;
  j["level"] = r.level;
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const InstitutionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["name"] = r.name;
  j["type"] = r.type;
  util::PutIfSet(j, "address", r.address);
  util::PutIfSet(j, "contact_person", r.contact_person);
  util::PutIfSet(j, "phone", r.phone);
  util::PutIfSet(j, "email", r.email);
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const DispositionActionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["code"] = r.code;
  j["label"] = r.label;
  util::PutIfSet(j, "description", r.description);
  j["requires_note"] = r.requires_note;
  util::PutIfSet(j, "group_name", r.group_name);
  util::PutIfSet(j, "sort_order", r.sort_order);
  j["is_active"] = r.is_active;
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const ListLabelsResponse& r) { j = Json{{"labels", ArrayOf(r.labels)}}; }
void to_json(Json& j, const ListPrioritiesResponse& r) { j = Json{{"priorities", ArrayOf(r.priorities)}}; }
void to_json(Json& j, const ListInstitutionsResponse& r) { j = Json{{"institutions", ArrayOf(r.institutions)}}; }
void to_json(Json& j, const ListDispositionActionsResponse& r) { j = Json{{"actions", ArrayOf(r.actions)}}; }

void to_json(Json& j, const ListDepartmentsResponse& r) {
  j = Json::object();
  j["departments"] = ArrayOf(r.departments);
  j["total"] = r.total;
  j["page"] = r.page;
  j["limit"] = r.limit;
}

void from_json(const Json& j, CreateLabelRequest& r) {
  request::Text(j, "name", r.name);
  request::Text(j, "color", r.color);
}

void from_json(const Json& j, UpdateLabelRequest& r) {
  request::Text(j, "name", r.name);
  request::Text(j, "color", r.color);
}

void from_json(const Json& j, CreatePriorityRequest& r) {
  request::Text(j, "name", r.name);
  r.level = request::Integer(j, "level").value_or(0);
}

void from_json(const Json& j, UpdatePriorityRequest& r) {
  request::Text(j, "name", r.name);
  r.level = request::Integer(j, "level");
}

void from_json(const Json& j, CreateInstitutionRequest& r) {
  request::Text(j, "name", r.name);
  request::Text(j, "type", r.type);
  request::Text(j, "address", r.address);
  request::Text(j, "contact_person", r.contact_person);
  request::Text(j, "phone", r.phone);
  request::Text(j, "email", r.email);
}

void from_json(const Json& j, UpdateInstitutionRequest& r) {
  request::Text(j, "name", r.name);
  request::Text(j, "type", r.type);
  request::Text(j, "address", r.address);
  request::Text(j, "contact_person", r.contact_person);
  request::Text(j, "phone", r.phone);
  request::Text(j, "email", r.email);
}

void from_json(const Json& j, CreateDispositionActionRequest& r) {
  request::Text(j, "code", r.code);
  request::Text(j, "label", r.label);
  request::Text(j, "description", r.description);
  request::Value(j, "requires_note", r.requires_note);
  request::Text(j, "group_name", r.group_name);
  r.sort_order = request::Integer(j, "sort_order");
  request::Value(j, "is_active", r.is_active);
}

void from_json(const Json& j, UpdateDispositionActionRequest& r) {
  request::Text(j, "code", r.code);
  request::Text(j, "label", r.label);
  request::Text(j, "description", r.description);
  request::Value(j, "requires_note", r.requires_note);
  request::Text(j, "group_name", r.group_name);
  r.sort_order = request::Integer(j, "sort_order");
  request::Value(j, "is_active", r.is_active);
}

}  // namespace korvane::contract
