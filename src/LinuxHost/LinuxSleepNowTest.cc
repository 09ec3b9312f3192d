/*
 * Tests LinuxSleepNow against mock logind and UPower services started through TestSystemBus. The
 * fixture gives the mock logind a laptop's default lid state and a Suspend that counts each call
 * in a property on a separate interface. It also forks other processes that hold inhibitor locks,
 * and kills them between cases and at teardown. Each test compares choose() with the expected
 * SleepNowChoice. It then checks through the counter that sleepNow() sent Suspend only for kAsk
 * and kAskUnread, and at most once per request, even when logind refuses the call, answers late or
 * is stopped.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "LinuxHost/LinuxSleepNow.h"
#include "LinuxHost/SystemBus.h"
#include "LinuxHost/TestSystemBus.h"
#include "gtest/gtest.h"

namespace dravik::platform::linuxhost {
namespace {

using testing::eventually;
using testing::holdLogindLock;
using testing::MockValue;
using testing::TestSystemBus;

// Where the mock counts the Suspend calls it was sent.
constexpr const char* kCounter = "org.dravik.Test";
// Python code placed at the start of the mock's Suspend body. It stores the incremented count as a
// dbus.UInt32 because suspends() reads it with uint32Property.
constexpr const char* kCountingSuspend =
    "self.Set('org.dravik.Test', 'Suspends', "
    "dbus.UInt32(self.Get('org.dravik.Test', 'Suspends') + 1))\n";

// Counts the locks that logind lists for pid, using a fresh SystemBus. A list that cannot be read
// counts as zero locks. holdOther and dropOthers poll this until logind's list shows a holder's
// lock arriving or leaving.
std::size_t locksOf(pid_t pid) {
  SystemBus bus;
  std::size_t found = 0;
  for (const Inhibitor& inhibitor : bus.listInhibitors().value_or(std::vector<Inhibitor>{})) {
    if (inhibitor.pid == static_cast<std::uint32_t>(pid)) ++found;
  }
  return found;
}

class LinuxSleepNowTest : public ::testing::Test {
 protected:
  // The skip happens before bus_ is created, so a skipped test never touches the bus; TearDown
  // only walks holders_, which is still empty then.
  void SetUp() override {
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<TestSystemBus>();
  }

  // Each holder is killed and then reaped with waitpid, so no child outlives the test.
  void TearDown() override {
    for (const pid_t holder : holders_) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }

  // logind as on a laptop with the default configuration, its lid closed, on battery;
  // Suspend counts its calls.
  pid_t startLogind(bool withOnExternalPower = true) {
    // Every property the rule reads is given a value here, so choose() reaches a definite choice.
    // With withOnExternalPower false, OnExternalPower is left absent so the UPower fallback can be
    // tested.
    const pid_t pid = bus_->startLogind();
    manager("LidClosed", true);
    manager("Docked", false);
    manager("HandleLidSwitch", std::string("suspend"));
    // An empty string is logind's "not set", so HandleLidSwitch ("suspend") also applies on
    // external power.
    manager("HandleLidSwitchExternalPower", std::string(""));
    manager("HandleLidSwitchDocked", std::string("ignore"));
    if (withOnExternalPower) manager("OnExternalPower", false);
    // The counter lives on its own interface at logind's path and starts at zero.
    bus_->addProperty(kLogindService, kLogindPath, kCounter, "Suspends", std::uint32_t{0});
    suspendDoes("");
    return pid;
  }

  void manager(const std::string& name, const MockValue& value) {
    // The first use of a name adds the property and every later use updates it. Because added_
    // persists across the table's cases, the defaults loop updates values instead of adding them
    // again.
    if (added_.insert(name).second) {
      bus_->addProperty(kLogindService, kLogindPath, kLogindManager, name, value);
    } else {
      bus_->updateProperty(kLogindService, kLogindPath, kLogindManager, name, value);
    }
  }

  // Suspend counts the call, then runs `code`.
  void suspendDoes(const std::string& code) {
    // Suspend takes one boolean argument and returns nothing. Its body counts the call first, so a
    // call that then raises an error or sleeps is still counted.
    bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "Suspend", "b", "",
                    kCountingSuspend + code);
  }

  // Reads the counter through a fresh SystemBus. It gives nullopt when the read fails, for example
  // while the mock is stopped or busy, which the eventually() loops below wait out.
  std::optional<std::uint32_t> suspends() {
    SystemBus bus;
    return bus.uint32Property({kLogindService, kLogindPath, kCounter}, "Suspends");
  }

  // Another process holding a logind lock ("what|mode") until the test ends.
  void holdOther(const std::string& lock) {
    // The child holds a logind lock described as "what|mode", optionally followed by "|why". The
    // assertion waits until logind lists exactly one lock for that child, so choose() is sure to
    // see it.
    const pid_t holder = testing::forkHolder(holdLogindLock, lock);
    holders_.push_back(holder);
    ASSERT_TRUE(eventually([&] { return locksOf(holder) == 1; }));
  }

  void dropOthers() {
    for (const pid_t holder : holders_) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      // Waits until logind no longer lists the killed holder's lock, so the next case starts
      // without it.
      ASSERT_TRUE(eventually([&] { return locksOf(holder) == 0; }));
    }
    holders_.clear();
  }

  // bus_ owns the mock services, added_ holds the Manager property names already added, and
  // holders_ holds the pids of lock-holding children.
  std::unique_ptr<TestSystemBus> bus_;
  std::set<std::string> added_;
  std::vector<pid_t> holders_;
};

// It names handle-power-key and handle-suspend-key alongside handle-lid-switch, which is how
// Inhibitor::isDesktopLidLock recognises a desktop's own lid lock.
const std::string kDesktopLock =
    "handle-power-key:handle-suspend-key:handle-hibernate-key:handle-lid-switch|block";
// Cinnamon's power manager's lid lock: the lid alone, with this reason whatever the displays.
const std::string kCinnamonLock = "handle-lid-switch|block|Multiple displays attached";

// state is applied on top of the defaults, each entry in otherLocks is held by its own child
// process, and upowerClosed sets UPower's LidIsClosed.
struct Case {
  const char* name;
  std::vector<std::pair<std::string, MockValue>> state;  // changes from startLogind()'s
  std::vector<std::string> otherLocks;
  SleepNowChoice expected;
  bool upowerClosed = false;  // UPower's LidIsClosed
};

TEST_F(LinuxSleepNowTest, AsksOnlyWhenNothingElseActsOnTheClosedLid) {
  startLogind();
  const std::vector<Case> cases = {
      {"default configuration", {}, {}, SleepNowChoice::kLogindActs},
      {"lid action ignore", {{"HandleLidSwitch", std::string("ignore")}}, {}, SleepNowChoice::kAsk},
      {"lid action lock", {{"HandleLidSwitch", std::string("lock")}}, {}, SleepNowChoice::kAsk},
      {"lid action hibernate",
       {{"HandleLidSwitch", std::string("hibernate")}},
       {},
       SleepNowChoice::kLogindActs},
      {"lid action poweroff",
       {{"HandleLidSwitch", std::string("poweroff")}},
       {},
       SleepNowChoice::kLogindActs},
      {"docked, default docked action", {{"Docked", true}}, {}, SleepNowChoice::kAsk},
      {"docked, docked action suspend",
       {{"Docked", true},
        {"HandleLidSwitch", std::string("ignore")},
        {"HandleLidSwitchDocked", std::string("suspend")}},
       {},
       SleepNowChoice::kLogindActs},
      {"external power action ignore, on external power",
       {{"HandleLidSwitchExternalPower", std::string("ignore")}, {"OnExternalPower", true}},
       {},
       SleepNowChoice::kAsk},
      {"external power action ignore, on battery",
       {{"HandleLidSwitchExternalPower", std::string("ignore")}},
       {},
       SleepNowChoice::kLogindActs},
      {"external power action unset, on external power",
       {{"OnExternalPower", true}},
       {},
       SleepNowChoice::kLogindActs},
      {"external power action suspend, lid action ignore, on external power",
       {{"HandleLidSwitch", std::string("ignore")},
        {"HandleLidSwitchExternalPower", std::string("suspend")},
        {"OnExternalPower", true}},
       {},
       SleepNowChoice::kLogindActs},
      // A desktop holding the lid acted on the closing only, and logind does not act past
      // its lock, whatever the lid action.
      {"a desktop's power-event lock", {}, {kDesktopLock}, SleepNowChoice::kAsk},
      {"a desktop's power-event lock, lid action ignore",
       {{"HandleLidSwitch", std::string("ignore")}},
       {kDesktopLock},
       SleepNowChoice::kAsk},
      {"a desktop's power-event lock, lid action unknown",
       {{"HandleLidSwitch", std::string("dance")}},
       {kDesktopLock},
       SleepNowChoice::kAsk},
      {"a desktop's power-event lock, another program's sleep lock",
       {},
       {kDesktopLock, "sleep|block"},
       SleepNowChoice::kHeldAwake},
      {"a desktop's power-event lock naming sleep too",
       {},
       {"sleep:handle-power-key:handle-suspend-key:handle-lid-switch|block"},
       SleepNowChoice::kHeldAwake},
      {"a desktop's power-event lock and another program's lid lock",
       {},
       {kDesktopLock, "handle-lid-switch|block"},
       SleepNowChoice::kHeldAwake},
      {"a desktop's power-event lock, lid open", {{"LidClosed", false}}, {kDesktopLock},
       SleepNowChoice::kLidOpen},
      {"Cinnamon's lid lock", {}, {kCinnamonLock}, SleepNowChoice::kAsk},
      {"Cinnamon's lid lock, lid action ignore",
       {{"HandleLidSwitch", std::string("ignore")}},
       {kCinnamonLock},
       SleepNowChoice::kAsk},
      {"Cinnamon's lid lock, another program's sleep lock",
       {},
       {kCinnamonLock, "sleep|block"},
       SleepNowChoice::kHeldAwake},
      {"Cinnamon's lid lock and another program's lid lock",
       {},
       {kCinnamonLock, "handle-lid-switch|block"},
       SleepNowChoice::kHeldAwake},
      {"another program's lid lock", {}, {"handle-lid-switch|block"}, SleepNowChoice::kHeldAwake},
      {"another program's sleep lock, lid action ignore",
       {{"HandleLidSwitch", std::string("ignore")}},
       {"sleep|block"},
       SleepNowChoice::kHeldAwake},
      {"another program's sleep lock, lid action suspend",
       {},
       {"sleep|block"},
       SleepNowChoice::kLogindActs},
      {"a sleep delay lock and an idle lock, lid action ignore",
       {{"HandleLidSwitch", std::string("ignore")}},
       {"sleep|delay", "idle|block"},
       SleepNowChoice::kAsk},
      {"an unknown lid action",
       {{"HandleLidSwitch", std::string("dance")}},
       {},
       SleepNowChoice::kAskUnread},
      {"an unknown lid action, another program's sleep lock",
       {{"HandleLidSwitch", std::string("dance")}},
       {"sleep|block"},
       SleepNowChoice::kHeldAwake},
      {"lid action a number",
       {{"HandleLidSwitch", std::uint32_t{0}}},
       {},
       SleepNowChoice::kAskUnread},
      {"docked a string", {{"Docked", std::string("no")}}, {}, SleepNowChoice::kAskUnread},
      {"lid closed unreadable", {{"LidClosed", 1.0}}, {}, SleepNowChoice::kAskUnread},
      {"lid open", {{"LidClosed", false}}, {}, SleepNowChoice::kLidOpen},
      {"lid open, lid action ignore",
       {{"LidClosed", false}, {"HandleLidSwitch", std::string("ignore")}},
       {},
       SleepNowChoice::kLidOpen},
      // UPower's lid: logind acts only on a lid it sees closed itself.
      {"both closed", {}, {}, SleepNowChoice::kLogindActs, true},
      {"only UPower closed", {{"LidClosed", false}}, {}, SleepNowChoice::kAsk, true},
      {"only UPower closed, another program's sleep lock",
       {{"LidClosed", false}},
       {"sleep|block"},
       SleepNowChoice::kHeldAwake,
       true},
      {"only UPower closed, another program's lid lock",
       {{"LidClosed", false}},
       {"handle-lid-switch|block"},
       SleepNowChoice::kHeldAwake,
       true},
      {"only UPower closed, logind unreadable",
       {{"LidClosed", std::string("x")}},
       {},
       SleepNowChoice::kAskUnread,
       true},
  };
  // Restoring startLogind()'s values before each case keeps one case's changes from leaking into
  // the next.
  const std::vector<std::pair<std::string, MockValue>> defaults = {
      {"LidClosed", true},
      {"Docked", false},
      {"HandleLidSwitch", std::string("suspend")},
      {"HandleLidSwitchExternalPower", std::string("")},
      {"HandleLidSwitchDocked", std::string("ignore")},
      {"OnExternalPower", false}};
  // UPower runs for the whole table. With LidIsClosed true and logind's LidClosed false, a case
  // exercises the "only UPower says closed" branch.
  bus_->startUPower();
  std::uint32_t expectedCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : defaults) manager(name, value);
    bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, "LidIsClosed",
                         c.upowerClosed);
    for (const auto& [name, value] : c.state) manager(name, value);
    for (const std::string& lock : c.otherLocks) holdOther(lock);

    // sleepNow() calls choose() again, so the state must stay unchanged between the two calls. The
    // mock's Suspend succeeds, so no exception is expected.
    LinuxSleepNow sleepNow;
    EXPECT_EQ(describe(sleepNow.choose()), std::string(describe(c.expected)));
    EXPECT_NO_THROW(sleepNow.sleepNow());
    // For example, "lid action ignore" expects kAsk and adds one call, while "default
    // configuration" expects kLogindActs and adds none.
    if (c.expected == SleepNowChoice::kAsk || c.expected == SleepNowChoice::kAskUnread) {
      ++expectedCalls;
    }
    EXPECT_EQ(suspends(), expectedCalls);
    // Resynchronising with the real count keeps one wrong case from failing every later case; if
    // the count cannot be read, the expected value is kept.
    expectedCalls = suspends().value_or(expectedCalls);
    dropOthers();
  }
}

// The mock's ListInhibitors is replaced so that it lists a block lock naming sleep and
// handle-lid-switch, with this process's pid as its last field.
TEST_F(LinuxSleepNowTest, TheDaemonsOwnReleasedLockDoesNotCount) {
  startLogind();
  // logind still lists the lock this process has just closed.
  bus_->addMethod(kLogindService, kLogindPath, kLogindManager, "ListInhibitors", "", "a(ssssuu)",
                  "ret = [('sleep:idle:handle-lid-switch', 'Quellan', 'x', 'block', 0, " +
                      std::to_string(::getpid()) + ")]");
  LinuxSleepNow sleepNow;
  // Had that lock counted, the lid lock would give kHeldAwake; skipped, the "suspend" action gives
  // kLogindActs.
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kLogindActs);
  manager("HandleLidSwitch", std::string("ignore"));
  // With "ignore", the sleep lock would give kHeldAwake if it counted, so kAsk shows it is still
  // left out.
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAsk);
  sleepNow.sleepNow();
  EXPECT_EQ(suspends(), 1U);
}

// HandleLidSwitch "suspend" and HandleLidSwitchExternalPower "ignore" lead to different choices,
// so the power source has to be read. With neither logind's OnExternalPower nor UPower present,
// the result is kAskUnread.
TEST_F(LinuxSleepNowTest, PowerSourceFromUPowerWhenLogindHasNone) {
  startLogind(/*withOnExternalPower=*/false);
  manager("HandleLidSwitchExternalPower", std::string("ignore"));
  LinuxSleepNow sleepNow;
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAskUnread);  // neither says
  bus_->startUPower();
  bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, "OnBattery", false);
  // OnBattery false means external power, so "ignore" applies and the choice is kAsk; OnBattery
  // true keeps "suspend", giving kLogindActs.
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAsk);
  bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, "OnBattery", true);
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kLogindActs);
  // Not needed when both actions lead to the same choice.
  bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerInterface, "OnBattery",
                       std::string("x"));
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAskUnread);
  // Once both actions are ones logind carries out, the power source is never read, so the
  // unreadable OnBattery no longer matters.
  manager("HandleLidSwitchExternalPower", std::string("hibernate"));
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kLogindActs);
}

// The mock logind has no lid or lid-action properties. An unread lid gives kAskUnread, and Suspend
// is sent once.
TEST_F(LinuxSleepNowTest, ALogindWithoutTheLidPropertiesIsAsked) {
  bus_->startLogind();
  bus_->addProperty(kLogindService, kLogindPath, kCounter, "Suspends", std::uint32_t{0});
  suspendDoes("");
  LinuxSleepNow sleepNow;
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAskUnread);
  sleepNow.sleepNow();
  EXPECT_EQ(suspends(), 1U);
  // The lid reads closed but the configuration does not.
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", true);
  // With LidClosed true, the missing Docked property now stops the reading, so the choice is still
  // kAskUnread.
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAskUnread);
}

// No logind is started: the lid cannot be read, so the choice is kAskUnread, and the Suspend call
// it leads to cannot succeed and throws.
TEST_F(LinuxSleepNowTest, WithoutLogindTheRequestFails) {
  LinuxSleepNow sleepNow;
  EXPECT_EQ(sleepNow.choose(), SleepNowChoice::kAskUnread);
  EXPECT_THROW(sleepNow.sleepNow(), std::runtime_error);
}

// The mock counts the call and then raises an error reply. The message carries describe(kAsk), and
// a count of one shows there was no retry.
TEST_F(LinuxSleepNowTest, ARefusedRequestFailsAndIsNotRepeated) {
  startLogind();
  manager("HandleLidSwitch", std::string("ignore"));
  suspendDoes(
      "raise dbus.exceptions.DBusException('busy', "
      "name='org.freedesktop.login1.OperationInProgress')");
  LinuxSleepNow sleepNow;
  try {
    sleepNow.sleepNow();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "logind did not accept the suspend request (ask)");
  }
  EXPECT_EQ(suspends(), 1U);
}

TEST_F(LinuxSleepNowTest, ASlowAnswerFailsAndIsNotRepeated) {
  startLogind();
  manager("HandleLidSwitch", std::string("ignore"));
  // The mock sleeps two seconds before answering, and the test expects sleepNow() to give up first
  // and throw.
  suspendDoes("import time\ntime.sleep(2)");
  LinuxSleepNow sleepNow;
  EXPECT_THROW(sleepNow.sleepNow(), std::runtime_error);
  // The mock answers one call at a time: once it answers again, every call sent to it
  // before has been counted.
  std::optional<std::uint32_t> count;
  ASSERT_TRUE(eventually([&] { return (count = suspends()).has_value(); }));
  EXPECT_EQ(count, 1U);
}

// SIGSTOP freezes the mock logind, so the first reading times out and gives kAskUnread, and the
// Suspend that follows times out as well.
TEST_F(LinuxSleepNowTest, AHangingLogindCostsATimeoutAndOneRequest) {
  const pid_t logind = startLogind();
  manager("HandleLidSwitch", std::string("ignore"));
  ASSERT_EQ(::kill(logind, SIGSTOP), 0);
  {
    LinuxSleepNow sleepNow;
    EXPECT_THROW(sleepNow.sleepNow(), std::runtime_error);
  }
  // The block has already destroyed LinuxSleepNow before SIGCONT. Once resumed, the mock works
  // through the queued calls, and a count of one shows a single Suspend was sent.
  ASSERT_EQ(::kill(logind, SIGCONT), 0);
  std::optional<std::uint32_t> count;
  ASSERT_TRUE(eventually([&] { return (count = suspends()).has_value(); }));
  EXPECT_EQ(count, 1U);
}

}  // namespace
}  // namespace dravik::platform::linuxhost
