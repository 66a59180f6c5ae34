#pragma once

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

}  // namespace korvane::util
