#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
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

// ---- answers of the role administration ----------------------------------------------------------

// {"id", "code", "action" (left out when empty), "description" (always, "" when none)}.
struct PermissionResponse {
  Uuid id;
  std::string code;
  std::string action;
  std::string description;
};

struct RoleWithPermissionsResponse {
  Uuid id;
  std::string name;
  std::string code;
  std::string description;
  std::vector<PermissionResponse> permissions;
  Time created_at;
  Time updated_at;
};

struct ModuleResponse {
  Uuid id;
  std::string name;
  std::string code;
};

struct ModuleWithPermissionsResponse {
  ModuleResponse module;
  std::vector<PermissionResponse> permissions;
};

// {"id", "action", "code", "description" (left out when empty)}.
struct PermissionActionResponse {
  Uuid id;
  std::string action;
  std::string code;
  std::string description;
};

struct RolePermissionModuleResponse {
  ModuleResponse module;
  std::vector<PermissionActionResponse> actions;
};

// A role with its permissions grouped by module; "description" is left out when empty.
struct RoleDetailResponse {
  Uuid id;
  std::string name;
  std::string code;
  std::string description;
  Time created_at;
  Time updated_at;
  std::vector<RolePermissionModuleResponse> permissions;
};

struct ListPermissionsResponse {
  std::vector<PermissionResponse> permissions;
};

struct ListRolesResponse {
  std::vector<RoleWithPermissionsResponse> roles;
};

struct PermissionsGroupedResponse {
  std::vector<ModuleWithPermissionsResponse> data;
};

void to_json(Json& j, const PermissionResponse& r);
void to_json(Json& j, const RoleWithPermissionsResponse& r);
void to_json(Json& j, const ModuleResponse& r);
void to_json(Json& j, const ModuleWithPermissionsResponse& r);
void to_json(Json& j, const PermissionActionResponse& r);
void to_json(Json& j, const RolePermissionModuleResponse& r);
void to_json(Json& j, const RoleDetailResponse& r);
void to_json(Json& j, const ListPermissionsResponse& r);
void to_json(Json& j, const ListRolesResponse& r);
void to_json(Json& j, const PermissionsGroupedResponse& r);

// ---- request bodies ---------------------------------------------------------------------------------
// Members of the wrong JSON type make the body undecodable (from_json throws); an absent member and a
// null one both mean "not given". Unknown members are ignored.

struct CreatePermissionRequest {
  std::string code;
  std::optional<std::string> description;
};

struct UpdatePermissionRequest {
  std::optional<std::string> code;
  std::optional<std::string> description;
};

struct CreateRoleRequest {
  std::string name;
  std::string code;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> permission_codes;
};

// A present permission_codes list, even an empty one, replaces the role's permissions.
struct UpdateRoleRequest {
  std::optional<std::string> name;
  std::optional<std::string> code;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> permission_codes;
};

// A module code and actions within it; each pair names the permission "<module>_<action>".
struct ModulePermissionInput {
  std::string module;
  std::vector<std::string> actions;
};

// Required: name and code present and not empty, permissions present and not null (an empty list is fine).
// A missing requirement throws like a type error, with a text that names the member.
struct CreateOrUpdateRoleRequest {
  std::string name;
  std::string code;
  std::string description;
  std::vector<ModulePermissionInput> permissions;
};

// The JSON reader's error text without its "[json.exception.kind.nnn] " tag.
std::string JsonReaderText(std::string_view what);

void from_json(const Json& j, CreatePermissionRequest& r);
void from_json(const Json& j, UpdatePermissionRequest& r);
void from_json(const Json& j, CreateRoleRequest& r);
void from_json(const Json& j, UpdateRoleRequest& r);
void from_json(const Json& j, ModulePermissionInput& r);
void from_json(const Json& j, CreateOrUpdateRoleRequest& r);


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<CreatePermissionRequest>) {
  return schema::Object()
      .Optional<std::string>("code")
      .Optional<std::string>("description");
}
inline schema::Object Describe(schema::Of<UpdatePermissionRequest>) {
  return schema::Object()
      .Optional<std::string>("code")
      .Optional<std::string>("description");
}
inline schema::Object Describe(schema::Of<CreateRoleRequest>) {
  return schema::Object()
      .Optional<std::string>("name")
      .Optional<std::string>("code")
      .Optional<std::string>("description")
      .Optional<std::vector<std::string>>("permission_codes");
}
inline schema::Object Describe(schema::Of<UpdateRoleRequest>) {
  return schema::Object()
      .Optional<std::string>("name")
      .Optional<std::string>("code")
      .Optional<std::string>("description")
      .Optional<std::vector<std::string>>("permission_codes");
}
inline schema::Object Describe(schema::Of<ModulePermissionInput>) {
  return schema::Object()
      .Optional<std::string>("module")
      .Optional<std::vector<std::string>>("actions");
}
inline schema::Object Describe(schema::Of<CreateOrUpdateRoleRequest>) {
  return schema::Object()
      .Required<std::string>("name", "not empty")
      .Required<std::string>("code", "not empty")
      .Required<std::vector<ModulePermissionInput>>("permissions", "may be empty, not null")
      .Optional<std::string>("description");
}
inline schema::Object Describe(schema::Of<RoleResponse>) {
  return schema::Object().Required<Uuid>("id").Required<std::string>("name").Required<std::string>("code");
}
inline schema::Object Describe(schema::Of<PermissionResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("code")
      .Optional<std::string>("action")
      .Required<std::string>("description");
}
inline schema::Object Describe(schema::Of<RoleWithPermissionsResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Required<std::string>("code")
      .Required<std::string>("description")
      .Required<std::vector<PermissionResponse>>("permissions")
      .Required<Time>("created_at")
      .Required<Time>("updated_at");
}
inline schema::Object Describe(schema::Of<ModuleResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Required<std::string>("code");
}
inline schema::Object Describe(schema::Of<ModuleWithPermissionsResponse>) {
  return schema::Object()
      .Required<ModuleResponse>("module")
      .Required<std::vector<PermissionResponse>>("permissions");
}
inline schema::Object Describe(schema::Of<PermissionActionResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("action")
      .Required<std::string>("code")
      .Optional<std::string>("description");
}
inline schema::Object Describe(schema::Of<RolePermissionModuleResponse>) {
  return schema::Object()
      .Required<ModuleResponse>("module")
      .Required<std::vector<PermissionActionResponse>>("actions");
}
inline schema::Object Describe(schema::Of<RoleDetailResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Required<std::string>("code")
      .Optional<std::string>("description")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Required<std::vector<RolePermissionModuleResponse>>("permissions");
}
inline schema::Object Describe(schema::Of<ListPermissionsResponse>) {
  return schema::Object()
      .Required<std::vector<PermissionResponse>>("permissions");
}
inline schema::Object Describe(schema::Of<ListRolesResponse>) {
  return schema::Object()
      .Required<std::vector<RoleWithPermissionsResponse>>("roles");
}
inline schema::Object Describe(schema::Of<PermissionsGroupedResponse>) {
  return schema::Object()
      .Required<std::vector<ModuleWithPermissionsResponse>>("data");
}

}  // namespace korvane::contract
