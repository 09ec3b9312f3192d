#pragma once
// The daemon's start-up and main loop, over platform objects built by the program's
// composition root (main.cc), so that everything but the choice of platform is here.
//
// Start-up: self-test (if asked) → root check → the one-daemon lock (DaemonLock) → power
// driver, sleep setting, journal store, lease → recover() → listener → a one-second tick
// that fires first at once → the reading-change notices → SIGTERM/SIGINT as events on the main
// queue → readiness told to the service manager → run the main queue until a stop signal.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/CodeSigning.h"
#include "Platform/Displays.h"
#include "Platform/LogSink.h"
#include "Platform/PowerRegistry.h"
#include "Platform/PowerSources.h"
#include "Platform/ReadingChanges.h"
#include "Platform/SessionLock.h"
#include "Platform/SleepNow.h"
#include "Platform/SystemReadings.h"
#include "QuellanServiceCore/SleepSetting.h"
#include "QuellanSleepService/CrashPoints.h"
#include "QuellanSleepService/JournalSystemCalls.h"

namespace quellan {

// Not owned; everything must outlive runDaemon().
struct DaemonPlatform {
  dravik::platform::PowerRegistry& registry;
  dravik::platform::PowerSources& powerSources;
  dravik::platform::Displays& displays;
  dravik::platform::ThermalState& thermal;
  dravik::platform::ConsoleUser& console;
  dravik::platform::Clock& clock;
  dravik::platform::LogSink& logSink;
  dravik::platform::CodeSigning& codeSigning;
  CrashPoints& crashPoints;
  JournalSystemCalls& journalSystem;
  std::string journalDirectory;
  std::function<unsigned()> effectiveUserId;
  std::ostream& out;
  std::ostream& err;
  // Asked to put the machine to sleep when a session ends with its lid closed; null on a
  // platform that cannot be asked (the request is then logged as failed).
  dravik::platform::SleepNow* sleepNow = nullptr;
  // Locks the console user's session when the lid closes during a session; null: nothing is
  // locked.
  dravik::platform::SessionLock* sessionLock = nullptr;
  // Builds the daemon's sleep setting, in its place in the start-up order (after the power
  // driver, before the journal store); a throw fails the start. Unset: the system's setting
  // over the power driver (SystemSleepSetting).
  std::function<std::unique_ptr<SleepSetting>()> makeSleepSetting = nullptr;
  // The one-daemon lock's file (DaemonLock). Empty: beside the journal directory.
  std::string lockPath = {};
  // Tells the service manager that started the daemon that it is ready, once its listener
  // takes connections and its stop signals are handled; returns a negative errno when that
  // could not be said. Unset: nobody waits for it.
  std::function<int()> notifyReady = nullptr;
  // Notices that a reading (the lid) may have changed: each runs the tick's check at once
  // (ReadingWatch). Null: the tick alone notices changes.
  dravik::platform::ReadingChanges* readingChanges = nullptr;
  // The tick's period; only the test build of the daemon sets another (to show what the
  // reading-change notices do alone).
  std::chrono::milliseconds tickPeriod{1000};
};

inline constexpr const char* kSelfTestPassed =
    "Quellan sleep service parser passed; no settings changed";
inline constexpr const char* kRootRequired =
    "Start this service through the compatibility app and macOS approval.";

// Runs the daemon; returns its exit status. A failed self-test aborts the process.
int runDaemon(const std::vector<std::string>& arguments, DaemonPlatform& platform);

}  // namespace quellan
