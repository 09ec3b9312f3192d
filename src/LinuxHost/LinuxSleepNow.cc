#include "LinuxHost/LinuxSleepNow.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LinuxHost/LidReading.h"

namespace dravik::platform::linuxhost {
namespace {

// What logind does about a lid that stays closed once nothing blocks it.
enum class LidAction { kActs, kNothing, kUnknown };

LidAction classify(const std::string& action) {
  static const char* const kActs[] = {
      "suspend", "hibernate", "hybrid-sleep", "suspend-then-hibernate", "sleep", "poweroff",
      "reboot",  "halt",      "kexec"};
  // "lock" and "factory-reset" act only on the closing itself, never on a lid already closed.
  static const char* const kNothing[] = {"ignore", "lock", "factory-reset", "secure-attention-key"};
  if (std::find(std::begin(kActs), std::end(kActs), action) != std::end(kActs)) {
    return LidAction::kActs;
  }
  if (std::find(std::begin(kNothing), std::end(kNothing), action) != std::end(kNothing)) {
    return LidAction::kNothing;
  }
  return LidAction::kUnknown;
}

// Other processes' block locks, as far as this rule cares.
struct OtherLocks {
  bool desktopLidLock = false;  // a desktop's own lid lock (Inhibitor::isDesktopLidLock)
  bool otherLidLock = false;    // any other block lock naming handle-lid-switch
  bool sleepLock = false;       // a block lock naming sleep
};

OtherLocks otherLocks(const std::vector<Inhibitor>& inhibitors) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  OtherLocks locks;
  for (const Inhibitor& inhibitor : inhibitors) {
    if (inhibitor.pid == self || inhibitor.mode != "block") continue;
    if (inhibitor.names("sleep")) locks.sleepLock = true;
    if (!inhibitor.names("handle-lid-switch")) continue;
    if (inhibitor.isDesktopLidLock()) {
      locks.desktopLidLock = true;
    } else {
      locks.otherLidLock = true;
    }
  }
  return locks;
}

const BusObject kManager{kLogindService, kLogindPath, kLogindManager};
const BusObject kUPower{kUPowerService, kUPowerPath, kUPowerInterface};

}  // namespace

const char* describe(SleepNowChoice choice) {
  switch (choice) {
    case SleepNowChoice::kLidOpen:
      return "lid open";
    case SleepNowChoice::kLogindActs:
      return "logind acts";
    case SleepNowChoice::kHeldAwake:
      return "held awake";
    case SleepNowChoice::kAsk:
      return "ask";
    case SleepNowChoice::kAskUnread:
      return "ask, logind unread";
  }
  return "unknown";
}

LinuxSleepNow::LinuxSleepNow() = default;

LinuxSleepNow::~LinuxSleepNow() = default;

SleepNowChoice LinuxSleepNow::choose() {
  const LidReading lid = readLid(bus_);
  if (!lid.closed()) return SleepNowChoice::kAskUnread;
  if (!*lid.closed()) return SleepNowChoice::kLidOpen;

  const std::optional<std::vector<Inhibitor>> inhibitors = bus_.listInhibitors();
  if (!inhibitors) return SleepNowChoice::kAskUnread;
  const OtherLocks locks = otherLocks(*inhibitors);
  if (locks.otherLidLock) return SleepNowChoice::kHeldAwake;
  // From here on a request would override another program's sleep lock.
  const SleepNowChoice unread =
      locks.sleepLock ? SleepNowChoice::kHeldAwake : SleepNowChoice::kAskUnread;
  const SleepNowChoice ask = locks.sleepLock ? SleepNowChoice::kHeldAwake : SleepNowChoice::kAsk;
  // A desktop that holds the lid acted (and was refused) when the lid closed and does not act
  // again when our lock goes; its lock keeps logind from acting too.
  if (locks.desktopLidLock) return ask;
  // Only UPower says closed: logind sees an open lid and carries out no lid action.
  if (!*lid.logindClosed) return ask;

  const std::optional<bool> docked = bus_.boolProperty(kManager, "Docked");
  if (!docked) return unread;
  LidAction action = LidAction::kUnknown;
  if (*docked) {
    const std::optional<std::string> value = bus_.stringProperty(kManager, "HandleLidSwitchDocked");
    if (!value) return unread;
    action = classify(*value);
  } else {
    const std::optional<std::string> normal = bus_.stringProperty(kManager, "HandleLidSwitch");
    const std::optional<std::string> onPower =
        normal ? bus_.stringProperty(kManager, "HandleLidSwitchExternalPower") : std::nullopt;
    if (!normal || !onPower) return unread;
    action = classify(*normal);
    // "" is logind's "not set": HandleLidSwitch applies on external power too.
    if (!onPower->empty() && classify(*onPower) != action) {
      std::optional<bool> external = bus_.boolProperty(kManager, "OnExternalPower");
      if (!external) {
        const std::optional<bool> onBattery = bus_.boolProperty(kUPower, "OnBattery");
        if (onBattery) external = !*onBattery;
      }
      if (!external) return unread;
      if (*external) action = classify(*onPower);
    }
  }
  switch (action) {
    case LidAction::kActs:
      return SleepNowChoice::kLogindActs;
    case LidAction::kNothing:
      return ask;
    case LidAction::kUnknown:
      break;
  }
  return unread;
}

void LinuxSleepNow::sleepNow() {
  const SleepNowChoice choice = choose();
  if (choice != SleepNowChoice::kAsk && choice != SleepNowChoice::kAskUnread) return;
  if (!bus_.suspend()) {
    throw std::runtime_error(std::string("logind did not accept the suspend request (") +
                             describe(choice) + ")");
  }
}

}  // namespace dravik::platform::linuxhost
