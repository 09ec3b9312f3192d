#pragma once
// The machine-wide "sleep disabled" setting on a Linux laptop: a systemd-logind block
// inhibitor lock on "sleep:idle:handle-lid-switch" held by this process.
//
// write(true) takes the lock (if not held already), write(false) closes its descriptor.
// Each write then waits until logind's ListInhibitors agrees (our lock listed under this
// process's pid, or no longer listed), polling within kConfirmWindow; when logind does not
// agree in time the write throws. A write(true) that cannot be confirmed gives the lock
// back before throwing. The lock lives as long as its descriptor: when this object goes or
// the process dies, for whatever reason, logind lets the machine sleep again.
//
// read() lists the inhibitors and throws when they cannot be listed or when they disagree
// with our own state (we hold the lock and logind does not list it, or logind lists a lock
// of ours that we do not hold). It is true when we hold the lock, or when another
// process holds a lock that keeps the machine awake with the lid closed:
//   - a block lock whose list names "sleep", or
//   - a block lock whose list names "handle-lid-switch", unless it is a desktop's own lid
//     lock (and does not name "sleep"): one that also names "handle-power-key" and
//     "handle-suspend-key", as KDE's power manager always holds, or Cinnamon's, the lid
//     alone with the reason "Multiple displays attached" (Inhibitor::isDesktopLidLock);
//     such a desktop suspends on the lid by itself.
// Delay locks and locks on other operations never count. keptDisabledBy() names the other
// processes whose locks made the last read() true (describeHolder(), at most three).
//
// Failures are quellan::ServiceFailure with the texts the daemon's sleep setting uses on
// every platform: logind refusing the lock ("系统拒绝兼容组件的睡眠设置"), the locks not
// listable ("无法读取系统睡眠设置，请稍后重试"), logind disagreeing or not confirming a write
// in time ("兼容组件未能确认睡眠设置，请稍后重试").
//
// Thread-safe (one mutex); write waits up to kConfirmWindow on the calling thread.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "LinuxHost/SystemBus.h"
#include "Platform/UniqueFd.h"
#include "QuellanServiceCore/SleepSetting.h"

namespace dravik::platform::linuxhost {

inline constexpr const char* kSleepLockWhat = "sleep:idle:handle-lid-switch";
inline constexpr std::chrono::milliseconds kConfirmWindow{1000};

// True when `inhibitor`, held by another process, keeps the machine awake with the lid
// closed (the rule above).
bool keepsAwakeWithLidClosed(const Inhibitor& inhibitor);

// One lock's holder for the daemon's log: "who" (pid P, uid U, what "...", mode M, why "...").
// Its who and why are another user's words: every string is escaped (printable ASCII as it
// is, a quote or backslash after a backslash, every other byte as \xNN, so no control
// character, line break or terminal sequence reaches the log) and cut after 64 bytes ("..."
// then follows).
std::string describeHolder(const Inhibitor& inhibitor);

class LinuxSleepSetting : public quellan::SleepSetting {
 public:
  LinuxSleepSetting();
  ~LinuxSleepSetting() override;

  bool read() override;
  void write(bool disabled) override;
  std::string keptDisabledBy() override;

 private:
  // Our own locks in `inhibitors`: block locks on kSleepLockWhat under this process's pid.
  static bool listsOurs(const std::vector<Inhibitor>& inhibitors);
  void confirm(bool held);

  std::mutex mutex_;
  SystemBus bus_;
  UniqueFd lock_;
  std::string keptDisabledBy_;  // from the last read() that returned true
};

}  // namespace dravik::platform::linuxhost
