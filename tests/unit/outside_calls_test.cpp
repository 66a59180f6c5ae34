/*
 * Tests the limit on concurrent calls to outside services. Run takes a slot, calls the function
 * and gives the slot back, or refuses with an outside error when no slot comes free. The tests
 * fill the slots with blocked calls, push a burst through them, and check that the document
 * downloader shares the same limit. Latches, promises and a held slot make the full state certain
 * before a refusal is expected.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "internal/client/document_downloader.hpp"
#include "internal/util/outside_calls.hpp"

namespace korvane {
namespace {

TEST(OutsideCalls, StalledCallsHoldAtMostTheirSlotsAndAWaiterIsRefusedWhenNoneComesFree) {
  util::OutsideCalls outside(2, std::chrono::milliseconds(100));
  std::latch entered(2);
  std::promise<void> release;
  // A shared future lets both stalled calls wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  auto stalled = [&] {
    return outside.Run([&]() -> Result<int> {
      entered.count_down();
      released.wait();
      return 7;
    });
  };
  auto a = std::async(std::launch::async, stalled);
  auto b = std::async(std::launch::async, stalled);
  // Returns once both calls are running inside their slots, so the next Run is sure to find none
  // free.
  entered.wait();

  bool ran = false;
  auto started = std::chrono::steady_clock::now();
  Status refused = outside.Run([&]() -> Status {
    ran = true;
    return Ok();
  });
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kOutside));
  EXPECT_FALSE(ran) << "a refused call does not run";
  EXPECT_LT(waited, std::chrono::seconds(5)) << "a waiter gives up once no slot has come free for a while";
  EXPECT_EQ(outside.in_use(), 2);
  // The 20 ms deadline is shorter than the 100 ms stall limit, so here the deadline is what should
  // end the wait.
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_FALSE(outside.Run([]() -> Status { return Ok(); }, soon)) << "nor does it wait past its deadline";

  release.set_value();
  EXPECT_EQ(a.get().value_or(0), 7);
  EXPECT_EQ(b.get().value_or(0), 7);
  // Both futures are collected first, which means both Run calls have returned and given up their
  // slots.
  EXPECT_EQ(outside.in_use(), 0);
  EXPECT_TRUE(outside.Run([]() -> Status { return Ok(); })) << "the slots are free again";
  EXPECT_THROW((void)outside.Run([]() -> Status { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(outside.in_use(), 0) << "a throwing call gives its slot back";
  EXPECT_EQ(util::OutsideCalls::ForWorkers(2), 1);
  EXPECT_EQ(util::OutsideCalls::ForWorkers(32), 8);
}

TEST(OutsideCalls, ABurstLargerThanTheSlotsIsServedWhileTheCallsKeepFinishing) {
  // 16 callers on 2 slots, each call taking longer than the stall limit divided by the queue: every
  // caller is served in turn, none refused, never more than 2 at once.
  util::OutsideCalls outside(2, std::chrono::milliseconds(200));
  // 16 calls on 2 slots make 8 rounds of 30 ms, so the last pair waits about 210 ms, longer than
  // the 200 ms limit. They are served because the limit measures time without a slot coming free,
  // not the total wait.
  std::atomic<int> running{0}, most{0}, served{0};
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return outside.Run([&]() -> Status {
        int now = running.fetch_add(1) + 1;
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once the stored value is at least now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Lowered while the slot is still held; done after Run, a successor could already be
        // counted and the maximum could pass 2.
        running.fetch_sub(1);
        served.fetch_add(1);
        return Ok();
      });
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
  EXPECT_EQ(served.load(), 16);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(outside.in_use(), 0);
}

TEST(OutsideCalls, TheEditorsDownloadsTakeASlotAndAreRefusedWhenNoneIsFree) {
  auto outside = std::make_shared<util::OutsideCalls>(1, std::chrono::milliseconds(50));
  // Port 9 on loopback: nothing listens, so a download that does run fails at once with a connect error.
  client::HttpDocumentDownloader downloader("http://127.0.0.1:9", client::DownloadLimits{}, outside);
  appcontext::Context ctx;
  {
    // Takes the only slot until the end of this block, so the first download is refused and the
    // second one gets through to its connection attempt.
    util::OutsideCalls::Slot held = outside->TryEnter();
    ASSERT_TRUE(held);
    auto refused = downloader.Download(ctx, "http://127.0.0.1:9/file.docx");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorKind::kOutside)) << refused.error().message();
  }
  auto tried = downloader.Download(ctx, "http://127.0.0.1:9/file.docx");
  ASSERT_FALSE(tried);
  // The error kind may be the same for a failed connection, so the message is compared too, to
  // tell it from a refusal.
  EXPECT_FALSE(tried.error().Is(ErrorKind::kOutside) && tried.error().message() == "outside service busy")
      << "with a free slot the download is attempted";
  EXPECT_EQ(outside->in_use(), 0) << "the download gives its slot back";
}

}  // namespace
}  // namespace korvane
