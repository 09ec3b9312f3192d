#pragma once
// Locking the console user's session (its screen), as a closing lid does on a machine set to
// lock then.

namespace dravik::platform {

// lockConsoleSession() asks the machine to lock the session of whoever is at the console. It
// returns once the request has been taken and throws a std::exception, saying why, when it
// could not be made (no session at the console, a refusal, no answer in time). Bounded in
// time; nothing is retried.
//
// The daemon calls it from its main queue only; implementations say what else they allow.
class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  virtual ~SessionLock() = default;

  virtual void lockConsoleSession() = 0;
};

}  // namespace dravik::platform
