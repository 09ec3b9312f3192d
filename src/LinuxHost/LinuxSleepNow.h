#pragma once
// "Sleep now" on a Linux laptop: asks systemd-logind to suspend (Manager.Suspend(false)),
// but only when nothing else will put the machine to sleep about its closed lid.
//
// The daemon asks after it has released its own "handle-lid-switch" lock with the lid still
// closed. logind re-checks a closed lid after every event it handles and carries out its lid
// action by itself once no block lock on "handle-lid-switch" is left, so asking as well could
// suspend the machine a second time, right after it wakes. choose() reads logind's state and
// decides, in this order:
//
//   1. The lid as LidReading.h reads it (logind's "LidClosed" or UPower's "LidIsClosed"):
//      open, kLidOpen, nothing to do (someone opened the lid meanwhile); unread,
//      kAskUnread.
//   2. ListInhibitors; the locks of this process are left out (ours was released before the
//      call; logind drops it at once). Another process's block lock naming
//      "handle-lid-switch":
//        - any but a desktop's own lid lock (GNOME's short lock after monitor changes,
//          another keep-awake program): kHeldAwake; logind acts itself once that holder
//          lets go;
//        - a desktop's own lid lock (Inhibitor::isDesktopLidLock: it also names
//          "handle-power-key" and "handle-suspend-key", as KDE's power manager always holds,
//          or it is Cinnamon's, the lid alone, "Multiple displays attached"): the desktop
//          acted on the closing (and was refused while our lock was held) and does not act
//          again on a lid that stays closed, and its lock keeps logind from acting: the choice
//          is as in 5 (kHeldAwake or kAsk), without reading the lid actions.
//      When only UPower says closed, logind sees an open lid and carries out no lid action:
//      the choice is then as in 5 as well.
//   3. The lid action that applies, as logind picks it: "HandleLidSwitchDocked" when
//      "Docked"; else "HandleLidSwitchExternalPower" when it is set (not "") and the machine
//      is on external power (logind's "OnExternalPower", else UPower's "OnBattery"; read only
//      when the two actions would lead to different choices); else "HandleLidSwitch".
//   4. An action logind carries out on a lid that stays closed (suspend, hibernate,
//      hybrid-sleep, suspend-then-hibernate, sleep, poweroff, reboot, halt, kexec):
//      kLogindActs, nothing to do. logind ignores the lid for "HoldoffTimeoutSec" after boot
//      or resume and acts when that time is over, so this holds then as well.
//   5. An action that does nothing to a lid already closed (ignore, lock, factory-reset,
//      secure-attention-key): kHeldAwake when another process holds a block lock naming
//      "sleep" (a Suspend from root would override it; the machine stays awake as that
//      program asks), else kAsk.
//
// When a reading it needs is missing, of another type, or an action name is unknown, the
// choice is kAskUnread: asking is the safe direction (a laptop left running in a bag is the
// harm this daemon exists to prevent; a second request while logind's own suspend is under
// way is refused by logind). A lock list already read that shows another process's "sleep"
// block lock still gives kHeldAwake. Readings stop at the first that fails, so a logind that
// hangs costs one call timeout before the request, and one for the request itself.
//
// sleepNow() makes at most one Suspend call, only for kAsk and kAskUnread, and throws
// std::runtime_error when logind does not answer it without error in time (not started, a
// timeout, an error reply); it is never retried. Nothing else throws. Thread-safe.

#include "LinuxHost/SystemBus.h"
#include "Platform/SleepNow.h"

namespace dravik::platform::linuxhost {

enum class SleepNowChoice {
  kLidOpen,
  kLogindActs,
  kHeldAwake,
  kAsk,
  kAskUnread,
};

// The choice as it reads in messages and tests: "lid open", "logind acts", ...
const char* describe(SleepNowChoice choice);

class LinuxSleepNow : public SleepNow {
 public:
  LinuxSleepNow();
  ~LinuxSleepNow() override;

  // Reads logind's state and decides (the rule above). Never throws.
  SleepNowChoice choose();
  void sleepNow() override;

 private:
  SystemBus bus_;
};

}  // namespace dravik::platform::linuxhost
