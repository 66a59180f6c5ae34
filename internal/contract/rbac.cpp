/*
 * Converts role and permission records to JSON and decodes the request bodies that create or
 * change them. Answers nest through the overloads: a role detail writes its module groups, and
 * each group writes its module and actions. Each from_json first insists on an object and then
 * reads through Member, which treats absent and null alike. Failures are thrown as Json
 * exceptions, so the caller has to catch them.
 */
#include "internal/contract/rbac.hpp"

#include <fmt/format.h>

#include "internal/util/json.hpp"

namespace korvane::contract {

// An empty action is left out but an empty description is kept; PermissionActionResponse does the
// opposite.
void to_json(Json& j, const PermissionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["code"] = r.code;
  util::PutOmitEmpty(j, "action", r.action);
  j["description"] = r.description;
}

void to_json(Json& j, const RoleWithPermissionsResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["name"] = r.name;
  j["code"] = r.code;
  j["description"] = r.description;
  // Set to an array before the loop, so a role without permissions gives [] and not null.
  j["permissions"] = Json::array();
  for (const auto& p : r.permissions) j["permissions"].push_back(p);
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
}

void to_json(Json& j, const ModuleResponse& r) {
  j = Json{{"id", r.id.ToString()}, {"name", r.name}, {"code", r.code}};
}

void to_json(Json& j, const ModuleWithPermissionsResponse& r) {
  j = Json::object();
  j["module"] = r.module;
  j["permissions"] = Json::array();
  for (const auto& p : r.permissions) j["permissions"].push_back(p);
}

void to_json(Json& j, const PermissionActionResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["action"] = r.action;
  j["code"] = r.code;
  util::PutOmitEmpty(j, "description", r.description);
}

void to_json(Json& j, const RolePermissionModuleResponse& r) {
  j = Json::object();
  j["module"] = r.module;
  j["actions"] = Json::array();
  for (const auto& a : r.actions) j["actions"].push_back(a);
}

// An empty description is left out here, while RoleWithPermissionsResponse writes it as "".
void to_json(Json& j, const RoleDetailResponse& r) {
  j = Json::object();
  j["id"] = r.id.ToString();
  j["name"] = r.name;
  j["code"] = r.code;
  util::PutOmitEmpty(j, "description", r.description);
  j["created_at"] = r.created_at.ToRfc3339();
  j["updated_at"] = r.updated_at.ToRfc3339();
  j["permissions"] = Json::array();
  for (const auto& g : r.permissions) j["permissions"].push_back(g);
}

void to_json(Json& j, const ListPermissionsResponse& r) {
  j = Json::object();
  j["permissions"] = Json::array();
  for (const auto& p : r.permissions) j["permissions"].push_back(p);
}

void to_json(Json& j, const ListRolesResponse& r) {
  j = Json::object();
  j["roles"] = Json::array();
  for (const auto& role : r.roles) j["roles"].push_back(role);
}

void to_json(Json& j, const PermissionsGroupedResponse& r) {
  j = Json::object();
  j["data"] = Json::array();
  for (const auto& m : r.data) j["data"].push_back(m);
}

// Cuts up to the first "] " only if the text starts with the tag; other text comes back unchanged.
// "[json.exception.type_error.302] type must be string, but is number" becomes "type must be
// string, but is number".
std::string JsonReaderText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

namespace {

std::string ReaderText(const Json::exception& e) { return JsonReaderText(e.what()); }

void ExpectObject(const Json& j) {
  // Uses the id and wording of the JSON library's own conversion errors, so handlers see one kind
  // of failure.
  if (!j.is_object()) throw Json::type_error::create(302, fmt::format("type must be object, but is {}", j.type_name()), &j);
}

// The member decoded as T; nullopt when absent or null. A wrong type throws with the member's name.
template <class T>
std::optional<T> Member(const Json& j, const std::string& key) {
  // On a value that is not an object, find returns end(), so a list would look like a body with no
  // members. ExpectObject therefore has to run first.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    return it->template get<T>();
  } catch (const Json::exception& e) {
    // The inner tag is removed because create adds a new one. Names build up through nesting: a
    // number as module inside permissions reads "permissions: module: type must be string, but is
    // number".
    throw Json::type_error::create(302, fmt::format("{}: {}", key, ReaderText(e)), &j);
  }
}

// Never returns, so code after a failed check can dereference the optional it tested.
[[noreturn]] void Required(const Json& j, std::string_view key, std::string_view what) {
  throw Json::other_error::create(501, fmt::format("{}: {}", key, what), &j);
}

}  // namespace

void from_json(const Json& j, CreatePermissionRequest& r) {
  ExpectObject(j);
  // Absent, null and empty all end as "" here, while description keeps "not given" apart from an
  // empty text.
  r.code = Member<std::string>(j, "code").value_or("");
  r.description = Member<std::string>(j, "description");
}

void from_json(const Json& j, UpdatePermissionRequest& r) {
  ExpectObject(j);
  // Stays optional: nullopt means the member was not given, "" means it was given as empty.
  r.code = Member<std::string>(j, "code");
  r.description = Member<std::string>(j, "description");
}

void from_json(const Json& j, CreateRoleRequest& r) {
  ExpectObject(j);
  r.name = Member<std::string>(j, "name").value_or("");
  r.code = Member<std::string>(j, "code").value_or("");
  r.description = Member<std::string>(j, "description");
  r.permission_codes = Member<std::vector<std::string>>(j, "permission_codes");
}

void from_json(const Json& j, UpdateRoleRequest& r) {
  ExpectObject(j);
  r.name = Member<std::string>(j, "name");
  r.code = Member<std::string>(j, "code");
  r.description = Member<std::string>(j, "description");
  r.permission_codes = Member<std::vector<std::string>>(j, "permission_codes");
}

void from_json(const Json& j, ModulePermissionInput& r) {
  ExpectObject(j);
  r.module = Member<std::string>(j, "module").value_or("");
  r.actions = Member<std::vector<std::string>>(j, "actions").value_or(std::vector<std::string>{});
}

void from_json(const Json& j, CreateOrUpdateRoleRequest& r) {
  ExpectObject(j);
  auto name = Member<std::string>(j, "name");
  // Checks run in the order name, code, permissions, so a body lacking several of them reports
  // only the first.
  if (!name || name->empty()) Required(j, "name", "required and must not be empty");
  auto code = Member<std::string>(j, "code");
  if (!code || code->empty()) Required(j, "code", "required and must not be empty");
  // Each element is decoded by the ModulePermissionInput overload, so one bad element fails the
  // whole body. An empty list passes the check below.
  auto permissions = Member<std::vector<ModulePermissionInput>>(j, "permissions");
  if (!permissions) Required(j, "permissions", "required");
  r.name = std::move(*name);
  r.code = std::move(*code);
  r.description = Member<std::string>(j, "description").value_or("");
  r.permissions = std::move(*permissions);
}

}  // namespace korvane::contract
