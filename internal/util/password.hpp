#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace korvane::util {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kBcryptMaxBytes = 72;

// A bcrypt hash ("$2b$10$…") of the password. Passwords beyond 72 bytes are refused: bcrypt would
// silently ignore the rest.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// Whether the password matches the stored hash ($2a$, $2b$ and $2y$ hashes). A malformed hash never matches.
bool CheckPassword(std::string_view password, std::string_view hash);

// A bcrypt hash of the same cost as the stored ones, of a password nobody knows.
inline constexpr std::string_view kDummyPasswordHash = "$2b$10$sUIabLXjNkbMouEGnx2utuDfkGGTnGsgrJSjOkSh4cgQ5OzikA2e6";

// CheckPassword that costs one full bcrypt check whatever the stored hash is: without a hash (no such
// account), or with one bcrypt cannot use, the password is checked against the dummy hash and never
// matches. Sign-in then takes as long for an unknown address as for a wrong password.
bool CheckPasswordInConstantTime(std::string_view password, std::optional<std::string_view> hash);

}  // namespace korvane::util
