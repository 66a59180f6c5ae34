#pragma once

#include "internal/contract/response.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/json_text.hpp"

namespace korvane::transformer {

// The user list's data, {"users": […], "pagination": {…}}, written from the page's rows as the
// database returned them: each user with its roles (left out when none), its departments
// ("department_response", null when none) and its profile (left out when none; its roles null).
// A stored value that cannot be read (a jsonb that is not an object) fails the whole answer.
Status WriteUserList(util::JsonText& w, const entities::UserListRows& page, const contract::PaginationResponse& pagination);

}  // namespace korvane::transformer
