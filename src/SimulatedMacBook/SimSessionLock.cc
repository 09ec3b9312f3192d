/*
 * Locks the console by counting one more lock in the machine's state, inside a single state
 * update.
 */
#include "SimulatedMacBook/SimSessionLock.h"

#include <stdexcept>
#include <utility>

namespace dravik::platform::sim {

SimSessionLock::SimSessionLock() = default;
SimSessionLock::SimSessionLock(std::string root) : state_(std::move(root)) {}

void SimSessionLock::lockConsoleSession() {
  state_.update([](Machine& machine) {
    // Checked inside the update before the increment, so no lock is counted when nobody is at the
    // console.
    if (machine.consoleUid == 0) throw std::runtime_error("nobody is at the console");
    ++machine.consoleLocks;
  });
}

}  // namespace dravik::platform::sim
