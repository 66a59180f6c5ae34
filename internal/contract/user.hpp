#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/department.hpp"
#include "internal/contract/rbac.hpp"
#include "internal/contract/response.hpp"
#include "internal/db/jsonb.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

struct UserProfileResponse {
  Uuid user_id;
  std::string full_name;
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar_url;
  std::optional<std::string> job_title;
  std::optional<std::string> employee_no;
  std::optional<std::string> bio;
  std::string timezone;
  std::string locale;
  db::JSONB preferences;
  db::JSONB notification_prefs;
  std::optional<Time> last_seen_at;
  Time created_at;
  Time updated_at;
  std::optional<std::vector<RoleResponse>> roles;  // null unless the answer shows the caller's roles
};

// The user record shown wherever a user is part of an answer.
struct UserResponse {
  Uuid id;
  std::string name;  // the profile's full name when it has one
  std::string email;
  bool is_active = false;
  Time created_at;
  Time updated_at;
  std::vector<RoleResponse> roles;  // left out when empty
  std::optional<std::vector<DepartmentResponse>> departments;  // "department_response"; null when none
  std::optional<UserProfileResponse> profile;  // left out when the user has no profile
};

struct ListUsersResponse {
  std::vector<UserResponse> users;
  PaginationResponse pagination;
};

struct MentionUsersResponse {
  std::vector<UserResponse> users;
  int count = 0;
};

struct TitleResponse {
  Uuid id;
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> description;
};

struct ListTitlesResponse {
  std::vector<TitleResponse> titles;
};

// Every member optional: a member that is present replaces the field, even with an empty text.
struct UpdateUserProfileRequest {
  std::optional<std::string> full_name;
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar_url;
  std::optional<std::string> job_title;
  std::optional<std::string> employee_no;
  std::optional<std::string> bio;
  std::optional<std::string> timezone;
  std::optional<std::string> locale;
  std::optional<db::JSONB> preferences;
  std::optional<db::JSONB> notification_prefs;
};

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

struct ListUsersRequest {
  std::int64_t page = 1;
  std::int64_t limit = 10;
  std::optional<std::string> role;
  std::optional<std::string> role_code;
  std::optional<std::string> search;
  std::optional<bool> is_active;
};

void to_json(Json& j, const UserProfileResponse& p);
// The same profile written as text (the same bytes as the tree's dump).
void Write(util::JsonText& w, const UserProfileResponse& p);
void to_json(Json& j, const UserResponse& u);
// The same user record written as text (the same bytes as the tree's dump).
void Write(util::JsonText& w, const UserResponse& u);
void to_json(Json& j, const ListUsersResponse& r);
void to_json(Json& j, const MentionUsersResponse& r);
void to_json(Json& j, const TitleResponse& t);
void to_json(Json& j, const ListTitlesResponse& r);
// Strict about types: a member of the wrong JSON type throws (the handler answers "Invalid request body").
void from_json(const Json& j, UpdateUserProfileRequest& r);
void from_json(const Json& j, ChangePasswordRequest& r);

}  // namespace korvane::contract
