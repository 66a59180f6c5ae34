/*
 * Checks the parts behind a sign-in within one process: signing and verifying tokens, the memory
 * of tokens already verified, reading the Authorization header, choosing the main role and hashing
 * passwords. The verifier is handed the current time as an argument, so expiry can be tested
 * without waiting. Refusals are checked by their reason as well, because a token refused for the
 * wrong reason would hide a check that no longer works.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/middleware/auth_middleware.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/password.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace korvane {
namespace {

using nlohmann::ordered_json;

// Seconds since the epoch with a fraction, the unit of the exp and nbf claims, so adding 60 means
// one minute.
double Now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A token with any header, signed (or not) as the test wants.
std::string Token(const std::string& header, const ordered_json& claims, const std::string& signature) {
  // The signature is appended as it is and not computed: the caller passes finished base64url
  // text, or nothing for an unsigned token.
  return util::jwt::Base64UrlEncode(header) + "." + util::jwt::Base64UrlEncode(claims.dump()) + "." + signature;
}

// The same signature bytes spelled with a non-zero unused bit in the last character.
std::string NonCanonical(const std::string& token) {
  // An HS256 signature of 32 bytes takes 43 characters of 6 bits, 258 in all, so the last two bits
  // carry nothing. Flipping the lowest one turns "Q" (16) into "R" (17), which a lenient decoder
  // reads as the same bytes.
  std::string out = token;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  out.back() = alphabet[alphabet.find(out.back()) ^ 1];
  return out;
}

TEST(Jwt, SignedTokenVerifiesAndKeepsClaimOrder) {
  ordered_json claims = {{"user_id", "u"}, {"exp", Now() + 60}};
  auto token = util::jwt::SignHS256(claims, "secret");
  ASSERT_TRUE(token);
  auto header = util::jwt::Base64UrlDecode(token->substr(0, token->find('.')));
  // Compared as text, so the order of the keys and the absence of blanks count too.
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
  auto payload = util::jwt::Verify(*token, "secret", Now());
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ((*payload)["user_id"], "u");
}

TEST(Jwt, RefusesWhatItMust) {
  // Read once, so that the case whose exp equals this moment is exact: a token is already expired
  // in its exp second.
  double now = Now();
  ordered_json valid = {{"exp", now + 60}};
  auto good = *util::jwt::SignHS256(valid, "secret");
  std::string head = good.substr(0, good.find('.'));
  std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // A new payload under the old signature, with an expiry far ahead so that only the signature can
  // be at fault.
  std::string tampered = head + "." + util::jwt::Base64UrlEncode(R"({"exp":9999999999})") + good.substr(good.rfind('.'));
  struct Case {
    std::string name, token, secret, reason;
  } cases[] = {
      {"wrong secret", good, "other", "signature is invalid"},
      {"tampered payload", tampered, "secret", "signature is invalid"},
      {"alg none", Token(R"({"alg":"none"})", valid, ""), "secret", "unexpected signing method: none"},
      {"alg RS256", Token(R"({"alg":"RS256","typ":"JWT"})", valid, "c2ln"), "secret", "unexpected signing method: RS256"},
      {"garbage", "not-a-token", "secret", "token is malformed"},
      {"two segments", head + "." + body, "secret", "token is malformed"},
      {"four segments", good + ".x", "secret", "token is malformed"},
      {"bad base64", head + ".%%%." + good.substr(good.rfind('.') + 1), "secret", "token is malformed"},
      {"expired", *util::jwt::SignHS256({{"exp", now - 1}}, "secret"), "secret", "token is expired"},
      {"at its exp second", *util::jwt::SignHS256({{"exp", now}}, "secret"), "secret", "token is expired"},
      {"not valid yet", *util::jwt::SignHS256({{"exp", now + 120}, {"nbf", now + 60}}, "secret"), "secret", "not valid yet"},
      {"exp as text", *util::jwt::SignHS256({{"exp", "tomorrow"}}, "secret"), "secret", "invalid type for claim exp"},
      {"no exp", *util::jwt::SignHS256({{"sub", "x"}}, "secret"), "secret", "token has no expiry"},
      {"non-canonical signature", NonCanonical(good), "secret", "could not base64 decode signature"},
      {"over 8 KiB", *util::jwt::SignHS256({{"exp", now + 60}, {"pad", std::string(8 * 1024, 'x')}}, "secret"),
       "secret", "token is too long"},
  };
  // The same refusals from a memory of verified tokens that already holds the good token, whose
  // signed text some of the cases share.
  util::jwt::VerifiedTokens memory("secret", util::jwt::kBearerTokenLimits,
                                   [](nlohmann::json&) -> Result<util::jwt::VerifiedTokens::Value> {
                                     // Takes any payload, so the refusals below come from the
                                     // token checks and not from the reader.
                                     return std::make_shared<const int>(1);
                                   });
  ASSERT_TRUE(memory.Verify(good, now));
  for (const auto& c : cases) {
    // The limits matter here: without them a token with no expiry or of great length is accepted,
    // as the test of the other HMAC sizes shows.
    auto result = util::jwt::Verify(c.token, c.secret, now, util::jwt::kBearerTokenLimits);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find(c.reason), std::string::npos) << c.name << ": " << result.error().message();
    // The memory is bound to one secret at construction, so a case with another secret cannot be
    // put to it.
    if (c.secret != "secret") continue;
    auto remembered = memory.Verify(c.token, now);
    ASSERT_FALSE(remembered) << c.name;
    // The whole message must be equal, so a caller cannot tell whether the memory or the plain
    // check refused the token.
    EXPECT_EQ(remembered.error().message(), result.error().message()) << c.name;
  }
}

TEST(Jwt, ARememberedTokenIsReadOnceAndStillCheckedOnEveryUse) {
  double now = Now();
  int reads = 0;
  bool refuse = false;
  // The reader counts its calls and captures `refuse` by reference, so the test can make it fail
  // later on the same memory.
  util::jwt::VerifiedTokens memory("secret", util::jwt::kBearerTokenLimits,
                                   [&](nlohmann::json& payload) -> Result<util::jwt::VerifiedTokens::Value> {
                                     ++reads;
                                     if (refuse) return Fail(ErrorKind::kInvalid, "unreadable");
                                     return std::make_shared<const std::string>(payload["sub"].get<std::string>());
                                   });
  auto token = *util::jwt::SignHS256({{"sub", "x"}, {"nbf", now - 10}, {"exp", now + 60}}, "secret");
  for (int i = 0; i < 3; ++i) {
    auto value = memory.Verify(token, now);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*std::static_pointer_cast<const std::string>(*value), "x");
  }
  EXPECT_EQ(reads, 1) << "decoded and read once";

  // Only the time passed in changes: 61 seconds on is past the expiry at 60, and 11 seconds back
  // is before the start at minus 10. A remembered token must still be held against both.
  struct Case {
    const char* name;
    double at;
    const char* reason;
  } cases[] = {{"past its expiry", now + 61, "token is expired"}, {"before its start", now - 11, "not valid yet"}};
  for (const auto& c : cases) {
    auto refused = memory.Verify(token, c.at);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().message().find(c.reason), std::string::npos) << c.name;
  }
  // The claims are the same, so header and payload match the remembered token letter for letter
  // and only the signature differs. A memory that looked up the signed text alone would let it
  // through.
  auto resigned = *util::jwt::SignHS256({{"sub", "x"}, {"nbf", now - 10}, {"exp", now + 60}}, "other");
  auto forged = token.substr(0, token.rfind('.')) + resigned.substr(resigned.rfind('.'));
  EXPECT_FALSE(memory.Verify(forged, now)) << "the remembered text under another key's signature";
  EXPECT_TRUE(memory.Verify(token, now)) << "a refusal forgets nothing";

  // A payload the reader refuses is answered with the reader's error every time, and never remembered.
  refuse = true;
  // A different subject gives a token the memory has not seen, so the reader has to be asked.
  auto other = *util::jwt::SignHS256({{"sub", "y"}, {"exp", now + 60}}, "secret");
  for (int i = 0; i < 2; ++i) {
    auto unreadable = memory.Verify(other, now);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "unreadable");
  }
  // One read for the first token and two for the refused one; a remembered refusal would have left
  // the count at 2.
  EXPECT_EQ(reads, 3);
}

TEST(Jwt, AcceptsTheOtherHmacSizes) {
  // HS512 signed by hand with the right secret.
  ordered_json claims = {{"sub", "x"}, {"exp", Now() + 60}};
  // Put together by hand because SignHS256 writes only HS256 headers.
  std::string input = util::jwt::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                      util::jwt::Base64UrlEncode(claims.dump());
  unsigned char mac[64];
  unsigned int len = 0;
  // The 6 is the length of "secret". SHA-512 yields 64 bytes, exactly the size of the buffer.
  HMAC(EVP_sha512(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  std::string token = input + "." + util::jwt::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
  EXPECT_TRUE(util::jwt::Verify(token, "secret", Now()));

  // Tokens of other kinds (the document editor's) need no expiry and may be long.
  auto editor = util::jwt::SignHS256({{"status", 2}, {"pad", std::string(9000, 'x')}}, "secret");
  EXPECT_TRUE(util::jwt::Verify(*editor, "secret", Now()));
  // The same token fails under the bearer limits, which demand an expiry and cap the length.
  EXPECT_FALSE(util::jwt::Verify(*editor, "secret", Now(), util::jwt::kBearerTokenLimits));
}

// The scheme is case-sensitive and exactly one blank must separate it from a token without blanks.
// Anything else gives nullopt, not an empty token.
TEST(Bearer, OnlyExactlyBearerBlankToken) {
  EXPECT_EQ(service::ExtractBearerToken("Bearer abc"), "abc");
  for (const char* header : {"", "Bearer", "Bearer ", "bearer abc", "BEARER abc", "Bearer  abc", "Bearer abc def",
                             "Basic abc", " Bearer abc"})
    EXPECT_EQ(service::ExtractBearerToken(header), std::nullopt) << '"' << header << '"';
}

// The order of the list decides only when neither superadmin nor admin is in it; an empty list
// gives an empty string.
TEST(PrimaryRole, SuperadminThenAdminThenFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(middleware::PrimaryRole(V{"staff", "admin", "superadmin"}), "superadmin");
  EXPECT_EQ(middleware::PrimaryRole(V{"staff", "admin"}), "admin");
  EXPECT_EQ(middleware::PrimaryRole(V{"staff", "clerk"}), "staff");
  EXPECT_EQ(middleware::PrimaryRole(V{}), "");
}

TEST(Password, HashesVerifyAndLimitsHold) {
  // 4 is the lowest cost bcrypt allows and keeps the test quick; it appears as "04" in the hash's
  // prefix.
  auto hash = util::HashPassword("s3cret-pass", 4);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$2b$04$"));
  EXPECT_TRUE(util::CheckPassword("s3cret-pass", *hash));
  EXPECT_FALSE(util::CheckPassword("s3cret-pasS", *hash));
  // A stored value that is not a hash counts as a mismatch and raises no error.
  EXPECT_FALSE(util::CheckPassword("s3cret-pass", "not a hash"));
  EXPECT_FALSE(util::CheckPassword("s3cret-pass", ""));
  // bcrypt uses at most 72 bytes of a password. Refusing the 73rd avoids cutting it off silently,
  // which would make long passwords with the same beginning interchangeable.
  EXPECT_FALSE(util::HashPassword(std::string(73, 'a'), 4));
  EXPECT_TRUE(util::HashPassword(std::string(72, 'a'), 4));

  // The check that sign-in runs whatever it found: only a real hash can match.
  EXPECT_TRUE(util::CheckPasswordInConstantTime("s3cret-pass", *hash));
  // A missing or unreadable hash has to give a plain false, so sign-in needs no shortcut of its
  // own whose shorter running time would reveal the case.
  EXPECT_FALSE(util::CheckPasswordInConstantTime("s3cret-pass", std::nullopt));
  EXPECT_FALSE(util::CheckPasswordInConstantTime("s3cret-pass", "garbage"));
  EXPECT_FALSE(util::CheckPasswordInConstantTime("", util::kDummyPasswordHash));
}

}  // namespace
}  // namespace korvane
