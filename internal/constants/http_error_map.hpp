#pragma once

#include <optional>
#include <string_view>

namespace korvane::constants {

inline constexpr std::string_view kCodePanic = "900";
inline constexpr std::string_view kCodeMissingInput = "303";
inline constexpr std::string_view kCodeOutOfRange = "310";

// Error codes of the envelope and the HTTP status each stands for.
inline std::optional<int> HttpErrorMap(std::string_view code) {
  if (code == "900") return 500;
  if (code == "303" || code == "310" || code == "304" || code == "305") return 400;
  if (code == "404") return 404;
  return std::nullopt;
}

}  // namespace korvane::constants
