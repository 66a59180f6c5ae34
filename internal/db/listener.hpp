#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/db/postgres.hpp"

namespace korvane::db {

// The database's notifications (NOTIFY / pg_notify) on the channels subscribed to, as one connection
// of their own receives them.
//
// A notification is delivered at most once and never when the connection was down at the time it was
// sent: whoever keeps a copy of database state on the strength of notifications checks Epoch() before
// trusting it (a copy read under one epoch is trusted only while Epoch() still returns that same value).
class Notifications {
 public:
  using Callback = std::function<void(std::string_view payload)>;
  // Called after every (re)connection, once every channel is listened to (connected true), and after
  // every loss of the connection (connected false).
  using StateCallback = std::function<void(std::uint64_t epoch, bool connected)>;

  virtual ~Notifications() = default;
  // Calls `callback` with the payload of every notification on `channel` from now on. A channel is
  // lower-case letters, digits and '_'. Callbacks run one at a time, in the order the database sent
  // the notifications, on whichever thread takes them in (the listener's own, or one calling Drain);
  // they must be quick and must not call Drain.
  virtual void Subscribe(const std::string& channel, Callback callback) = 0;
  virtual void WatchConnection(StateCallback callback) = 0;
  // Delivers every notification the connection has already received, without waiting for more, and
  // tells whether the connection is up. Once it returns, the callbacks of every notification that had
  // reached this process have run.
  virtual bool Drain() = 0;
  // Brings the deliveries up to the database's present: true once the callbacks of every notification
  // committed before the call have run (a round trip on the connection, whose answer the server sends
  // after what it holds for the session; callers at once share one). False when the connection is down,
  // is lost meanwhile, or does not answer within `timeout`. It blocks for that round trip.
  virtual bool Sync(std::chrono::milliseconds timeout) = 0;
  // The connection is up and listens on every channel subscribed to.
  virtual bool Connected() const = 0;
  // Changes on every loss of the connection and on every reconnection; odd while connected.
  virtual std::uint64_t Epoch() const = 0;
};

struct ListenerOptions {
  std::chrono::milliseconds first_retry{100};  // the wait after the first failed (re)connection
  std::chrono::milliseconds max_retry{5000};   // the wait doubles up to this
  std::string application_name = "korvane-listener";
  // A connection can be lost without its socket saying so (a peer that vanished, a backend that hangs):
  // after this long without a byte from the server a round trip is sent, and a connection that has not
  // answered it this long after is taken as lost. Copies trusted on the strength of the notifications are
  // thus never trusted for longer than the two after the server last spoke.
  std::chrono::milliseconds probe_after{5000};
  std::chrono::milliseconds probe_timeout{5000};
};

// Notifications over a connection of its own (never one of the pool's: a pooled connection is shared
// by requests and LISTEN is a per-session state). Its thread waits on the socket and reconnects, with
// a growing wait, whenever the connection is lost.
class Listener final : public Notifications {
 public:
  Listener(ConnectSettings settings, ListenerOptions options = {});
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the thread; the first connection is made there, so a database that is down does not hold
  // the start-up (everything falls back to reading the database until it is up).
  void Start();
  // Ends the thread and closes the connection (once; the destructor does it too). Nothing is
  // delivered after it returns, and Connected() stays false.
  void Stop();
  // Waits until connected, at most `timeout`; true when connected.
  bool WaitConnected(std::chrono::milliseconds timeout);

  void Subscribe(const std::string& channel, Callback callback) override;
  void WatchConnection(StateCallback callback) override;
  bool Drain() override;
  bool Sync(std::chrono::milliseconds timeout) override;
  bool Connected() const override { return (epoch_.load(std::memory_order_acquire) & 1) != 0; }
  std::uint64_t Epoch() const override { return epoch_.load(std::memory_order_acquire); }

 private:
  void Loop();
  // Opens the connection and listens on every channel; false when either fails.
  bool Connect();
  // Takes in what the socket holds and delivers it; marks the connection lost when it is. Under mutex_.
  bool TakeInLocked();
  // The thread's turn once its wait ends: what arrived is delivered, a probe is sent when the server has
  // been silent too long, and a probe left unanswered too long loses the connection. Returns how long
  // the next wait may last.
  std::chrono::milliseconds Tend(bool readable);
  // Marks the connection lost (the listener's thread closes it). Under mutex_.
  void LoseLocked();
  // Sends the round trip that proves the connection alive and settles the Sync tickets taken so far;
  // loses the connection when it cannot be sent. Under mutex_.
  bool SendProbeLocked();
  void SetStateLocked(bool connected);
  void Wake();

  ConnectSettings settings_;
  ListenerOptions options_;
  mutable std::mutex mutex_;  // the connection, the subscriptions, and delivery
  std::unique_ptr<Connection> conn_;
  bool lost_ = false;  // conn_ is no longer trusted; the thread closes it
  std::map<std::string, std::vector<Callback>, std::less<>> channels_;
  std::vector<StateCallback> watchers_;
  std::atomic<std::uint64_t> epoch_{0};
  // Set by the thread when it finds the socket readable, until what arrived has been delivered: a Drain
  // that finds it set waits for (or does) the delivery instead of skipping it.
  std::atomic<bool> arrived_{false};
  // The socket of the connection in use (-1: none); Drain looks at it without the lock. Only the thread
  // closes the connection, and only after setting this back to -1.
  std::atomic<int> socket_{-1};
  // The round trip that proves the connection alive. Under mutex_.
  bool probing_ = false;            // a probe was sent and its answer is not in yet
  Clock::time_point heard_{};       // when the server last spoke
  Clock::time_point probe_sent_{};
  // Sync's tickets: a probe settles every ticket taken before it was sent. Under mutex_.
  std::uint64_t sync_taken_ = 0;
  std::uint64_t sync_sent_ = 0;     // the last ticket the probe in flight settles
  std::uint64_t sync_settled_ = 0;  // every ticket up to this one is settled
  std::condition_variable synced_;
  std::condition_variable connected_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // an eventfd that ends the thread's wait
  std::thread thread_;
};

}  // namespace korvane::db
