/*
 * Builds fakes with defaults, then wires the real core over them: the logger reads the capturing
 * sink, daemon time reads the fake clock, the lease drives the fake setting and journal, and the
 * services bundle the fakes. Members initialise in declaration order, so each of these must stay
 * below what it refers to.
 */
#pragma once
// A daemon's core objects over in-memory fakes: a safe machine with its lid open, a user
// at the console, sleep enabled and no journal. Test-only.

#include <memory>

#include "DravikSystem/Power.h"
#include "PlatformFakes/CapturingLogSink.h"
#include "PlatformFakes/FakeClock.h"
#include "PlatformFakes/FakeDisplays.h"
#include "PlatformFakes/FakePowerRegistry.h"
#include "PlatformFakes/FakePowerSources.h"
#include "PlatformFakes/FakeQueues.h"
#include "PlatformFakes/FakeSystemReadings.h"
#include "QuellanServiceCore/Fakes/FakeJournalStore.h"
#include "QuellanServiceCore/Fakes/FakeSleepSetting.h"
#include "QuellanServiceCore/SleepLease.h"
#include "QuellanSleepService/DaemonServices.h"

namespace quellan {

struct DaemonTestRig {
  static constexpr std::uint32_t kUser = 501;

  // Sets the starting state: lid reported open, battery at 80% on AC power, one display, and kUser
  // at the console.
  DaemonTestRig() {
    registry.setProperty("AppleClamshellState", false);
    setBattery(80, false);
    displays.setDisplays({{1, true}});
    console.set(kUser);
  }

  // The percent is out of a capacity of 100, and onBattery selects the source string the readings
  // see.
  void setBattery(std::int64_t percent, bool onBattery) {
    sources.setInfo(dravik::platform::PowerSourcesInfo{
        onBattery ? "Battery Power" : "AC Power",
        {{dravik::platform::FakePowerSources::internalBattery(percent, 100)}}});
  }
  void setLidClosed(bool closed) { registry.setProperty("AppleClamshellState", closed); }

  dravik::platform::FakePowerRegistry registry;
  dravik::platform::FakePowerSources sources;
  dravik::platform::FakeDisplays displays;
  dravik::platform::FakeThermalState thermal;
  dravik::platform::FakeConsoleUser console;
  dravik::platform::FakeClock clock{0.0, 1000.0};
  dravik::platform::FakeMainQueue mainQueue;
  dravik::platform::CapturingLogSink sink;
  DaemonLogger logger{sink};
  // Takes its epoch from the fake clock now, so daemon time counts from this moment.
  DaemonClock daemonClock{clock};
  FakeSleepSetting setting;
  FakeJournalStore journal;
  SleepLease lease{setting, journal};
  dravik::PowerDriver power{registry};
  // endings and sessionLock stay null, so session endings are not logged, no sleep is requested
  // and nothing is locked.
  DaemonServices services{mainQueue, sources, displays, thermal, console, daemonClock, logger};
};

}  // namespace quellan
