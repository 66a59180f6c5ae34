/*
 * Holds a shared user service and a read-only validator, both kept alive at least as long as the
 * handler, and offers one const method that takes the router's API groups.
 */
#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/user_service.hpp"
#include "internal/validator/user_validator.hpp"

namespace korvane::handler {

class UserHandler final {
 public:
  void Register(const router::ApiGroups& groups) const;

  UserHandler(std::shared_ptr<service::UserService> users, std::shared_ptr<const validator::UserValidator> validator)
      : users_(std::move(users)), validator_(std::move(validator)) {}

 private:
  std::shared_ptr<service::UserService> users_;
  std::shared_ptr<const validator::UserValidator> validator_;
};

}  // namespace korvane::handler
