/*
 * Signs and verifies compact HMAC tokens and remembers those that verified. The free Verify splits
 * a token, turns the header's algorithm into a digest, computes the MAC over the first two
 * segments and looks at the time claims only once the signature matches. VerifiedTokens first
 * looks the signed text up: a hit repeats just the signature and time checks, while a miss runs
 * the free Verify, passes the payload to the reader and stores the outcome under the mutex.
 * Scratch buffers and the digest context are kept per thread, so calls on different threads do not
 * share them.
 */
#include "internal/util/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace korvane::util::jwt {

namespace {

// A character's position is its six-bit value. The decoding table below is built from this same
// text, so both directions stay in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";


// Digests are fetched once: looking one up by name takes a process-wide lock on every call.
const EVP_MD* Digest(std::string_view alg) {
  // Initialised on the first call, once for all threads, and kept for the life of the process. A
  // null result, from a failed fetch or an unlisted name, makes Verify refuse the token.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  if (alg == "HS256") return sha256;
  if (alg == "HS384") return sha384;
  if (alg == "HS512") return sha512;
  return nullptr;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// HMAC (RFC 2104) over a pre-fetched digest, with one digest context per thread.
std::optional<std::string> Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Reused by later calls on this thread; each EVP_DigestInit_ex2 starts it afresh, so nothing
  // carries over from an earlier MAC.
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx) return std::nullopt;
  const int block = EVP_MD_get_block_size(md);
  unsigned char hashed_key[EVP_MAX_MD_SIZE];
  unsigned int hashed_len = 0;
  // Only a key longer than the block is replaced by its digest. With SHA-256 the block is 64
  // bytes: a 64-byte key is used as it is, a 65-byte key becomes 32 bytes.
  if (static_cast<int>(key.size()) > block) {
    if (!EVP_DigestInit_ex2(ctx.get(), md, nullptr) || !EVP_DigestUpdate(ctx.get(), key.data(), key.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), hashed_key, &hashed_len))
      return std::nullopt;
    key = std::string_view(reinterpret_cast<char*>(hashed_key), hashed_len);
  }
  // The zero fill pads a short key to the block size. 256 bytes leave room for the largest block
  // used here, the 128 bytes of SHA-384 and SHA-512.
  unsigned char inner_pad[256] = {}, outer_pad[256] = {};
  std::memcpy(inner_pad, key.data(), key.size());
  std::memcpy(outer_pad, key.data(), key.size());
  for (int i = 0; i < block; ++i) {
    inner_pad[i] ^= 0x36;
    outer_pad[i] ^= 0x5c;
  }
  unsigned char inner[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
  unsigned int inner_len = 0, out_len = 0;
  // The inner digest covers inner pad and data, the outer one covers outer pad and inner digest.
  // The chain stops at the first step that fails.
  bool ok = EVP_DigestInit_ex2(ctx.get(), md, nullptr) && EVP_DigestUpdate(ctx.get(), inner_pad, block) &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) && EVP_DigestFinal_ex(ctx.get(), inner, &inner_len) &&
            EVP_DigestInit_ex2(ctx.get(), md, nullptr) && EVP_DigestUpdate(ctx.get(), outer_pad, block) &&
            EVP_DigestUpdate(ctx.get(), inner, inner_len) && EVP_DigestFinal_ex(ctx.get(), out, &out_len);
  // Each pad is the key XORed with a known constant, so it would give the key back. Clearing comes
  // before the check of ok so that a failure clears them too.
  OPENSSL_cleanse(inner_pad, sizeof inner_pad);
  OPENSSL_cleanse(outer_pad, sizeof outer_pad);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), out_len);
}

bool DecodeInto(std::string_view text, std::string& out);

Result<nlohmann::json> DecodeSegment(std::string_view segment, std::string_view what) {
  // Decoded into this thread's buffer, which keeps its capacity from one token to the next.
  thread_local std::string bytes;
  if (!DecodeInto(segment, bytes))
    return Fail(ErrorKind::kInvalid, fmt::format("token is malformed: could not base64 decode {}", what));
  // The false argument turns parse exceptions into a discarded value. Anything but an object is
  // refused as well, because callers look members up by name.
  auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return Fail(ErrorKind::kInvalid, fmt::format("token is malformed: could not JSON decode {}", what));
  return value;
}

// A numeric date claim; absent is fine, anything but a number is malformed.
Result<std::optional<double>> NumericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An explicit null counts as absent, so "exp": null is still refused where an expiry is
  // required.
  if (it == claims.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return Fail(ErrorKind::kInvalid, fmt::format("token is malformed: invalid type for claim {}", name));
  return std::optional<double>(it->get<double>());
}

// The three segments of a compact token and the text its signature covers.
struct Segments {
  // These are views into the token's text and are valid only while that text lives.
  std::string_view header, payload, signature, signed_text;
};

Result<Segments> Split(std::string_view token, Limits limits) {
  if (limits.max_bytes > 0 && token.size() > limits.max_bytes)
    return Fail(ErrorKind::kInvalid, "token is malformed: token is too long");
  // For "aa.bb.cc" the dots are at 2 and 5, giving "aa", "bb", "cc" and the signed text "aa.bb".
  // Fewer or more than two dots are refused; empty segments pass here and fail in later checks.
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Fail(ErrorKind::kInvalid, "token is malformed: token contains an invalid number of segments");
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
                  token.substr(0, second)};
}

// The signature segment against the expected MAC: canonical base64url of exactly those bytes.
Status CheckSignature(std::string_view segment, std::string_view expected) {
  thread_local std::string signature;
  if (!DecodeInto(segment, signature))
    return Fail(ErrorKind::kInvalid, "token is malformed: could not base64 decode signature");
  // An empty expected value means the MAC could not be computed; without that test an empty
  // signature would match it. The sizes must agree before CRYPTO_memcmp, which reads the same
  // number of bytes from both sides.
  if (expected.empty() || expected.size() != signature.size() ||
      CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0)
    return Fail(ErrorKind::kInvalid, "token signature is invalid: signature is invalid");
  return Ok();
}

Status CheckTimes(std::optional<double> exp, std::optional<double> nbf, Limits limits, double now_seconds) {
  // Every bearer token this system issues carries an expiry: one without it would never stop working.
  if (!exp && limits.require_exp) return Fail(ErrorKind::kInvalid, "token has invalid claims: token has no expiry");
  // The bounds differ at equality, and there is no leeway: at now = 1000 an "exp" of 1000 is
  // expired, while an "nbf" of 1000 is already valid.
  if (exp && !(*exp > now_seconds)) return Fail(ErrorKind::kInvalid, "token has invalid claims: token is expired");
  if (nbf && *nbf > now_seconds) return Fail(ErrorKind::kInvalid, "token has invalid claims: token is not valid yet");
  return Ok();
}

constexpr std::array<signed char, 256> kSextets = [] {
  std::array<signed char, 256> table{};
  // Bytes outside the alphabet stay at -1, among them '=', which is how padded text gets refused.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return table;
}();

bool DecodeInto(std::string_view text, std::string& out) {
  out.clear();
  // One character left over after groups of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  // Rounding down gives the exact size: 2 characters make 1 byte, 3 make 2, 4 make 3. On a later
  // refusal the contents are unfinished and must not be used.
  out.resize(text.size() * 3 / 4);
  char* to = out.data();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = kSextets[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Older bits run off the top of the unsigned value harmlessly, as only the lowest ones are
    // still read. "TQ" is 19 and 16: the byte is 77 ('M') and the four bits left are zero. "TR"
    // yields the same byte but leaves 0001, so it is refused.
    buffer = buffer << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *to++ = static_cast<char>(buffer >> bits & 0xff);
    }
  }
  // Only one text encodes given bytes: the bits of the last character that carry no byte must be zero,
  // or several spellings of one signature would all verify.
  return bits == 0 || (buffer & ((1u << bits) - 1)) == 0;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an empty or one-byte input.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters, two give three, with no padding. The shifts leave the
  // unused low bits zero, as DecodeInto demands: 'M' becomes "TQ".
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (i + 2 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  if (!DecodeInto(text, out)) return std::nullopt;
  return out;
}

Result<std::string> SignHS256(const nlohmann::ordered_json& claims, std::string_view secret) {
  // The MAC is taken over the encoded text, so the same string must be both signed and sent. The
  // replacing handler keeps invalid UTF-8 in a claim from throwing.
  std::string signing_input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              Base64UrlEncode(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto mac = Mac(Digest("HS256"), secret, signing_input);
  if (!mac) return Fail("signing the token failed");
  return signing_input + "." + Base64UrlEncode(*mac);
}

Result<nlohmann::json> Verify(std::string_view token, std::string_view secret, double now_seconds, Limits limits) {
  auto parts = Split(token, limits);
  if (!parts) return Fail(parts.error());

  // Nearly every token carries the same header: the last one that named a known algorithm is
  // remembered by its text, and what it decodes to depends on nothing else.
  thread_local std::string known_header;
  thread_local const EVP_MD* known_md = nullptr;
  const EVP_MD* md = known_md;
  // Equal header text means the same algorithm, so decoding is skipped. The null test covers a
  // thread that has not yet accepted any header.
  if (md == nullptr || parts->header != known_header) {
    auto header = DecodeSegment(parts->header, "header");
    if (!header) return Fail(header.error());
    auto alg = header->find("alg");
    // A missing or non-string "alg" becomes empty text, which Digest does not know, so the token
    // is refused.
    std::string alg_text = alg != header->end() && alg->is_string() ? alg->get<std::string>() : "";
    md = Digest(alg_text);
    if (!md) return Fail(ErrorKind::kInvalid, fmt::format("unexpected signing method: {}", alg_text));
    // Reached only with a known digest, so a refused header never replaces the remembered one. The
    // text is copied because the segment points into the caller's token.
    known_header.assign(parts->header);
    known_md = md;
  }

  auto payload = DecodeSegment(parts->payload, "claims");
  if (!payload) return Fail(payload.error());

  auto expected = Mac(md, secret, parts->signed_text);
  // The payload is parsed by now, but none of it is acted on or returned before this check passes.
  // A failed MAC arrives as empty text, which CheckSignature refuses.
  if (auto signed_ok = CheckSignature(parts->signature, expected ? *expected : std::string()); !signed_ok)
    return Fail(signed_ok.error());

  auto exp = NumericDate(*payload, "exp");
  if (!exp) return Fail(exp.error());
  auto nbf = NumericDate(*payload, "nbf");
  if (!nbf) return Fail(nbf.error());
  // Only the type of "iat" is checked; its value is not compared with now.
  auto iat = NumericDate(*payload, "iat");
  if (!iat) return Fail(iat.error());
  if (auto times = CheckTimes(*exp, *nbf, limits, now_seconds); !times) return Fail(times.error());
  return std::move(*payload);
}

VerifiedTokens::VerifiedTokens(std::string secret, Limits limits, Reader read, std::size_t capacity)
    : secret_(std::move(secret)), limits_(limits), read_(std::move(read)), capacity_(std::max<std::size_t>(capacity, 1)) {}

Result<VerifiedTokens::Value> VerifiedTokens::Verify(std::string_view token, double now_seconds) {
  auto parts = Split(token, limits_);
  if (!parts) return Fail(parts.error());
  std::shared_ptr<const Entry> known;
  {
    // The lock covers just the lookup. Copying the shared pointer keeps the entry alive if another
    // thread empties the map while the checks below run.
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(parts->signed_text); it != entries_.end()) known = it->second;
  }
  if (known) {
    // The same header and payload verified before: their decoding, parsing and reading stand, the
    // rest is checked as for any token.
    if (auto signed_ok = CheckSignature(parts->signature, known->mac); !signed_ok) return Fail(signed_ok.error());
    if (auto times = CheckTimes(known->exp, known->nbf, limits_, now_seconds); !times) return Fail(times.error());
    return known->value;
  }

  auto payload = jwt::Verify(token, secret_, now_seconds, limits_);
  if (!payload) return Fail(payload.error());
  auto entry = std::make_shared<Entry>();
  // Read before the payload is handed to the reader, which may take it apart.
  entry->exp = *NumericDate(*payload, "exp");
  // Dereferenced without a check because jwt::Verify has already accepted both claims from this
  // payload.
  entry->nbf = *NumericDate(*payload, "nbf");
  auto value = read_(*payload);
  if (!value) return Fail(value.error());
  entry->value = std::move(*value);
  // It verified, so the signature's bytes are the MAC.
  entry->mac = *Base64UrlDecode(parts->signature);
  // Taken again only now, so verifying and reading do not hold up other threads. Two threads may
  // therefore both miss on the same token and both run the reader.
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_) entries_.clear();
  // If another thread stored this text first, its entry stays and this call still answers with the
  // value it made itself.
  entries_.try_emplace(std::string(parts->signed_text), entry);
  return entry->value;
}

}  // namespace korvane::util::jwt
