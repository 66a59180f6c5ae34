#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// An instant with the zone offset it was read in. The zero value is 0001-01-01T00:00:00Z, the "not set" time.
class Time {
 public:
  constexpr Time() = default;
  constexpr Time(std::int64_t unix_micros, std::int32_t offset_seconds)
      : micros_(unix_micros), offset_(offset_seconds) {}

  static Time Now();
  // RFC 3339 (a "T" or a blank between date and time, optional fraction, "Z" or an offset).
  // Also reads the database's text form "2024-03-01 17:00:00.25+07".
  static std::optional<Time> Parse(std::string_view text);

  bool IsZero() const noexcept { return micros_ == kZeroMicros; }
  std::int64_t UnixMicros() const noexcept { return micros_; }
  std::int64_t Unix() const noexcept;
  std::int32_t OffsetSeconds() const noexcept { return offset_; }

  // RFC 3339 with the fraction trimmed of trailing zeros (microseconds at most) and the offset.
  std::string ToRfc3339() const;
  // RFC 3339 to the second, as log lines carry it.
  std::string ToRfc3339Seconds() const;

  friend bool operator==(const Time& a, const Time& b) noexcept { return a.micros_ == b.micros_; }
  friend auto operator<=>(const Time& a, const Time& b) noexcept { return a.micros_ <=> b.micros_; }

 private:
  static constexpr std::int64_t kZeroMicros = -62135596800LL * 1000000LL;
  std::int64_t micros_ = kZeroMicros;
  std::int32_t offset_ = 0;
};

}  // namespace korvane
