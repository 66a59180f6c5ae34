#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/listener.hpp"
#include "internal/db/query.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = TestDatabase::Get().NewPool(2);
    StartListener(db::ListenerOptions{});
  }

  void StartListener(db::ListenerOptions options) {
    listener_.reset();
    received_.clear();
    states_.clear();
    auto settings = db::ConnectSettings::FromConfig(TestDatabase::Get().Settings());
    options.first_retry = 20ms;
    options.application_name = name_;
    listener_ = std::make_unique<db::Listener>(settings, options);
    listener_->Subscribe("listener_test", [this](std::string_view payload) {
      std::lock_guard lock(mutex_);
      received_.emplace_back(payload);
    });
    listener_->WatchConnection([this](std::uint64_t, bool connected) {
      std::lock_guard lock(mutex_);
      states_.push_back(connected);
    });
    listener_->Start();
    ASSERT_TRUE(listener_->WaitConnected(10s));
  }
  // Stopped first: its last call tells the watcher of the loss.
  void TearDown() override { listener_.reset(); }

  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Drains until `count` payloads have arrived (a notification reaches the listener shortly after the
  // commit, never before it), bounded.
  std::vector<std::string> AwaitReceived(std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      listener_->Drain();
      if (Received().size() >= count) break;
      std::this_thread::sleep_for(1ms);
    }
    return Received();
  }

  void Notify(const std::string& payload) {
    auto sent = db::Query(*pool_, Context(), "SELECT pg_notify('listener_test', ?)", payload);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // The backend of the listener's connection, by its application name.
  std::string ListenerBackend() {
    auto rows = db::Query(*pool_, Context(),
                          "SELECT pid::text FROM pg_stat_activity WHERE application_name = ? AND datname = current_database()",
                          name_);
    return rows && rows->size() == 1 ? std::string(rows->Text(0, 0)) : "";
  }

  std::string name_ = "listener-test";
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::Listener> listener_;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<bool> states_;
};

TEST_F(ListenerTest, DeliversCommittedNotificationsInOrderAndNotRolledBackOnes) {
  Notify("one");
  {
    auto lease = pool_->Acquire(Context());
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec("BEGIN", {}, std::nullopt));
    ASSERT_TRUE((*lease)->Exec("SELECT pg_notify('listener_test', 'rolled back')", {}, std::nullopt));
    ASSERT_TRUE((*lease)->Exec("ROLLBACK", {}, std::nullopt));
  }
  Notify("two");
  EXPECT_EQ(AwaitReceived(2), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(listener_->Drain());
}

TEST_F(ListenerTest, ALostConnectionChangesTheEpochAtOnceAndIsReplaced) {
  std::uint64_t before = listener_->Epoch();
  EXPECT_EQ(before % 2, 1u) << "odd while connected";
  std::string pid = ListenerBackend();
  ASSERT_FALSE(pid.empty());

  TestDatabase::Get().AdminExec("SELECT pg_terminate_backend(" + pid + ")");
  // The backend sends its farewell before it goes, but on a loaded machine the bytes may still be on
  // their way when it is gone: no round trip can come back ahead of them, so a sync sees the loss at
  // once, whether or not the listener's own thread has woken up yet (and whatever it returns: the thread
  // may be connected again by then).
  for (int i = 0; i < 2000 && ListenerBackend() == pid; ++i) std::this_thread::sleep_for(5ms);
  listener_->Sync(10s);
  EXPECT_NE(listener_->Epoch(), before);

  ASSERT_TRUE(listener_->WaitConnected(10s)) << "reconnects by itself";
  EXPECT_NE(listener_->Epoch(), before);
  EXPECT_NE(ListenerBackend(), pid);
  Notify("after");
  EXPECT_EQ(AwaitReceived(1), (std::vector<std::string>{"after"}));
  std::lock_guard lock(mutex_);
  ASSERT_GE(states_.size(), 2u);
  EXPECT_FALSE(states_[states_.size() - 2]);
  EXPECT_TRUE(states_.back());
}

TEST_F(ListenerTest, ASyncReturnsOnlyOnceWhatWasCommittedBeforeItIsDelivered) {
  // Threads at once, each committing its own notifications and syncing after each: no waiting, the
  // notification is there when the sync returns, whichever caller's round trip settled it.
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> unsettled{0}, missing{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string payload = fmt::format("{}-{}", t, i);
        if (!db::Query(*pool_, Context(), "SELECT pg_notify('listener_test', ?)", payload)) return missing.fetch_add(1);
        if (!listener_->Sync(10s)) unsettled.fetch_add(1);
        auto got = Received();
        if (std::find(got.begin(), got.end(), payload) == got.end()) missing.fetch_add(1);
      }
      return 0;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unsettled.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(Received().size(), static_cast<std::size_t>(kThreads * kEach));

  // Without a connection there is nothing to bring up to date.
  listener_->Stop();
  EXPECT_FALSE(listener_->Sync(10s));
}

TEST_F(ListenerTest, AChannelSubscribedWhileConnectedIsListenedToUnderANewEpoch) {
  std::uint64_t before = listener_->Epoch();
  std::vector<std::string> late;
  std::mutex late_mutex;
  listener_->Subscribe("listener_late", [&](std::string_view payload) {
    std::lock_guard lock(late_mutex);
    late.emplace_back(payload);
  });
  EXPECT_NE(listener_->Epoch(), before) << "no copy read before the subscription is trusted after it";
  ASSERT_TRUE(listener_->WaitConnected(10s));
  ASSERT_TRUE(db::Query(*pool_, Context(), "SELECT pg_notify('listener_late', 'x')"));
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    listener_->Drain();
    {
      std::lock_guard lock(late_mutex);
      if (!late.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(late_mutex);
  EXPECT_EQ(late, std::vector<std::string>{"x"});
}

TEST_F(ListenerTest, AServerThatStopsAnsweringIsGivenUpWithinTheProbeBound) {
  name_ = "listener-probe";
  db::ListenerOptions options;
  options.probe_after = 50ms;
  options.probe_timeout = 200ms;
  StartListener(options);
  std::uint64_t before = listener_->Epoch();

  // Quiet but answering: probes go back and forth between the notifications, which still arrive in
  // order, and the connection is kept.
  for (int i = 0; i < 4; ++i) {
    Notify("n" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(AwaitReceived(4), (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
  EXPECT_EQ(listener_->Epoch(), before);

  // A backend that stops (its socket open, nothing answering) says nothing of its own.
  std::string pid = ListenerBackend();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{std::stoi(pid)};
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && listener_->Epoch() == before;)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(listener_->Epoch(), before) << "the unanswered probe gives the connection up";

  ::kill(resume.pid, SIGCONT);
  ASSERT_TRUE(listener_->WaitConnected(10s)) << "reconnects by itself";
  Notify("after");
  EXPECT_EQ(AwaitReceived(5).back(), "after");
}

}  // namespace
}  // namespace korvane::testing
