/*
 * Checks the fields of user requests and returns the first broken rule as a message with an error
 * code, or nullopt when all hold. Missing() and OutOfRange() pick the code. The order of the
 * checks decides which message a request that breaks several rules gets.
 */
#include "internal/validator/user_validator.hpp"

#include "internal/constants/http_error_map.hpp"
#include "internal/util/strings.hpp"

namespace korvane::validator {

namespace {

ValidationError Missing(std::string message) { return {std::move(message), std::string(constants::kCodeMissingInput)}; }
ValidationError OutOfRange(std::string message) { return {std::move(message), std::string(constants::kCodeOutOfRange)}; }

}  // namespace

std::optional<ValidationError> UserValidatorImpl::ValidateListUsersRequest(const contract::ListUsersRequest& r) const {
  if (r.page < 1) return OutOfRange("page must be greater than 0");
  if (r.limit < 1) return OutOfRange("limit must be greater than 0");
  if (r.limit > 100) return OutOfRange("limit cannot exceed 100");
  // Filters left out are skipped; those given must be text the database can store, whatever they
  // say.
  for (const auto* text : {&r.role, &r.role_code, &r.search})
    if (*text && !util::StorableText(**text)) return OutOfRange("invalid query parameters");
  if (r.role) {
    static constexpr std::string_view kRoles[] = {"admin", "manager", "cashier", "waiter"};
    bool known = false;
    // An exact match, letter case included: "Admin" is refused.
    for (auto role : kRoles) known = known || *r.role == role;
    if (!known) return OutOfRange("invalid user role filter");
  }
  return std::nullopt;
}

std::optional<ValidationError> UserValidatorImpl::ValidateUserID(const Uuid& id) const {
  if (id.IsNil()) return Missing("user_id is required");
  return std::nullopt;
}

std::optional<ValidationError> UserValidatorImpl::ValidateChangePasswordRequest(
    const contract::ChangePasswordRequest& r) const {
  // Blanks alone count as missing, but trimming serves only this test: the length and equality
  // checks below see the passwords as typed.
  if (util::TrimSpace(r.current_password).empty()) return Missing("current_password is required");
  if (util::TrimSpace(r.new_password).empty()) return Missing("new_password is required");
  if (r.new_password.size() < 8) return OutOfRange("new_password must be at least 8 characters");
  if (r.new_password == r.current_password) return OutOfRange("new password must be different from current password");
  return std::nullopt;
}

}  // namespace korvane::validator
