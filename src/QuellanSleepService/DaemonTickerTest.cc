#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "QuellanSleepService/DaemonTicker.h"

namespace quellan {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(DaemonTickerTest, NextTickKeepsTheScheduleOnlyWhileItIsAhead) {
  const Clock::time_point due{std::chrono::seconds(100)};
  const Clock::duration period = std::chrono::seconds(1);
  struct Case {
    const char* name;
    Clock::duration ranUntil;  // now, after `due`
    Clock::duration next;      // the next firing, after `due`
  };
  const Case cases[] = {
      {"on time", milliseconds(5), milliseconds(1000)},
      {"late by less than a period", milliseconds(900), milliseconds(1000)},
      {"exactly one period late", milliseconds(1000), milliseconds(2000)},
      {"held up for several periods", milliseconds(3500), milliseconds(4500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextTick(due, due + c.ranUntil, period), due + c.next);
  }
}

// The main queue is held up for over three periods by the first firing: the firings missed
// meanwhile come as one, and the next one a full period after it, not back to back.
TEST(DaemonTickerTest, MissedFiringsAreNotMadeUp) {
  asio::io_context io;
  std::vector<Clock::time_point> started;
  DaemonTicker ticker(io, [&] {
    started.push_back(Clock::now());
    if (started.size() == 1) std::this_thread::sleep_for(milliseconds(3200));
    if (started.size() == 3) io.stop();
  });
  ticker.start();
  io.run();
  ASSERT_EQ(started.size(), 3u);
  // A timer never fires early, so this lower bound holds however slow the machine is.
  EXPECT_GE(started[2] - started[1], milliseconds(990));
}

}  // namespace
}  // namespace quellan
