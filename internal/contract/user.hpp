/*
 * Defines the user, profile and title answers, the requests that list users, update a profile or
 * change a password, and the schemas that describe them. The shape of a JSON body is stated three
 * times, in its field types, its conversion and its Describe, and the three must agree. For
 * answers, a key that may be missing is Optional in the schema, while a key that is there in each
 * answer, if only as null, is Required.
 */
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
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

// An unset optional leaves its member out of the JSON, except for roles, which then shows as null.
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

// Pagination is carried beside the users and written as given; the conversion does not check it
// against the list.
struct ListUsersResponse {
  std::vector<UserResponse> users;
  PaginationResponse pagination;
};

// count is not derived from users: code that fills the list has to set it too, or the answer says
// 0.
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
  // nullopt stands for both absent and null: {"phone":null} gives nullopt, while {"phone":""}
  // gives a set, empty text. Sending null therefore does not count as clearing a field.
  std::optional<std::string> full_name;
  std::optional<std::string> display_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar_url;
  std::optional<std::string> job_title;
  std::optional<std::string> employee_no;
  std::optional<std::string> bio;
  std::optional<std::string> timezone;
  std::optional<std::string> locale;
  // Only a JSON object is taken for these two; an array, text or number throws. {} is a set value,
  // distinct from an absent member.
  std::optional<db::JSONB> preferences;
  std::optional<db::JSONB> notification_prefs;
};

// Plain strings, not optionals: after reading into a fresh request, a password that was left out
// or null is the same as an empty one.
struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

struct ListUsersRequest {
  // The defaults stand for the first page, ten rows long. The signed type also holds zero and
  // negative numbers, so the record itself sets no lower bound.
  std::int64_t page = 1;
  std::int64_t limit = 10;
  std::optional<std::string> role;
  std::optional<std::string> role_code;
  std::optional<std::string> search;
  // Three states: unset can be told apart from an explicit false.
  std::optional<bool> is_active;
};

// The JSON library finds these overloads through the record's namespace, so they have to be
// declared in the same namespace as the records.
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


// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Query DescribeQuery(schema::Of<ListUsersRequest>) {
  return schema::Query()
      .Param<std::int64_t>("page", "from 1")
      .Param<std::int64_t>("limit", "rows per page")
      .Param<std::string>("role", "a role code (when role_code is not given)")
      .Param<std::string>("role_code")
      .Param<std::string>("search", "a part of the name")
      .Param<bool>("is_active");
}
inline schema::Object Describe(schema::Of<UpdateUserProfileRequest>) {
  // All are Optional because the reader accepts a body without them, even {}.
  return schema::Object()
      .Optional<std::optional<std::string>>("full_name")
      .Optional<std::optional<std::string>>("display_name")
      .Optional<std::optional<std::string>>("phone")
      .Optional<std::optional<std::string>>("avatar_url")
      .Optional<std::optional<std::string>>("job_title")
      .Optional<std::optional<std::string>>("employee_no")
      .Optional<std::optional<std::string>>("bio")
      .Optional<std::optional<std::string>>("timezone")
      .Optional<std::optional<std::string>>("locale")
      .Optional<db::JSONB>("preferences")
      .Optional<db::JSONB>("notification_prefs");
}
// Optional matches the reader, which does not throw for a missing password.
inline schema::Object Describe(schema::Of<ChangePasswordRequest>) {
  return schema::Object()
      .Optional<std::string>("current_password")
      .Optional<std::string>("new_password");
}
// Required speaks of the key, not of the value: roles is Required yet has an optional type, since
// it is written as null when unset.
inline schema::Object Describe(schema::Of<UserProfileResponse>) {
  return schema::Object()
      .Required<Uuid>("user_id")
      .Required<std::string>("full_name")
      .Optional<std::optional<std::string>>("display_name")
      .Optional<std::optional<std::string>>("phone")
      .Optional<std::optional<std::string>>("avatar_url")
      .Optional<std::optional<std::string>>("job_title")
      .Optional<std::optional<std::string>>("employee_no")
      .Optional<std::optional<std::string>>("bio")
      .Required<std::string>("timezone")
      .Required<std::string>("locale")
      .Required<db::JSONB>("preferences")
      .Required<db::JSONB>("notification_prefs")
      .Optional<std::optional<Time>>("last_seen_at")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Required<std::optional<std::vector<RoleResponse>>>("roles");
}
// Lists the JSON names, so departments appears as department_response. roles is Optional without
// an optional type because an empty list, not nullopt, is what leaves it out.
inline schema::Object Describe(schema::Of<UserResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Required<std::string>("email")
      .Required<bool>("is_active")
      .Required<Time>("created_at")
      .Required<Time>("updated_at")
      .Optional<std::vector<RoleResponse>>("roles")
      .Required<std::optional<std::vector<DepartmentResponse>>>("department_response")
      .Optional<std::optional<UserProfileResponse>>("profile");
}
// users is Required because an empty page still gives [].
inline schema::Object Describe(schema::Of<ListUsersResponse>) {
  return schema::Object()
      .Required<std::vector<UserResponse>>("users")
      .Required<PaginationResponse>("pagination");
}
inline schema::Object Describe(schema::Of<MentionUsersResponse>) {
  return schema::Object()
      .Required<std::vector<UserResponse>>("users")
      .Required<int>("count");
}
inline schema::Object Describe(schema::Of<TitleResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Optional<std::optional<std::string>>("code")
      .Optional<std::optional<std::string>>("description");
}
inline schema::Object Describe(schema::Of<ListTitlesResponse>) {
  return schema::Object()
      .Required<std::vector<TitleResponse>>("titles");
}

}  // namespace korvane::contract
