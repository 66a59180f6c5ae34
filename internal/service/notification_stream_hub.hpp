#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/db/listener.hpp"
#include "internal/repository/notification_repository.hpp"
#include "internal/service/notification_service.hpp"
#include "internal/util/event_stream.hpp"

namespace korvane::service {

struct StreamHubOptions {
  // Streams one user may hold; a newer one closes the oldest.
  std::size_t per_user = 5;
  // How often the users of the open streams are checked to be active.
  std::chrono::milliseconds access_every{std::chrono::seconds(20)};
  // While the database's notification channel is down, every stream's user is read this often.
  std::chrono::milliseconds poll_while_down{std::chrono::seconds(1)};
  // After a failed read, the next try.
  std::chrono::milliseconds retry_after{std::chrono::seconds(1)};
};

// The open event streams of this process, by user, and the one thread that feeds them. Streams hold
// nothing while idle: the hub reads the database only when the channel announces new notifications of
// users with a stream here (every announced user of one round in one statement), for a stream that
// has just opened (its replay), and to check that the streams' users are still active. Each stream
// keeps the number of the last notification it sent; what it is sent is what follows that number in its
// user's order, so nothing is lost or sent twice, whatever order the announcements come in.
//
// While the channel is down (or before it first comes up) the hub reads every stream's user each
// `poll_while_down`; when it comes back up, once more for everyone, since announcements made while it
// was down are lost.
class NotificationStreamHub {
 public:
  NotificationStreamHub(std::shared_ptr<const repository::NotificationRepositoryInterface> notifications,
                        StreamHubOptions options = {});
  ~NotificationStreamHub();
  NotificationStreamHub(const NotificationStreamHub&) = delete;
  NotificationStreamHub& operator=(const NotificationStreamHub&) = delete;

  void Start();
  // Stops the thread and closes every stream.
  void Stop();

  // Takes the announcements of the database's channel "notifications" and the connection's state from
  // the listener (before it starts). The listener must stop before the hub goes.
  void Listen(db::Notifications& channel);

  // Feeds the stream from where its opening says; the user's oldest stream closes when it is one too many.
  void Attach(const StreamOpening& opening, std::shared_ptr<util::EventStream> stream);
  // A message of the channel: the comma-separated ids of users with new notifications.
  void Announce(std::string_view payload);
  // The channel's state: up (after being down: everyone is read once) or down (everyone is polled).
  void ChannelUp(bool up);

  std::size_t OpenStreams() const;

 private:
  struct Feed {
    std::shared_ptr<util::EventStream> stream;
    std::int64_t after_seq = 0;
    bool reset = false;  // an `event: reset` is owed after the first rows sent
  };

  void Run();
  // Reads what follows the cursors of the users' streams and sends it. Called with the lock held; the
  // read runs without it.
  void Deliver(std::unique_lock<std::mutex>& lock, std::vector<Uuid> users);
  void CheckAccess(std::unique_lock<std::mutex>& lock);
  std::vector<Uuid> AllUsersLocked() const;

  std::shared_ptr<const repository::NotificationRepositoryInterface> notifications_;
  const StreamHubOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<Uuid, std::deque<Feed>> feeds_;  // oldest stream first
  std::unordered_set<Uuid> pending_;                  // users to read for
  bool everyone_ = false;                             // read for every user
  bool channel_up_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvane::service
