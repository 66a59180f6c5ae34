/*
 * Converts user, profile and title answers to JSON, and reads the bodies that update a profile or
 * change a password. An answer nests: a user list converts its users, and each user its roles,
 * departments and profile. Users and profiles have two forms, a JSON tree (to_json) and directly
 * written text (Write), which have to give the same bytes, so a member changed in one must be
 * changed in the other, at the same place.
 */
#include "internal/contract/user.hpp"

#include "internal/contract/request_json.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::contract {

namespace {

std::optional<db::JSONB> ObjectMember(const Json& j, std::string_view key) {
  // Null and absent look alike here: {"preferences":null} ends as nullopt, just as {} does.
  const Json* v = request::Member(j, key);
  if (!v) return std::nullopt;
  // Uses the exception type that a wrong type raises elsewhere in request reading, so handlers can
  // answer both alike.
  if (!v->is_object()) throw Json::type_error::create(302, std::string(key) + " must be an object", v);
  return db::JSONB::FromJson(*v).value();
}

}  // namespace

void to_json(Json& j, const UserProfileResponse& p) {
  j = Json::object();
  j["user_id"] = p.user_id.ToString();
  j["full_name"] = p.full_name;
  util::PutIfSet(j, "display_name", p.display_name);
  util::PutIfSet(j, "phone", p.phone);
  util::PutIfSet(j, "avatar_url", p.avatar_url);
  util::PutIfSet(j, "job_title", p.job_title);
  util::PutIfSet(j, "employee_no", p.employee_no);
  util::PutIfSet(j, "bio", p.bio);
  j["timezone"] = p.timezone;
  j["locale"] = p.locale;
  j["preferences"] = p.preferences.ToJson();
  j["notification_prefs"] = p.notification_prefs.ToJson();
  if (p.last_seen_at) j["last_seen_at"] = p.last_seen_at->ToRfc3339();
  j["created_at"] = p.created_at.ToRfc3339();
  j["updated_at"] = p.updated_at.ToRfc3339();
  // Written even when unset, as null; a set but empty list gives [].
  j["roles"] = p.roles ? Json(*p.roles) : Json(nullptr);
}

namespace {

// Tests presence only: an empty text is still written as "", and only nullopt leaves the member
// out.
void WriteIfSet(util::JsonText& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.Key(key).String(*value);
}

}  // namespace

void Write(util::JsonText& w, const UserProfileResponse& p) {
  w.BeginObject();
  w.Key("user_id");
  Write(w, p.user_id);
  w.Key("full_name").String(p.full_name);
  WriteIfSet(w, "display_name", p.display_name);
  WriteIfSet(w, "phone", p.phone);
  WriteIfSet(w, "avatar_url", p.avatar_url);
  WriteIfSet(w, "job_title", p.job_title);
  WriteIfSet(w, "employee_no", p.employee_no);
  WriteIfSet(w, "bio", p.bio);
  w.Key("timezone").String(p.timezone);
  w.Key("locale").String(p.locale);
  w.Key("preferences");
  Write(w, p.preferences);
  w.Key("notification_prefs");
  Write(w, p.notification_prefs);
  if (p.last_seen_at) {
    w.Key("last_seen_at");
    Write(w, *p.last_seen_at);
  }
  w.Key("created_at");
  Write(w, p.created_at);
  w.Key("updated_at");
  Write(w, p.updated_at);
  w.Key("roles");
  if (p.roles) {
    w.BeginArray();
    for (const auto& r : *p.roles) {
      // Roles are spelled out by hand rather than through RoleResponse's own conversion, so a
      // change there has to be repeated here and in the user writer.
      w.BeginObject().Key("id");
      Write(w, r.id);
      w.Key("name").String(r.name).Key("code").String(r.code).EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void Write(util::JsonText& w, const UserResponse& u) {
  w.BeginObject().Key("id");
  Write(w, u.id);
  w.Key("name").String(u.name).Key("email").String(u.email).Key("is_active").Bool(u.is_active).Key("created_at");
  Write(w, u.created_at);
  w.Key("updated_at");
  Write(w, u.updated_at);
  // An empty list drops the member, where the profile's roles would show [].
  if (!u.roles.empty()) {
    w.Key("roles").BeginArray();
    for (const auto& r : u.roles) {
      w.BeginObject().Key("id");
      Write(w, r.id);
      w.Key("name").String(r.name).Key("code").String(r.code).EndObject();
    }
    w.EndArray();
  }
  // Named differently from the field; unset gives null, a set but empty list [].
  w.Key("department_response");
  if (u.departments) {
    w.BeginArray();
    for (const auto& d : *u.departments) {
      w.BeginObject().Key("id");
      Write(w, d.id);
      w.Key("name").String(d.name).Key("code").String(d.code).Key("path").String(d.path).EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  if (u.profile) {
    w.Key("profile");
    Write(w, *u.profile);
  }
  w.EndObject();
}

void to_json(Json& j, const UserResponse& u) {
  j = Json::object();
  j["id"] = u.id.ToString();
  j["name"] = u.name;
  j["email"] = u.email;
  j["is_active"] = u.is_active;
  j["created_at"] = u.created_at.ToRfc3339();
  j["updated_at"] = u.updated_at.ToRfc3339();
  if (!u.roles.empty()) j["roles"] = u.roles;
  j["department_response"] = u.departments ? Json(*u.departments) : Json(nullptr);
  if (u.profile) j["profile"] = *u.profile;
}

void to_json(Json& j, const ListUsersResponse& r) {
  j = Json::object();
  // An empty page gives "users":[], not null.
  j["users"] = r.users.empty() ? Json::array() : Json(r.users);
  j["pagination"] = r.pagination;
}

void to_json(Json& j, const MentionUsersResponse& r) {
  j = Json::object();
  j["users"] = r.users.empty() ? Json::array() : Json(r.users);
  // Taken as given, not counted from users.
  j["count"] = r.count;
}

void to_json(Json& j, const TitleResponse& t) {
  j = Json::object();
  j["id"] = t.id.ToString();
  j["name"] = t.name;
  util::PutIfSet(j, "code", t.code);
  util::PutIfSet(j, "description", t.description);
}

void to_json(Json& j, const ListTitlesResponse& r) {
  j = Json::object();
  j["titles"] = r.titles.empty() ? Json::array() : Json(r.titles);
}

// Text changes its target only when the member is given, and a wrong type throws at once, with the
// members read before it already stored. After a throw r may be half filled and should be dropped.
void from_json(const Json& j, UpdateUserProfileRequest& r) {
  request::Text(j, "full_name", r.full_name);
  request::Text(j, "display_name", r.display_name);
  request::Text(j, "phone", r.phone);
  request::Text(j, "avatar_url", r.avatar_url);
  request::Text(j, "job_title", r.job_title);
  request::Text(j, "employee_no", r.employee_no);
  request::Text(j, "bio", r.bio);
  request::Text(j, "timezone", r.timezone);
  request::Text(j, "locale", r.locale);
  // Assigned in either case: an absent or null member resets the field to nullopt, while the Text
  // calls above leave theirs as they were.
  r.preferences = ObjectMember(j, "preferences");
  r.notification_prefs = ObjectMember(j, "notification_prefs");
}

void from_json(const Json& j, ChangePasswordRequest& r) {
  request::Text(j, "current_password", r.current_password);
  request::Text(j, "new_password", r.new_password);
}

}  // namespace korvane::contract
