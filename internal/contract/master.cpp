/*
 * Converts the catalogue records to and from JSON. Lists go out through to_json, which wraps the
 * rows in an object under a key of their own; bodies come in through from_json, which reads one
 * member after another with the request helpers. Whether "not given" survives decoding depends on
 * the field's type: an optional keeps it, a plain field does not.
 */
#include "internal/contract/master.hpp"

#include "internal/contract/request_json.hpp"
#include "internal/util/json.hpp"

namespace korvane::contract {

namespace {

// Starts from an explicit array, because a default Json is null and an empty vector would then be
// written as null instead of []. Each push_back converts the row to Json.
template <class T>
Json ArrayOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The doubled braces make an object with one pair, so two labels give {"labels":[...,...]} and not
// a bare array.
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
  // A creation has no "not given" for the level: {"name":"High"} yields 0, the same as an explicit
  // 0.
  r.level = request::Integer(j, "level").value_or(0);
}

void from_json(const Json& j, UpdatePriorityRequest& r) {
  request::Text(j, "name", r.name);
  // No fallback here, so an absent level stays nullopt and can be told from a level of 0.
  r.level = request::Integer(j, "level");
}

namespace {

// An institution's members, as a creation (name and type required) and an update (each optional) read them.
template <class Request>
void InstitutionFromJson(const Json& j, Request& r) {
  // The same calls serve plain strings in a creation and optionals in an update. A member added
  // here must exist in both request types, or the template does not compile for one of them.
  request::Text(j, "name", r.name);
  request::Text(j, "type", r.type);
  request::Text(j, "address", r.address);
  request::Text(j, "contact_person", r.contact_person);
  request::Text(j, "phone", r.phone);
  request::Text(j, "email", r.email);
}

}  // namespace

void from_json(const Json& j, CreateInstitutionRequest& r) { InstitutionFromJson(j, r); }
void from_json(const Json& j, UpdateInstitutionRequest& r) { InstitutionFromJson(j, r); }

void from_json(const Json& j, CreateDispositionActionRequest& r) {
  request::Text(j, "code", r.code);
  request::Text(j, "label", r.label);
  request::Text(j, "description", r.description);
  request::Value(j, "requires_note", r.requires_note);
  request::Text(j, "group_name", r.group_name);
  // Stays an optional even in a creation, unlike the level of a priority.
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
