// Each seam reads what the machine's state says, and honours its faults.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "SimulatedMacBook/AsUser.h"
#include "SimulatedMacBook/SimClock.h"
#include "SimulatedMacBook/SimDisplays.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimPowerAssertions.h"
#include "SimulatedMacBook/SimPowerRegistry.h"
#include "SimulatedMacBook/SimPowerSources.h"
#include "SimulatedMacBook/SimSessionLock.h"
#include "SimulatedMacBook/SimSystemReadings.h"

namespace dravik::platform::sim {
namespace {

// Each test gets its own temporary machine. change applies an edit through the state's update, so
// the seams under test see it on their next read.
class SimSeamsTest : public ::testing::Test {
 protected:
  void change(const std::function<void(Machine&)>& edit) { machine_.state().update(edit); }
  const std::string& root() { return machine_.root(); }

  TemporaryMachine machine_;
};

TEST_F(SimSeamsTest, RegistryReadsRootDomainProperties) {
  SimPowerRegistry registry(root());
  const std::uint32_t service = registry.matchRootDomain();
  ASSERT_NE(service, 0u);
  std::uint32_t connection = 0;
  ASSERT_EQ(registry.open(service, &connection), 0);
  EXPECT_NE(connection, 0u);
  // These are the values of the default machine the fixture starts with.
  EXPECT_EQ(registry.property(service, "SleepDisabled"), PropertyValue(false));
  EXPECT_EQ(registry.property(service, "AppleClamshellState"), PropertyValue(false));
  EXPECT_FALSE(registry.property(service, "NoSuchProperty"));

  // setLidClosed is expected to drive AppleClamshellState. Replacing SleepDisabled with an int64
  // shows a property may change type between reads.
  change([](Machine& m) {
    setLidClosed(m, true);
    m.rootDomain["SleepDisabled"] = std::int64_t{1};
    m.rootDomain["Label"] = std::string("x");
  });
  EXPECT_EQ(registry.property(service, "AppleClamshellState"), PropertyValue(true));
  EXPECT_EQ(registry.property(service, "SleepDisabled"), PropertyValue(std::int64_t{1}));
  EXPECT_EQ(registry.property(service, "Label"), PropertyValue(std::string("x")));
  // A handle never returned by matchRootDomain is unknown, so nothing is read for it.
  EXPECT_FALSE(registry.property(service + 100, "SleepDisabled"));

  registry.close(connection);
  registry.release(service);
  // After release the handle is forgotten, although the property is still in the state.
  EXPECT_FALSE(registry.property(service, "SleepDisabled"));
}

TEST_F(SimSeamsTest, RegistryFaults) {
  SimPowerRegistry registry(root());
  change([](Machine& m) { m.faults.rootDomainMissing = true; });
  EXPECT_EQ(registry.matchRootDomain(), 0u);
  change([](Machine& m) {
    m.faults.rootDomainMissing = false;
    // Any nonzero openReturns is passed back unchanged.
    m.faults.openReturns = static_cast<std::int32_t>(0xe00002c1);
  });
  const std::uint32_t service = registry.matchRootDomain();
  std::uint32_t connection = 77;
  EXPECT_EQ(registry.open(service, &connection), static_cast<std::int32_t>(0xe00002c1));
  // A failed open leaves the caller's connection value untouched.
  EXPECT_EQ(connection, 77u);
  // Handle 0, what a failed match returns, is not a registered service here.
  EXPECT_EQ(registry.open(0, &connection), kReturnBadArgument);
}

TEST_F(SimSeamsTest, NothingIsReadWithoutAMachine) {
  // This root was never created: every seam must report failure in its own way instead of
  // throwing.
  const std::string nowhere = root() + "/missing";
  SimPowerRegistry registry(nowhere);
  EXPECT_EQ(registry.matchRootDomain(), 0u);
  EXPECT_FALSE(SimPowerSources(nowhere).copyInfo());
  std::uint32_t count = 0;
  EXPECT_EQ(SimDisplays(nowhere).onlineDisplayList(0, nullptr, &count), kDisplayErrorFailure);
  EXPECT_EQ(SimThermalState(nowhere).thermalState(), -1);
  EXPECT_EQ(SimConsoleUser(nowhere).consoleUid(), 0u);
  EXPECT_FALSE(SimRunningApplications(nowhere).isRunning("a"));
  std::uint32_t id = 0;
  EXPECT_EQ(SimPowerAssertions(nowhere).create({{"AssertType", std::string("T")}}, &id),
            kReturnError);
}

TEST_F(SimSeamsTest, PowerSourcesReadTheStateAndItsFault) {
  SimPowerSources sources(root());
  auto info = sources.copyInfo();
  ASSERT_TRUE(info);
  // The default machine is on AC power with one source at capacity 80.
  EXPECT_EQ(info->providingType, "AC Power");
  ASSERT_TRUE(info->sources);
  ASSERT_EQ(info->sources->size(), 1u);
  EXPECT_EQ(info->sources->at(0)->at("Current Capacity"), SourceValue(std::int64_t{80}));

  change([](Machine& m) {
    // setBattery is expected to switch the providing type along with the capacity. The null entry
    // checks that an absent source survives the trip through the state file.
    setBattery(m, 9, true);
    m.powerSources.sources->push_back(std::nullopt);
  });
  info = sources.copyInfo();
  EXPECT_EQ(info->providingType, "Battery Power");
  EXPECT_EQ(info->sources->at(0)->at("Current Capacity"), SourceValue(std::int64_t{9}));
  EXPECT_FALSE(info->sources->at(1));

  change([](Machine& m) {
    m.powerSources.providingType.reset();
    m.powerSources.sources.reset();
  });
  // With both fields absent there is still an info, unlike with the fault below.
  info = sources.copyInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->providingType);
  EXPECT_FALSE(info->sources);

  change([](Machine& m) { m.faults.powerSourcesAbsent = true; });
  EXPECT_FALSE(sources.copyInfo());
}

TEST_F(SimSeamsTest, DisplaysListAndFaults) {
  SimDisplays displays(root());
  // The default machine has one built-in display with id 1, so adding id 5 makes two.
  change([](Machine& m) { m.displays.push_back(Display{5, false}); });
  std::uint32_t count = 0;
  ASSERT_EQ(displays.onlineDisplayList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  std::uint32_t ids[4] = {};
  ASSERT_EQ(displays.onlineDisplayList(4, ids, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 5u);
  // A buffer smaller than the list gets only as many ids as fit, and the count reports that
  // number.
  ASSERT_EQ(displays.onlineDisplayList(1, ids, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(displays.isBuiltin(1));
  EXPECT_FALSE(displays.isBuiltin(5));
  EXPECT_FALSE(displays.isBuiltin(99));

  // displayCount overrides the reported count without changing the list.
  change([](Machine& m) { m.faults.displayCount = 65; });
  ASSERT_EQ(displays.onlineDisplayList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 65u);
  // displayCountFails fails even the count-only query.
  change([](Machine& m) { m.faults.displayCountFails = 1001; });
  EXPECT_EQ(displays.onlineDisplayList(0, nullptr, &count), 1001);
  change([](Machine& m) {
    // The faults are reset so that only displayListFails is set: the count query goes through and
    // only the query for ids fails.
    m.faults = Faults{};
    m.faults.displayListFails = 1002;
  });
  ASSERT_EQ(displays.onlineDisplayList(0, nullptr, &count), 0);
  EXPECT_EQ(displays.onlineDisplayList(4, ids, &count), 1002);
  change([](Machine& m) {
    m.faults = Faults{};
    m.displays.clear();
  });
  ASSERT_EQ(displays.onlineDisplayList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST_F(SimSeamsTest, SmallReadings) {
  SimThermalState thermal(root());
  SimConsoleUser console(root());
  SimRunningApplications apps(root());
  // Defaults: thermal state 0, console user 501 and no running applications.
  EXPECT_EQ(thermal.thermalState(), 0);
  EXPECT_EQ(console.consoleUid(), 501u);
  EXPECT_FALSE(apps.isRunning("com.example.clamshell"));
  change([](Machine& m) {
    m.thermalState = 4;
    m.consoleUid = 0;
    m.runningApplications = {"com.example.clamshell"};
  });
  EXPECT_EQ(thermal.thermalState(), 4);
  EXPECT_EQ(console.consoleUid(), 0u);
  EXPECT_TRUE(apps.isRunning("com.example.clamshell"));
  // Applications match by exact name, not by prefix.
  EXPECT_FALSE(apps.isRunning("com.example"));
}

TEST_F(SimSeamsTest, LockingTheConsoleSessionIsCountedInTheState) {
  SimSessionLock lock(root());
  EXPECT_EQ(machine_.state().read().consoleLocks, 0u);
  lock.lockConsoleSession();
  lock.lockConsoleSession();
  EXPECT_EQ(machine_.state().read().consoleLocks, 2u);
  EXPECT_EQ(toJson(machine_.state().read()).at("consoleLocks"), 2);
  // With no console user (uid 0), locking throws and the count stays at 2.
  change([](Machine& m) { m.consoleUid = 0; });
  EXPECT_THROW(lock.lockConsoleSession(), std::runtime_error);
  EXPECT_EQ(machine_.state().read().consoleLocks, 2u);
  EXPECT_THROW(SimSessionLock(root() + "/nowhere").lockConsoleSession(), std::exception);
}

TEST_F(SimSeamsTest, ClockAddsTheMachineOffsets) {
  SimClock clock(root());
  const double before = clock.continuousSeconds();
  const double uptimeBefore = clock.uptimeSeconds();
  // The clock is live, so the real time between reads adds to the advance; the 1060 bound leaves
  // room for a slow run.
  change([](Machine& m) { advanceClock(m, 1000); });
  const double after = clock.continuousSeconds();
  EXPECT_GE(after - before, 1000.0);
  EXPECT_LT(after - before, 1060.0);
  EXPECT_GE(clock.uptimeSeconds() - uptimeBefore, 1000.0);
  // An unfrozen simulated clock starts at or after the real continuous clock, within 60 s.
  EXPECT_GE(before, realContinuousSeconds() - 60);

  // Freezing stops real time from adding, so advances become exact and comparing doubles for
  // equality holds; 0.5 is exact in binary.
  change(freezeClock);
  const double frozen = clock.continuousSeconds();
  EXPECT_EQ(clock.continuousSeconds(), frozen);
  change([](Machine& m) { advanceClock(m, 0.5); });
  EXPECT_EQ(clock.continuousSeconds(), frozen + 0.5);
}

TEST_F(SimSeamsTest, ClockFollowsDravikMachine) {
  change([](Machine& m) {
    freezeClock(m);
    m.frozenClock->continuous = 42;
  });
  ::setenv("DRAVIK_MACHINE", root().c_str(), 1);
  SimClock clock;
  EXPECT_EQ(clock.continuousSeconds(), 42);
  ::unsetenv("DRAVIK_MACHINE");
}

// A 30 s timeout with the release action, so this assertion lapses. AssertLevel is an int64 and
// TimeoutSeconds a double, so both number forms pass through.
const AssertionProperties kIdleAssertion = {
    {"AssertType", std::string("PreventUserIdleSystemSleep")},
    {"AssertName", std::string("Quellan · Open-lid keep awake")},
    {"AssertLevel", std::int64_t{255}},
    {"TimeoutSeconds", 30.0},
    {"TimeoutAction", std::string("TimeoutActionRelease")},
};

TEST_F(SimSeamsTest, AssertionLapsesThirtySecondsAfterItsLastRenewal) {
  change(freezeClock);
  SimPowerAssertions assertions(root());
  std::uint32_t id = 0;
  ASSERT_EQ(assertions.create(kIdleAssertion, &id), 0);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(assertions.exists(id));

  // With the clock frozen at creation, 29.9 s leaves it live. The next 0.1 s reaches renewedAt +
  // 30 exactly, and the slack in the lapse check counts that as lapsed.
  change([](Machine& m) { advanceClock(m, 29.9); });
  EXPECT_TRUE(assertions.exists(id));
  change([](Machine& m) { advanceClock(m, 0.1); });
  EXPECT_FALSE(assertions.exists(id));
  // Once it has lapsed, the assertion can be neither renewed nor released.
  EXPECT_EQ(assertions.setProperty(id, "TimeoutSeconds", 30.0), kReturnNotFound);
  EXPECT_EQ(assertions.release(id), kReturnNotFound);
}

TEST_F(SimSeamsTest, SettingTheTimeoutRestartsIt) {
  change(freezeClock);
  SimPowerAssertions assertions(root());
  std::uint32_t id = 0;
  ASSERT_EQ(assertions.create(kIdleAssertion, &id), 0);
  // Renewing at 20 s moves the deadline to 50 s, so at 49.9 s the assertion is still live.
  change([](Machine& m) { advanceClock(m, 20); });
  ASSERT_EQ(assertions.setProperty(id, "TimeoutSeconds", 30.0), 0);
  change([](Machine& m) { advanceClock(m, 29.9); });
  EXPECT_TRUE(assertions.exists(id));
  change([](Machine& m) { advanceClock(m, 0.1); });
  EXPECT_FALSE(assertions.exists(id));
}

TEST_F(SimSeamsTest, AssertionsAreDistinctAndReleasedOnce) {
  SimPowerAssertions assertions(root());
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  ASSERT_EQ(assertions.create(kIdleAssertion, &first), 0);
  // This assertion has no timeout; it is used below to show that it never lapses.
  ASSERT_EQ(assertions.create({{"AssertType", std::string("NoIdleSleepAssertion")}}, &second), 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(assertions.release(first), 0);
  EXPECT_FALSE(assertions.exists(first));
  EXPECT_TRUE(assertions.exists(second));
  EXPECT_EQ(assertions.release(first), kReturnNotFound);
  // This id was never made.
  EXPECT_EQ(assertions.release(12345), kReturnNotFound);
  // Without a release action an assertion never lapses.
  change([](Machine& m) { advanceClock(m, 1e6); });
  EXPECT_TRUE(assertions.exists(second));
}

TEST_F(SimSeamsTest, AssertionArgumentsAndFaults) {
  SimPowerAssertions assertions(root());
  std::uint32_t id = 0;
  // AssertType is missing.
  EXPECT_EQ(assertions.create({{"AssertName", std::string("x")}}, &id), kReturnBadArgument);
  EXPECT_EQ(assertions.create(
                {{"AssertType", std::string("T")}, {"TimeoutSeconds", std::string("soon")}}, &id),
            kReturnBadArgument);
  ASSERT_EQ(assertions.create(kIdleAssertion, &id), 0);
  EXPECT_EQ(assertions.setProperty(id, "TimeoutSeconds", std::string("x")), kReturnBadArgument);

  change([](Machine& m) {
    m.faults.assertionCreateReturns = kReturnError;
    m.faults.assertionSetPropertyReturns = kReturnBadArgument;
    m.faults.assertionReleaseReturns = kReturnNotFound;
  });
  std::uint32_t other = 0;
  // Faults win over a valid call, and other stays 0 because create writes the id only on success.
  EXPECT_EQ(assertions.create(kIdleAssertion, &other), kReturnError);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(assertions.setProperty(id, "TimeoutSeconds", 30.0), kReturnBadArgument);
  EXPECT_EQ(assertions.release(id), kReturnNotFound);
  // exists ignores the faults, and the faulted release left the assertion in place.
  EXPECT_TRUE(assertions.exists(id));
}


// These uids play the console user and a second ordinary user.
constexpr uid_t kConsole = 501;
// Never lapses, so that only the checks can keep a planted one out.
const AssertionProperties kLastingAssertion = {{"AssertType", std::string("NoIdleSleepAssertion")}};
constexpr uid_t kOther = 502;

// Any user makes assertions, one file each, owned by that user; only that user changes them.
TEST_F(SimSeamsTest, UsersMakeAssertionsAndTouchOnlyTheirOwn) {
  // On a fresh machine the first id is 1, which the lambda returns to be checked here.
  ASSERT_EQ(asUser(kConsole,
                   [&] {
                     std::uint32_t made = 0;
                     if (SimPowerAssertions(root()).create(kIdleAssertion, &made) != 0) return 1;
                     return static_cast<int>(made);
                   }),
            1);
  const std::uint32_t id = 1;
  // The record carries the effective uid of the user who made it.
  const Machine machine = machine_.state().read();
  ASSERT_EQ(machine.assertions.size(), 1u);
  EXPECT_EQ(machine.assertions[0].uid, kConsole);
  // Through the API, another user's id reads as not found.
  EXPECT_EQ(asUser(kOther,
                   [&] {
                     SimPowerAssertions assertions(root());
                     if (assertions.setProperty(id, "TimeoutSeconds", 30.0) != kReturnNotFound)
                       return 1;
                     if (assertions.release(id) != kReturnNotFound) return 2;
                     // Nor by the file itself: the folder is sticky.
                     const std::string file = machine_.state().assertionsPath() + "/1";
                     // Because the folder is sticky, unlinking or renaming another user's file
                     // fails.
                     if (::unlink(file.c_str()) == 0) return 3;
                     if (::rename(file.c_str(), (file + "x").c_str()) == 0) return 4;
                     return 0;
                   }),
            0);
  EXPECT_TRUE(SimPowerAssertions(root()).exists(id));
  // The owner can still release the assertion.
  EXPECT_EQ(asUser(kConsole, [&] { return SimPowerAssertions(root()).release(id); }), 0);
  EXPECT_FALSE(SimPowerAssertions(root()).exists(id));
}

// Files a user plants in the assertions folder that readers must not take: a record that
// claims another user, a link, a FIFO, a huge file.
TEST_F(SimSeamsTest, ReadersSkipForgedAssertionFiles) {
  const std::string folder = machine_.state().assertionsPath();
  ASSERT_EQ(asUser(kOther,
                   [&] {
                     // A record that claims kConsole but is written by kOther, so the file's owner
                     // differs from the uid it names.
                     Assertion forged{7, kLastingAssertion, 0, 1, kConsole};
                     std::ofstream(folder + "/7") << assertionToJson(forged).dump();
                     Assertion own{8, kLastingAssertion, 0, 1, kOther};
                     // A valid record of kOther's own, but under a dotfile name and reached only
                     // through a symlink named 8.
                     std::ofstream(folder + "/.8") << assertionToJson(own).dump();
                     if (::symlink(".8", (folder + "/8").c_str()) != 0) return 1;
                     if (::mkfifo((folder + "/9").c_str(), 0644) != 0) return 2;
                     std::ofstream(folder + "/10") << std::string(200000, ' ');
                     return 0;
                   }),
            0);
  // In a child, so that a read that blocked could not hang the test.
  pid_t pid = ::fork();
  // The child's exit status is the number of assertions read, so any planted file taken makes it
  // nonzero.
  if (pid == 0) ::_exit(static_cast<int>(machine_.state().read().assertions.size()));
  int status = -1;
  // Polls for up to about 20 s (1000 waits of 20 ms) before treating the child as hung.
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
  // A child still alive after the wait is killed and reaped before the test fails.
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "reading the assertions hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a planted assertion was taken";
  // The forged record that claims the console user is not reported by exists either.
  EXPECT_FALSE(SimPowerAssertions(root()).exists(7));
}

}  // namespace
}  // namespace dravik::platform::sim
