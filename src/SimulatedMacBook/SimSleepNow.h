#pragma once
// "Sleep now" on the simulated MacBook: runs the machine's power-management tool,
// `<machine root>/usr/bin/pmset sleepnow`, which puts the Mac to sleep unless
// "SleepDisabled" holds it awake. Needs root, as the real tool does.
//
// Every call blocks for one run of the tool: at most about kToolWaitSeconds, plus
// kKillGraceSeconds when it has to be killed. No state; thread-safe.

#include <string>

#include "Platform/SleepNow.h"

namespace dravik::platform::sim {

class SimSleepNow : public SleepNow {
 public:
  static constexpr const char* kTool = "/usr/bin/pmset";
  static constexpr double kToolWaitSeconds = 4.0;
  static constexpr double kKillGraceSeconds = 1.0;

  SimSleepNow();  // the machine named by DRAVIK_MACHINE
  explicit SimSleepNow(std::string root);

  // Throws std::runtime_error when the tool times out, is killed or exits with a status
  // other than 0, and std::system_error when it cannot be started.
  void sleepNow() override;

 private:
  std::string tool_;
};

}  // namespace dravik::platform::sim
