/*
 * Hashes and checks passwords with the crypt library's bcrypt. HashPassword makes a fresh salt and
 * returns the whole hash string, salt and cost included; CheckPassword hashes the attempt again
 * under those same settings and compares. CheckPasswordInConstantTime chooses which hash is handed
 * to CheckPassword.
 */
#include "internal/util/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace korvane::util {

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes) return Fail(ErrorKind::kInvalid, "bcrypt: password length exceeds 72 bytes");
  // crypt reads a C string, so everything after a NUL would be left out of the hash.
  if (password.find('\0') != std::string_view::npos) return Fail(ErrorKind::kInvalid, "bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
    return Fail("bcrypt: cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* hashed = crypt_rn(text.c_str(), setting, data.get(), sizeof(crypt_data));
  // A failed crypt call can answer a text starting with * instead of null.
  if (!hashed || hashed[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(hashed);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  std::string stored(hash);
  const char* hashed = crypt_rn(text.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  if (!hashed || hashed[0] == '*') return false;
  std::size_t n = std::strlen(hashed);
  // Lengths are compared first, so CRYPTO_memcmp never reads past either text; its time does not
  // depend on where they differ.
  return n == stored.size() && CRYPTO_memcmp(hashed, stored.data(), n) == 0;
}

namespace {

// A hash crypt_rn runs in full: "$2a$", "$2b$" or "$2y$", a two-digit cost, "$" and 53 characters.
bool UsableHash(std::string_view hash) {
  return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' && (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') &&
         hash[3] == '$' && hash[6] == '$';
}

}  // namespace

bool CheckPasswordInConstantTime(std::string_view password, std::optional<std::string_view> hash) {
  if (hash && UsableHash(*hash)) return CheckPassword(password, *hash);
  (void)CheckPassword(password, kDummyPasswordHash);
  // The dummy check's answer is thrown away, so even a password that matched it is refused.
  return false;
}

}  // namespace korvane::util
