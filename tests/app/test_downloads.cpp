// The download pieces: flags, joins before a slot is reused, the waiting limit; the gatekeeper's
// reply as a number.
#include <gtest/gtest.h>

#include "app/downloads.h"

using namespace std::chrono_literals;

namespace {

TEST(DownloadSlots, FailedIsSeenWithDoneAndThrowsCountAsFailures) {
  TDownloadSlots pieces;
  pieces.Start(0, [](TFetchSlot& s, const std::atomic<bool>&) { s.Stream = {1, 2, 3}; });
  pieces.Start(1, [](TFetchSlot& s, const std::atomic<bool>&) {
    s.Message = "404 text";
    s.Failed.store(1, std::memory_order_release);
  });
  pieces.Start(2, [](TFetchSlot&, const std::atomic<bool>&) { throw std::runtime_error("x"); });
  EXPECT_TRUE(pieces.Wait(0, 5s, {}));
  EXPECT_EQ(pieces[0].Stream.size(), 3u);
  EXPECT_FALSE(pieces.Wait(1, 5s, {}));
  EXPECT_EQ(pieces[1].Message, "404 text");
  EXPECT_FALSE(pieces.Wait(2, 5s, {}));
  // A slot that was never started has nothing to wait for.
  EXPECT_FALSE(pieces.Wait(5, 5s, {}));
}

TEST(DownloadSlots, ReuseJoinsTheOldThreadFirst) {
  TDownloadSlots pieces;
  std::atomic<int> writers{0}, overlaps{0};
  auto job = [&](TFetchSlot& s, const std::atomic<bool>&) {
    if (writers.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(30ms);
    s.Stream.assign(1000, 7);
    writers.fetch_sub(1);
  };
  for (int i = 0; i < 5; ++i) pieces.Start(3, job);
  EXPECT_TRUE(pieces.Wait(3, 5s, {}));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(DownloadSlots, WaitLimitStopsAStuckPieceAndKeepsPumping) {
  TDownloadSlots pieces;
  pieces.Start(4, [](TFetchSlot& s, const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    s.Stream = {1};  // a late piece must not count
  });
  int pumps = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(pieces.Wait(4, 200ms, [&] { ++pumps; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_GT(pumps, 5);
  EXPECT_TRUE(pieces[4].Failed.load());
  // Stopping with threads still running joins them (and the destructor does the same).
  pieces.Start(6, [](TFetchSlot&, const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  pieces.StopAll();
  EXPECT_FALSE(pieces.Started(6));
}

TEST(Gatekeeper, ReplyAsNumber) {
  struct Case {
    const char* reply;
    int value;
  } cases[] = {{"3", 3}, {"3\r\n", 3}, {" 0 ", 0}, {"7", 7}, {"+2", 2}, {"-1", -1}, {"", -1},
               {"x", -1}, {"3x", -1}, {"3 4", -1}, {"0x3", -1}, {"99999999999", -1}, {"-", -1}};
  for (const auto& c : cases) EXPECT_EQ(TProductFetcher::GatekeeperValue(c.reply), c.value) << c.reply;
}

TEST(DownloadSlots, LayerNames) {
  EXPECT_EQ(LayerName(1), "1h");
  EXPECT_EQ(LayerName(2), "1v");
  EXPECT_EQ(LayerName(7), "4h");
  EXPECT_EQ(LayerName(8), "4v");
  EXPECT_EQ(LayerName(0), "");
  EXPECT_EQ(LayerName(9), "");
}

}  // namespace
