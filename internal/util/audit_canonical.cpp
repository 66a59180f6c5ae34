/*
 * Builds the exact bytes that audit hashes cover, and computes and converts those hashes. An entry
 * is made in two steps: EntryHead writes the text up to a trailing comma, and AppendEntryTail adds
 * the last two members and closes the object. ChainHash then hashes the previous digest together
 * with the finished text, which ties each entry to the one before it. A change to member order,
 * spacing, time format or escaping changes the bytes, and hashes stored earlier would no longer
 * match.
 */
#include "internal/util/audit_canonical.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "internal/util/json_escape.hpp"

namespace korvane::util {

namespace {

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years that start in March have the leap day at their end, which
  // keeps the month arithmetic regular. Day 0 of 1970 becomes 719468, which gives era 4, day
  // 135080 of that era, year 369 in it and day 306 of that year, and so 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so negative days are
  // shifted first to round down and keep the day within the era from 0 to 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted in the year that began the March before, so they need one
  // more.
  if (m <= 2) ++y;
}

// The id is written without escaping, which relies on the caller passing canonical id text.
void AppendIdOrNull(std::string& out, std::string_view id) {
  if (id.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += id;
  out += '"';
}

}  // namespace

std::string AuditTime(std::int64_t unix_micros) {
  // Rounds down for times before 1970 too, so the remainders are never negative. For -1 the second
  // is -1 with 999999 micros, on day -1 at second 86399, which gives 1969-12-31T23:59:59.999999Z.
  std::int64_t seconds = unix_micros >= 0 ? unix_micros / 1000000 : -((-unix_micros + 999999) / 1000000);
  auto micros = static_cast<unsigned>(unix_micros - seconds * 1000000);
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  auto in_day = static_cast<unsigned>(seconds - days * 86400);
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Written digit by digit: a verification formats one of these per entry.
  if (y < 0 || y > 9999)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, m, d, in_day / 3600, in_day / 60 % 60,
                       in_day % 60, micros);
  // The template already holds the separators and the Z; its 28 bytes are 27 characters and the
  // terminator.
  char out[28] = "0000-00-00T00:00:00.000000Z";
  // Fills a field from its last digit backwards, so short values get leading zeros: put(5, 3, 2)
  // writes "03". A value with more digits than the field would lose its high ones, which is why
  // years outside 0 to 9999 are formatted above.
  auto put = [&](int at, unsigned value, int digits) {
    for (int i = at + digits - 1; i >= at; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(y), 4);
  put(5, m, 2);
  put(8, d, 2);
  put(11, in_day / 3600, 2);
  put(14, in_day / 60 % 60, 2);
  put(17, in_day % 60, 2);
  put(20, micros, 6);
  return std::string(out, 27);
}

std::string CanonicalJson(const Json& value) {
  // The plain tree keeps object keys sorted (byte order); its compact dump has no whitespace.
  nlohmann::json sorted(value);
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The members are written in sorted order by hand, so a new one has to go in at its sorted place.
// canonical_changes is inserted as it is and must already be the output of CanonicalJson. The
// result ends in a comma and is not complete JSON until the tail is added.
std::string EntryHead(std::string_view action, std::string_view actor, std::int64_t at_micros,
                      std::string_view canonical_changes, std::string_view letter_id, std::string_view letter_kind) {
  std::string out;
  out.reserve(256 + canonical_changes.size() + action.size());
  out += "{\"action\":";
  AppendJsonString(out, action);
  out += ",\"actor_user_id\":";
  AppendIdOrNull(out, actor);
  out += ",\"at\":\"";
  out += AuditTime(at_micros);
  out += "\",\"changes\":";
  out += canonical_changes;
  out += ",\"letter_id\":\"";
  out += letter_id;
  out += "\",\"letter_kind\":";
  AppendJsonString(out, letter_kind);
  out += ',';
  return out;
}

// Expects the text EntryHead returned. Without a log digest and with seq 7 it appends
// "log":null,"seq":7} and so closes the object.
void AppendEntryTail(std::string& canonical, std::optional<std::string_view> log_digest_hex, std::int64_t seq) {
  canonical += "\"log\":";
  if (log_digest_hex) {
    canonical += '"';
    canonical += *log_digest_hex;
    canonical += '"';
  } else {
    canonical += "null";
  }
  canonical += ",\"seq\":";
  canonical += fmt::format_int(seq).c_str();
  canonical += '}';
}

std::string AnchorText(std::int64_t at_micros, std::string_view heads) {
  // Doubled braces are fmt's way to write a single one. The heads text goes in unchanged:
  // at_micros 5 and heads [] give {"at":5,"heads":[]}.
  return fmt::format("{{\"at\":{},\"heads\":{}}}", at_micros, heads);
}

Digest ChainHash(const Digest& prev, std::string_view bytes) {
  // One context per thread, reset for each digest: verifying a long chain allocates nothing per entry.
  // The algorithm is looked up once: naming it by EVP_sha256() looks it up again at every digest, under
  // a lock that the threads of a verification would all queue on.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Each thread owns its context, so concurrent calls do not disturb each other, and it is freed
  // when the thread ends.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Digest out{};
  unsigned int length = 0;
  // Two updates hash the same as one over the joined bytes, so no combined buffer is needed; prev
  // must go in first. The null checks come before the calls that use the pointers, and a failure
  // at any step throws, so a half-made digest is never returned.
  if (!ctx || !sha256 || !EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), prev.data(), prev.size()) ||
      !EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) || !EVP_DigestFinal_ex(ctx.get(), out.data(), &length))
    throw std::runtime_error("sha-256 failed");
  return out;
}

std::string ToHex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of the byte comes first, so 0xAF becomes "af". DigestFromHex reads the pairs
    // in the same order.
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

std::optional<Digest> DigestFromHex(std::string_view text) {
  if (text.starts_with("\\x")) text.remove_prefix(2);
  // The length is checked after the prefix is removed, so both 64 plain digits and 66 characters
  // with the prefix pass. It also keeps the indexes in the loop below within the text.
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each pair of digits makes one byte: "3c" gives 3 and 12, and 3 << 4 | 12 is 60. A single
    // character that is not a hex digit rejects the whole text.
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace korvane::util
