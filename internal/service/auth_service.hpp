#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/auth.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/service/user_access_cache.hpp"

namespace korvane::util::jwt {
class VerifiedTokens;
}

namespace korvane::service {

using appcontext::Context;

inline constexpr std::string_view kTokenIssuer = "korvane-be";

// The token's payload.
struct Claims {
  Uuid UserID;
  std::string Email;
  std::string Role;  // always empty
  std::vector<std::string> Roles;
  std::optional<std::vector<std::string>> Permissions;  // null when reading them failed
  std::string Issuer;
  std::string Subject;
  std::optional<std::int64_t> ExpiresAt;
  std::optional<std::int64_t> NotBefore;
  std::optional<std::int64_t> IssuedAt;

  std::vector<std::string> GetAudience() const { return {}; }
  std::optional<std::int64_t> GetExpirationTime() const { return ExpiresAt; }
  std::optional<std::int64_t> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  std::optional<std::int64_t> GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }
};

// What the access check learns from a token and the user it names.
struct Caller {
  Uuid UserID;
  std::string Email;
  std::optional<Uuid> DepartmentID;
  std::vector<std::string> Roles;
  std::optional<std::vector<std::string>> Permissions;
};

class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual Result<contract::LoginResponse> Login(const Context& ctx, const contract::LoginRequest& request) = 0;
  virtual Result<contract::LoginResponse> RefreshToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<contract::UserResponse> ValidateToken(const Context& ctx, const std::string& token) = 0;
};

// What the access middleware uses.
class AuthValidateService {
 public:
  virtual ~AuthValidateService() = default;
  virtual Result<contract::UserResponse> ValidateToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>>> ExtractAccess(
      const std::string& token) = 0;
  // The token checked once and its user read in one statement: what every guarded request needs.
  virtual Result<Caller> Authenticate(const Context& ctx, const std::string& token) = 0;
};

class AuthServiceImpl final : public AuthService, public AuthValidateService {
 public:
  // With an access cache, the guard reads a user's access state from it (see UserAccessCache) instead of
  // sending its statement on every request.
  AuthServiceImpl(std::shared_ptr<processor::UserProcessor> users, std::string jwt_secret,
                  std::chrono::seconds token_ttl = std::chrono::hours(24),
                  std::shared_ptr<UserAccessCache> access_cache = nullptr);

  Result<contract::LoginResponse> Login(const Context& ctx, const contract::LoginRequest& request) override;
  Result<contract::LoginResponse> RefreshToken(const Context& ctx, const std::string& token) override;
  Result<contract::UserResponse> ValidateToken(const Context& ctx, const std::string& token) override;
  Result<std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>>> ExtractAccess(
      const std::string& token) override;
  Result<Caller> Authenticate(const Context& ctx, const std::string& token) override;

  // The user a token names when its signature and time claims hold, without the database: the check the
  // server makes at a request's head before it takes a body. The access check makes it again, first.
  std::optional<Uuid> TokenUser(const std::string& token) const;

  // Visible for tests.
  Result<std::pair<std::string, Time>> GenerateToken(const contract::UserResponse& user,
                                                     const std::optional<std::vector<contract::RoleResponse>>& roles,
                                                     const std::optional<std::vector<std::string>>& permission_codes) const;
  Result<Claims> ParseToken(const std::string& token) const;

 private:
  Result<contract::LoginResponse> Issue(const Context& ctx, contract::UserResponse user);
  // The token checked and its claims, shared with every request that presents the same token.
  Result<std::shared_ptr<const Claims>> CheckToken(const std::string& token) const;

  std::shared_ptr<processor::UserProcessor> users_;
  std::string jwt_secret_;
  std::chrono::seconds token_ttl_;
  std::shared_ptr<util::jwt::VerifiedTokens> verified_;
  std::shared_ptr<UserAccessCache> access_cache_;
};

// The bearer token of an "Authorization: Bearer <token>" header: exactly "Bearer", one blank, the token.
std::optional<std::string> ExtractBearerToken(std::string_view header);

}  // namespace korvane::service
