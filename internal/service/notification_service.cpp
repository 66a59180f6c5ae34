/*
 * Answers a user's notification requests, issues and redeems the tickets that open an event
 * stream, and splits a letter's readers into those who have read it and those who have not. A
 * ticket goes out as random text while its hash goes to the repository; OpenStream hashes the text
 * that comes back, takes the stored record and works out the number the stream starts after. No
 * state is kept here between calls. Repository errors are handed on, except that OpenStream turns
 * a ticket not found into its general refusal.
 */
#include "internal/service/notification_service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "internal/transformer/notification_transformer.hpp"
#include "internal/util/jwt.hpp"

namespace korvane::service {

namespace {

// One text serves every refusal in OpenStream, so the caller can't tell a malformed or unknown
// ticket from one of another user.
constexpr std::string_view kTicketRefused = "invalid or expired stream ticket";

}  // namespace

std::string TicketHash(std::string_view ticket) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(ticket.data(), ticket.size(), digest, &size, EVP_sha256(), nullptr)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0x4f gives "4" and then "f", so the 32 bytes of a
    // SHA-256 become 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<contract::ListNotificationsResponse> NotificationServiceImpl::ListNotifications(
    const Context& ctx, const Uuid& user_id, const contract::ListNotificationsRequest& req) const {
  // A page far past the end reads nothing rather than overflowing the offset.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing first tests for overflow without computing the product. The limit must be at least 1,
  // as it is a divisor here and in the page count below. Page 3 of 20 gives offset 40.
  std::int64_t offset = req.page - 1 > kMax / req.limit ? kMax : (req.page - 1) * req.limit;
  auto page = notifications_->List(ctx, user_id, req.unread_only, req.limit, offset);
  if (!page) return Fail(page.error());
  contract::ListNotificationsResponse out;
  out.notifications.reserve(page->notifications.size());
  for (const auto& n : page->notifications) out.notifications.push_back(transformer::NotificationToResponse(n));
  out.unread_count = page->unread;
  out.pagination.TotalCount = page->total;
  out.pagination.Page = req.page;
  out.pagination.Limit = req.limit;
  // Rounds up: 41 rows at 20 a page give (41 + 19) / 20 = 3. An empty list still counts as one
  // page.
  out.pagination.TotalPages = std::max<std::int64_t>(1, (page->total + req.limit - 1) / req.limit);
  return out;
}

Result<contract::UnreadCountResponse> NotificationServiceImpl::UnreadCount(const Context& ctx,
                                                                           const Uuid& user_id) const {
  auto n = notifications_->UnreadCount(ctx, user_id);
  if (!n) return Fail(n.error());
  return contract::UnreadCountResponse{*n};
}

Status NotificationServiceImpl::MarkRead(const Context& ctx, const Uuid& user_id, const Uuid& id) const {
  auto found = notifications_->MarkRead(ctx, user_id, id);
  if (!found) return Fail(found.error());
  // Two layers are checked: the outer one is a failed call, the inner bool tells whether the user
  // has such a notification.
  if (!*found) return Fail(NotFound());
  return Ok();
}

Status NotificationServiceImpl::MarkAllRead(const Context& ctx, const Uuid& user_id) const {
  return notifications_->MarkAllRead(ctx, user_id);
}

Result<contract::StreamTicketResponse> NotificationServiceImpl::CreateStreamTicket(const Context& ctx,
                                                                                   const Uuid& user_id) const {
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return Fail(ErrorKind::kInternal, "no random bytes for a ticket");
  std::string ticket = util::jwt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  // Stored before it is returned, so a ticket that could not be saved is never handed out.
  if (auto s = notifications_->CreateTicket(ctx, TicketHash(ticket), user_id, kStreamTicketSeconds); !s)
    return Fail(s.error());
  return contract::StreamTicketResponse{std::move(ticket), kStreamTicketSeconds};
}

Result<StreamOpening> NotificationServiceImpl::OpenStream(const Context& ctx, const std::string& ticket,
                                                          std::optional<std::int64_t> last_event_id,
                                                          std::optional<Uuid> bearer_user) const {
  // A ticket is 32 random bytes in base64url; anything else is not looked up.
  if (ticket.size() != 43) return Fail(ErrorKind::kInvalid, std::string(kTicketRefused));
  // The ticket is taken before the user is checked, so one refused below is used up as well.
  auto taken = notifications_->TakeTicket(ctx, TicketHash(ticket));
  if (!taken) {
    // Only "not found" becomes a refusal; other failures keep their kind, so a database error does
    // not look like a bad ticket.
    if (taken.error().Is(ErrorKind::kNotFound)) return Fail(ErrorKind::kInvalid, std::string(kTicketRefused));
    return Fail(taken.error());
  }
  if (!taken->active || (bearer_user && *bearer_user != taken->user_id))
    return Fail(ErrorKind::kInvalid, std::string(kTicketRefused));
  StreamOpening opening{.user_id = taken->user_id, .after_seq = taken->last_seq};
  // An id that is negative, or not below the user's newest number, is ignored and the stream
  // starts at the newest. With the newest at 5000, an id of 4500 resumes there; an id of 3200 is
  // raised to 4000 and sets reset, as 3201 to 4000 are skipped.
  if (last_event_id && *last_event_id >= 0 && *last_event_id < taken->last_seq) {
    opening.after_seq = std::max(*last_event_id, taken->last_seq - kStreamReplayMax);
    opening.reset = opening.after_seq != *last_event_id;
  }
  return opening;
}

Result<contract::LetterReadsResponse> NotificationServiceImpl::GetLetterReads(const Context& ctx,
                                                                              const Uuid& letter_id) const {
  auto readers = reads_->Readers(ctx, letter_id);
  if (!readers) return Fail(readers.error());
  contract::LetterReadsResponse out;
  for (auto& r : *readers) {
    if (r.first_read_at)
      out.reads.push_back({.user_id = r.user_id,
                           .name = std::move(r.name),
                           .department_id = r.department_id,
                           .first_read_at = *r.first_read_at});
    else
      out.unread.push_back({.user_id = r.user_id, .name = std::move(r.name), .department_id = r.department_id});
  }
  return out;
}

}  // namespace korvane::service
