/*
 * Builds the route guards that check a bearer token, permission codes or an administrative role.
 * RequireAuth has to come earlier in the chain than the other two: it authenticates the token and
 * leaves the role and permission lists in the request's store, where they look them up. Each guard
 * either calls Next or answers and aborts; a missing store entry gives 401, insufficient rights
 * 403.
 */
#include "internal/middleware/auth_middleware.hpp"

#include <algorithm>
#include <unordered_set>

#include "internal/logger/logger.hpp"
#include "internal/util/json.hpp"
#include "internal/router/answer.hpp"

namespace korvane::middleware {

namespace {

// The guard's refusal: {"error": "auth_error", "message": text, "details": {"entity": "auth_handler"}},
// and the chain stops.
void Refuse(router::HttpContext& c, int status, std::string_view message) {
  router::RespondAnswer(c, {status, constants::Shape::kGuard, message}, message);
  c.Abort();
}

// Keeps two cases apart: `present` is false when the key is absent, while a null result with
// `present` true means the value is not a list of strings. The pointer refers into the store, so
// it must not be used after that entry is replaced or erased.
const std::vector<std::string>* StoredList(router::HttpContext& c, std::string_view key, bool& present) {
  auto& store = c.Store();
  auto it = store.find(key);
  present = it != store.end();
  if (!present) return nullptr;
  return std::get_if<std::vector<std::string>>(&it->second);
}

bool Holds(const std::vector<std::string>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string PrimaryRole(const std::vector<std::string>& role_codes) {
  if (Holds(role_codes, "superadmin")) return "superadmin";
  if (Holds(role_codes, "admin")) return "admin";
  return role_codes.empty() ? std::string() : role_codes.front();
}

router::HandlerFunc AuthMiddleware::RequireAuth() const {
  // The handler holds its own share of the service, so it stays usable after the middleware object
  // is gone.
  return [auth = auth_](router::HttpContext& c) {
    const auto& log = logger::NonContext();
    auto token = service::ExtractBearerToken(c.Header("Authorization"));
    if (!token) {
      log.Errorf(nullptr, "AuthMiddleware::RequireAuth -> Missing authorization token");
      return Refuse(c, 401, "Authorization token is required");
    }
    auto caller = auth->Authenticate(c.Context(), *token);
    if (!caller) {
      // A database that cannot answer is 503, not a refused token: the client should retry, not sign
      // its user out.
      if (caller.error().Is(ErrorKind::kUnavailable))
        log.Errorf(&caller.error(), "AuthMiddleware::RequireAuth -> Database unavailable");
      else
        log.Errorf(&caller.error(), "AuthMiddleware::RequireAuth -> Invalid token");
      router::RespondServiceError(c, caller.error(), constants::Answerer::kGuard);
      return c.Abort();
    }
    c.SetContext(c.Context().WithValues({
        {appcontext::kUserID, caller->UserID.ToString()},
        {appcontext::kDepartmentID, caller->DepartmentID ? caller->DepartmentID->ToString() : std::string()},
        {appcontext::kUserRole, PrimaryRole(caller->Roles)},
    }));
    c.Store()[std::string(kUserRolesKey)] = caller->Roles;
    // A caller without a permission list gets an empty one, so the key exists and
    // RequirePermissions answers 403 instead of 401.
    c.Store()[std::string(kUserPermissionsKey)] = caller->Permissions.value_or(std::vector<std::string>{});
    log.Infof("AuthMiddleware::RequireAuth -> User authenticated: {}", caller->Email);
    c.Next();
  };
}

router::HandlerFunc AuthMiddleware::RequirePermissions(std::vector<std::string> codes) const {
  return [codes = std::move(codes)](router::HttpContext& c) {
    bool present = false;
    const auto* granted_list = StoredList(c, kUserPermissionsKey, present);
    if (!present) return Refuse(c, 401, "Authentication required");
    std::unordered_set<std::string> granted;
    if (granted_list) granted.insert(granted_list->begin(), granted_list->end());
    // Every code must be granted: with "a" and "b" required, a token holding only "a" is refused.
    // An empty requirement admits any authenticated caller, and roles do not count here, not even
    // "superadmin".
    for (const auto& code : codes)
      if (!granted.contains(code)) return Refuse(c, 403, "Insufficient permissions");
    c.Next();
  };
}

router::HandlerFunc AuthMiddleware::RequireAdmin() const {
  return [](router::HttpContext& c) {
    bool present = false;
    const auto* roles = StoredList(c, kUserRolesKey, present);
    if (!present) return Refuse(c, 401, "Authentication required");
    if (!roles || (!Holds(*roles, "admin") && !Holds(*roles, "superadmin")))
      return Refuse(c, 403, "Insufficient permissions");
    c.Next();
  };
}

}  // namespace korvane::middleware
