/*
 * Checks the rules for listing users, changing a password and passing a user id. Each validator
 * call returns either nothing, meaning valid, or an error whose message and code are compared.
 * Code 303 marks a missing value and 310 a value that is present but breaks a rule.
 */
#include <gtest/gtest.h>

#include "internal/validator/user_validator.hpp"

namespace korvane::validator {
namespace {

// Page is checked before limit, so {-5, 0} reports the page although both are wrong. Limits of 1
// to 100 are allowed with 100 included, and role names are case-sensitive.
TEST(UserValidator, ListRequestRules) {
  struct Case {
    std::int64_t page, limit;
    std::optional<std::string> role;
    std::string message;  // empty: valid
  } cases[] = {
      {1, 10, std::nullopt, ""},
      {0, 10, std::nullopt, "page must be greater than 0"},
      {-5, 0, std::nullopt, "page must be greater than 0"},
      {1, 0, std::nullopt, "limit must be greater than 0"},
      {1, 101, std::nullopt, "limit cannot exceed 100"},
      {1, 100, std::string("admin"), ""},
      {1, 100, std::string("waiter"), ""},
      {1, 10, std::string("staff"), "invalid user role filter"},
      {1, 10, std::string("Admin"), "invalid user role filter"},
  };
  UserValidatorImpl v;
  for (const auto& c : cases) {
    contract::ListUsersRequest r;
    r.page = c.page;
    r.limit = c.limit;
    r.role = c.role;
    auto error = v.ValidateListUsersRequest(r);
    if (c.message.empty()) {
      EXPECT_FALSE(error) << c.page << "/" << c.limit;
    } else {
      ASSERT_TRUE(error) << c.message;
      EXPECT_EQ(error->message, c.message);
      EXPECT_EQ(error->code, "310");
    }
  }
}

// A value of only spaces or tabs counts as missing, and that check precedes the length check: "
// \t" gives 303, not 310. "short12" has 7 bytes, one too few.
TEST(UserValidator, ChangePasswordRules) {
  struct Case {
    std::string current, next, message, code;
  } cases[] = {
      {"old-password", "new-password", "", ""},
      {"  ", "new-password", "current_password is required", "303"},
      {"old-password", " \t", "new_password is required", "303"},
      {"old-password", "short12", "new_password must be at least 8 characters", "310"},
      {"old-password", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "", ""},  // four two-byte letters are eight bytes
      {"same-password", "same-password", "new password must be different from current password", "310"},
  };
  UserValidatorImpl v;
  for (const auto& c : cases) {
    auto error = v.ValidateChangePasswordRequest({c.current, c.next});
    if (c.message.empty()) {
      EXPECT_FALSE(error) << c.next;
    } else {
      ASSERT_TRUE(error) << c.message;
      EXPECT_EQ(error->message, c.message);
      EXPECT_EQ(error->code, c.code);
    }
  }
  // The nil id stands for a missing one, hence code 303.
  EXPECT_EQ(v.ValidateUserID(kNilUuid)->message, "user_id is required");
  EXPECT_EQ(v.ValidateUserID(kNilUuid)->code, "303");
  EXPECT_FALSE(v.ValidateUserID(Uuid::NewV4()));
}

}  // namespace
}  // namespace korvane::validator
