/*
 * Signs users in by email and password, issues HS256 bearer tokens and checks the tokens that come
 * back. Login and RefreshToken both end in Issue, which reads roles and permissions and has
 * GenerateToken sign them. The methods that take a token start at CheckToken, whose verifier is
 * set up in the constructor and turns a payload into Claims through ReadClaims. ValidateToken and
 * Authenticate then look at the user as well, so a deactivated account is refused although its
 * token still verifies; ExtractAccess, TokenUser and ParseToken work from the claims alone.
 */
#include "internal/service/auth_service.hpp"

#include <algorithm>
#include <cmath>

#include "internal/util/jwt.hpp"
#include "internal/util/password.hpp"

namespace korvane::service {

namespace {

// Seconds since the Unix epoch with the fraction kept, on the same scale as the exp, nbf and iat
// claims.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing or null claim and an empty array both give an empty list; present tells them apart,
// being true only when an array was read. One element that is not a string fails the whole list.
Result<std::vector<std::string>> StringList(const nlohmann::json& claims, const char* key, bool& present) {
  present = false;
  std::vector<std::string> out;
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(ErrorKind::kInvalid, "token is malformed: could not JSON decode claim");
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(ErrorKind::kInvalid, "token is malformed: could not JSON decode claim");
    out.push_back(v.get<std::string>());
  }
  present = true;
  return out;
}

// A missing or null claim reads as the empty string, while a value of another type is an error.
Result<std::string> TextClaim(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(ErrorKind::kInvalid, "token is malformed: could not JSON decode claim");
  return it->get<std::string>();
}

// Unlike the two readers above, this one treats a value of the wrong type as absent. Fractions are
// rounded down, so 1700000000.9 becomes 1700000000.
std::optional<std::int64_t> SecondsClaim(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(it->get<double>()));
}

// The claims of a payload that verified.
Result<Claims> ReadClaims(nlohmann::json& payload) {
  Claims claims;
  auto user_id = TextClaim(payload, "user_id");
  if (!user_id) return Fail(user_id.error());
  if (!user_id->empty()) {
    auto id = Uuid::Parse(*user_id);
    if (!id) return Fail(ErrorKind::kInvalid, "token is malformed: could not JSON decode claim");
    claims.UserID = *id;
  }
  bool present = false;
  auto email = TextClaim(payload, "email");
  auto role = TextClaim(payload, "role");
  auto issuer = TextClaim(payload, "iss");
  auto subject = TextClaim(payload, "sub");
  // present is overwritten by the permissions read below. For roles it is not looked at, so a
  // missing list and an empty one end up the same.
  auto roles = StringList(payload, "roles", present);
  if (!email || !role || !issuer || !subject || !roles)
    return Fail(ErrorKind::kInvalid, "token is malformed: could not JSON decode claim");
  auto permissions = StringList(payload, "permissions", present);
  if (!permissions) return Fail(permissions.error());
  claims.Email = *email;
  claims.Role = *role;
  claims.Issuer = *issuer;
  claims.Subject = *subject;
  claims.Roles = std::move(*roles);
  // Permissions stay unset for a null claim, which is what GenerateToken writes when it was given
  // no codes. An empty array gives a list that is set but empty.
  if (present) claims.Permissions = std::move(*permissions);
  claims.ExpiresAt = SecondsClaim(payload, "exp");
  claims.NotBefore = SecondsClaim(payload, "nbf");
  claims.IssuedAt = SecondsClaim(payload, "iat");
  return claims;
}

}  // namespace

std::optional<std::string> ExtractBearerToken(std::string_view header) {
  // Split at every single blank: "Bearer  x" has three parts and so no token.
  auto blank = header.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // The comparison is case-sensitive: "bearer x" gives no token.
  if (header.substr(0, blank) != "Bearer") return std::nullopt;
  std::string_view token = header.substr(blank + 1);
  if (token.empty() || token.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(token);
}

Result<std::pair<std::string, Time>> AuthServiceImpl::GenerateToken(
    const contract::UserResponse& user, const std::optional<std::vector<contract::RoleResponse>>& roles,
    const std::optional<std::vector<std::string>>& permission_codes) const {
  Time now = Time::Now();
  // All times come from one reading of the clock, so exp minus iat is the configured lifetime,
  // 86400 for the default of 24 hours, and the expiry returned to the caller matches the claim.
  Time expiry(now.UnixMicros() + std::chrono::duration_cast<std::chrono::microseconds>(token_ttl_).count(),
              now.OffsetSeconds());
  nlohmann::ordered_json role_codes = nlohmann::ordered_json::array();
  if (roles)
    for (const auto& r : *roles) role_codes.push_back(r.code);
  nlohmann::ordered_json claims;
  claims["user_id"] = user.id.ToString();
  claims["email"] = user.email;
  claims["role"] = "";
  claims["roles"] = role_codes;
  // Null and an empty array mean different things: null says there were no codes to write down, an
  // empty array says the user has none. Roles make no such difference and are always an array.
  claims["permissions"] = permission_codes ? nlohmann::ordered_json(*permission_codes) : nlohmann::ordered_json(nullptr);
  claims["iss"] = kTokenIssuer;
  claims["sub"] = user.id.ToString();
  claims["exp"] = expiry.Unix();
  claims["nbf"] = now.Unix();
  claims["iat"] = now.Unix();
  auto token = util::jwt::SignHS256(claims, jwt_secret_);
  if (!token) return Fail(token.error());
  return std::make_pair(std::move(*token), expiry);
}

AuthServiceImpl::AuthServiceImpl(std::shared_ptr<processor::UserProcessor> users, std::string jwt_secret,
                                 std::chrono::seconds token_ttl, std::shared_ptr<UserAccessCache> access_cache)
    : users_(std::move(users)),
      jwt_secret_(std::move(jwt_secret)),
      token_ttl_(token_ttl),
      access_cache_(std::move(access_cache)) {
  verified_ = std::make_shared<util::jwt::VerifiedTokens>(
      jwt_secret_, util::jwt::kBearerTokenLimits, [](nlohmann::json& payload) -> Result<util::jwt::VerifiedTokens::Value> {
        auto claims = ReadClaims(payload);
        if (!claims) return Fail(claims.error());
        return std::make_shared<const Claims>(std::move(*claims));
      });
}

Result<std::shared_ptr<const Claims>> AuthServiceImpl::CheckToken(const std::string& token) const {
  auto known = verified_->Verify(token, NowSeconds());
  if (!known) return Fail(known.error());
  // The cast relies on the constructor's callback, which makes every value it returns a Claims
  // object. Another value type there would have to be changed here too.
  return std::static_pointer_cast<const Claims>(*known);
}

std::optional<Uuid> AuthServiceImpl::TokenUser(const std::string& token) const {
  auto claims = CheckToken(token);
  if (!claims) return std::nullopt;
  return (*claims)->UserID;
}

// Copies the claims out of the shared object, so a caller may change its copy without touching
// what other requests see.
Result<Claims> AuthServiceImpl::ParseToken(const std::string& token) const {
  auto claims = CheckToken(token);
  if (!claims) return Fail(claims.error());
  return **claims;
}

// A failed read of roles or permissions does not stop the sign-in. The field then stays unset in
// the answer, and the token carries an empty roles array or null permissions.
Result<contract::LoginResponse> AuthServiceImpl::Issue(const Context& ctx, contract::UserResponse user) {
  std::optional<std::vector<contract::RoleResponse>> roles;
  if (auto read = users_->GetUserRoles(ctx, user.id)) roles = std::move(*read);
  std::optional<std::vector<std::string>> permissions;
  if (auto read = users_->GetUserPermissionCodes(ctx, user.id)) permissions = std::move(*read);
  auto token = GenerateToken(user, roles, permissions);
  if (!token) return Fail(Wrap("failed to generate token: ", token.error()));
  contract::LoginResponse out;
  out.token = std::move(token->first);
  out.expires_at = token->second;
  out.roles = std::move(roles);
  out.permissions = std::move(permissions);
  // Must come before the move on the next line, which would leave no departments to copy.
  out.departments = user.departments;
  out.user = std::move(user);
  return out;
}

Result<contract::LoginResponse> AuthServiceImpl::Login(const Context& ctx, const contract::LoginRequest& request) {
  // One read gives both the user record and the stored hash.
  // A database that cannot answer is no verdict on the credentials.
  auto found = users_->GetUserAndEntityByEmail(ctx, request.email);
  if (!found && found.error().Is(ErrorKind::kUnavailable)) return Fail(found.error());
  // Every refusal below costs one full password check, so its timing tells nothing about the address.
  if (!found) {
    // The result is ignored because the refusal is already settled; nullopt stands for the hash
    // that was not found.
    util::CheckPasswordInConstantTime(request.password, std::nullopt);
    return Fail(ErrorKind::kInvalid, "invalid credentials");
  }
  auto& [user, entity] = *found;
  bool matches = util::CheckPasswordInConstantTime(request.password, entity.password_hash);
  if (!user.is_active) return Fail(ErrorKind::kInvalid, "user account is deactivated");
  if (!matches) return Fail(ErrorKind::kInvalid, "invalid credentials");
  return Issue(ctx, std::move(user));
}

// The old token must still verify. The user is read again and Issue reads roles and permissions
// afresh, so the new token reflects changes made since the old one was signed.
Result<contract::LoginResponse> AuthServiceImpl::RefreshToken(const Context& ctx, const std::string& token) {
  auto claims = CheckToken(token);
  if (!claims) return Fail(Wrap("invalid token: ", claims.error()));
  auto user = users_->GetUserByID(ctx, (*claims)->UserID);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  if (!user->is_active) return Fail(ErrorKind::kInvalid, "user account is deactivated");
  return Issue(ctx, std::move(*user));
}

Result<contract::UserResponse> AuthServiceImpl::ValidateToken(const Context& ctx, const std::string& token) {
  auto claims = CheckToken(token);
  if (!claims) return Fail(Wrap("invalid token: ", claims.error()));
  // The request's deadline bounds the read, but none of its other data goes with it.
  Context read;
  if (auto deadline = ctx.Deadline()) read = read.WithDeadline(*deadline);
  auto user = users_->GetUserByID(read, (*claims)->UserID);
  if (!user) return Fail(Wrap("user not found: ", user.error()));
  if (!user->is_active) return Fail(ErrorKind::kInvalid, "user account is deactivated");
  return user;
}

// Gives roles and permissions as they were when the token was signed, without reading the user;
// Authenticate is the method that compares roles with those held now.
Result<std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>>> AuthServiceImpl::ExtractAccess(
    const std::string& token) {
  auto claims = CheckToken(token);
  if (!claims) return Fail(claims.error());
  return std::make_pair((*claims)->Roles, (*claims)->Permissions);
}

// Identity and department come from the user's access state, permissions from the token, and roles
// from both: token roles A and B with held roles B and C leave only B.
Result<Caller> AuthServiceImpl::Authenticate(const Context& ctx, const std::string& token) {
  auto claims = CheckToken(token);
  if (!claims) return Fail(Wrap("invalid token: ", claims.error()));
  // The request's deadline bounds the read, but none of its other data goes with it.
  Context read;
  if (auto deadline = ctx.Deadline()) read = read.WithDeadline(*deadline);
  const Uuid& user_id = (*claims)->UserID;
  // Captures read and user_id by reference, and user_id itself points into the shared claims, so
  // load must not run after this method has returned.
  auto load = [&] { return users_->GetUserAccess(read, user_id); };
  UserAccessCache::Access access;
  // Both branches end with the same shared access object, so the checks below apply equally to
  // cached and freshly read state.
  if (access_cache_) {
    auto got = access_cache_->Get(user_id, load);
    if (!got) return Fail(Wrap("user not found: ", got.error()));
    access = std::move(*got);
  } else {
    auto got = load();
    if (!got) return Fail(Wrap("user not found: ", got.error()));
    access = std::make_shared<const repository::UserAccess>(std::move(*got));
  }
  if (!access->is_active) return Fail(ErrorKind::kInvalid, "user account is deactivated");
  Caller caller;
  caller.UserID = access->id;
  caller.Email = access->email;
  caller.DepartmentID = access->first_department_id;
  // A role of the token counts only while the user still holds it: removing a role takes effect on the
  // next request. A role granted after sign-in still waits for a new token.
  for (const auto& code : (*claims)->Roles)
    if (std::find(access->held_role_codes.begin(), access->held_role_codes.end(), code) != access->held_role_codes.end())
      caller.Roles.push_back(code);
  // Taken as signed, so a change of permissions waits for a new token; an unset list stays unset.
  caller.Permissions = (*claims)->Permissions;
  return caller;
}

}  // namespace korvane::service
