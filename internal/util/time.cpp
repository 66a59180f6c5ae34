/*
 * Turns instants, kept as microseconds since 1970 in UTC plus a zone offset, into RFC 3339 text
 * and back. Parse() reads the fields left to right through one shared position, checks them as a
 * calendar date and clock, then subtracts the offset to reach UTC. Format() goes the other way: it
 * adds the offset, splits the sum into day, time of day and fraction, and prints them. Now() takes
 * its offset from the local time zone through a per-thread cache.
 */
#include "internal/util/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace korvane {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Reads exactly `count` digits at pos. On failure pos and out stay as they were; on success pos
// moves past the digits.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

// The zone offset is looked up once per quarter hour and thread: every look-up takes the C library's
// time-zone lock, and offsets change only at such boundaries.
std::int32_t LocalOffsetSeconds(std::time_t t) {
  thread_local std::time_t bucket = -1;
  thread_local std::int32_t offset = 0;
  // Times from 900 to 1799 share bucket 1 and so one look-up.
  if (t / 900 != bucket) {
    std::tm local{};
    ::localtime_r(&t, &local);
    offset = static_cast<std::int32_t>(local.tm_gmtoff);
    bucket = t / 900;
  }
  return offset;
}

// The digits of v, `width` of them (v < 10^width), at p.
void PutDigits(char* p, unsigned v, int width) {
  // Filled from the right, so short values get leading zeros: 7 at width 2 gives "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string Format(std::int64_t micros, std::int32_t zone_offset, bool with_fraction) {
  // RFC 3339 offsets have no seconds (old local mean times such as +07:07:12 do): the clock is shown at the
  // whole-minute offset that is printed, so the text still names the same instant.
  std::int32_t offset = zone_offset / 60 * 60;
  // A zone offset of 25632 s (+07:07:12) has become 25620 here, which is the printed +07:07.
  std::int64_t local = micros + std::int64_t{offset} * 1000000;
  // Rounds down, also before 1970, so that frac is never negative: -1 microsecond gives secs -1
  // and frac 999999.
  std::int64_t secs = local >= 0 ? local / 1000000 : -((-local + 999999) / 1000000);
  std::int64_t frac = local - secs * 1000000;
  // Rounded down likewise: secs -1 falls on day -1, at second 86399 of it.
  std::int64_t day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t sod = secs - day * 86400;
  std::chrono::year_month_day ymd{sys_days{days{day}}};
  const int year = static_cast<int>(ymd.year());
  const int abs = offset < 0 ? -offset : offset;
  if (year < 0 || year > 9999 || abs / 3600 > 99) {
    // Outside four-digit years and two-digit offset hours the fields take the width they need.
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
    if (with_fraction && frac != 0) {
      std::string digits = fmt::format("{:06d}", frac);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    if (offset == 0) return out + 'Z';
    return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  // Every answer writes several times: the digits are placed directly, with no format string to parse.
  char text[40] = "0000-00-00T00:00:00";
  PutDigits(text, static_cast<unsigned>(year), 4);
  PutDigits(text + 5, static_cast<unsigned>(ymd.month()), 2);
  PutDigits(text + 8, static_cast<unsigned>(ymd.day()), 2);
  PutDigits(text + 11, static_cast<unsigned>(sod / 3600), 2);
  PutDigits(text + 14, static_cast<unsigned>(sod / 60 % 60), 2);
  PutDigits(text + 17, static_cast<unsigned>(sod % 60), 2);
  // 19 characters so far; a fraction adds at most 7 and an offset 6, so at most 32 of the 40 are
  // used.
  std::size_t n = 19;
  if (with_fraction && frac != 0) {
    text[n++] = '.';
    PutDigits(text + n, static_cast<unsigned>(frac), 6);
    n += 6;
    while (text[n - 1] == '0') --n;  // frac != 0: a digit other than 0 stays
  }
  if (offset == 0) {
    text[n++] = 'Z';
  } else {
    text[n++] = offset < 0 ? '-' : '+';
    PutDigits(text + n, static_cast<unsigned>(abs / 3600), 2);
    text[n + 2] = ':';
    PutDigits(text + n + 3, static_cast<unsigned>(abs / 60 % 60), 2);
    n += 5;
  }
  return std::string(text, n);
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return Time(micros, LocalOffsetSeconds(static_cast<std::time_t>(micros / 1000000)));
}

// Rounds down as Format() does, so -1 microsecond is second -1, not 0.
std::int64_t Time::Unix() const noexcept {
  return micros_ >= 0 ? micros_ / 1000000 : -((-micros_ + 999999) / 1000000);
}

std::optional<Time> Time::Parse(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each bounds check stands before the text[pos] it guards, so text cut short gives nullopt and
  // is not read past its end.
  if (!ReadDigits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !ReadDigits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !ReadDigits(text, pos, 2, day) || pos >= text.size() ||
      (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return std::nullopt;
  ++pos;
  if (!ReadDigits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
      !ReadDigits(text, pos, 2, minute) || pos >= text.size() || text[pos++] != ':' ||
      !ReadDigits(text, pos, 2, second))
    return std::nullopt;
  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".25" adds 200000 and 50000. After six digits scale is 0, so further ones are read but cut
      // off, not rounded.
      frac += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!ReadDigits(text, pos, 2, oh)) return std::nullopt;
    // The offset may be written +07, +0700, +07:00 or +07:07:12.
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ReadDigits(text, pos, 2, om)) return std::nullopt;
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!ReadDigits(text, pos, 2, os)) return std::nullopt;
      }
    } else if (pos + 2 <= text.size()) {
      if (!ReadDigits(text, pos, 2, om)) return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, as in "Z1", makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days such as 30 February. Second 60 passes, as in a leap second, and runs on into
  // the next minute: 23:59:60 equals 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t days_since = sys_days{ymd}.time_since_epoch().count();
  // A positive offset means a clock ahead of UTC: 17:00 at +07 less 25200 s is 10:00 UTC.
  std::int64_t secs = days_since * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time(secs * 1000000 + frac, offset);
}

std::string Time::ToRfc3339() const {
  // Decided by the instant alone: a zero time that carries an offset gives the same text.
  if (IsZero()) return "0001-01-01T00:00:00Z";
  return Format(micros_, offset_, true);
}

std::string Time::ToRfc3339Seconds() const { return Format(micros_, offset_, false); }

}  // namespace korvane
