#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <optional>
#include <string_view>

#include "internal/util/error.hpp"

namespace korvane::util::jwt {

// Signs the claims (member order kept) as a compact HS256 token: {"alg":"HS256","typ":"JWT"}.
Result<std::string> SignHS256(const nlohmann::ordered_json& claims, std::string_view secret);

// What a kind of token must also meet.
struct Limits {
  bool require_exp = false;   // refuse a token without "exp"
  std::size_t max_bytes = 0;  // refuse a longer token before decoding it; 0: no limit
};

// The bearer tokens this system issues: each carries an expiry, and none comes near 8 KiB.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;
inline constexpr Limits kBearerTokenLimits{true, kMaxTokenBytes};

// Verifies a compact token signed with an HMAC algorithm (HS256, HS384, HS512) and the secret, then its
// time claims: a present "exp" must be later than now, a present "nbf" not later than now. The header's
// algorithm is checked before anything else; "none" and every other family are refused. Every segment
// must be canonical base64url (no padding, unused bits zero).
// Answers the payload object.
Result<nlohmann::json> Verify(std::string_view token, std::string_view secret, double now_seconds, Limits limits = {});

std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace korvane::util::jwt
