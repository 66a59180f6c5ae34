#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/notification.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

// One event's notifications. Who is notified follows from the type and the rows the event's
// transaction has written, read in the same statement that writes the notifications:
//   incoming_registered  the letter's recipients
//   disposition          the current members of `targets` (the disposition's departments)
//   mention              the users the entry `source_id` mentions now ({"user_ids": [...]}), each once
//                        per entry: an edit notifies only users not notified for the entry before
//   approval_requested   the approvers of the approval rows `targets`: the named user of a row, or the
//                        current holders of its step's role
//   approval_decided     the letter's author
//   letter_sent          the letter's users among its recipients
// Only active users are notified, and never the actor.
struct NotificationEvent {
  std::string_view type;
  std::string_view letter_kind;  // entities::kLetterKindIncoming or kLetterKindOutgoing
  Uuid letter_id;
  std::optional<Uuid> actor;
  std::vector<Uuid> targets;
  std::optional<Uuid> source_id;
};

// What the letter workflows use: one call per event, inside the event's transaction.
class NotificationWriterInterface {
 public:
  virtual ~NotificationWriterInterface() = default;
  // Writes the event's notifications, each numbered next in its user's order. The users' order rows
  // stay locked until the transaction ends: call it as the event's last write.
  virtual Status Notify(const Context& tx, const NotificationEvent& event) const = 0;
};

// Notifies through the writer when one is wired: a workflow built without one writes no notifications.
inline Status NotifyThrough(const std::shared_ptr<const NotificationWriterInterface>& writer, const Context& tx,
                            const NotificationEvent& event) {
  return writer ? writer->Notify(tx, event) : Status{};
}

// A user's place in the stream: the notifications after `after_seq`.
struct StreamCursor {
  Uuid user_id;
  std::int64_t after_seq = 0;
};

// A stream ticket once taken: its user, whether the user is active, and the user's newest number.
struct TakenTicket {
  Uuid user_id;
  bool active = false;
  std::int64_t last_seq = 0;
};

struct NotificationPage {
  std::vector<entities::Notification> notifications;
  std::int64_t total = 0;   // of the list asked for (all, or the unread ones)
  std::int64_t unread = 0;  // the user's unread ones
};

class NotificationRepositoryInterface {
 public:
  virtual ~NotificationRepositoryInterface() = default;
  // The user's notifications newest first (only the unread ones when asked), with the counts.
  virtual Result<NotificationPage> List(const Context& ctx, const Uuid& user_id, bool unread_only,
                                        std::int64_t limit, std::int64_t offset) const = 0;
  virtual Result<std::int64_t> UnreadCount(const Context& ctx, const Uuid& user_id) const = 0;
  // Marks one of the user's notifications read (a read one keeps its time); false when the user has
  // no notification of that id.
  virtual Result<bool> MarkRead(const Context& ctx, const Uuid& user_id, const Uuid& id) const = 0;
  virtual Status MarkAllRead(const Context& ctx, const Uuid& user_id) const = 0;

  // For each cursor, in one statement, up to `limit` notifications after it in the user's order; each
  // row comes with the index of its cursor.
  virtual Result<std::vector<std::pair<std::size_t, entities::Notification>>> After(
      const Context& ctx, const std::vector<StreamCursor>& cursors, std::int64_t limit) const = 0;
  // The users of the list who are active.
  virtual Result<std::vector<Uuid>> ActiveUsers(const Context& ctx, const std::vector<Uuid>& user_ids) const = 0;

  // Stores a ticket's hash for the user, valid for `ttl_seconds`; the user's expired tickets go.
  virtual Status CreateTicket(const Context& ctx, const std::string& ticket_hash, const Uuid& user_id,
                              int ttl_seconds) const = 0;
  // Marks the ticket used, if it is unused and unexpired, in one statement: of two takers one wins.
  // "record not found" when it is not to be taken.
  virtual Result<TakenTicket> TakeTicket(const Context& ctx, const std::string& ticket_hash) const = 0;
};

class NotificationRepository final : public NotificationWriterInterface, public NotificationRepositoryInterface {
 public:
  explicit NotificationRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Status Notify(const Context& tx, const NotificationEvent& event) const override;
  Result<NotificationPage> List(const Context& ctx, const Uuid& user_id, bool unread_only, std::int64_t limit,
                                std::int64_t offset) const override;
  Result<std::int64_t> UnreadCount(const Context& ctx, const Uuid& user_id) const override;
  Result<bool> MarkRead(const Context& ctx, const Uuid& user_id, const Uuid& id) const override;
  Status MarkAllRead(const Context& ctx, const Uuid& user_id) const override;
  Result<std::vector<std::pair<std::size_t, entities::Notification>>> After(
      const Context& ctx, const std::vector<StreamCursor>& cursors, std::int64_t limit) const override;
  Result<std::vector<Uuid>> ActiveUsers(const Context& ctx, const std::vector<Uuid>& user_ids) const override;
  Status CreateTicket(const Context& ctx, const std::string& ticket_hash, const Uuid& user_id,
                      int ttl_seconds) const override;
  Result<TakenTicket> TakeTicket(const Context& ctx, const std::string& ticket_hash) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

// Read receipts of incoming letters.
class LetterReadRepositoryInterface {
 public:
  virtual ~LetterReadRepositoryInterface() = default;
  // (A user's first opening is stored by the statement that opens the letter: LetterIncomingRepository::Open.)
  // The letter's readers: its recipients and the current members of its dispositions' departments, each
  // once (under the department of their recipient row, else of the first disposition naming theirs),
  // with their first opening if any; those who opened it first, in the order they did, then the others
  // by name. "record not found" for a missing or deleted letter.
  virtual Result<std::vector<entities::LetterReader>> Readers(const Context& ctx, const Uuid& letter_id) const = 0;
};

class LetterReadRepository final : public LetterReadRepositoryInterface {
 public:
  explicit LetterReadRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Result<std::vector<entities::LetterReader>> Readers(const Context& ctx, const Uuid& letter_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
