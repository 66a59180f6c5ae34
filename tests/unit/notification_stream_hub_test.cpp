/*
 * Drives the hub through its public calls and watches what arrives on a recording stream. The
 * fixture's Start builds a hub over an in-memory store, starts it, and attaches one stream for one
 * user. Each test then adds rows, announces users or switches the channel, and waits with
 * Eventually, because the hub delivers in the background. The options in each test set the
 * unwanted timers to an hour, so that a delivery can be traced to one cause.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/service/notification_stream_hub.hpp"

// The hub that feeds a process's streams, against a store of notifications in memory: what reaches a
// stream with the channel up, down and back up, and a user who loses access.
namespace korvane::service {
namespace {

using namespace std::chrono_literals;

class MemoryNotifications final : public repository::NotificationRepositoryInterface {
 public:
  void Add(const Uuid& user) {
    std::lock_guard lock(mutex_);
    entities::Notification n;
    n.id = Uuid::NewV4();
    n.user_id = user;
    // Sequence numbers run 1, 2, 3 per user with no gaps, because rows are never removed. After
    // relies on this order to return the oldest unseen rows first.
    n.seq = static_cast<std::int64_t>(rows_[user].size()) + 1;
    n.type = "disposition";
    rows_[user].push_back(n);
  }
  void Deactivate(const Uuid& user) {
    std::lock_guard lock(mutex_);
    inactive_.push_back(user);
  }

  // Returns each row paired with the index of its cursor, so one call can serve several streams.
  // The limit applies per cursor, and n grows only for rows past after_seq: with rows 1, 2, 3,
  // after_seq 1 and limit 1, row 2 is returned.
  Result<std::vector<std::pair<std::size_t, entities::Notification>>> After(
      const Context&, const std::vector<repository::StreamCursor>& cursors, std::int64_t limit) const override {
    std::lock_guard lock(mutex_);
    // Counted even when nothing is found, so Start can tell that the catch-up read happened for a
    // user without rows.
    ++reads;
    std::vector<std::pair<std::size_t, entities::Notification>> out;
    for (std::size_t k = 0; k < cursors.size(); ++k) {
      auto it = rows_.find(cursors[k].user_id);
      if (it == rows_.end()) continue;
      std::int64_t n = 0;
      for (const auto& row : it->second)
        if (row.seq > cursors[k].after_seq && n++ < limit) out.emplace_back(k, row);
    }
    return out;
  }
  // A user counts as active unless deactivated, even with no rows, and the answer keeps the order
  // of the question.
  Result<std::vector<Uuid>> ActiveUsers(const Context&, const std::vector<Uuid>& users) const override {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& u : users)
      if (std::find(inactive_.begin(), inactive_.end(), u) == inactive_.end()) out.push_back(u);
    return out;
  }
  mutable std::atomic<int> reads{0};

  Result<repository::NotificationPage> List(const Context&, const Uuid&, bool, std::int64_t, std::int64_t) const override {
    return repository::NotificationPage{};
  }
  Result<std::int64_t> UnreadCount(const Context&, const Uuid&) const override { return 0; }
  Result<bool> MarkRead(const Context&, const Uuid&, const Uuid&) const override { return false; }
  Status MarkAllRead(const Context&, const Uuid&) const override { return {}; }
  Status CreateTicket(const Context&, const std::string&, const Uuid&, int) const override { return {}; }
  Result<repository::TakenTicket> TakeTicket(const Context&, const std::string&) const override {
    return Fail(NotFound());
  }

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, std::vector<entities::Notification>> rows_;
  std::vector<Uuid> inactive_;
};

// Keeps everything sent as one text. The lock and the atomic flag let the test look at it while
// the hub sends or closes.
class RecordingStream final : public util::EventStream {
 public:
  void Send(std::string bytes) override {
    std::lock_guard lock(mutex_);
    text_ += bytes;
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  std::size_t Events() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts event markers in the joined text, not calls to Send, so the result does not depend on
    // how the hub groups events.
    for (std::size_t at = text_.find("event: notification"); at != std::string::npos;
         at = text_.find("event: notification", at + 1))
      ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> open_{true};
};

// Checks the condition about every 5 ms until the wait runs out. The last check after the loop
// catches a condition that became true during the final sleep.
template <class F>
bool Eventually(F done, std::chrono::milliseconds wait = 5s) {
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct HubTest : ::testing::Test {
  std::shared_ptr<MemoryNotifications> store = std::make_shared<MemoryNotifications>();
  std::unique_ptr<NotificationStreamHub> hub;
  Uuid user = Uuid::NewV4();
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();

  // With `channel_up`, the channel is up before the stream is attached, and the stream's first read
  // (its catch-up) is done when this returns.
  void Start(StreamHubOptions options, bool channel_up = false) {
    hub = std::make_unique<NotificationStreamHub>(store, options);
    hub->Start();
    if (channel_up) hub->ChannelUp(true);
    hub->Attach({.user_id = user}, stream);
    if (channel_up) {
      // Without this wait, a row added right after Start could be delivered by the catch-up read
      // and be mistaken for a delivery without an announcement.
      ASSERT_TRUE(Eventually([&] { return store->reads.load() == 1; }));
    }
  }
};

TEST_F(HubTest, WhileTheChannelIsDownEveryStreamIsPolled) {
  Start({.access_every = 1h, .poll_while_down = 20ms});
  store->Add(user);
  EXPECT_TRUE(Eventually([&] { return stream->Events() == 1; }));
}

TEST_F(HubTest, WhileItIsUpOnlyAnnouncedUsersAreReadAndEveryoneOnceItComesBack) {
  // With polling set to an hour, a row can arrive in time only through an announcement or the
  // channel coming back.
  Start({.access_every = 1h, .poll_while_down = 1h}, true);
  store->Add(user);
  // A delivery that must not happen cannot be waited for, so the test allows a fixed time for a
  // wrong one to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stream->Events(), 0u) << "read without an announcement while the channel is up";
  // A malformed id and a user with no stream come first in the list, and neither may keep the last
  // user from being read.
  hub->Announce("not-a-uuid," + Uuid::NewV4().ToString() + "," + user.ToString());
  ASSERT_TRUE(Eventually([&] { return stream->Events() == 1; }));

  // Written while the channel was down, so never announced: read once it is back.
  hub->ChannelUp(false);
  store->Add(user);
  hub->ChannelUp(true);
  ASSERT_TRUE(Eventually([&] { return stream->Events() == 2; }));
  // The second row has already gone out, so this announcement leads to a read with nothing past
  // the stream's cursor.
  hub->Announce(user.ToString());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stream->Events(), 2u) << "a notification sent twice";
}

TEST_F(HubTest, AUserWhoLosesAccessLosesTheStream) {
  Start({.access_every = 50ms}, true);
  ASSERT_TRUE(stream->IsOpen());
  store->Deactivate(user);
  EXPECT_TRUE(Eventually([&] { return !stream->IsOpen(); }));
  // Checked without waiting, so the hub must have stopped counting the stream by the time its
  // closing is visible.
  EXPECT_EQ(hub->OpenStreams(), 0u);
}

}  // namespace
}  // namespace korvane::service
