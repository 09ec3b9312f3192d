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
// meanwhile are not made up back to back; the next comes a period after the hold-up ended,
// and the one after that a period later again.
TEST(DaemonTickerTest, MissedFiringsAreNotMadeUp) {
  asio::io_context io;
  std::vector<Clock::time_point> started;
  Clock::time_point heldUntil;
  DaemonTicker ticker(io, [&] {
    started.push_back(Clock::now());
    if (started.size() == 1) {
      std::this_thread::sleep_for(milliseconds(3200));
      heldUntil = Clock::now();
    }
    if (started.size() == 3) io.stop();
  });
  ticker.start();
  io.run();
  ASSERT_EQ(started.size(), 3u);
  // Lower bounds from when each firing was due: a timer never fires early, so they hold
  // however slow the machine is. (The gap between the two later firings may be shorter than
  // a period when the first of them ran late: the schedule is kept while it is ahead.)
  EXPECT_GE(started[1] - heldUntil, milliseconds(1000));
  EXPECT_GE(started[2] - heldUntil, milliseconds(2000));
}

}  // namespace
}  // namespace quellan
