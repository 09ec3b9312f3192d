#pragma once
// The daemon's own work on the main queue besides the endpoints: the one-second tick that
// ends sessions and retries pending restorations, and the shutdown on a stop signal.
//
// Threading: main queue only. The lease, the driver and the services are not owned and
// live as long as the daemon.

#include <optional>

#include "DravikSystem/Power.h"
#include "QuellanServiceCore/SleepLease.h"
#include "QuellanSleepService/DaemonServices.h"
#include "QuellanSleepService/SessionEndings.h"

namespace quellan {

class SleepDaemon {
 public:
  SleepDaemon(SleepLease& lease, dravik::PowerDriver& power, const DaemonServices& services);

  // With no session and nothing owed, reads nothing and does nothing. Otherwise reads the
  // user, battery, heat and lid and hands them to the lease; a failure is logged and the
  // next tick tries again. When the lid reads closed and the session goes on, the console
  // user's session is locked, once per closing (a failure is logged; the session goes on).
  void tick();
  // The tick's verdict on user, battery and heat (external displays do not count here).
  bool safe();
  // The first of those readings that fails (console user, battery, temperature, read in
  // that order; heat only when the others hold), or none when the machine is safe.
  std::optional<EndingReason> unsafeReading();
  // Ends any session, refuses new ones and restores the original setting. Returns the
  // exit status: 0 when restored, 1 when the journal stays on disk for the next start or
  // the root power domain still reads sleep disabled.
  int shutdown();

 private:
  SleepLease& lease_;
  dravik::PowerDriver& power_;
  // Locks the console session when the session goes on with the lid closed, once until
  // the lid reads open or the session ends.
  void lockWhenClosed(std::optional<bool> lidClosed);

  DaemonServices services_;
  bool lockedThisClosing_ = false;
};

}  // namespace quellan
