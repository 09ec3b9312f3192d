#pragma once
// DaemonLock: at most one daemon per machine. The daemon takes it before it touches the
// journal or the sleep setting and holds it for its whole life; a second daemon fails to
// take it and leaves everything as it found it.
//
// The lock is an exclusive flock() on a file in a folder that only root may write: beside
// the journal directory on the simulated MacBook, in the runtime directory on the Linux
// host (MachineRoot.h). Its folder is made (mode 0755) when missing, as the Linux host's
// runtime directory is when no service manager made it; the folder above must exist. The
// file is opened without following links, never becomes a controlling terminal and never
// blocks in open (a FIFO in its place is refused, not waited on); it is created with mode
// 0600 and refused unless it is a single-linked regular file owned by root with exactly
// that mode. Nothing is repaired.
//
// Ownership: owns its descriptor; the lock goes with it (and with the process). The
// descriptor is close-on-exec, so no child process holds the lock.

#include <string>

#include "Platform/UniqueFd.h"

namespace quellan {

class DaemonLock {
 public:
  // "<journalDirectory>.lock": beside the directory, in the same root-only parent (the
  // simulated MacBook's place).
  static std::string pathBeside(const std::string& journalDirectory);

  // Takes the lock on `path` without waiting. Throws std::runtime_error with an English
  // description when another process holds it, and when the file cannot be opened or is
  // not what it must be.
  explicit DaemonLock(const std::string& path);

 private:
  dravik::platform::UniqueFd fd_;
};

}  // namespace quellan
