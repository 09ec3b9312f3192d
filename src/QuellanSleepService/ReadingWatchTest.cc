#include <gtest/gtest.h>

#include <asio.hpp>
#include <memory>
#include <string>

#include "PlatformFakes/FakeReadingChanges.h"
#include "QuellanSleepService/DaemonTestRig.h"
#include "QuellanSleepService/ReadingWatch.h"
#include "QuellanSleepService/ServiceEndpoint.h"
#include "QuellanSleepService/SleepDaemon.h"

namespace quellan {
namespace {

// No tick runs in these tests: whatever ends a session here is the watch's own check.
class ReadingWatchTest : public ::testing::Test {
 protected:
  void beginSessionAndCloseTheLid() {
    endpoint = ServiceEndpoint::make(DaemonTestRig::kUser, rig.lease, rig.power, rig.services);
    bool ok = false;
    endpoint->beginSession(0, [&](bool answer, auto) { ok = answer; });
    rig.mainQueue.runAll();
    ASSERT_TRUE(ok);
    daemon.tick();  // seen open
    rig.setLidClosed(true);
    daemon.tick();  // seen closed
    ASSERT_TRUE(rig.lease.active());
    ASSERT_TRUE(rig.setting.value());
  }

  // Runs the main queue's handlers one by one until `done` holds (or nothing is left).
  template <typename Done>
  void runUntil(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      if (io.run_one() == 0) break;
    }
  }

  bool logged(const std::string& text) {
    for (const auto& record : rig.sink.records()) {
      if (record.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  DaemonTestRig rig;
  SleepDaemon daemon{rig.lease, rig.power, rig.services};
  std::shared_ptr<ServiceEndpoint> endpoint;
  asio::io_context io;
  dravik::platform::FakeReadingChanges changes;
  int looks = 0;
  ReadingWatch watch{io, changes, rig.logger, [this] {
                       ++looks;
                       daemon.tick();
                     }};
};

TEST_F(ReadingWatchTest, ANoticeOfTheOpenedLidEndsTheSessionAndRestoresAtOnce) {
  beginSessionAndCloseTheLid();
  ASSERT_TRUE(watch.start());
  rig.setLidClosed(false);
  changes.notify();
  io.run_one();  // the notice's handler, and nothing else
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
  EXPECT_EQ(looks, 1);
}

// The notice is only a hint to look: with the lid still reading closed the session goes on.
TEST_F(ReadingWatchTest, ANoticeIsOnlyAHintToReadTheLid) {
  beginSessionAndCloseTheLid();
  ASSERT_TRUE(watch.start());
  const int lidReads = rig.registry.propertyReads("AppleClamshellState");
  changes.notify();
  io.run_one();
  EXPECT_EQ(rig.registry.propertyReads("AppleClamshellState"), lidReads + 1);
  EXPECT_TRUE(rig.lease.active());
  EXPECT_TRUE(rig.setting.value());
}

// What a source sends besides changes (another key of the lid switch's device) is drained
// without a check.
TEST_F(ReadingWatchTest, WhatTellsOfNoChangeMakesNoCheck) {
  beginSessionAndCloseTheLid();
  ASSERT_TRUE(watch.start());
  changes.notifyUnrelated();
  io.run_one();
  EXPECT_EQ(changes.drains(), 1);
  EXPECT_EQ(looks, 0);
}

// A source that tells before the lid's own reading has changed (the kernel's switch reaches
// the daemon and logind at once): the follow-up check sees the change, still without a tick.
TEST_F(ReadingWatchTest, TheFollowUpCheckSeesALidThatChangesJustAfterTheNotice) {
  beginSessionAndCloseTheLid();
  ASSERT_TRUE(watch.start());
  changes.notify();
  io.run_one();
  ASSERT_TRUE(rig.lease.active());
  rig.setLidClosed(false);
  runUntil([&] { return !rig.lease.active(); });
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
}

// However many notices come before the queue is served, they are drained and checked as one.
TEST_F(ReadingWatchTest, NoticesCoalesce) {
  beginSessionAndCloseTheLid();
  ASSERT_TRUE(watch.start());
  for (int i = 0; i < 500; ++i) changes.notify();
  io.run_one();
  EXPECT_EQ(changes.drains(), 1);
  EXPECT_EQ(looks, 1);
  // A second burst right after the check waits for the spacing and is checked once more.
  for (int i = 0; i < 500; ++i) changes.notify();
  io.run_one();  // drained; the check is due when the spacing is up
  EXPECT_EQ(looks, 1);
  runUntil([&] { return looks == 2; });
  EXPECT_EQ(looks, 2);
}

TEST_F(ReadingWatchTest, SourcesThatCannotBeWatchedAreLoggedAndLeftToTheTick) {
  changes.setUnavailable({"the lid switch device"});
  EXPECT_FALSE(watch.start());
  EXPECT_TRUE(logged("Reading changes not watched, checked once a second: the lid switch device"));
}

TEST_F(ReadingWatchTest, ALostSourceIsLogged) {
  ASSERT_TRUE(watch.start());
  changes.loseOnNextDrain("the system bus");
  changes.notify();
  io.run_one();
  EXPECT_TRUE(logged("Reading changes no longer watched, checked once a second: the system bus"));
}

}  // namespace
}  // namespace quellan
