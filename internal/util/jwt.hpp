#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <optional>
#include <string_view>

#include "internal/util/error.hpp"

namespace korvane::util::jwt {

// Signs the claims (member order kept) as a compact HS256 token: {"alg":"HS256","typ":"JWT"}.
Result<std::string> SignHS256(const nlohmann::ordered_json& claims, std::string_view secret);

// The longest token read at all; a longer one is refused before it is decoded.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;

// Verifies a compact token signed with an HMAC algorithm (HS256, HS384, HS512) and the secret, then its
// time claims: "exp" must be present and later than now, a present "nbf" not later than now. The
// header's algorithm is checked before anything else; "none" and every other family are refused. Every
// segment must be canonical base64url (no padding, unused bits zero).
// Answers the payload object.
Result<nlohmann::json> Verify(std::string_view token, std::string_view secret, double now_seconds);

std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace korvane::util::jwt
