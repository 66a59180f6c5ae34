#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/router/router.hpp"
#include "internal/service/notification_service.hpp"
#include "internal/service/notification_stream_hub.hpp"

namespace korvane::handler {

// The signed-in user's notifications, their live event stream, and the read receipts of incoming letters.
class NotificationHandler {
 public:
  // `token_user` names the user of an Authorization field's valid bearer token (no database), nullopt
  // otherwise: a stream request that carries one must be of the ticket's user.
  NotificationHandler(std::shared_ptr<service::NotificationService> service,
                      std::shared_ptr<service::NotificationStreamHub> hub,
                      std::function<std::optional<Uuid>(std::string_view)> token_user)
      : service_(std::move(service)), hub_(std::move(hub)), token_user_(std::move(token_user)) {}

  void Register(const router::ApiGroups& groups) const;

 private:
  std::shared_ptr<service::NotificationService> service_;
  std::shared_ptr<service::NotificationStreamHub> hub_;
  std::function<std::optional<Uuid>(std::string_view)> token_user_;
};

}  // namespace korvane::handler
