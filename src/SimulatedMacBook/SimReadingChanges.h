#pragma once
// Notices that a reading of the simulated MacBook may have changed: any write of its state
// (a lid opened by `dravik-machine lid open`, a battery drained...) seen by inotify on the
// machine's state folder.
//
// The folder is root's and only root may write in it (MachineState.h), so no user can make
// or flood these notices; users' own records live in sticky folders below it, which are
// not watched. A state replaced by a rename (IN_MOVED_TO) and one rewritten in place
// (IN_MODIFY, IN_CLOSE_WRITE) both give a notice, whatever the file's name. Changes
// that appear only with the simulated clock's passing (delayed changes) give none: the
// daemon's tick sees those.

#include <string>
#include <vector>

#include "Platform/ReadingChanges.h"
#include "Platform/UniqueFd.h"
#include "SimulatedMacBook/MachineState.h"

namespace dravik::platform::sim {

class SimReadingChanges : public ReadingChanges {
 public:
  SimReadingChanges();  // the machine named by DRAVIK_MACHINE
  explicit SimReadingChanges(std::string root);

  std::vector<std::string> subscribe() override;
  int descriptor() const override { return inotify_.get(); }
  DrainedNotices drain() override;

 private:
  MachineState state_;
  UniqueFd inotify_;
};

}  // namespace dravik::platform::sim
