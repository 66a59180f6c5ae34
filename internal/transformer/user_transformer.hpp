#pragma once

#include <optional>
#include <vector>

#include "internal/contract/user.hpp"
#include "internal/entities/rbac.hpp"
#include "internal/entities/title.hpp"
#include "internal/entities/user.hpp"

namespace korvane::transformer {

contract::DepartmentResponse DepartmentToContract(const entities::Department& d);
contract::RoleResponse RoleToContract(const entities::Role& r);
std::vector<contract::RoleResponse> RolesToContract(const std::vector<entities::Role>& roles);
// The profile field by field; roles stay null.
contract::UserProfileResponse ProfileToContract(const entities::UserProfile& p);
// The user with its profile and departments; roles are not part of the conversion.
contract::UserResponse EntityToContract(const entities::User& user);
std::vector<contract::UserResponse> EntitiesToContracts(const std::vector<entities::User>& users);
contract::TitleResponse TitleToContract(const entities::Title& t);

// The profile to write: a copy of the existing one (or a new one for the user), with every member the
// request gives replacing its field.
entities::UserProfile ProfileUpdateToEntity(const std::optional<entities::UserProfile>& existing, const Uuid& user_id,
                                            const contract::UpdateUserProfileRequest& request);

}  // namespace korvane::transformer
