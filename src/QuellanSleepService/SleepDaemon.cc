/*
 * Drives the sleep lease from the main queue. Each tick reads the console user, battery, thermal
 * state and lid, then hands them to the lease inside watchEnding, so an ending is recorded with
 * its reason. It then locks the console session if the lid is closed. Shutdown pauses the lease
 * and restores the setting under the same watch. It reports 0 only when the root power domain's
 * SleepDisabled property no longer reads true.
 */
#include "QuellanSleepService/SleepDaemon.h"

#include <exception>

namespace quellan {

using dravik::platform::LogLevel;

SleepDaemon::SleepDaemon(SleepLease& lease, dravik::PowerDriver& power,
                         const DaemonServices& services)
    : lease_(lease), power_(power), services_(services) {}

bool SleepDaemon::safe() { return !unsafeReading(); }

std::optional<EndingReason> SleepDaemon::unsafeReading() {
  dravik::BatteryReading battery = dravik::batteryReading(services_.powerSources);
  std::uint32_t consoleUid = services_.console.consoleUid();
  // A uid of 0 counts as nobody at the console. Because it is checked first, it wins over battery
  // and heat when several readings fail.
  if (consoleUid == 0) return EndingReason::kConsoleUser;
  if (!batterySafe(battery)) return EndingReason::kBattery;
  // Read last, and only when everything else already holds.
  if (!thermalStateSafe(services_.thermal.thermalState())) return EndingReason::kTemperature;
  return std::nullopt;
}

void SleepDaemon::tick() {
  // Returns before any reading, so idle ticks cost no battery, thermal or lid reads. Clearing the
  // flag lets the next session's first closing lock again.
  if (!lease_.active() && !lease_.recoveryPending()) {
    lockedThisClosing_ = false;
    return;
  }
  // The readings are taken once before watchEnding. Its lambdas capture them by reference, so the
  // reason given for an ending matches the verdict the lease received.
  std::optional<EndingReason> unsafe = unsafeReading();
  bool verdict = !unsafe;
  double now = services_.clock.now();
  std::optional<bool> lidClosed = power_.boolProperty("AppleClamshellState");
  try {
    watchEnding(
        services_.endings, lease_, [&] { lease_.tick(now, lidClosed, verdict); },
        [&] { return tickEndingReason(unsafe, lidClosed, services_.endings->lapseReason(now)); });
  } catch (const std::exception& error) {
    services_.logger.log(LogLevel::kError, "Restoration retry pending: %{public}s", error.what());
  }
  // Runs after the lease tick, so a reading that ended the session (the lease is no longer active)
  // clears the flag instead of locking.
  lockWhenClosed(lidClosed);
}

void SleepDaemon::lockWhenClosed(std::optional<bool> lidClosed) {
  if (!lease_.active() || lidClosed == std::optional<bool>(false)) {
    lockedThisClosing_ = false;
    return;
  }
  if (lidClosed != std::optional<bool>(true) || lockedThisClosing_) return;
  lockedThisClosing_ = true;
  if (services_.sessionLock == nullptr) return;
  try {
    services_.sessionLock->lockConsoleSession();
    services_.logger.log(LogLevel::kDefault, "Console session locked: the lid closed in a session");
  } catch (const std::exception& error) {
    services_.logger.log(LogLevel::kError, "Console session not locked: %{public}s", error.what());
  }
}

int SleepDaemon::shutdown() {
  try {
    watchEnding(
        services_.endings, lease_, [&] { lease_.pauseAndRestore(); },
        [] { return EndingReason::kShutdown; });
  } catch (const std::exception& error) {
    services_.logger.log(LogLevel::kFault, "Shutdown recovery retained on disk: %{public}s",
                         error.what());
    return 1;
  }
  // Whatever the lease had on record, a daemon that leaves system sleep disabled behind
  // does not report a clean stop.
  if (power_.boolProperty("SleepDisabled") == std::optional<bool>(true)) {
    services_.logger.log(LogLevel::kFault, "Shutdown left system sleep disabled");
    return 1;
  }
  return 0;
}

}  // namespace quellan
