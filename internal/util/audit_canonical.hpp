#pragma once

// The bytes an audit entry's and an anchor's hashes cover, built in this one place for the writer and
// the verifier.
//
// An entry's canonical JSON has its members in sorted order and no whitespace:
//   {"action":…,"actor_user_id":"…"|null,"at":"…","changes":{…},"letter_id":"…","letter_kind":"…",
//    "log":"<digest of the activity-log row>"|null,"seq":n}
// `at` is UTC with exactly six fraction digits ("2026-03-01T17:00:00.250000Z"); `changes` is itself
// canonical ({"field":[before,after],…}, keys sorted). The entry's hash is SHA-256 over the previous
// entry's hash (32 zero bytes for a chain's first entry) followed by these bytes.
//
// The statement that appends an entry finishes the text from "log" on itself (the log row's digest and the
// chain position are known only there): EntryTail is that statement's suffix, written out in the
// repository's SQL the same way.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::util {

using Digest = std::array<unsigned char, 32>;

// The hash a chain's first entry (and the first anchor) takes as the one before it.
inline constexpr Digest kZeroDigest{};

// The fixed form of an audit time: UTC, six fraction digits, "Z".
std::string AuditTime(std::int64_t unix_micros);

// A JSON value in canonical text: object keys sorted, no whitespace, odd bytes replaced.
std::string CanonicalJson(const Json& value);

// The entry's canonical text up to "log", and its end from there.
// Ids are given as their canonical text (lower case); an empty actor is null.
std::string EntryHead(std::string_view action, std::string_view actor, std::int64_t at_micros,
                      std::string_view canonical_changes, std::string_view letter_id, std::string_view letter_kind);
void AppendEntryTail(std::string& canonical, std::optional<std::string_view> log_digest_hex, std::int64_t seq);

// An anchor's canonical text: {"at":<unix micros>,"heads":<heads>} where heads is
// [["kind","letter id",seq,"hash hex"],…] sorted.
std::string AnchorText(std::int64_t at_micros, std::string_view heads);

// SHA-256 over the previous hash and the bytes.
Digest ChainHash(const Digest& prev, std::string_view bytes);

std::string ToHex(const Digest& digest);
// 64 hex digits (either case) → the digest; nullopt otherwise. Also reads PostgreSQL's bytea text "\x…".
std::optional<Digest> DigestFromHex(std::string_view text);

}  // namespace korvane::util
