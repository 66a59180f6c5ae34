#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Tokens that passed every check, remembered by their signed text (header and payload) with their
// signature and what the reader made of their payload, so that a token presented again is neither
// decoded, parsed nor read again. Every use still checks what can change or what the caller supplies:
// the size limit, the segments, the signature (its canonical spelling, compared in constant time with
// the remembered one) and the time claims against now. Only a token that verified is remembered, so
// nobody without the secret can add one; past `capacity` tokens the memory starts afresh.
class VerifiedTokens {
 public:
  using Value = std::shared_ptr<const void>;
  // Makes what is remembered of a payload that verified; a failure is answered and nothing is kept.
  using Reader = std::function<Result<Value>(nlohmann::json& payload)>;

  VerifiedTokens(std::string secret, Limits limits, Reader read, std::size_t capacity = 4096);
  Result<Value> Verify(std::string_view token, double now_seconds);

 private:
  struct Entry {
    std::string mac;  // the signature's bytes
    std::optional<double> exp, nbf;
    Value value;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  const std::string secret_;
  const Limits limits_;
  const Reader read_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>, TextHash, std::equal_to<>> entries_;
};

std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace korvane::util::jwt
