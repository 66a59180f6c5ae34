#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "internal/db/listener.hpp"
#include "internal/repository/user_repository.hpp"

namespace korvane::service {

// The channel the database's triggers notify with a user's id (or '*': every user) whenever what the
// guard reads about that user may have changed.
inline constexpr std::string_view kUserAccessChannel = "user_access";

// Users' access state (active flag, e-mail, first department, roles held) kept in memory between
// requests. Other server processes and plain SQL change the same rows, so a copy is trusted only while
// the notifications that would tell of a change are known to arrive:
//  - a copy is used only while the notification connection is up and has stayed up since the copy was
//    read (the epoch it was read under is still the current one); otherwise the database is read;
//  - before a copy is used, every notification committed so far is delivered (those on their way too:
//    see Notifications::Sync), so a change committed before the request is always seen;
//  - a read whose user may have been changed meanwhile (a notification for it, or for everyone,
//    arrived while the statement ran) answers its caller but is not kept.
class UserAccessCache {
 public:
  using Access = std::shared_ptr<const repository::UserAccess>;
  using Load = std::function<Result<repository::UserAccess>()>;

  // Subscribes to the channel; the subscription holds the cache weakly.
  static std::shared_ptr<UserAccessCache> Create(std::shared_ptr<db::Notifications> notifications,
                                                 std::size_t max_entries = 100000);
  UserAccessCache(std::shared_ptr<db::Notifications> notifications, std::size_t max_entries);

  // The user's access state: the kept copy when it can be trusted, else what `load` reads (kept when it
  // may be). Failures are never kept.
  Result<Access> Get(const Uuid& id, const Load& load);

  // What a notification on the channel does: drops the user's copy, or every copy for '*' and for
  // anything that is not a user id.
  void Invalidate(std::string_view payload);

  std::size_t Size() const;

 private:
  struct Entry {
    Access access;
    std::uint64_t epoch;
  };
  // How long a request waits for the notifications to be brought up to date before it reads the database.
  static constexpr std::chrono::milliseconds kSyncTimeout{1000};
  bool Kept(const Uuid& id, std::uint64_t epoch) const;
  static constexpr std::size_t kStripes = 64;
  static std::size_t StripeOf(const Uuid& id) { return std::hash<Uuid>{}(id) % kStripes; }

  std::shared_ptr<db::Notifications> notifications_;
  std::size_t max_entries_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Uuid, Entry> entries_;
  // Bumped by every notification for a user of the stripe (by user id hash), and for everyone; a read
  // is kept only when neither moved while it ran. Changed under mutex_, read before the statement.
  std::array<std::atomic<std::uint64_t>, kStripes> changes_{};
  std::atomic<std::uint64_t> changes_all_{0};
};

}  // namespace korvane::service
