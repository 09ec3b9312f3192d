/*
 * Runs the machine's pmset with the single argument sleepnow as a child process, bounded in time
 * and output. A timeout, a signal or a nonzero exit becomes std::runtime_error; a clean exit
 * returns with nothing read back.
 */
#include "SimulatedMacBook/SimSleepNow.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/MachineRoot.h"
#include "PosixServices/ChildProcess.h"

namespace dravik::platform::sim {

SimSleepNow::SimSleepNow() : tool_(machinePath(kTool)) {}
// Plain string concatenation: root "/m" gives "/m/usr/bin/pmset".
SimSleepNow::SimSleepNow(std::string root) : tool_(std::move(root) + kTool) {}

void SimSleepNow::sleepNow() {
  ChildProcessRequest request;
  request.path = tool_;
  request.arguments = {"sleepnow"};
  request.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "LANG=C"};
  // The tool has 4 s to finish, and 1 s more once it is being killed.
  request.timeoutSeconds = kToolWaitSeconds;
  request.graceSeconds = kKillGraceSeconds;
  // Its output is a courtesy line that nobody reads.
  request.outputLimit = 4096;

  const ChildProcessResult result = runChildProcess(request);
  switch (result.ending) {
    case ChildProcessResult::Ending::kTimedOut:
      throw std::runtime_error("pmset sleepnow did not finish in time");
    case ChildProcessResult::Ending::kSignaled:
      throw std::runtime_error("pmset sleepnow ended by signal " + std::to_string(result.signal));
    case ChildProcessResult::Ending::kExited:
      break;
  }
  // Reached only after kExited, since the other two endings threw above; status 3 gives "pmset
  // sleepnow exited with status 3".
  if (result.exitStatus != 0) {
    throw std::runtime_error("pmset sleepnow exited with status " +
                             std::to_string(result.exitStatus));
  }
}

}  // namespace dravik::platform::sim
