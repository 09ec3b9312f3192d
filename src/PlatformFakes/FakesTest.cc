// The fakes are shared by every module's tests; these pin the behaviour they promise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformFakes/CapturingLogSink.h"
#include "PlatformFakes/FakeClock.h"
#include "PlatformFakes/FakePowerAssertions.h"
#include "PlatformFakes/FakePowerRegistry.h"
#include "PlatformFakes/FakeQueues.h"

namespace dravik::platform {
namespace {

// Nothing runs on post; work runs only when the test drains the queue.
TEST(FakeMainQueueTest, RunsNothingUntilDrainedThenInOrderIncludingNewWork) {
  FakeMainQueue queue;
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    // Work posted from inside a running item goes to the back, behind item 2.
    queue.post([&] { ran.push_back(3); });
  });
  queue.post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(queue.pending(), 2u);
  EXPECT_TRUE(queue.runOne());
  EXPECT_EQ(ran, std::vector<int>{1});
  // Items 2 and 3 run, so the count is 2.
  EXPECT_EQ(queue.runAll(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(queue.runOne());
  // The nested post counts toward posted().
  EXPECT_EQ(queue.posted(), 3u);
}

TEST(FakeGlobalQueueTest, RunsWhatBecameDueInDueOrder) {
  FakeGlobalQueue queue;
  std::vector<std::string> ran;
  queue.postAfter(6.0, [&] { ran.push_back("six"); });
  queue.postAfter(1.0, [&] {
    ran.push_back("one");
    // Posted at queue time 1, so "two" is due at 2.
    queue.postAfter(1.0, [&] { ran.push_back("two"); });
  });
  queue.postAfter(6.0, [&] { ran.push_back("six again"); });
  EXPECT_EQ(queue.advance(0.5), 0u);
  // Time reaches 5.5: "one" at 1 and "two" at 2 run, and both sixes wait.
  EXPECT_EQ(queue.advance(5.0), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  EXPECT_DOUBLE_EQ(queue.now(), 5.5);
  // Time reaches 6.0: both items due at 6 run in posting order.
  EXPECT_EQ(queue.advance(0.5), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "six", "six again"}));
  // The delays include the nested post's 1.0.
  EXPECT_EQ(queue.delays(), (std::vector<double>{6.0, 1.0, 6.0, 1.0}));
  queue.postAfter(100, [&] { ran.push_back("late"); });
  // runAll ignores the 100-second delay.
  EXPECT_EQ(queue.runAll(), 1u);
  EXPECT_EQ(ran.back(), "late");
}

TEST(FakeClockTest, SleepMovesTimeAndCallsTheHook) {
  FakeClock clock(10.0, 20.0);
  std::vector<double> seen;
  clock.setSleepHook([&](double uptime) { seen.push_back(uptime); });
  clock.sleepFor(0.5);
  clock.advance(1.0);
  EXPECT_DOUBLE_EQ(clock.uptimeSeconds(), 11.5);
  EXPECT_DOUBLE_EQ(clock.continuousSeconds(), 21.5);
  // The expectations pin that the hook sees the uptime after sleepFor (10.5), while advance()
  // calls no hook.
  EXPECT_EQ(seen, std::vector<double>{10.5});
  EXPECT_EQ(clock.sleeps(), std::vector<double>{0.5});
}

TEST(FakePowerRegistryTest, PropertyChangesAfterTheGivenNumberOfReads) {
  FakePowerRegistry registry;
  registry.setProperty("SleepDisabled", false);
  // With countdown 2, reads one and two see false and read three sees true.
  registry.setPropertyAfterReads("SleepDisabled", PropertyValue(true), 2);
  const auto read = [&] {
    return registry.property(FakePowerRegistry::kRootService, "SleepDisabled");
  };
  EXPECT_EQ(read(), PropertyValue(false));
  EXPECT_EQ(read(), PropertyValue(false));
  EXPECT_EQ(read(), PropertyValue(true));
  EXPECT_EQ(registry.propertyReads("SleepDisabled"), 3);
  // With countdown 0, the next read applies the removal but still returns true.
  registry.setPropertyAfterReads("SleepDisabled", std::nullopt, 0);
  EXPECT_EQ(read(), PropertyValue(true));
  EXPECT_EQ(read(), std::nullopt);
}

TEST(FakePowerAssertionsTest, LapsesByTheClockUnlessTheTimeoutIsRestarted) {
  FakeClock clock;
  FakePowerAssertions assertions(&clock);
  std::uint32_t id = 0;
  ASSERT_EQ(
      assertions.create(
          {{"TimeoutSeconds", 30.0}, {"TimeoutAction", std::string("TimeoutActionRelease")}}, &id),
      0);
  std::uint32_t forever = 0;
  ASSERT_EQ(assertions.create({{"AssertType", std::string("X")}}, &forever), 0);
  clock.advance(29);
  // Restarting at uptime 29 moves the deadline from 30 to 59.
  EXPECT_EQ(assertions.setProperty(id, "TimeoutSeconds", 30.0), 0);
  clock.advance(29);
  // At uptime 58 the assertion is still live.
  EXPECT_TRUE(assertions.exists(id));
  clock.advance(1);
  // At uptime 59 it has lapsed.
  EXPECT_FALSE(assertions.exists(id));
  EXPECT_EQ(assertions.release(id), FakePowerAssertions::kNotFound);
  // `forever` has no timeout, so only an explicit lapse removes it.
  EXPECT_EQ(assertions.liveIds(), std::vector<std::uint32_t>{forever});
  assertions.lapse(forever);
  EXPECT_TRUE(assertions.liveIds().empty());
}

TEST(CapturingLogSinkTest, KeepsRecords) {
  CapturingLogSink sink;
  sink.log("dravik.sleep-service", "sleep", LogLevel::kError, "boom");
  // Records keep the subsystem, category, level and text as given.
  EXPECT_EQ(sink.records(),
            (std::vector<LogRecord>{{"dravik.sleep-service", "sleep", LogLevel::kError, "boom"}}));
  EXPECT_EQ(sink.texts(), std::vector<std::string>{"boom"});
}

}  // namespace
}  // namespace dravik::platform
