/*
 * Drives the Linux host classes against a private system bus whose logind and UPower are scripted
 * mocks, plus a fake sysfs tree under the bus's directory. Each test starts only the services it
 * needs, sets their properties or replaces their methods, then reads through the host classes and
 * checks what comes back. Stopping a service or the bus daemon with SIGSTOP makes it unresponsive,
 * and SIGCONT lets it go again before the fixture is torn down. Tests that hold locks fork helper
 * processes and poll with eventually() until logind's inhibitor list shows the change, because
 * locks are released asynchronously.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DravikSystem/Power.h"
#include "LinuxHost/LinuxPowerAssertions.h"
#include "LinuxHost/LinuxPowerRegistry.h"
#include "LinuxHost/LinuxPowerSources.h"
#include "LinuxHost/LinuxSessionLock.h"
#include "LinuxHost/LinuxReturn.h"
#include "LinuxHost/LinuxSleepSetting.h"
#include "LinuxHost/LinuxSystemReadings.h"
#include "LinuxHost/SystemBus.h"
#include "LinuxHost/TestSystemBus.h"
#include "QuellanServiceCore/ServiceFailure.h"
#include "gtest/gtest.h"

namespace dravik::platform::linuxhost {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::holdLogindLock;
using testing::MockValue;
using testing::TestSystemBus;

// Each test gets its own system bus, mocks and sysfs root.
class LinuxBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when the test bus cannot run; the skip message is whatever
    // missingBusTools() reports.
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<TestSystemBus>();
    // Every sysfs path in these tests is rooted here, so write("/sys/...") lands inside the bus's
    // directory and never on the real machine.
    root_ = bus_->directory() + "/root";
    fs::create_directories(root_);
  }

  // Creates the file and any missing parent directories under the fake root, replacing earlier
  // contents, so a later write to the same path overwrites an earlier case's value.
  void write(const std::string& path, const std::string& text) {
    const fs::path file = root_ + path;
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the mode is
    // set.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
  }
  // A lid switch on an input device; without this file every lid reading below is absent, whatever
  // logind says.
  void giveLidSwitch() { write("/sys/class/input/input0/capabilities/sw", "1"); }
  Sysfs sysfs() const { return Sysfs(root_); }

  // Builds a fresh registry on every call so each read sees the bus and sysfs as they are now; the
  // lid state surfaces as the root domain's AppleClamshellState.
  std::optional<PropertyValue> lid() {
    LinuxPowerRegistry registry(sysfs());
    return registry.property(registry.matchRootDomain(), "AppleClamshellState");
  }

  // The locks logind lists under `pid`.
  static std::vector<Inhibitor> locksOf(pid_t pid) {
    // A connection separate from the code under test, so the listing is logind's own view and not
    // a class's bookkeeping.
    SystemBus bus;
    std::vector<Inhibitor> found;
    // A failed listing counts as no locks, so callers polling for an empty list cannot tell
    // failure from release.
    for (const Inhibitor& inhibitor : bus.listInhibitors().value_or(std::vector<Inhibitor>{})) {
      if (inhibitor.pid == static_cast<std::uint32_t>(pid)) found.push_back(inhibitor);
    }
    return found;
  }

  std::unique_ptr<TestSystemBus> bus_;
  std::string root_;
};

TEST_F(LinuxBusTest, LidFromLogind) {
  bus_->startLogind();
  giveLidSwitch();
  EXPECT_EQ(lid(), std::nullopt);  // logind without the property
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", true);
  EXPECT_EQ(lid(), std::optional<PropertyValue>(true));
  bus_->updateProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  EXPECT_EQ(lid(), std::optional<PropertyValue>(false));
  LinuxPowerRegistry registry(sysfs());
  // Only AppleClamshellState is answered on the root domain: another name there, or the same name
  // on any other entry, is absent.
  EXPECT_EQ(registry.property(registry.matchRootDomain(), "SleepDisabled"), std::nullopt);
  EXPECT_EQ(registry.property(registry.matchRootDomain() + 1, "AppleClamshellState"), std::nullopt);

  // LidClosed must be a boolean; a string, an unsigned number or a double each give no reading
  // rather than being read for truthiness.
  const std::vector<std::pair<const char*, MockValue>> wrongTypes = {
      {"a string", std::string("closed")}, {"a number", std::uint32_t{1}}, {"a double", 1.0}};
  for (const auto& [name, value] : wrongTypes) {
    bus_->updateProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", value);
    EXPECT_EQ(lid(), std::nullopt) << name;
  }
}

// logind's LidClosed and UPower's LidIsClosed (counted while LidIsPresent): closed when
// either says closed, unknown only when logind gives no reading.
TEST_F(LinuxBusTest, LidClosedWhenLogindOrUPowerSaysClosed) {
  bus_->startLogind();
  giveLidSwitch();
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  // Cases run in order against the same bus, so once UPower has started it stays, and UPower
  // values set by one case carry into the next unless overwritten.
  struct Case {
    const char* name;
    MockValue logind;                                        // LidClosed
    std::vector<std::pair<std::string, MockValue>> upower;  // absent: no UPower on the bus
    std::optional<PropertyValue> expected;
    bool startUPower = false;  // UPower joins the bus before this case
  };
  const std::optional<PropertyValue> open(false);
  const std::optional<PropertyValue> closed(true);
  // Worked: "UPower closed without a lid" stays open because LidIsClosed counts only while
  // LidIsPresent is true; a wrongly typed LidIsPresent or LidIsClosed drops UPower and leaves
  // logind's value; an unreadable logind value gives no reading even when UPower says closed.
  const std::vector<Case> cases = {
      {"logind open, no UPower", false, {}, open},
      {"logind closed, no UPower", true, {}, closed},
      {"logind unreadable, no UPower", std::string("closed"), {}, std::nullopt},
      {"both open", false, {{"LidIsPresent", true}, {"LidIsClosed", false}}, open, true},
      {"logind closed, UPower open", true, {{"LidIsPresent", true}, {"LidIsClosed", false}},
       closed},
      {"logind open, UPower closed", false, {{"LidIsPresent", true}, {"LidIsClosed", true}},
       closed},
      {"both closed", true, {{"LidIsPresent", true}, {"LidIsClosed", true}}, closed},
      {"UPower closed without a lid", false, {{"LidIsPresent", false}, {"LidIsClosed", true}},
       open},
      {"UPower's closed a string", false,
       {{"LidIsPresent", true}, {"LidIsClosed", std::string("yes")}}, open},
      {"UPower's lid present a number", false,
       {{"LidIsPresent", std::uint32_t{1}}, {"LidIsClosed", true}}, open},
      {"logind unreadable, UPower closed", 1.0, {{"LidIsPresent", true}, {"LidIsClosed", true}},
       std::nullopt},
      {"logind closed, UPower's closed a string", true,
       {{"LidIsPresent", true}, {"LidIsClosed", std::string("no")}}, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.startUPower) bus_->startUPower();
    bus_->updateProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", c.logind);
    for (const auto& [name, value] : c.upower) {
      bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, name, value);
    }
    EXPECT_EQ(lid(), c.expected);
  }
}

// A stopped UPower no longer answers, so its earlier closed is dropped and logind's open stands,
// while logind's own change to closed still comes through.
TEST_F(LinuxBusTest, AHangingUPowerIsNotCounted) {
  bus_->startLogind();
  const pid_t upower = bus_->startUPower();
  giveLidSwitch();
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, "LidIsClosed", true);
  ASSERT_EQ(lid(), std::optional<PropertyValue>(true));
  // SIGSTOP keeps the process and its bus name alive but unresponsive, so the read must give up on
  // UPower instead of seeing it vanish.
  ASSERT_EQ(::kill(upower, SIGSTOP), 0);
  EXPECT_EQ(lid(), std::optional<PropertyValue>(false));
  bus_->updateProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", true);
  EXPECT_EQ(lid(), std::optional<PropertyValue>(true));
  ::kill(upower, SIGCONT);
}

TEST_F(LinuxBusTest, NoLidSwitchMeansNoLidReading) {
  bus_->startLogind();
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  EXPECT_EQ(lid(), std::nullopt);
  giveLidSwitch();
  EXPECT_EQ(lid(), std::optional<PropertyValue>(false));
}

TEST_F(LinuxBusTest, WithoutLogindNothingReadsSafe) {
  giveLidSwitch();
  EXPECT_EQ(lid(), std::nullopt);
  // 0 is the answer for no console user.
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);
  LinuxSleepSetting setting;
  EXPECT_THROW(setting.read(), quellan::ServiceFailure);
  EXPECT_THROW(setting.write(true), quellan::ServiceFailure);
  LinuxPowerAssertions assertions;
  std::uint32_t id = 0;
  EXPECT_EQ(assertions.create({{"AssertType", std::string("PreventUserIdleSystemSleep")}}, &id),
            kReturnError);
}

// A stopped logind must give the same answers as no logind at all, so the reads here return
// instead of blocking on it.
TEST_F(LinuxBusTest, AHangingLogindGivesNoSafeReading) {
  const pid_t logind = bus_->startLogind();
  giveLidSwitch();
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  bus_->addSession("c1", "seat0", 1000, "alice", true);
  ASSERT_EQ(lid(), std::optional<PropertyValue>(false));
  ASSERT_EQ(LinuxConsoleUser().consoleUid(), 1000U);

  ASSERT_EQ(::kill(logind, SIGSTOP), 0);
  // The reading that succeeded a moment before is now absent, not remembered from last time.
  EXPECT_EQ(lid(), std::nullopt);
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);
  LinuxSleepSetting setting;
  EXPECT_THROW(setting.read(), quellan::ServiceFailure);
  EXPECT_THROW(setting.write(true), quellan::ServiceFailure);
  ::kill(logind, SIGCONT);
}

TEST_F(LinuxBusTest, AStalledBusDaemonGivesNoReading) {
  bus_->startLogind();
  giveLidSwitch();
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  bus_->addSession("c1", "seat0", 1000, "alice", true);
  // A new connection is accepted by the kernel but never authenticated.
  ASSERT_EQ(::kill(bus_->daemonPid(), SIGSTOP), 0);
  // Connecting must therefore give up in bounded time too, not only method calls on an established
  // connection.
  EXPECT_EQ(lid(), std::nullopt);
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);
  LinuxSleepSetting setting;
  EXPECT_THROW(setting.write(true), quellan::ServiceFailure);
  ::kill(bus_->daemonPid(), SIGCONT);
}

TEST_F(LinuxBusTest, AMethodThatSleepsGivesNoReading) {
  bus_->startLogind();
  // The replaced ListInhibitors sleeps 3 s before answering, and read() treats that as a failure
  // instead of waiting it out.
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "import time\ntime.sleep(3)\nret = []");
  LinuxSleepSetting setting;
  EXPECT_THROW(setting.read(), quellan::ServiceFailure);
}

// Cases share one bus and run in order; "no battery" sets no Percentage and keeps the previous
// one, which IsPresent false makes irrelevant.
struct BatteryCase {
  const char* name;
  std::vector<std::pair<std::string, MockValue>> display;  // DisplayDevice properties
  MockValue onBattery;
  BatteryReading expected;
};

TEST_F(LinuxBusTest, BatteryFromUPowersDisplayDevice) {
  bus_->startUPower();
  // The fallback, which wrong answers from UPower must lead to.
  write("/sys/class/power_supply/BAT0/type", "Battery");
  write("/sys/class/power_supply/BAT0/capacity", "33");
  write("/sys/class/power_supply/AC/type", "Mains");
  write("/sys/class/power_supply/AC/online", "0");
  // BAT0 at 33 with AC offline gives 33 and true from sysfs; the second field follows OnBattery in
  // the cases below.
  const BatteryReading fromSysfs{33, true};
  // Worked: 80.6 reads as 80 and 9.9 as 9, so the percentage is truncated, not rounded; 140 is out
  // of range and falls back to sysfs, as does any wrongly typed property or the unknown State 9.
  const std::vector<BatteryCase> cases = {
      {"on AC",
       {{"IsPresent", true}, {"State", std::uint32_t{1}}, {"Percentage", 80.6}},
       false,
       {80, false}},
      {"on battery, low",
       {{"IsPresent", true}, {"State", std::uint32_t{2}}, {"Percentage", 9.9}},
       true,
       {9, true}},
      {"full",
       {{"IsPresent", true}, {"State", std::uint32_t{4}}, {"Percentage", 100.0}},
       false,
       {100, false}},
      {"no battery (a desktop)",
       {{"IsPresent", false}, {"State", std::uint32_t{0}}},
       false,
       {std::nullopt, false}},
      {"percentage a string",
       {{"IsPresent", true}, {"State", std::uint32_t{2}}, {"Percentage", std::string("50")}},
       true,
       fromSysfs},
      {"percentage out of range",
       {{"IsPresent", true}, {"State", std::uint32_t{2}}, {"Percentage", 140.0}},
       true,
       fromSysfs},
      {"IsPresent a number",
       {{"IsPresent", std::uint32_t{1}}, {"State", std::uint32_t{2}}, {"Percentage", 50.0}},
       true,
       fromSysfs},
      {"State a string",
       {{"IsPresent", true}, {"State", std::string("charging")}, {"Percentage", 50.0}},
       true,
       fromSysfs},
      {"unknown state",
       {{"IsPresent", true}, {"State", std::uint32_t{9}}, {"Percentage", 50.0}},
       true,
       fromSysfs},
      {"OnBattery a string",
       {{"IsPresent", true}, {"State", std::uint32_t{2}}, {"Percentage", 50.0}},
       std::string("yes"),
       fromSysfs},
  };
  for (const BatteryCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.display) {
      bus_->updateProperty(kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface, name,
                           value);
    }
    bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, "OnBattery", c.onBattery);
    LinuxPowerSources sources(sysfs());
    EXPECT_EQ(batteryReading(sources), c.expected);
  }
}

// With neither UPower nor a battery in sysfs, copyInfo() is absent, yet batteryReading() still
// answers with no percentage and true.
TEST_F(LinuxBusTest, BatteryWithoutUPowerOrWithAHangingOne) {
  LinuxPowerSources none(sysfs());
  EXPECT_EQ(none.copyInfo(), std::nullopt);  // neither source
  EXPECT_EQ(batteryReading(none), (BatteryReading{std::nullopt, true}));

  write("/sys/class/power_supply/BAT0/type", "Battery");
  write("/sys/class/power_supply/BAT0/capacity", "12");
  // The same object sees files written after it was built, so sysfs is read on each call and not
  // at construction.
  EXPECT_EQ(batteryReading(none), (BatteryReading{12, true}));

  const pid_t upower = bus_->startUPower();
  bus_->updateProperty(kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface, "IsPresent",
                       true);
  bus_->updateProperty(kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface, "Percentage",
                       70.0);
  LinuxPowerSources sources(sysfs());
  EXPECT_EQ(batteryReading(sources), (BatteryReading{70, false}));
  ASSERT_EQ(::kill(upower, SIGSTOP), 0);
  // Stopping UPower makes the same sources fall back to sysfs's 12 and true.
  EXPECT_EQ(batteryReading(sources), (BatteryReading{12, true}));
  ::kill(upower, SIGCONT);
}

// Each step adds one condition the console user needs: a seat0, then a session on another seat,
// which does not count, then an active session on seat0.
TEST_F(LinuxBusTest, ConsoleUserIsSeat0sActiveLocalSession) {
  bus_->startLogind();
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);  // no seat
  bus_->addSeat("seat0");
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);  // no active session
  bus_->addSession("c2", "seat1", 1001, "bob", true);
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);  // another seat's
  bus_->addSession("c1", "seat0", 1000, "alice", true);
  const std::string path = "/org/freedesktop/login1/session/c1";
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 1000U);

  const char* sessionInterface = kLogindSessionInterface;
  // Remote must be boolean false and Class the string "user"; any other value or type refuses the
  // session.
  const std::vector<std::pair<std::string, MockValue>> refusals = {
      {"Remote", true},
      {"Remote", std::string("no")},
      {"Class", std::string("greeter")},
      {"Class", std::uint32_t{0}},
  };
  // Each refusal is undone before the next one, so only one property is wrong at a time.
  for (const auto& [name, value] : refusals) {
    bus_->updateProperty(kLogindService, path, sessionInterface, name, value);
    EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U) << name;
    bus_->updateProperty(kLogindService, path, sessionInterface, "Remote", false);
    bus_->updateProperty(kLogindService, path, sessionInterface, "Class", std::string("user"));
    // ASSERT stops the loop if restoring did not bring the uid back, since the later refusals
    // would then prove nothing.
    ASSERT_EQ(LinuxConsoleUser().consoleUid(), 1000U);
  }
  bus_->updateProperty(kLogindService, path, sessionInterface, "User", std::uint32_t{1000});
  EXPECT_EQ(LinuxConsoleUser().consoleUid(), 0U);  // "u", not "(uo)"
}

// logind's Lock signals on one session's object, as its screen locker hears them.
class LockSignals {
 public:
  // Subscribes on its own connection before any lock is sent, so no Lock signal is missed; an
  // empty result from watchSignals is the success the test expects.
  explicit LockSignals(const std::string& session) {
    const std::string rule =
        "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1."
        "Session',member='Lock',path='/org/freedesktop/login1/session/" +
        session + "'";
    EXPECT_TRUE(bus_.watchSignals({rule}).empty());
  }
  // takeSignals may return zero or less; only positive counts are added, so count() is the running
  // total of Lock signals seen so far.
  int count() {
    const int taken = bus_.takeSignals();
    if (taken > 0) seen_ += taken;
    return seen_;
  }

 private:
  SystemBus bus_;
  int seen_ = 0;
};

TEST_F(LinuxBusTest, TheConsoleSessionIsLockedThroughLogind) {
  bus_->startLogind();
  bus_->addSession("c2", "seat0", 1001, "bob", true);
  bus_->addSession("c1", "seat0", 1000, "alice", true);  // now seat0's active session
  // The watcher listens on c1's path only, so counts of 1 and then 2 show that each call locked
  // that session and a repeated call was not skipped.
  LockSignals alice("c1");
  LinuxSessionLock lock;
  lock.lockConsoleSession();
  EXPECT_TRUE(eventually([&] { return alice.count() == 1; }));
  lock.lockConsoleSession();
  EXPECT_TRUE(eventually([&] { return alice.count() == 2; }));
}

// The messages are checked word for word: a seat with no active session, then logind's D-Bus error
// name and message carried into the exception.
TEST_F(LinuxBusTest, ALockThatCannotBeMadeThrows) {
  LinuxSessionLock lock;
  EXPECT_THROW(lock.lockConsoleSession(), std::runtime_error);  // no logind
  const pid_t logind = bus_->startLogind();
  bus_->addSeat("seat0");
  try {
    lock.lockConsoleSession();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "seat0 has no active session");
  }
  bus_->addSession("c1", "seat0", 1000, "alice", true);
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "LockSession", "s", "",
                  "raise dbus.exceptions.DBusException('denied', "
                  "name='org.freedesktop.DBus.Error.AccessDenied')");
  try {
    lock.lockConsoleSession();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "logind did not lock session c1 (org.freedesktop.DBus.Error.AccessDenied: denied)");
  }
  ASSERT_EQ(::kill(logind, SIGSTOP), 0);
  // A stopped logind still surfaces as runtime_error rather than blocking the caller.
  EXPECT_THROW(lock.lockConsoleSession(), std::runtime_error);
  ::kill(logind, SIGCONT);
}

TEST_F(LinuxBusTest, SleepLockIsTakenListedAndReleased) {
  bus_->startLogind();
  LinuxSleepSetting setting;
  EXPECT_FALSE(setting.read());
  setting.write(true);
  // locksOf asks logind directly, so the count shows what logind holds and not what the setting
  // believes.
  const std::vector<Inhibitor> ours = locksOf(::getpid());
  ASSERT_EQ(ours.size(), 1U);
  EXPECT_EQ(ours[0].what, "sleep:idle:handle-lid-switch");
  EXPECT_EQ(ours[0].mode, "block");
  EXPECT_TRUE(setting.read());
  setting.write(true);  // already held: still one lock
  EXPECT_EQ(locksOf(::getpid()).size(), 1U);
  setting.write(false);
  EXPECT_TRUE(locksOf(::getpid()).empty());
  EXPECT_FALSE(setting.read());
  setting.write(false);  // nothing held: nothing to do
  EXPECT_FALSE(setting.read());
}

// Release after the destructor is polled, because logind drops the inhibitor only once it notices
// the descriptor closed.
TEST_F(LinuxBusTest, DestroyingTheSettingGivesTheLockBack) {
  bus_->startLogind();
  {
    LinuxSleepSetting setting;
    setting.write(true);
    ASSERT_EQ(locksOf(::getpid()).size(), 1U);
  }
  EXPECT_TRUE(eventually([] { return locksOf(::getpid()).empty(); }));
}

// Runs in the forked child: the setting is never deleted, so its lock lives until the process
// dies, and the byte written to ready tells the parent that write(true) has returned.
void holdSleepSetting(int ready, const std::string&) {
  LinuxSleepSetting* setting = new LinuxSleepSetting();  // kept until the process dies
  setting->write(true);
  (void)!::write(ready, "x", 1);
}

// read() counts another process's lock as sleep disabled; after SIGKILL and reaping, logind drops
// that lock and the reading turns false.
TEST_F(LinuxBusTest, AKilledHoldersLockIsGone) {
  bus_->startLogind();
  const pid_t holder = testing::forkHolder(holdSleepSetting, "");
  ASSERT_TRUE(eventually([&] { return locksOf(holder).size() == 1; }));
  LinuxSleepSetting setting;
  EXPECT_TRUE(setting.read());  // another program keeps the machine awake
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(eventually([&] { return locksOf(holder).empty(); }));
  EXPECT_FALSE(setting.read());
}

TEST_F(LinuxBusTest, AnotherProgramsLockThatKeepsTheLidAwakeReadsAsDisabled) {
  bus_->startLogind();
  // A lock keeps the machine awake only in block mode, and only when its what names sleep or
  // handle-lid-switch; handle-lid-switch alongside all three key handlers is not counted, nor is
  // handle-lid-switch with exactly the reason "Multiple displays attached", unless sleep is named
  // too.
  const struct {
    std::string what;
    std::string mode;
    bool expected;
    std::string why = "testing";
  } cases[] = {
      {"sleep", "block", true},
      {"shutdown:sleep", "block", true},
      {"handle-lid-switch", "block", true},
      {"sleep:idle:handle-lid-switch", "block", true},
      {"handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch", "block",
       false},
      {"sleep:handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch", "block",
       true},
      {"sleep", "delay", false},
      {"idle", "block", false},
      {"handle-suspend-key", "block", false},
      // Cinnamon's power manager holds the lid for as long as it runs, with this reason.
      {"handle-lid-switch", "block", false, "Multiple displays attached"},
      {"sleep:handle-lid-switch", "block", true, "Multiple displays attached"},
      {"handle-lid-switch", "block", true, "Multiple displays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.mode + " " + c.why);
    // The holder's argument is what, mode and why joined by '|'.
    const pid_t holder = testing::forkHolder(holdLogindLock, c.what + "|" + c.mode + "|" + c.why);
    ASSERT_TRUE(eventually([&] { return locksOf(holder).size() == 1; }));
    LinuxSleepSetting setting;
    EXPECT_EQ(setting.read(), c.expected);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Each case waits until its holder's lock is gone, so the next case starts with no other lock
    // listed.
    ASSERT_TRUE(eventually([&] { return locksOf(holder).empty(); }));
  }
}

// Another user's who and why reach the log escaped and cut: nothing in them can end the
// line, colour the terminal or run on without bound.
TEST(LinuxSleepSettingLog, AHoldersStringsAreEscapedAndCut) {
  // 200 bytes, far more than the 64 the description keeps.
  const std::string cut(200, 'a');
  const struct {
    const char* name;
    // Fields in order what, who, why, mode, uid, pid, as the first case's expected text shows.
    Inhibitor inhibitor;
    std::string expected;
  } cases[] = {
      {"plain",
       {"sleep", "Caffeine", "Presenting", "block", 1000, 4242},
       R"("Caffeine" (pid 4242, uid 1000, what "sleep", mode block, why "Presenting"))"},
      {"line breaks, quotes, backslashes, escape sequences, UTF-8",
       {"sleep:handle-lid-switch", "Evil\n\"x\"\\\x1b[31m \xc3\xbc", "a\r\nb", "block", 7, 8},
       R"("Evil\x0a\"x\"\\\x1b[31m \xc3\xbc" (pid 8, uid 7, what "sleep:handle-lid-switch", mode block, why "a\x0d\x0ab"))"},
      {"cut after 64 bytes",
       {"sleep", cut, "why", "block", 0, 1},
       "\"" + std::string(64, 'a') + R"(..." (pid 1, uid 0, what "sleep", mode block, why "why"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeHolder(c.inhibitor), c.expected);
  }
}

// Runs in the forked child: the connection and the inhibitor descriptor are never freed, so the
// sleep block lock lasts until the process dies; the newline in why checks escaping in
// keptDisabledBy().
void holdNamedLock(int ready, const std::string& who) {
  SystemBus* bus = new SystemBus();  // the lock is held until the process dies
  UniqueFd* lock = new UniqueFd(bus->inhibit("sleep", who, "Presenting\nslides", "block"));
  (void)lock;
  (void)!::write(ready, "x", 1);
}

TEST_F(LinuxBusTest, TheProgramsThatKeepSleepDisabledAreNamed) {
  bus_->startLogind();
  LinuxSleepSetting setting;
  EXPECT_FALSE(setting.read());
  // Nothing held by anyone gives an empty string, not a placeholder.
  EXPECT_EQ(setting.keptDisabledBy(), "");
  const auto uid = std::to_string(::getuid());
  const pid_t first = testing::forkHolder(holdNamedLock, "Caffeine\x1b]0;x\x07");
  ASSERT_TRUE(eventually([&] { return locksOf(first).size() == 1; }));
  const pid_t kde = testing::forkHolder(
      holdLogindLock,
      "handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch|block");
  ASSERT_TRUE(eventually([&] { return locksOf(kde).size() == 1; }));
  // Only the first holder is named; the lock on the lid switch and the three key handlers keeps
  // nothing awake, so it is left out.
  EXPECT_TRUE(setting.read());
  EXPECT_EQ(setting.keptDisabledBy(),
            "\"Caffeine\\x1b]0;x\\x07\" (pid " + std::to_string(first) + ", uid " + uid +
                ", what \"sleep\", mode block, why \"Presenting\\x0aslides\")");

  // Each new holder is awaited before the next is forked, so all four named locks are listed
  // before reading.
  std::vector<pid_t> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(testing::forkHolder(holdNamedLock, "more"));
    ASSERT_TRUE(eventually([&] { return locksOf(more.back()).size() == 1; }));
  }
  EXPECT_TRUE(setting.read());
  const std::string named = setting.keptDisabledBy();
  EXPECT_NE(named.find("Caffeine"), std::string::npos) << named;
  // Four counting holders end in "; and 1 more", so three are named in full; the check takes the
  // last 12 characters.
  EXPECT_EQ(named.substr(named.size() - 12), "; and 1 more") << named;

  // Our own lock is no other program's.
  for (const pid_t holder : more) ::kill(holder, SIGKILL);
  ::kill(first, SIGKILL);
  for (const pid_t holder : more) ::waitpid(holder, nullptr, 0);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return locksOf(first).empty(); }));
  // Only the unnamed lid and key lock is left besides ours, so read() is true from our own lock
  // while keptDisabledBy() names nobody.
  setting.write(true);
  EXPECT_TRUE(setting.read());
  EXPECT_EQ(setting.keptDisabledBy(), "");
  ::kill(kde, SIGKILL);
  ::waitpid(kde, nullptr, 0);
}

// That lock alone leaves read() false, and taking and dropping our own lock next to it still reads
// back true and then false.
TEST_F(LinuxBusTest, KdesLidLockAloneIsNotAnotherProgramsKeepAwake) {
  bus_->startLogind();
  const pid_t kde = testing::forkHolder(
      holdLogindLock,
      "handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch|block");
  ASSERT_TRUE(eventually([&] { return locksOf(kde).size() == 1; }));
  LinuxSleepSetting setting;
  EXPECT_FALSE(setting.read());
  setting.write(true);
  EXPECT_TRUE(setting.read());
  setting.write(false);
  EXPECT_FALSE(setting.read());
  ::kill(kde, SIGKILL);
  ::waitpid(kde, nullptr, 0);
}

// A write whose lock logind then fails to list throws, and the lock it took is given back: once
// ListInhibitors again returns the mock's inhibitors, nothing remains under our pid.
TEST_F(LinuxBusTest, ALogindThatDoesNotListOurLockFailsTheWriteAndGetsItBack) {
  bus_->startLogind();
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "ret = []");
  LinuxSleepSetting setting;
  EXPECT_THROW(setting.write(true), quellan::ServiceFailure);
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "ret = inhibitors");
  EXPECT_TRUE(eventually([] { return locksOf(::getpid()).empty(); }));
  EXPECT_FALSE(setting.read());
}

// read() compares logind's list with what the setting holds in both directions and throws on any
// mismatch.
TEST_F(LinuxBusTest, DisagreementWithLogindThrows) {
  bus_->startLogind();
  LinuxSleepSetting setting;
  // logind lists a lock under our pid that we do not hold.
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "ret = [('sleep:idle:handle-lid-switch', 'x', 'y', 'block', 0, " +
                      std::to_string(::getpid()) + ")]");
  EXPECT_THROW(setting.read(), quellan::ServiceFailure);
  // We hold a lock logind no longer lists.
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "ret = inhibitors");
  setting.write(true);
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "ret = []");
  EXPECT_THROW(setting.read(), quellan::ServiceFailure);
}

// A list of four-field tuples instead of a(ssssuu), and an Inhibit that answers with a string
// instead of a descriptor, both fail.
TEST_F(LinuxBusTest, AWronglyTypedInhibitorListIsNoReading) {
  bus_->startLogind();
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssss)",
                  "ret = [('sleep', 'x', 'y', 'block')]");
  LinuxSleepSetting setting;
  EXPECT_THROW(setting.read(), quellan::ServiceFailure);
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "Inhibit", "ssss", "s",
                  "ret = 'no'");
  EXPECT_THROW(setting.write(true), quellan::ServiceFailure);
}

// A 30-second assertion that is released, not kept, when its time runs out.
const AssertionProperties kOpenLid = {
    {"AssertType", std::string("PreventUserIdleSystemSleep")},
    {"AssertName", std::string("Quellan open lid")},
    {"TimeoutSeconds", std::int64_t{30}},
    {"TimeoutAction", std::string("TimeoutActionRelease")},
};

// Worked: created at 1000 and renewed at 1025 by setting TimeoutSeconds again, so the deadline
// restarts from the renewal; alive at 1050 and gone at exactly 1055, 30 s after it.
TEST_F(LinuxBusTest, AnAssertionIsAnIdleLockThatLapsesWithoutRenewal) {
  bus_->startLogind();
  // Shared with the lambda so the test moves time by storing into it; atomic because the lapse is
  // also checked off the test's thread.
  auto now = std::make_shared<std::atomic<double>>(1000.0);
  LinuxPowerAssertions assertions([now] { return now->load(); });
  std::uint32_t id = 0;
  ASSERT_EQ(assertions.create(kOpenLid, &id), 0);
  std::vector<Inhibitor> ours = locksOf(::getpid());
  ASSERT_EQ(ours.size(), 1U);
  EXPECT_EQ(ours[0].what, "idle");
  EXPECT_EQ(ours[0].mode, "block");
  EXPECT_EQ(ours[0].who, "Quellan open lid");

  now->store(1025.0);
  ASSERT_EQ(assertions.setProperty(id, "TimeoutSeconds", std::int64_t{30}), 0);
  now->store(1050.0);  // 25 s after the renewal
  EXPECT_TRUE(assertions.exists(id));
  now->store(1055.0);  // 30 s after it
  EXPECT_FALSE(assertions.exists(id));
  EXPECT_TRUE(eventually([] { return locksOf(::getpid()).empty(); }));
  // Once lapsed, the id is unknown to every call, as if it had been released.
  EXPECT_EQ(assertions.setProperty(id, "TimeoutSeconds", std::int64_t{30}), kReturnNotFound);
  EXPECT_EQ(assertions.release(id), kReturnNotFound);
}

// Moving the clock past the 30 s with no further call still drops the lock, so the deadline is
// enforced in the background.
TEST_F(LinuxBusTest, TheWatcherLetsAnAssertionLapseWithNoCallAtAll) {
  bus_->startLogind();
  auto now = std::make_shared<std::atomic<double>>(1000.0);
  LinuxPowerAssertions assertions([now] { return now->load(); });
  std::uint32_t id = 0;
  ASSERT_EQ(assertions.create(kOpenLid, &id), 0);
  ASSERT_EQ(locksOf(::getpid()).size(), 1U);
  now->store(1031.0);
  EXPECT_TRUE(eventually([] { return locksOf(::getpid()).empty(); }));
}

TEST_F(LinuxBusTest, ReleasingAnAssertionDropsItsLock) {
  bus_->startLogind();
  LinuxPowerAssertions assertions;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  ASSERT_EQ(assertions.create(kOpenLid, &first), 0);
  ASSERT_EQ(assertions.create({{"AssertType", std::string("PreventUserIdleSystemSleep")}}, &second),
            0);
  // Two assertions take two locks under distinct ids; releasing one leaves the other.
  EXPECT_NE(first, second);
  EXPECT_EQ(locksOf(::getpid()).size(), 2U);
  EXPECT_EQ(assertions.release(first), 0);
  EXPECT_TRUE(eventually([] { return locksOf(::getpid()).size() == 1; }));
  EXPECT_FALSE(assertions.exists(first));
  EXPECT_TRUE(assertions.exists(second));

  std::uint32_t unused = 0;
  // AssertType is required, and TimeoutSeconds must be an int64 both at creation and in
  // setProperty.
  EXPECT_EQ(assertions.create({{"AssertName", std::string("no type")}}, &unused),
            kReturnBadArgument);
  EXPECT_EQ(assertions.create({{"AssertType", std::string("PreventUserIdleSystemSleep")},
                               {"TimeoutSeconds", std::string("30")}},
                              &unused),
            kReturnBadArgument);
  EXPECT_EQ(assertions.setProperty(second, "TimeoutSeconds", std::string("30")),
            kReturnBadArgument);
}

}  // namespace
}  // namespace dravik::platform::linuxhost
