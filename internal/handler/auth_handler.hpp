/*
 * Declares the handler that registers the authentication routes and shares its service with them
 * through copies of one pointer.
 */
#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/auth_service.hpp"

namespace korvane::handler {

class AuthHandler final {
 public:
  void Register(const router::ApiGroups& groups) const;

  explicit AuthHandler(std::shared_ptr<service::AuthService> auth) : auth_(std::move(auth)) {}

 private:
  std::shared_ptr<service::AuthService> auth_;
};

}  // namespace korvane::handler
