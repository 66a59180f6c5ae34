#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A UUID held as 16 bytes; text form is canonical lower case (8-4-4-4-12).
class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Canonical text, any letter case. Anything else is no UUID.
  static std::optional<Uuid> Parse(std::string_view text);
  // A random version-4 UUID from the system's CSPRNG.
  static Uuid NewV4();

  bool IsNil() const noexcept;
  std::string ToString() const;
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

inline constexpr Uuid kNilUuid{};

}  // namespace korvane

template <>
struct std::hash<korvane::Uuid> {
  std::size_t operator()(const korvane::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
