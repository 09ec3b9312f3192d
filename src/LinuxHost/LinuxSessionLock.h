#pragma once
// Locking the console session on a Linux laptop: systemd-logind's Manager.LockSession for
// seat0's active session. logind then sends that session's "Lock" signal, on which the
// desktop's screen locker locks the screen (root may lock any session).
//
// Two bus calls at most (seat0's ActiveSession, then LockSession), each bounded by
// kCallTimeout. lockConsoleSession() throws std::runtime_error when seat0 has no active
// session or logind does not answer without error in time; it is never retried.
// Thread-safe.

#include "LinuxHost/SystemBus.h"
#include "Platform/SessionLock.h"

namespace dravik::platform::linuxhost {

class LinuxSessionLock : public SessionLock {
 public:
  LinuxSessionLock();
  ~LinuxSessionLock() override;

  void lockConsoleSession() override;

 private:
  SystemBus bus_;
};

}  // namespace dravik::platform::linuxhost
