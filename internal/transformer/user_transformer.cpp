/*
 * Converts users, profiles, departments, roles and titles into answer records, and merges a
 * profile update request into a stored profile. EntityToContract is the central conversion: it
 * picks the name to show and calls the department and profile conversions for what the user
 * carries. The list versions apply the single ones in input order. Each call works only on its
 * arguments and returns a new value.
 */
#include "internal/transformer/user_transformer.hpp"

namespace korvane::transformer {

contract::DepartmentResponse DepartmentToContract(const entities::Department& d) {
  return {d.id, d.name, d.code, d.path};
}

contract::RoleResponse RoleToContract(const entities::Role& r) { return {r.id, r.name, r.code}; }

std::vector<contract::RoleResponse> RolesToContract(const std::vector<entities::Role>& roles) {
  std::vector<contract::RoleResponse> out;
  out.reserve(roles.size());
  for (const auto& r : roles) out.push_back(RoleToContract(r));
  return out;
}

contract::UserProfileResponse ProfileToContract(const entities::UserProfile& p) {
  contract::UserProfileResponse out;
  out.user_id = p.user_id;
  out.full_name = p.full_name;
  out.display_name = p.display_name;
  out.phone = p.phone;
  out.avatar_url = p.avatar_url;
  out.job_title = p.job_title;
  out.employee_no = p.employee_no;
  out.bio = p.bio;
  out.timezone = p.timezone;
  out.locale = p.locale;
  out.preferences = p.preferences;
  out.notification_prefs = p.notification_prefs;
  out.last_seen_at = p.last_seen_at;
  out.created_at = p.created_at;
  out.updated_at = p.updated_at;
  return out;
}

// Does not look at roles, so a caller that wants them in the answer has to add them itself.
contract::UserResponse EntityToContract(const entities::User& user) {
  contract::UserResponse out;
  out.id = user.id;
  // A profile with an empty full name does not blank the user: with the profile name "" and the
  // user name "amy" the answer is "amy".
  out.name = user.profile && !user.profile->full_name.empty() ? user.profile->full_name : user.name;
  out.email = user.email;
  out.is_active = user.is_active;
  out.created_at = user.created_at;
  out.updated_at = user.updated_at;
  // The optional list is created only when there is something to put in it, so a user without
  // departments has no list instead of an empty one.
  if (!user.departments.empty()) {
    out.departments.emplace();
    for (const auto& d : user.departments) out.departments->push_back(DepartmentToContract(d));
  }
  if (user.profile) out.profile = ProfileToContract(*user.profile);
  return out;
}

std::vector<contract::UserResponse> EntitiesToContracts(const std::vector<entities::User>& users) {
  std::vector<contract::UserResponse> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back(EntityToContract(u));
  return out;
}

contract::TitleResponse TitleToContract(const entities::Title& t) { return {t.id, t.name, t.code, t.description}; }

// Only builds the merged profile and stores nothing. Fields that a request cannot change, such as
// created_at and last_seen_at, come through from the existing profile.
entities::UserProfile ProfileUpdateToEntity(const std::optional<entities::UserProfile>& existing, const Uuid& user_id,
                                            const contract::UpdateUserProfileRequest& r) {
  entities::UserProfile p;
  // The user_id argument counts only for a new profile; an existing one keeps the id it was stored
  // with.
  if (existing)
    p = *existing;
  else
    p.user_id = user_id;
  // Each test asks whether the member was given, not whether it has content, so an absent member
  // keeps the old value. If only phone is given, phone changes and the other fields stay as they
  // were.
  if (r.full_name) p.full_name = *r.full_name;
  if (r.display_name) p.display_name = *r.display_name;
  if (r.phone) p.phone = *r.phone;
  if (r.avatar_url) p.avatar_url = *r.avatar_url;
  if (r.job_title) p.job_title = *r.job_title;
  if (r.employee_no) p.employee_no = *r.employee_no;
  if (r.bio) p.bio = *r.bio;
  if (r.timezone) p.timezone = *r.timezone;
  if (r.locale) p.locale = *r.locale;
  // The two preference values are replaced whole, not merged key by key; a key missing from the
  // request's value is gone afterwards.
  if (r.preferences) p.preferences = *r.preferences;
  if (r.notification_prefs) p.notification_prefs = *r.notification_prefs;
  return p;
}

}  // namespace korvane::transformer
