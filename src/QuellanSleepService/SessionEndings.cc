/*
 * Turns the end of a closed-lid session into one log line and at most one sleep request per ending
 * reported. SessionAccount mirrors the lease's expiry and deadline from the daemon's began() and
 * renewed() calls. lapseReason() and tickEndingReason() pick the reason, decideSleep() picks
 * whether to ask, and endingLine() words the result. SessionEndings holds the account between
 * those calls. In ended() it drops the account, reads the lid, the power source and the displays,
 * passes the readings to decideSleep(), logs the line and, when due, calls the sleep service.
 */
#include "QuellanSleepService/SessionEndings.h"

#include <cmath>
#include <exception>

namespace quellan {

using dravik::platform::LogLevel;

// Every enumerator has its own case and returns from it, so "unknown" is reached only by a value
// outside the enumeration, such as one cast from an integer.
const char* describe(EndingReason reason) {
  switch (reason) {
    case EndingReason::kLidReopened:
      return "lid reopened";
    case EndingReason::kLeaseNotRenewed:
      return "lease not renewed";
    case EndingReason::kTimeLimit:
      return "time limit";
    case EndingReason::kBattery:
      return "battery";
    case EndingReason::kTemperature:
      return "temperature";
    case EndingReason::kConsoleUser:
      return "console user";
    case EndingReason::kLidUnreadable:
      return "lid unreadable";
    case EndingReason::kExternalDisplay:
      return "external display";
    case EndingReason::kSettingChanged:
      return "sleep setting changed by another program";
    case EndingReason::kEndedByClient:
      return "ended by the client";
    case EndingReason::kClientDisconnected:
      return "client disconnected";
    case EndingReason::kRemoval:
      return "removal";
    case EndingReason::kShutdown:
      return "shutdown";
    case EndingReason::kStartupRecovery:
      return "start-up recovery";
  }
  return "unknown";
}

// The expiry is set even without a time limit; minutes of 0 leaves the deadline absent. Example: a
// begin at 100 with 30 minutes gives expiry 100 + 30 = 130 and deadline 100 + 30 × 60 = 1900.
SessionAccount SessionAccount::began(double now, std::int64_t minutes) {
  SessionAccount account;
  account.expiry = now + SleepLease::kLeaseSeconds;
  // The lease's own arithmetic, so both reach the deadline at the same instant.
  if (minutes != 0) account.deadline = now + static_cast<double>(minutes) * 60;
  return account;
}

// The deadline is tested first, so once both the deadline and the expiry have passed, the time
// limit names the ending. A NaN `now` fails every comparison, so only the isfinite test turns it
// into a lapsed lease. An infinite `now` reaches the deadline first when there is one.
std::optional<EndingReason> lapseReason(const SessionAccount& account, double now) {
  if (account.deadline && now >= *account.deadline) return EndingReason::kTimeLimit;
  if (!std::isfinite(now) || now >= account.expiry) return EndingReason::kLeaseNotRenewed;
  return std::nullopt;
}

// The order sets precedence: a safety reading wins over an unreadable lid and any lapse, and an
// unreadable lid wins over a lapse. With none of the three present, the result is kLidReopened
// whatever `lidClosed` holds.
EndingReason tickEndingReason(std::optional<EndingReason> unsafeReading,
                              std::optional<bool> lidClosed, std::optional<EndingReason> lapse) {
  if (unsafeReading) return *unsafeReading;
  if (!lidClosed) return EndingReason::kLidUnreadable;
  if (lapse) return *lapse;
  return EndingReason::kLidReopened;
}

// The reason is checked before the lid, so a reopened lid that reads closed again still gets no
// request. Clamshell needs all three conditions: external power, a display count that was read,
// and more than zero displays. Battery power or an absent count falls through to kRequest.
SleepDecision decideSleep(EndingReason reason, std::optional<bool> lidClosed,
                          std::optional<int> externalDisplays, bool onBattery) {
  if (reason == EndingReason::kLidReopened) return SleepDecision::kLidReopened;
  if (!lidClosed) return SleepDecision::kLidUnreadable;
  if (!*lidClosed) return SleepDecision::kLidOpen;
  if (!onBattery && externalDisplays && *externalDisplays > 0) return SleepDecision::kClamshell;
  return SleepDecision::kRequest;
}

// Every SleepDecision returns inside the switch; the bare prefix comes back only for a value
// outside the enumeration.
std::string endingLine(EndingReason reason, bool restored, SleepDecision decision) {
  std::string line = std::string("Session ended: ") + describe(reason) + "; " +
                     (restored ? "original setting restored" : "restoration not confirmed") + "; ";
  switch (decision) {
    case SleepDecision::kRequest:
      return line + "sleep requested";
    case SleepDecision::kLidReopened:
      return line + "no sleep request (lid reopened)";
    case SleepDecision::kLidOpen:
      return line + "no sleep request (lid open)";
    case SleepDecision::kLidUnreadable:
      return line + "no sleep request (lid unreadable)";
    case SleepDecision::kClamshell:
      return line + "no sleep request (external display on external power)";
  }
  return line;
}

SessionEndings::SessionEndings(dravik::PowerDriver& power,
                               dravik::platform::PowerSources& powerSources,
                               dravik::platform::Displays& displays,
                               dravik::platform::SleepNow* sleepNow, DaemonLogger& logger)
    : power_(power),
      powerSources_(powerSources),
      displays_(displays),
      sleepNow_(sleepNow),
      logger_(logger) {}

void SessionEndings::began(double now, std::int64_t minutes) {
  // Replaces any account already held, so each begin starts from its own times.
  account_ = SessionAccount::began(now, minutes);
}

void SessionEndings::renewed(double now) {
  // A renewal with no session accounted for is ignored.
  if (account_) account_->renewed(now);
}

std::optional<EndingReason> SessionEndings::lapseReason(double now) const {
  if (!account_) return std::nullopt;
  return quellan::lapseReason(*account_, now);
}

void SessionEndings::ended(EndingReason reason, bool restored) {
  // Cleared first, so lapseReason() reports nothing for the session that has just ended.
  account_.reset();
  // Starting from kLidReopened lets a reopened lid skip every reading and log without asking.
  SleepDecision decision = SleepDecision::kLidReopened;
  try {
    if (reason != EndingReason::kLidReopened) {
      // Read now, after the restoration: the moment the machine would be left to itself.
      const std::optional<bool> lidClosed = power_.boolProperty("AppleClamshellState");
      std::optional<int> externalDisplays;
      bool onBattery = true;
      // The power source and displays are read only for a closed lid. For an open or unreadable
      // lid, decideSleep returns before it looks at them.
      if (lidClosed == std::optional<bool>(true)) {
        onBattery = dravik::batteryReading(powerSources_).onBattery;
        // Displays are counted only on external power, because on battery power clamshell use is
        // already ruled out.
        if (!onBattery) {
          try {
            // A count that throws leaves `externalDisplays` absent, which decideSleep does not
            // treat as clamshell use, so the request still goes ahead.
            externalDisplays = dravik::externalDisplayCount(displays_);
          } catch (const std::exception&) {
          }
        }
      }
      decision = decideSleep(reason, lidClosed, externalDisplays, onBattery);
    }
    logger_.log(LogLevel::kDefault, endingLine(reason, restored, decision));
    // Every decision except kRequest has already been logged and needs nothing more.
    if (decision != SleepDecision::kRequest) return;
    if (sleepNow_ == nullptr) {
      logger_.log(LogLevel::kError, "Sleep request failed: %{public}s",
                  "this platform cannot be asked to sleep");
      return;
    }
    sleepNow_->sleepNow();
  } catch (const std::exception& error) {
    logger_.log(LogLevel::kError, "Sleep request failed: %{public}s", error.what());
  } catch (...) {
    logger_.log(LogLevel::kError, "Sleep request failed: %{public}s", "unknown failure");
  }
}

}  // namespace quellan
