#pragma once
// SessionEndings: why a closed-lid session ended, and what the daemon does right after.
//
// The lease gives the original setting back on every way out, but a Mac whose
// "SleepDisabled" is turned off while its lid is already closed does not go to sleep by
// itself: it would run on, hot, in a bag. So when a session ends for any reason but the
// lid being reopened, and the lid reads closed right after the restoration, the daemon
// asks the machine to sleep, as closing the lid would have done. Except in clamshell use
// (an external display while on external power), where a closed lid keeps a Mac awake
// too. A restoration that could not be confirmed still asks (sleeping is the safe
// direction). A lid that reads open or cannot be read never asks, and neither does a
// reopened lid, whatever the lid reads a moment later. One ending asks at most once.
//
// Every ending is logged once, at the default level:
//   "Session ended: <reason>; original setting restored|restoration not confirmed;
//    sleep requested|no sleep request (<why not>)"
//
// The reason is derived from what the daemon passed to the lease and what it read, never
// asked of the lease: to tell a lapsed lease from a reached time limit the daemon keeps its
// own account of the running session (when it began, its limit, its last accepted renewal),
// fed by began() and renewed().
//
// Threading: main queue only. Nothing is owned; everything outlives the object.

#include <cstdint>
#include <optional>
#include <string>

#include "DravikSystem/Power.h"
#include "Platform/Displays.h"
#include "Platform/PowerSources.h"
#include "Platform/SleepNow.h"
#include "QuellanServiceCore/SleepLease.h"
#include "QuellanSleepService/DaemonLog.h"

namespace quellan {

enum class EndingReason {
  kLidReopened,
  kLeaseNotRenewed,
  kTimeLimit,
  kBattery,
  kTemperature,
  kConsoleUser,
  kLidUnreadable,
  // A renewal refused because an external display is connected (the endpoint counts
  // displays; the tick does not).
  kExternalDisplay,
  kSettingChanged,
  kEndedByClient,
  kClientDisconnected,
  kRemoval,
  kShutdown,
  kStartupRecovery,
};

// The reason as the log names it: "lid reopened", "time limit", ...
const char* describe(EndingReason reason);

// What the daemon knows of the running session from its own calls: the lease's expiry
// and deadline follow from them.
struct SessionAccount {
  double expiry = 0;               // last accepted begin or renewal + the lease's 30 s
  std::optional<double> deadline;  // begin + minutes × 60; absent without a time limit

  static SessionAccount began(double now, std::int64_t minutes);
  void renewed(double now) { expiry = now + SleepLease::kLeaseSeconds; }
};

// Why a session ran out of time at `now`: the time limit once the deadline is reached
// (the session could not have outlived it, renewed or not), otherwise a lapsed lease once
// the expiry is reached or `now` is not finite; absent while neither holds.
std::optional<EndingReason> lapseReason(const SessionAccount& account, double now);

// Why a tick that ended the session did so, from what the daemon passed to it: the first
// failing safety reading, else an unreadable lid, else a lapse, else the lid was reopened
// (the only other way a tick ends a session).
EndingReason tickEndingReason(std::optional<EndingReason> unsafeReading,
                              std::optional<bool> lidClosed, std::optional<EndingReason> lapse);

// Whether to ask for sleep after an ending.
enum class SleepDecision {
  kRequest,
  kLidReopened,  // never after a reopened lid
  kLidOpen,
  kLidUnreadable,
  kClamshell,  // an external display on external power keeps a closed Mac awake
};
// `externalDisplays` absent: the displays could not be counted, which does not prove
// clamshell use, so it does not hold the request back.
SleepDecision decideSleep(EndingReason reason, std::optional<bool> lidClosed,
                          std::optional<int> externalDisplays, bool onBattery);

// The one log line of an ending.
std::string endingLine(EndingReason reason, bool restored, SleepDecision decision);

class SessionEndings {
 public:
  // `sleepNow` may be null on a platform that cannot be asked; a due request is then
  // logged as failed.
  SessionEndings(dravik::PowerDriver& power, dravik::platform::PowerSources& powerSources,
                 dravik::platform::Displays& displays, dravik::platform::SleepNow* sleepNow,
                 DaemonLogger& logger);
  SessionEndings(const SessionEndings&) = delete;
  SessionEndings& operator=(const SessionEndings&) = delete;

  // The lease accepted a begin (with these arguments) or an owner's renewal at `now`.
  void began(double now, std::int64_t minutes);
  void renewed(double now);
  // lapseReason() over the daemon's account; absent when no session is accounted for.
  std::optional<EndingReason> lapseReason(double now) const;

  // A session has ended for `reason`, and the lease has tried to restore (`restored`:
  // confirmed). Reads the lid (and, when it is closed, the displays and the power source),
  // logs the ending and asks for sleep when due. Never throws.
  void ended(EndingReason reason, bool restored);

 private:
  dravik::PowerDriver& power_;
  dravik::platform::PowerSources& powerSources_;
  dravik::platform::Displays& displays_;
  dravik::platform::SleepNow* sleepNow_;
  DaemonLogger& logger_;
  std::optional<SessionAccount> account_;
};

// Runs `call`, one lease operation; when it ends the session that was running, reports
// the ending to `endings` as `reason()`, right after the lease's restoration and before
// the call's error (if any) goes on. `reason` is evaluated after the call. Without
// `endings` it only runs the call.
template <class Call, class Reason>
void watchEnding(SessionEndings* endings, const SleepLease& lease, Call&& call, Reason&& reason) {
  if (endings == nullptr) return call();
  const bool wasActive = lease.active();
  try {
    call();
  } catch (...) {
    if (wasActive && !lease.active()) endings->ended(reason(), !lease.recoveryPending());
    throw;
  }
  if (wasActive && !lease.active()) endings->ended(reason(), !lease.recoveryPending());
}

}  // namespace quellan
