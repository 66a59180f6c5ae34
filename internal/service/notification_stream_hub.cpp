/*
 * Feeds notifications to the open event streams from a single thread. Attach, Announce and
 * ChannelUp only record under the mutex what has to be read and wake that thread; Run then picks
 * the work, and Deliver reads the rows, turns them into event text and sends it. CheckAccess asks
 * at intervals which of the streams' users are still active. Both release the mutex during their
 * database read, so the feeds may have changed when they take it again. Stop ends the thread
 * before it closes the streams.
 */
#include "internal/service/notification_stream_hub.hpp"

#include <algorithm>
#include <map>

#include "internal/logger/logger.hpp"
#include "internal/transformer/notification_transformer.hpp"

namespace korvane::service {

namespace {

// The hub's reads carry no deadline of their own: they get the database layer's default bound, the
// same a request's statements get, so a pooled connection's statement timeout stays as requests set it.
Context ReadContext() { return Context(); }

// The id line carries the notification's number, which a client gives back as its last event id
// when it reconnects. The JSON is dumped on one line, since a raw line break would split the data
// field, and invalid UTF-8 is replaced instead of throwing. The empty line ends the event.
std::string EventText(const entities::Notification& n) {
  Json data = transformer::NotificationToResponse(n);
  std::string out = "id: ";
  out += std::to_string(n.seq);
  out += "\nevent: notification\ndata: ";
  out += data.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "\n\n";
  return out;
}

// Has no id line, so the client's last event id stays that of the last notification.
constexpr std::string_view kResetEvent = "event: reset\ndata: {}\n\n";

}  // namespace

NotificationStreamHub::NotificationStreamHub(
    std::shared_ptr<const repository::NotificationRepositoryInterface> notifications, StreamHubOptions options)
    : notifications_(std::move(notifications)), options_(options) {}

NotificationStreamHub::~NotificationStreamHub() { Stop(); }

void NotificationStreamHub::Start() {
  std::lock_guard lock(mutex_);
  // A second Start does nothing, and neither does one after Stop: stopping_ is not set back.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void NotificationStreamHub::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread can't test the flag, miss the wake-up and then sleep. The
    // join below runs without the mutex, which the thread needs in order to finish.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& [user, feeds] : feeds_)
    for (auto& f : feeds) f.stream->Close();
  feeds_.clear();
}

void NotificationStreamHub::Listen(db::Notifications& channel) {
  channel.Subscribe("notifications", [this](std::string_view payload) { Announce(payload); });
  channel.WatchConnection([this](std::uint64_t, bool connected) { ChannelUp(connected); });
}

void NotificationStreamHub::Attach(const StreamOpening& opening, std::shared_ptr<util::EventStream> stream) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      stream->Close();
      return;
    }
    auto& feeds = feeds_[opening.user_id];
    // Closed streams go first, so that they don't count towards the limit and push out a live one.
    // With a limit of 5 and 5 still open, the oldest closes and the new one becomes the fifth.
    std::erase_if(feeds, [](const Feed& f) { return !f.stream->IsOpen(); });
    while (!feeds.empty() && feeds.size() >= options_.per_user) {
      feeds.front().stream->Close();
      feeds.pop_front();
    }
    feeds.push_back(Feed{std::move(stream), opening.after_seq, opening.reset});
    // What came after its starting point (a replay, or what was written while it opened) is read at once.
    pending_.insert(opening.user_id);
  }
  wake_.notify_one();
}

void NotificationStreamHub::Announce(std::string_view payload) {
  // Turns true only when an id is newly pending, as one already waiting will be read anyway. The
  // insert stands left of the "||" so that it runs for every id, even once this is true.
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    while (!payload.empty()) {
      std::size_t comma = payload.find(',');
      std::string_view item = payload.substr(0, comma);
      payload = comma == std::string_view::npos ? std::string_view() : payload.substr(comma + 1);
      auto id = Uuid::Parse(item);
      // Users without a stream here are none of this process's business.
      if (id && feeds_.contains(*id)) any = pending_.insert(*id).second || any;
    }
  }
  if (any) wake_.notify_one();
}

void NotificationStreamHub::ChannelUp(bool up) {
  {
    std::lock_guard lock(mutex_);
    if (up && !channel_up_) everyone_ = true;  // what was announced while it was down is lost
    channel_up_ = up;
  }
  // Going down needs the wake-up too: the thread may be sleeping until the next access check and
  // has to change to the shorter poll interval.
  wake_.notify_one();
}

std::size_t NotificationStreamHub::OpenStreams() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [user, feeds] : feeds_)
    for (const auto& f : feeds) n += f.stream->IsOpen() ? 1 : 0;
  return n;
}

std::vector<Uuid> NotificationStreamHub::AllUsersLocked() const {
  std::vector<Uuid> users;
  users.reserve(feeds_.size());
  for (const auto& [user, feeds] : feeds_) users.push_back(user);
  return users;
}

void NotificationStreamHub::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  auto next_access = Clock::now() + options_.access_every;
  // Due at once: if the channel is not up when the thread starts, the first poll does not wait.
  auto next_poll = Clock::now();
  // Each round does one piece of work and then starts over. The mutex was released during that
  // work, so flags set meanwhile must be tested again before sleeping, or their wake-up would be
  // lost.
  while (!stopping_) {
    auto now = Clock::now();
    bool poll = !channel_up_ && now >= next_poll;
    if (now >= next_access) {
      CheckAccess(lock);
      next_access = Clock::now() + options_.access_every;
      continue;
    }
    if (everyone_ || poll) {
      everyone_ = false;
      // Reading for everyone covers these users. Cleared before Deliver, which may itself put
      // users back for another round.
      pending_.clear();
      if (poll) next_poll = now + options_.poll_while_down;
      Deliver(lock, AllUsersLocked());
      continue;
    }
    if (!pending_.empty()) {
      std::vector<Uuid> users(pending_.begin(), pending_.end());
      pending_.clear();
      Deliver(lock, std::move(users));
      continue;
    }
    // An early or spurious wake-up does no harm, as the loop tests everything again.
    auto until = channel_up_ ? next_access : std::min(next_access, next_poll);
    wake_.wait_until(lock, until);
  }
}

void NotificationStreamHub::Deliver(std::unique_lock<std::mutex>& lock, std::vector<Uuid> users) {
  // One cursor per distinct (user, number): the streams of a user mostly share theirs.
  std::vector<repository::StreamCursor> cursors;
  // A user with two streams at 40 and one at 35 gets two cursors, (user, 40) and (user, 35).
  std::map<std::pair<Uuid, std::int64_t>, std::size_t> index;
  for (const auto& user : users) {
    auto it = feeds_.find(user);
    if (it == feeds_.end()) continue;
    std::erase_if(it->second, [](const Feed& f) { return !f.stream->IsOpen(); });
    if (it->second.empty()) {
      feeds_.erase(it);
      continue;
    }
    for (const auto& f : it->second)
      if (index.emplace(std::pair{user, f.after_seq}, cursors.size()).second)
        cursors.push_back({user, f.after_seq});
  }
  if (cursors.empty()) return;

  lock.unlock();
  // One row more than is sent shows whether anything is left: 1001 rows mean that 1000 go out and
  // the user is read again.
  auto rows = notifications_->After(ReadContext(), cursors, kStreamReplayMax + 1);
  lock.lock();
  if (!rows) {
    logger::NonContext().Errorf(&rows.error(), "NotificationStreamHub -> reading new notifications failed");
    // No stream's number has moved, so the next try reads the same rows. The wait releases the
    // mutex, and only stopping cuts it short.
    for (const auto& c : cursors) pending_.insert(c.user_id);
    wake_.wait_for(lock, options_.retry_after, [this] { return stopping_; });
    return;
  }
  // Holds pointers into rows, grouped by the cursor's position, so rows must outlive it.
  std::vector<std::vector<const entities::Notification*>> found(cursors.size());
  for (const auto& [k, n] : *rows)
    if (k < found.size()) found[k].push_back(&n);

  for (std::size_t k = 0; k < cursors.size(); ++k) {
    const auto& cursor = cursors[k];
    auto it = feeds_.find(cursor.user_id);
    if (it == feeds_.end()) continue;
    auto& list = found[k];
    bool more = list.size() > static_cast<std::size_t>(kStreamReplayMax);
    if (more) list.resize(static_cast<std::size_t>(kStreamReplayMax));
    std::string text;
    for (const auto* n : list) text += EventText(*n);
    for (auto& f : it->second) {
      // A stream attached during the read may start at another number; these rows are not its own,
      // and Attach has already marked its user as pending.
      if (f.after_seq != cursor.after_seq) continue;
      std::string bytes = text;
      // Sent even when no rows were found, and cleared so that it goes out once.
      if (f.reset) {
        bytes += kResetEvent;
        f.reset = false;
      }
      if (!list.empty()) f.after_seq = list.back()->seq;
      if (!bytes.empty()) f.stream->Send(std::move(bytes));
    }
    // A burst larger than one read: the rest comes with the next round.
    if (more) pending_.insert(cursor.user_id);
  }
}

void NotificationStreamHub::CheckAccess(std::unique_lock<std::mutex>& lock) {
  // Streams closed by their clients are forgotten first; users left without one are not read for.
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    std::erase_if(it->second, [](const Feed& f) { return !f.stream->IsOpen(); });
    // Erasing returns the next entry, which keeps the iterator valid.
    it = it->second.empty() ? feeds_.erase(it) : std::next(it);
  }
  std::vector<Uuid> users = AllUsersLocked();
  if (users.empty()) return;
  lock.unlock();
  auto active = notifications_->ActiveUsers(ReadContext(), users);
  // Taken again before any return, since Run goes on with the mutex held.
  lock.lock();
  if (!active) {
    // Checked again at the next round; the streams stay meanwhile.
    logger::NonContext().Errorf(&active.error(), "NotificationStreamHub -> checking the streams' users failed");
    return;
  }
  // A user who is gone or deactivated loses every stream (one attached meanwhile too).
  std::unordered_set<Uuid> keep(active->begin(), active->end());
  std::erase_if(feeds_, [&](const auto& entry) {
    if (keep.contains(entry.first)) return false;
    for (const auto& f : entry.second) f.stream->Close();
    return true;
  });
}

}  // namespace korvane::service
