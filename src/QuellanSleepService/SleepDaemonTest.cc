/*
 * Exercises SleepDaemon against DaemonTestRig fakes: the clock, power sources, registry, thermal
 * state, console, displays, setting, journal and log sink. Table tests build a fresh rig per case,
 * so cases cannot leak state into one another. Sessions are begun through a ServiceEndpoint whose
 * work only happens once the rig's main queue is run. Most tests then drive tick() step by step
 * and check the lease, the setting value, the journal record, lock requests or the last log
 * record.
 */
#include <gtest/gtest.h>

#include "PlatformFakes/FakeSessionLock.h"

#include "QuellanSleepService/DaemonTestRig.h"
#include "QuellanSleepService/ServiceEndpoint.h"
#include "QuellanSleepService/SleepDaemon.h"

namespace quellan {
namespace {

using dravik::platform::LogLevel;
using dravik::platform::LogRecord;

class SleepDaemonTest : public ::testing::Test {
 protected:
  // The answer callback fires only inside runAll, so ok stays false and the assertion fails if the
  // endpoint never answers.
  void beginSession() {
    endpoint = ServiceEndpoint::make(DaemonTestRig::kUser, rig.lease, rig.power, rig.services);
    bool ok = false;
    endpoint->beginSession(0, [&](bool answer, auto) { ok = answer; });
    rig.mainQueue.runAll();
    ASSERT_TRUE(ok);
  }

  DaemonTestRig rig;
  // Shares the fixture's rig, so sessions begun by beginSession are the ones this daemon ticks.
  SleepDaemon daemon{rig.lease, rig.power, rig.services};
  std::shared_ptr<ServiceEndpoint> endpoint;
};

// With no session and no pending recovery, a tick must not touch power sources, the lid property,
// the setting or the journal.
TEST_F(SleepDaemonTest, IdleTickReadsNothing) {
  int sourceCalls = rig.sources.copyCalls();
  int lidReads = rig.registry.propertyReads("AppleClamshellState");
  daemon.tick();
  EXPECT_EQ(rig.sources.copyCalls(), sourceCalls);
  EXPECT_EQ(rig.registry.propertyReads("AppleClamshellState"), lidReads);
  EXPECT_TRUE(rig.setting.calls().empty());
  EXPECT_TRUE(rig.journal.calls().empty());
}

TEST_F(SleepDaemonTest, SafeVerdict) {
  struct Case {
    const char* name;
    std::function<void(DaemonTestRig&)> arrange;
    bool safe;
  };
  // The battery cases pin the boundary: 10 percent on battery is unsafe, 11 percent is safe, and
  // 10 percent on external power is safe. For thermal, 1 is safe while 2, 3, -1 and 7 are not.
  const Case cases[] = {
      {"all good", [](DaemonTestRig&) {}, true},
      {"battery unreadable", [](DaemonTestRig& r) { r.sources.setInfo(std::nullopt); }, false},
      {"10% on battery", [](DaemonTestRig& r) { r.setBattery(10, true); }, false},
      {"10% on external power", [](DaemonTestRig& r) { r.setBattery(10, false); }, true},
      {"11% on battery", [](DaemonTestRig& r) { r.setBattery(11, true); }, true},
      {"thermal serious", [](DaemonTestRig& r) { r.thermal.set(2); }, false},
      {"thermal fair", [](DaemonTestRig& r) { r.thermal.set(1); }, true},
      {"thermal critical", [](DaemonTestRig& r) { r.thermal.set(3); }, false},
      {"thermal unreadable (-1)", [](DaemonTestRig& r) { r.thermal.set(-1); }, false},
      {"thermal out of range (7)", [](DaemonTestRig& r) { r.thermal.set(7); }, false},
      {"nobody at the console", [](DaemonTestRig& r) { r.console.set(0); }, false},
      {"external display does not count here",
       [](DaemonTestRig& r) {
         // Display 1 is flagged true and display 2 false. The verdict stays safe because safe()
         // never reads displays.
         r.displays.setDisplays({{1, true}, {2, false}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, so one case's arrangement never reaches the next.
    DaemonTestRig fresh;
    c.arrange(fresh);
    SleepDaemon subject(fresh.lease, fresh.power, fresh.services);
    EXPECT_EQ(subject.safe(), c.safe);
  }
}

TEST_F(SleepDaemonTest, LidClosedThenReopenedEndsTheSession) {
  beginSession();
  // A first tick with the lid open, so the later closing is a change the daemon sees.
  daemon.tick();  // open
  rig.setLidClosed(true);
  daemon.tick();
  // A closed lid alone does not end the session, even over two ticks.
  daemon.tick();
  EXPECT_TRUE(rig.lease.active());
  EXPECT_TRUE(rig.setting.value());
  rig.setLidClosed(false);
  // Reopening ends the session, restores the setting to false and leaves no journal record behind.
  daemon.tick();
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
  EXPECT_EQ(rig.journal.record(), std::nullopt);
}

TEST_F(SleepDaemonTest, EndingsOfTheTick) {
  struct Case {
    const char* name;
    std::function<void(DaemonTestRig&)> arrange;
  };
  const Case cases[] = {
      {"lid unreadable",
       [](DaemonTestRig& r) { r.registry.removeProperty("AppleClamshellState"); }},
      {"lease not renewed for 30 s", [](DaemonTestRig& r) { r.clock.advance(30); }},
      {"console user gone", [](DaemonTestRig& r) { r.console.set(0); }},
      {"battery at 10% on battery", [](DaemonTestRig& r) { r.setBattery(10, true); }},
      {"thermal serious", [](DaemonTestRig& r) { r.thermal.set(2); }},
      {"thermal unreadable", [](DaemonTestRig& r) { r.thermal.set(-1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonTestRig fresh;
    SleepDaemon subject(fresh.lease, fresh.power, fresh.services);
    auto owner =
        ServiceEndpoint::make(DaemonTestRig::kUser, fresh.lease, fresh.power, fresh.services);
    // ok is checked inside the callback, so a refused session fails the case when runAll runs it.
    owner->beginSession(0, [](bool ok, auto) { ASSERT_TRUE(ok); });
    fresh.mainQueue.runAll();
    fresh.setLidClosed(true);
    // The lid is closed before this tick, so each case starts from a session that survives a
    // closed lid. The second tick then shows the one arranged change alone ends it.
    subject.tick();
    ASSERT_TRUE(fresh.lease.active());
    c.arrange(fresh);
    subject.tick();
    EXPECT_FALSE(fresh.lease.active());
    EXPECT_FALSE(fresh.setting.value());
  }
}

// The console session is locked once each time the daemon sees the lid closed in a session:
// never while it is open, outside a session or when the closing ends the session.
TEST_F(SleepDaemonTest, TheConsoleSessionIsLockedOncePerClosing) {
  using Step = std::function<void(DaemonTestRig&, SleepDaemon&)>;
  // Begins a session through a fresh endpoint. Repeating it in a case starts a second session
  // after the first has ended.
  const auto begin = [](DaemonTestRig& r, SleepDaemon&) {
    auto owner = ServiceEndpoint::make(DaemonTestRig::kUser, r.lease, r.power, r.services);
    owner->beginSession(0, [](bool ok, auto) { ASSERT_TRUE(ok); });
    r.mainQueue.runAll();
  };
  const auto close = [](DaemonTestRig& r, SleepDaemon&) { r.setLidClosed(true); };
  const auto open = [](DaemonTestRig& r, SleepDaemon&) { r.setLidClosed(false); };
  const auto tick = [](DaemonTestRig&, SleepDaemon& d) { d.tick(); };
  // 30 seconds without renewal lapses the lease on the next tick, as the EndingsOfTheTick case
  // shows.
  const auto lapse = [](DaemonTestRig& r, SleepDaemon&) { r.clock.advance(30); };
  const auto unreadable = [](DaemonTestRig& r, SleepDaemon&) {
    r.registry.removeProperty("AppleClamshellState");
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int locks;
  };
  // Trace for "two sessions": close then tick locks (1). open then tick ends the session. begin
  // then tick with the lid open locks nothing. close then tick locks again (2), and the last tick
  // adds none.
  const std::vector<Case> cases = {
      {"lid open in a session", {begin, tick, tick}, 0},
      {"closed, ticks and notices", {begin, tick, close, tick, tick, tick}, 1},
      {"closed, reopened (the session ends)", {begin, close, tick, open, tick, tick}, 1},
      {"two sessions, one closing each",
       {begin, close, tick, open, tick, begin, tick, close, tick, tick},
       2},
      {"closed outside a session", {close, tick, tick}, 0},
      {"closed after the session lapsed", {begin, tick, lapse, tick, close, tick}, 0},
      {"unreadable lid (the session ends)", {begin, unreadable, tick, tick}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonTestRig fresh;
    dravik::platform::FakeSessionLock lock;
    // The fake lock is installed before the daemon is built, because the daemon keeps its own copy
    // of services.
    fresh.services.sessionLock = &lock;
    SleepDaemon subject(fresh.lease, fresh.power, fresh.services);
    for (const Step& step : c.steps) step(fresh, subject);
    EXPECT_EQ(lock.requests(), c.locks);
  }
}

// A failing lock still counts as one request. The once-per-closing flag is already set, so the
// second tick does not retry it.
TEST_F(SleepDaemonTest, ALockThatFailsIsLoggedAndTheSessionGoesOn) {
  dravik::platform::FakeSessionLock lock;
  lock.setShouldFail(true);
  rig.services.sessionLock = &lock;
  SleepDaemon subject(rig.lease, rig.power, rig.services);
  beginSession();
  rig.setLidClosed(true);
  subject.tick();
  subject.tick();
  EXPECT_EQ(lock.requests(), 1);
  EXPECT_TRUE(rig.lease.active());
  EXPECT_TRUE(rig.setting.value());
  EXPECT_EQ(rig.sink.records().back(),
            (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kError,
                       "Console session not locked: session lock refused"}));
  lock.setShouldFail(false);
  rig.setLidClosed(false);
  // Reopening ends the session, and the count stays 1 because a lid that reads open never locks.
  subject.tick();
  EXPECT_FALSE(rig.lease.active());
  EXPECT_EQ(lock.requests(), 1);
}

TEST_F(SleepDaemonTest, FailedRestorationIsLoggedAndRetriedNextTick) {
  beginSession();
  // Only the next write fails. The removed lid property ends the session on this tick, and
  // restoring the setting throws.
  rig.setting.failNextWrite(std::runtime_error("系统拒绝兼容组件的睡眠设置"));
  rig.registry.removeProperty("AppleClamshellState");
  daemon.tick();
  // The lease still owes a restoration, so the next tick runs even though no session is active.
  EXPECT_TRUE(rig.lease.recoveryPending());
  EXPECT_EQ(rig.sink.records().back(),
            (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kError,
                       "Restoration retry pending: 系统拒绝兼容组件的睡眠设置"}));
  // This write succeeds, clearing the pending recovery and leaving sleep enabled.
  daemon.tick();
  EXPECT_FALSE(rig.lease.recoveryPending());
  EXPECT_FALSE(rig.setting.value());
}

TEST_F(SleepDaemonTest, ShutdownRestoresAndExitsZero) {
  beginSession();
  EXPECT_EQ(daemon.shutdown(), 0);
  EXPECT_FALSE(rig.setting.value());
  EXPECT_EQ(rig.journal.record(), std::nullopt);
}

TEST_F(SleepDaemonTest, ShutdownWhoseRestorationFailsKeepsTheJournalAndExitsOne) {
  beginSession();
  // Every write fails, so restoration cannot succeed and the journal record stays for the next
  // start.
  rig.setting.failEveryWrite(std::runtime_error("系统睡眠设置超时，请保持开盖并重试"));
  EXPECT_EQ(daemon.shutdown(), 1);
  EXPECT_TRUE(rig.journal.record().has_value());
  EXPECT_EQ(rig.sink.records().back(),
            (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kFault,
                       "Shutdown recovery retained on disk: 系统睡眠设置超时，请保持开盖并重试"}));
}

// A stop is clean only when sleep no longer reads disabled, whatever the lease found to
// restore (here nothing: another program holds the setting).
TEST_F(SleepDaemonTest, ShutdownLeavingSleepDisabledIsNotClean) {
  // No session was ever begun, yet the property alone makes shutdown report 1. Setting it to false
  // below shows the same call then reports 0.
  rig.registry.setProperty("SleepDisabled", true);
  EXPECT_EQ(daemon.shutdown(), 1);
  EXPECT_EQ(rig.sink.records().back(), (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kFault,
                                                  "Shutdown left system sleep disabled"}));
  rig.registry.setProperty("SleepDisabled", false);
  EXPECT_EQ(daemon.shutdown(), 0);
}

}  // namespace
}  // namespace quellan
