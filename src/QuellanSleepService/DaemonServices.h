#pragma once
// What the daemon's endpoints and its tick read besides the lease and the power driver:
// the main queue, the safety readings, daemon time and the log. Built once by the
// daemon's composition root; every reference outlives every endpoint.

#include <cstdint>

#include "DravikSystem/Power.h"
#include "DravikSystem/SafetyReadings.h"
#include "Platform/Clock.h"
#include "Platform/Displays.h"
#include "Platform/MainQueue.h"
#include "Platform/PowerSources.h"
#include "Platform/SessionLock.h"
#include "Platform/SystemReadings.h"
#include "QuellanSleepService/DaemonLog.h"

namespace quellan {

class SessionEndings;

// Daemon time: seconds on the continuous clock since the daemon took its epoch at start.
// Times are never stored across runs. Thread-safe (the clock seam is).
class DaemonClock {
 public:
  explicit DaemonClock(dravik::platform::Clock& clock)
      : clock_(clock), epoch_(clock.continuousSeconds()) {}
  double now() const { return clock_.continuousSeconds() - epoch_; }

 private:
  dravik::platform::Clock& clock_;
  double epoch_;
};

struct DaemonServices {
  dravik::platform::MainQueue& mainQueue;
  dravik::platform::PowerSources& powerSources;
  dravik::platform::Displays& displays;
  dravik::platform::ThermalState& thermal;
  dravik::platform::ConsoleUser& console;
  DaemonClock& clock;
  DaemonLogger& logger;
  // Told of every ending of a session: logs why and asks for sleep when the lid is left
  // closed. Null: endings are neither logged nor followed by a sleep request.
  SessionEndings* endings = nullptr;
  // Locks the console user's session when the lid closes during a session. Null: nothing
  // is locked.
  dravik::platform::SessionLock* sessionLock = nullptr;
};

// The safety judgements, shared with the session tool's readings.
using dravik::batterySafe;
using dravik::kLowestUnsafePercent;
using dravik::thermalStateSafe;

}  // namespace quellan
