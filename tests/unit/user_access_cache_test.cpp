#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "internal/service/user_access_cache.hpp"

namespace korvane::testing {
namespace {

// Notifications under the test's control: payloads that "have arrived" wait in `pending` until the
// next Drain delivers them, as the listener's socket would hold them; those committed but still on
// their way wait in `in_flight`, which only a Sync brings in.
class FakeNotifications final : public db::Notifications {
 public:
  void Subscribe(const std::string&, Callback callback) override { callback_ = std::move(callback); }
  void WatchConnection(StateCallback) override {}
  bool Drain() override {
    while (!pending.empty()) {
      callback_(pending.front());
      pending.pop_front();
    }
    return Connected();
  }
  bool Sync(std::chrono::milliseconds) override {
    for (; !in_flight.empty(); in_flight.pop_front()) pending.push_back(in_flight.front());
    return sync_answers && Drain();
  }
  bool Connected() const override { return epoch % 2 == 1; }
  std::uint64_t Epoch() const override { return epoch; }
  void Deliver(std::string_view payload) { callback_(payload); }

  std::deque<std::string> pending;
  std::deque<std::string> in_flight;
  bool sync_answers = true;
  std::uint64_t epoch = 1;

 private:
  Callback callback_;
};

const Uuid kUser = *Uuid::Parse("a0000000-0000-4000-8000-000000000001");
const Uuid kOther = *Uuid::Parse("a0000000-0000-4000-8000-000000000002");

struct Harness {
  std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
  std::shared_ptr<service::UserAccessCache> cache = service::UserAccessCache::Create(notifications);
  int loads = 0;
  bool active = true;
  std::function<void()> during_load;  // what happens while the statement runs

  bool Get(const Uuid& id = kUser) {
    auto got = cache->Get(id, [&]() -> Result<repository::UserAccess> {
      ++loads;
      repository::UserAccess access;
      access.id = id;
      access.is_active = active;  // the row as the statement's snapshot sees it
      if (during_load) std::exchange(during_load, nullptr)();
      return access;
    });
    EXPECT_TRUE(got);
    return got && (*got)->is_active;
  }
};

TEST(UserAccessCache, AKeptCopyIsUsedOnlyUntilSomethingCouldHaveChangedIt) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> between;  // after the first read, before the second
    int loads;                              // statements sent by both reads together
  } cases[] = {
      {"nothing happened", [](Harness&) {}, 1},
      {"the user's notification", [](Harness& h) { h.notifications->Deliver(kUser.ToString()); }, 2},
      {"the user's id in upper case", [](Harness& h) { h.notifications->Deliver("A0000000-0000-4000-8000-000000000001"); }, 2},
      {"another user's notification", [](Harness& h) { h.notifications->Deliver(kOther.ToString()); }, 1},
      {"everyone's notification", [](Harness& h) { h.notifications->Deliver("*"); }, 2},
      {"a payload that is no id", [](Harness& h) { h.notifications->Deliver("garbage"); }, 2},
      {"a notification received, not yet delivered", [](Harness& h) { h.notifications->pending.push_back(kUser.ToString()); }, 2},
      {"a change committed, its notification still on its way", [](Harness& h) { h.notifications->in_flight.push_back(kUser.ToString()); }, 2},
      {"the notifications cannot be brought up to date", [](Harness& h) { h.notifications->sync_answers = false; }, 2},
      {"the connection dropped and came back", [](Harness& h) { h.notifications->epoch += 2; }, 2},
      {"the connection is down", [](Harness& h) { h.notifications->epoch += 1; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    EXPECT_TRUE(h.Get());
    c.between(h);
    EXPECT_TRUE(h.Get());
    EXPECT_EQ(h.loads, c.loads);
  }
}

TEST(UserAccessCache, AChangeNotifiedWhileTheStatementRunsIsNotKept) {
  // The deactivation commits after the statement's snapshot: the read still says active, and its
  // notification arrives before the read returns. That read answers its own request only.
  for (std::string payload : {kUser.ToString(), std::string("*")}) {
    SCOPED_TRACE(payload);
    Harness h;
    h.during_load = [&] { h.notifications->Deliver(payload); };
    EXPECT_TRUE(h.Get());
    h.active = false;
    EXPECT_FALSE(h.Get()) << "the stale copy was kept";
    EXPECT_EQ(h.loads, 2);
  }
  {
    SCOPED_TRACE("the connection dropped while the statement ran");
    Harness h;
    h.during_load = [&] { h.notifications->epoch += 2; };
    EXPECT_TRUE(h.Get());
    h.active = false;
    EXPECT_FALSE(h.Get());
  }
}

TEST(UserAccessCache, NothingIsKeptWhileTheConnectionIsDown) {
  Harness h;
  h.notifications->epoch = 2;
  EXPECT_TRUE(h.Get());
  h.notifications->epoch = 3;  // back up: a copy read while it was down is still not there
  h.active = false;
  EXPECT_FALSE(h.Get());
  EXPECT_EQ(h.cache->Size(), 1u);
}

}  // namespace
}  // namespace korvane::testing
