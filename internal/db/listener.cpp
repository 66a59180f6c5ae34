#include "internal/db/listener.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/logger/logger.hpp"

namespace korvane::db {

namespace {

bool ValidChannel(std::string_view channel) {
  if (channel.empty() || channel.size() > 63) return false;
  return std::all_of(channel.begin(), channel.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

ConnectSettings Named(ConnectSettings settings, const std::string& application_name) {
  // Named apart from the pool's connections, so that an operator (or a test) can tell it in pg_stat_activity.
  for (auto& [key, value] : settings.keywords)
    if (key == "application_name") value = application_name;
  return settings;
}

}  // namespace

Listener::Listener(ConnectSettings settings, ListenerOptions options)
    : settings_(Named(std::move(settings), options.application_name)), options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Listener::~Listener() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Listener::Stop() {
  stopping_ = true;
  Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Listener::Start() {
  if (thread_.joinable() || stopping_) return;
  // The thread takes none of the process's signals (they are the server's shutdown channel).
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { Loop(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool Listener::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return connected_.wait_for(lock, timeout, [this] { return Connected(); });
}

void Listener::Wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void Listener::Subscribe(const std::string& channel, Callback callback) {
  if (!ValidChannel(channel)) {
    logger::NonContext().Errorf(nullptr, "Listener::Subscribe -> invalid channel name {}", channel);
    return;
  }
  std::lock_guard lock(mutex_);
  bool fresh = !channels_.contains(channel);
  channels_[channel].push_back(std::move(callback));
  // A channel added while connected is listened to from the next connection on: the present one is
  // given up, so nobody trusts an epoch under which the channel was not listened to.
  if (fresh && conn_ && !lost_) {
    LoseLocked();
    Wake();
  }
}

void Listener::WatchConnection(StateCallback callback) {
  std::lock_guard lock(mutex_);
  watchers_.push_back(std::move(callback));
}

void Listener::SetStateLocked(bool connected) {
  std::uint64_t epoch = epoch_.load(std::memory_order_relaxed);
  if (((epoch & 1) != 0) == connected) return;
  epoch_.store(epoch + 1, std::memory_order_release);
  for (const auto& watcher : watchers_) watcher(epoch + 1, connected);
  if (connected) connected_.notify_all();
}

void Listener::LoseLocked() {
  lost_ = true;
  SetStateLocked(false);
  synced_.notify_all();
  // A loss seen by a caller of Drain wakes the thread, which closes the connection and reconnects.
  Wake();
}

bool Listener::TakeInLocked() {
  if (!conn_ || lost_) return false;
  bool alive = conn_->TakeInput();
  bool answered = false;
  if (alive && probing_ && conn_->ProbeAnswered()) {
    probing_ = false;
    heard_ = Clock::now();
    answered = true;
  }
  // Whatever arrived before the loss is still delivered: it was sent while the connection was up.
  while (auto notification = conn_->NextNotification()) {
    auto it = channels_.find(notification->channel);
    if (it == channels_.end()) continue;
    for (const auto& callback : it->second) callback(notification->payload);
  }
  if (!alive) {
    LoseLocked();
    return false;
  }
  if (answered) {
    // The server sent what it held for the session ahead of the answer, and it is delivered above: the
    // tickets taken before the probe went out are settled. Those taken since need a probe of their own.
    sync_settled_ = sync_sent_;
    if (sync_taken_ > sync_settled_ && !SendProbeLocked()) return false;
    synced_.notify_all();
  }
  return true;
}

bool Listener::SendProbeLocked() {
  if (!conn_->SendProbe()) {
    LoseLocked();
    return false;
  }
  probing_ = true;
  probe_sent_ = Clock::now();
  sync_sent_ = sync_taken_;
  return true;
}

bool Listener::Sync(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  if (!conn_ || lost_) return false;
  std::uint64_t epoch = epoch_.load(std::memory_order_relaxed);
  std::uint64_t ticket = ++sync_taken_;
  // A probe already out was sent before this ticket was taken: its answer sends the next one.
  if (!probing_ && !SendProbeLocked()) return false;
  // The answer is taken in by the listener's thread, which wakes on the socket.
  auto settled = [&] { return !lost_ && epoch_.load(std::memory_order_relaxed) == epoch && sync_settled_ >= ticket; };
  synced_.wait_until(lock, until, [&] { return settled() || lost_ || epoch_.load(std::memory_order_relaxed) != epoch; });
  return settled();
}

bool Listener::Drain() {
  if (!Connected()) return false;
  // Most calls find nothing new, and then take no lock and leave libpq alone: nothing waits in the
  // socket, and the thread holds nothing it has not delivered yet. The socket is looked at first: the
  // thread raises the flag before it reads the socket and lowers it once it has delivered what it read,
  // so bytes that were in the socket when it was looked at are either still there or under the flag.
  int socket = socket_.load(std::memory_order_acquire);
  if (socket >= 0) {
    pollfd pending{socket, POLLIN, 0};
    bool quiet = ::poll(&pending, 1, 0) == 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (quiet && !arrived_.load(std::memory_order_seq_cst)) return Connected();
  }
  std::lock_guard lock(mutex_);
  return TakeInLocked();
}

std::chrono::milliseconds Listener::Tend(bool readable) {
  using std::chrono::milliseconds;
  if (readable) arrived_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  if (readable) {
    heard_ = now;
    TakeInLocked();
    arrived_.store(false, std::memory_order_release);
  }
  if (!conn_ || lost_) return milliseconds(0);
  auto left = [&](Clock::time_point due) {
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(due - now));
  };
  if (!probing_) {
    auto due = heard_ + options_.probe_after;
    if (now < due) return left(due);
    if (!SendProbeLocked()) return milliseconds(0);
    return options_.probe_timeout;
  }
  // Bytes that came meanwhile (notifications ahead of the answer) show the server alive too.
  auto due = std::max(probe_sent_, heard_) + options_.probe_timeout;
  if (now < due) return left(due);
  logger::NonContext().Errorf(nullptr, "Listener -> the server has not answered for {} ms; giving the connection up",
                              options_.probe_timeout.count());
  LoseLocked();
  return milliseconds(0);
}

bool Listener::Connect() {
  auto opened = Connection::Open(settings_, std::nullopt, &stopping_);
  if (!opened) {
    logger::NonContext().Errorf(&opened.error(), "Listener -> could not connect");
    return false;
  }
  std::unique_ptr<Connection> conn = std::move(*opened);
  conn->WatchFarewell();
  std::vector<std::string> channels;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [channel, callbacks] : channels_) channels.push_back(channel);
  }
  for (const auto& channel : channels) {
    auto listened = conn->Exec("LISTEN " + channel, {}, Clock::now() + std::chrono::seconds(10));
    if (!listened) {
      logger::NonContext().Errorf(&listened.error(), "Listener -> LISTEN {} failed", channel);
      return false;
    }
  }
  std::lock_guard lock(mutex_);
  // A channel subscribed to meanwhile is not listened to yet: try again at once.
  for (const auto& [channel, callbacks] : channels_)
    if (std::find(channels.begin(), channels.end(), channel) == channels.end()) return false;
  conn_ = std::move(conn);
  lost_ = false;
  probing_ = false;
  heard_ = Clock::now();
  socket_.store(conn_->Socket(), std::memory_order_release);
  SetStateLocked(true);
  // Notifications that came in with the LISTEN answers are delivered now.
  TakeInLocked();
  return true;
}

void Listener::Loop() {
  auto retry = options_.first_retry;
  auto wait = options_.probe_after;  // the next wait on the socket
  bool failed_before = false;
  while (!stopping_) {
    std::unique_ptr<Connection> closing;
    {
      std::lock_guard lock(mutex_);
      if (conn_ && lost_) {
        socket_.store(-1, std::memory_order_release);
        closing = std::move(conn_);
      }
    }
    if (closing) {
      closing.reset();
      logger::NonContext().Errorf(nullptr, "Listener -> connection lost; reconnecting");
    }
    bool have;
    {
      std::lock_guard lock(mutex_);
      have = conn_ != nullptr;
    }
    if (!have) {
      if (Connect()) {
        wait = options_.probe_after;
        if (failed_before) logger::NonContext().Infof("Listener -> connected again");
        retry = options_.first_retry;
        failed_before = false;
        continue;
      }
      failed_before = true;
      // Waited out on the wake-up descriptor, so that stopping does not wait for the back-off.
      pollfd wake{wake_fd_, POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(retry.count()));
      std::uint64_t drained;
      [[maybe_unused]] auto got = ::read(wake_fd_, &drained, sizeof drained);
      retry = std::min(retry * 2, options_.max_retry);
      continue;
    }
    // Only this thread closes the connection, so its socket stays valid while waited on.
    int socket = socket_.load(std::memory_order_relaxed);
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      std::lock_guard lock(mutex_);
      LoseLocked();
      continue;
    }
    if (ready > 0 && fds[1].revents != 0) {
      std::uint64_t drained;
      [[maybe_unused]] auto got = ::read(wake_fd_, &drained, sizeof drained);
    }
    wait = Tend(ready > 0 && fds[0].revents != 0);
  }
  std::lock_guard lock(mutex_);
  if (conn_) LoseLocked();
  socket_.store(-1, std::memory_order_release);
  conn_.reset();
}

}  // namespace korvane::db
