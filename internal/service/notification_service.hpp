#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/appcontext/context.hpp"
#include "internal/contract/notification.hpp"
#include "internal/repository/notification_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::service {

using appcontext::Context;

// How long a stream ticket may be used, and how much a resumed stream replays.
inline constexpr int kStreamTicketSeconds = 60;
inline constexpr std::int64_t kStreamReplayMax = 1000;

// Where a stream that has just been opened starts: after `after_seq` of its user's notifications, then
// (when more were missed than are replayed) with an `event: reset` after the replayed ones.
struct StreamOpening {
  Uuid user_id;
  std::int64_t after_seq = 0;
  bool reset = false;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Result<contract::ListNotificationsResponse> ListNotifications(
      const Context& ctx, const Uuid& user_id, const contract::ListNotificationsRequest& req) const = 0;
  virtual Result<contract::UnreadCountResponse> UnreadCount(const Context& ctx, const Uuid& user_id) const = 0;
  // "record not found" when the user has no notification of that id (nothing is changed).
  virtual Status MarkRead(const Context& ctx, const Uuid& user_id, const Uuid& id) const = 0;
  virtual Status MarkAllRead(const Context& ctx, const Uuid& user_id) const = 0;
  // A new single-use ticket of the user; only its hash is stored.
  virtual Result<contract::StreamTicketResponse> CreateStreamTicket(const Context& ctx, const Uuid& user_id) const = 0;
  // Takes the ticket and decides where the stream starts: after `last_event_id` when given (at most the
  // newest `kStreamReplayMax` of what followed it are replayed), else at the user's newest notification.
  // A ticket that is unknown, used, expired, of a user who is not active, or (`bearer_user` given) of
  // another user is "invalid" (the route answers 401).
  virtual Result<StreamOpening> OpenStream(const Context& ctx, const std::string& ticket,
                                           std::optional<std::int64_t> last_event_id,
                                           std::optional<Uuid> bearer_user) const = 0;
  // "record not found" for a missing or deleted letter.
  virtual Result<contract::LetterReadsResponse> GetLetterReads(const Context& ctx, const Uuid& letter_id) const = 0;
};

class NotificationServiceImpl final : public NotificationService {
 public:
  NotificationServiceImpl(std::shared_ptr<const repository::NotificationRepositoryInterface> notifications,
                          std::shared_ptr<const repository::LetterReadRepositoryInterface> reads)
      : notifications_(std::move(notifications)), reads_(std::move(reads)) {}

  Result<contract::ListNotificationsResponse> ListNotifications(
      const Context& ctx, const Uuid& user_id, const contract::ListNotificationsRequest& req) const override;
  Result<contract::UnreadCountResponse> UnreadCount(const Context& ctx, const Uuid& user_id) const override;
  Status MarkRead(const Context& ctx, const Uuid& user_id, const Uuid& id) const override;
  Status MarkAllRead(const Context& ctx, const Uuid& user_id) const override;
  Result<contract::StreamTicketResponse> CreateStreamTicket(const Context& ctx, const Uuid& user_id) const override;
  Result<StreamOpening> OpenStream(const Context& ctx, const std::string& ticket,
                                   std::optional<std::int64_t> last_event_id,
                                   std::optional<Uuid> bearer_user) const override;
  Result<contract::LetterReadsResponse> GetLetterReads(const Context& ctx, const Uuid& letter_id) const override;

 private:
  std::shared_ptr<const repository::NotificationRepositoryInterface> notifications_;
  std::shared_ptr<const repository::LetterReadRepositoryInterface> reads_;
};

// The SHA-256 of a ticket as lower-case hex: the form it is stored and looked up in.
std::string TicketHash(std::string_view ticket);

}  // namespace korvane::service
