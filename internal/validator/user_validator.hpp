#pragma once

#include <optional>
#include <string>

#include "internal/contract/user.hpp"

namespace korvane::validator {

// A broken rule: the message answered and its error code ("303" missing input, "310" out of range).
struct ValidationError {
  std::string message;
  std::string code;
};

class UserValidator {
 public:
  virtual ~UserValidator() = default;
  virtual std::optional<ValidationError> ValidateListUsersRequest(const contract::ListUsersRequest& request) const = 0;
  virtual std::optional<ValidationError> ValidateUserID(const Uuid& id) const = 0;
  virtual std::optional<ValidationError> ValidateChangePasswordRequest(
      const contract::ChangePasswordRequest& request) const = 0;
};

// Stateless; the first broken rule wins.
class UserValidatorImpl final : public UserValidator {
 public:
  std::optional<ValidationError> ValidateListUsersRequest(const contract::ListUsersRequest& request) const override;
  std::optional<ValidationError> ValidateUserID(const Uuid& id) const override;
  std::optional<ValidationError> ValidateChangePasswordRequest(
      const contract::ChangePasswordRequest& request) const override;
};

}  // namespace korvane::validator
