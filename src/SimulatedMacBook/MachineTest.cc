/*
 * Tests the simulated machine state: its JSON round trip, its defaults, the lid and SleepDisabled
 * model, the lag between pmset and the root domain, assertion timeouts and the frozen clock. Each
 * test builds a Machine from defaultMachine() or from JSON, changes it through the free functions
 * under test, and then checks fields or derived state such as macNow(). No state is shared between
 * tests, and each one starts from a fresh Machine.
 */
#include <gtest/gtest.h>

#include "SimulatedMacBook/Machine.h"

namespace dravik::platform::sim {
namespace {

using nlohmann::json;

// Gives many fields a non-default value, including empty optionals and fault counters, so a
// dropped or mistyped field shows up as a difference between the re-serialised JSON and the
// original.
TEST(MachineJsonTest, RoundTripKeepsEveryKnownField) {
  Machine machine = defaultMachine();
  machine.lidClosed = true;
  machine.asleep = true;
  machine.rootDomain["Number"] = std::int64_t{1};
  machine.rootDomain["Ratio"] = 0.5;
  machine.rootDomain["Text"] = std::string("x");
  machine.pendingSleepDisabled = PendingSleepDisabled{true, 12.5};
  machine.pmsetSleepDisabled = true;
  machine.powerSources.providingType.reset();
  // Appends an empty entry, so the round trip must keep a null inside the sources array and not
  // only an absent list.
  machine.powerSources.sources->push_back(std::nullopt);
  machine.displays.push_back(Display{7, false});
  machine.thermalState = 3;
  machine.consoleUid = 0;
  machine.runningApplications = {"com.example.one"};
  machine.assertions.push_back(
      Assertion{4, {{"AssertType", std::string("T")}, {"TimeoutSeconds", 30.0}}, 1.25, 99});
  machine.nextAssertionId = 5;
  machine.continuousOffset = 3;
  machine.uptimeOffset = 2;
  machine.frozenClock = FrozenClock{100, 50};
  machine.faults.openReturns = kReturnNotFound;
  machine.faults.displayCount = 65;
  machine.faults.pmsetForkChild = 5;
  machine.faults.pmsetOutputBytes = 16385;

  const json document = toJson(machine);
  // Dumps to text and parses again, so the check covers the serialised form and not only the
  // in-memory json value.
  const Machine back = machineFromJson(json::parse(document.dump()));
  EXPECT_EQ(toJson(back), document);
  // Integer and floating values are checked one by one because equal-looking JSON could come back
  // as the other variant alternative: 1 must stay int64 and 0.5 must stay a double.
  EXPECT_EQ(back.rootDomain.at("Number"), PropertyValue(std::int64_t{1}));
  EXPECT_EQ(back.rootDomain.at("Ratio"), PropertyValue(0.5));
  EXPECT_EQ(back.assertions.at(0).properties.at("TimeoutSeconds"), AssertionValue(30.0));
  EXPECT_FALSE(back.powerSources.providingType);
  EXPECT_FALSE(back.powerSources.sources->back());
  EXPECT_EQ(back.faults, machine.faults);
}

// Keys the Machine does not model, here services and anchor, are kept verbatim in sections and
// written back, while a known key such as lid is parsed into typed fields.
TEST(MachineJsonTest, UnknownSectionsArePreservedAndKnownOnesStayTyped) {
  json document = toJson(defaultMachine());
  document["services"] = {{"CompatibilityService.plist", {{"state", "enabled"}}}};
  document["anchor"] = "/etc/anchor.pub";
  const Machine machine = machineFromJson(document);
  // Exactly the two added keys end up in sections, so every key that toJson writes by default is
  // one the parser recognises.
  EXPECT_EQ(machine.sections.size(), 2u);
  EXPECT_EQ(machine.sections.at("anchor"), "/etc/anchor.pub");
  EXPECT_FALSE(machine.sections.contains("lid"));
  EXPECT_EQ(toJson(machine), document);
}

// A document with only rootDomain fills every other field from the defaults; in rootDomain the
// list value is dropped and the boolean is kept, which leaves one entry.
TEST(MachineJsonTest, MissingSectionsTakeDefaultsAndOddValuesAreDropped) {
  const Machine machine =
      machineFromJson(json::parse(R"({"rootDomain": {"List": [1], "Flag": true}})"));
  EXPECT_FALSE(machine.lidClosed);
  EXPECT_EQ(machine.rootDomain.size(), 1u);
  // Without a powerSources section the sources list is absent, unlike defaultMachine, which has a
  // battery.
  EXPECT_FALSE(machine.powerSources.sources);
  // A non-object document, or a known field of the wrong JSON type, throws type_error rather than
  // being dropped like an odd rootDomain value.
  EXPECT_THROW(machineFromJson(json::array()), json::type_error);
  EXPECT_THROW(machineFromJson(json::parse(R"({"thermalState": "hot"})")), json::type_error);
}

TEST(MachineTest, DefaultsAreAnOpenMacOnAcWithTheBuiltInDisplay) {
  const Machine machine = defaultMachine();
  EXPECT_EQ(macNow(machine), MacActivity::kAwake);
  EXPECT_EQ(machine.rootDomain.at("SleepDisabled"), PropertyValue(false));
  EXPECT_EQ(machine.rootDomain.at("AppleClamshellState"), PropertyValue(false));
  EXPECT_EQ(machine.powerSources.providingType, "AC Power");
  // Dereferences the first source directly, so the default list must hold a present entry at index
  // 0.
  const SourceDescription& battery = *machine.powerSources.sources->at(0);
  EXPECT_EQ(battery.at("Type"), SourceValue(std::string("InternalBattery")));
  EXPECT_EQ(battery.at("Current Capacity"), SourceValue(std::int64_t{80}));
  EXPECT_EQ(battery.at("Max Capacity"), SourceValue(std::int64_t{100}));
  ASSERT_EQ(machine.displays.size(), 1u);
  EXPECT_TRUE(machine.displays[0].builtin);
  EXPECT_EQ(machine.consoleUid, 501u);
  EXPECT_EQ(machine.thermalState, 0);
}

// Each row: steps from a fresh machine, and what the Mac does after them.
TEST(LidModelTest, FollowsWhatAMacDoes) {
  enum Step { kClose, kOpen, kDisable, kEnable, kSleepRequest };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    MacActivity expected;
  };
  // Trace of the third row: disable, close, enable leaves the lid closed with SleepDisabled false,
  // yet the Mac stays awake, because turning the setting off does not by itself sleep a closed
  // Mac; the next row's sleep request does.
  const std::vector<Case> cases = {
      {"close with sleep enabled", {kClose}, MacActivity::kAsleep},
      {"close with SleepDisabled", {kDisable, kClose}, MacActivity::kAwakeLidClosed},
      {"SleepDisabled off while closed", {kDisable, kClose, kEnable}, MacActivity::kAwakeLidClosed},
      {"then a sleep request", {kDisable, kClose, kEnable, kSleepRequest}, MacActivity::kAsleep},
      {"sleep request refused", {kDisable, kClose, kSleepRequest}, MacActivity::kAwakeLidClosed},
      {"reopen after sleeping", {kClose, kOpen}, MacActivity::kAwake},
      {"reopen awake", {kDisable, kClose, kEnable, kOpen}, MacActivity::kAwake},
      {"SleepDisabled set while asleep", {kClose, kDisable}, MacActivity::kAsleep},
      {"close twice", {kDisable, kClose, kEnable, kClose}, MacActivity::kAwakeLidClosed},
  };
  // Each case starts from its own defaultMachine, so the rows cannot affect one another.
  for (const auto& c : cases) {
    Machine machine = defaultMachine();
    for (Step step : c.steps) {
      switch (step) {
        case kClose:
          setLidClosed(machine, true);
          break;
        case kOpen:
          setLidClosed(machine, false);
          break;
        case kDisable:
          setSleepDisabled(machine, true);
          break;
        case kEnable:
          setSleepDisabled(machine, false);
          break;
        case kSleepRequest:
          requestSleep(machine);
          break;
      }
    }
    EXPECT_EQ(macNow(machine), c.expected) << c.name;
    // After any sequence, AppleClamshellState in the root domain must mirror lidClosed.
    EXPECT_EQ(machine.rootDomain.at("AppleClamshellState"), PropertyValue(machine.lidClosed))
        << c.name;
  }
}

TEST(LidModelTest, OnlyABooleanTrueSleepDisabledKeepsAClosedMacAwake) {
  Machine machine = defaultMachine();
  // An int64 1 is not a boolean true, so the close below still puts the Mac to sleep.
  machine.rootDomain["SleepDisabled"] = std::int64_t{1};
  setLidClosed(machine, true);
  EXPECT_EQ(macNow(machine), MacActivity::kAsleep);
}

TEST(LidModelTest, DescribesWhatTheMacDoes) {
  EXPECT_EQ(describe(MacActivity::kAsleep), "asleep");
  EXPECT_EQ(describe(MacActivity::kAwakeLidClosed), "awake, lid closed");
  EXPECT_EQ(describe(MacActivity::kAwake), "awake");
}

TEST(MachineTest, PmsetChangeReachesTheRootDomainAfterTheLag) {
  Machine machine = defaultMachine();
  // With a 0.3 s lag, a change made at t=100 stays pending until 100.3: settling at 100.29 leaves
  // the root domain unchanged, and settling at exactly 100.3 applies it and clears the pending
  // change.
  machine.faults.rootDomainLag = 0.3;
  pmsetSetSleepDisabled(machine, true, 100.0);
  // The pmset value changes at once; only the root domain lags behind it.
  EXPECT_TRUE(machine.pmsetSleepDisabled);
  settle(machine, 100.29);
  EXPECT_FALSE(rootDomainSleepDisabled(machine));
  settle(machine, 100.3);
  EXPECT_TRUE(rootDomainSleepDisabled(machine));
  EXPECT_FALSE(machine.pendingSleepDisabled);

  // Resets every fault, so the earlier lag does not carry into the second half.
  machine.faults = Faults{};
  machine.faults.rootDomainNeverFollows = true;
  pmsetSetSleepDisabled(machine, false, 200.0);
  // With rootDomainNeverFollows, even a far-future settle leaves the root domain at the earlier
  // true value.
  settle(machine, 1e9);
  EXPECT_FALSE(machine.pmsetSleepDisabled);
  EXPECT_TRUE(rootDomainSleepDisabled(machine));
}

// lapseAfter yields a duration only for TimeoutActionRelease with a positive TimeoutSeconds; an
// int64 5 becomes 5.0, while a zero timeout, the Log action or no action yields nothing.
TEST(MachineTest, AssertionLapsesOnlyWithTheReleaseAction) {
  Assertion timed{
      1, {{"TimeoutSeconds", 30.0}, {"TimeoutAction", std::string("TimeoutActionRelease")}}};
  EXPECT_EQ(lapseAfter(timed), 30.0);
  timed.properties["TimeoutSeconds"] = std::int64_t{5};
  EXPECT_EQ(lapseAfter(timed), 5.0);
  timed.properties["TimeoutSeconds"] = 0.0;
  EXPECT_FALSE(lapseAfter(timed));
  Assertion logged{2,
                   {{"TimeoutSeconds", 30.0}, {"TimeoutAction", std::string("TimeoutActionLog")}}};
  EXPECT_FALSE(lapseAfter(logged));
  Assertion plain{3, {{"TimeoutSeconds", 30.0}}};
  EXPECT_FALSE(lapseAfter(plain));
}

TEST(MachineTest, UptimeStandsStillWhileAsleep) {
  Machine machine = defaultMachine();
  // The frozen clock makes the offsets exact: 10 s awake then 5 s asleep move continuous time by
  // 15 but uptime only by 10, since uptime does not advance after the lid close has put the Mac to
  // sleep.
  freezeClock(machine);
  const double continuous = continuousNow(machine);
  const double uptime = uptimeNow(machine);
  advanceClock(machine, 10);
  setLidClosed(machine, true);
  advanceClock(machine, 5);
  EXPECT_DOUBLE_EQ(continuousNow(machine), continuous + 15);
  EXPECT_DOUBLE_EQ(uptimeNow(machine), uptime + 10);
  // Once running, the clock moves on from the frozen point, so continuous time is at least that
  // value and, for a quick test, under a minute past it.
  runClock(machine);
  EXPECT_GE(continuousNow(machine), continuous + 15);
  EXPECT_LT(continuousNow(machine), continuous + 15 + 60);
}

}  // namespace
}  // namespace dravik::platform::sim
