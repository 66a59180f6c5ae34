#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/client/document_downloader.hpp"
#include "internal/util/outside_calls.hpp"

namespace korvane {
namespace {

TEST(OutsideCalls, StalledCallsHoldAtMostTheirSlotsAndTheRestAreRefusedAtOnce) {
  util::OutsideCalls outside(2);
  std::latch entered(2);
  std::promise<void> release;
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
  entered.wait();

  bool ran = false;
  Status refused = outside.Run([&]() -> Status {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable));
  EXPECT_FALSE(ran) << "a refused call does not run";
  EXPECT_EQ(outside.in_use(), 2);

  release.set_value();
  EXPECT_EQ(a.get().value_or(0), 7);
  EXPECT_EQ(b.get().value_or(0), 7);
  EXPECT_EQ(outside.in_use(), 0);
  EXPECT_TRUE(outside.Run([]() -> Status { return Ok(); })) << "the slots are free again";
  EXPECT_THROW((void)outside.Run([]() -> Status { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(outside.in_use(), 0) << "a throwing call gives its slot back";
  EXPECT_EQ(util::OutsideCalls::ForWorkers(2), 1);
  EXPECT_EQ(util::OutsideCalls::ForWorkers(32), 8);
}

TEST(OutsideCalls, TheEditorsDownloadsTakeASlotAndAreRefusedWhenNoneIsFree) {
  auto outside = std::make_shared<util::OutsideCalls>(1);
  // Port 9 on loopback: nothing listens, so a download that does run fails at once with a connect error.
  client::HttpDocumentDownloader downloader("http://127.0.0.1:9", client::DownloadLimits{}, outside);
  appcontext::Context ctx;
  {
    util::OutsideCalls::Slot held = outside->TryEnter();
    ASSERT_TRUE(held);
    auto refused = downloader.Download(ctx, "http://127.0.0.1:9/file.docx");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable)) << refused.error().message();
  }
  auto tried = downloader.Download(ctx, "http://127.0.0.1:9/file.docx");
  ASSERT_FALSE(tried);
  EXPECT_FALSE(tried.error().Is(ErrorKind::kUnavailable) && tried.error().message() == "outside service busy")
      << "with a free slot the download is attempted";
  EXPECT_EQ(outside->in_use(), 0) << "the download gives its slot back";
}

}  // namespace
}  // namespace korvane
