#pragma once

#include <memory>

#include "internal/router/router.hpp"
#include "internal/service/auth_service.hpp"

namespace korvane::handler {

class AuthHandler final : public router::AuthHandlerInterface {
 public:
  explicit AuthHandler(std::shared_ptr<service::AuthService> auth) : auth_(std::move(auth)) {}

  void Login(router::HttpContext& c) const override;
  void RefreshToken(router::HttpContext& c) const override;
  void GetProfile(router::HttpContext& c) const override;

 private:
  std::shared_ptr<service::AuthService> auth_;
};

}  // namespace korvane::handler
