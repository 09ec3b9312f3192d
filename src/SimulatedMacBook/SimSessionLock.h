#pragma once
// Locking the simulated MacBook's console session: one more in the state's "consoleLocks"
// (dravik-machine shows it), as the screen locks on a Mac. Changing the state needs root (the
// daemon is). Thread-safe.

#include <string>

#include "Platform/SessionLock.h"
#include "SimulatedMacBook/MachineState.h"

namespace dravik::platform::sim {

class SimSessionLock : public SessionLock {
 public:
  SimSessionLock();  // the machine named by DRAVIK_MACHINE
  explicit SimSessionLock(std::string root);
  // Throws std::runtime_error when nobody is at the console, and the state's own errors
  // when it cannot be changed.
  void lockConsoleSession() override;

 private:
  MachineState state_;
};

}  // namespace dravik::platform::sim
