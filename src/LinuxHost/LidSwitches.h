#pragma once
// The kernel's lid switch: the input devices (evdev, /dev/input/event*) that report SW_LID,
// the same devices logind and UPower read. Their events only tell the daemon to look again;
// the lid's reading stays logind's and UPower's (LidReading.h).
//
// LidSwitches is a seam so that tests (the test machines have no /dev/input) can hand over a
// pipe of input_event records instead of a device; EvdevLidSwitches is the real one.

#include <linux/input.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/UniqueFd.h"

namespace dravik::platform::linuxhost {

class LidSwitches {
 public:
  LidSwitches() = default;
  LidSwitches(const LidSwitches&) = delete;
  LidSwitches& operator=(const LidSwitches&) = delete;
  virtual ~LidSwitches() = default;

  // Every lid switch device, open for reading, non-blocking. None: `why` says why.
  virtual std::vector<UniqueFd> open(std::string& why) = 0;
};

// /dev/input/event*: a character device of the input subsystem, owned by root and not
// writable by others, opened without following links, kept when EVIOCGBIT(EV_SW) names
// SW_LID.
class EvdevLidSwitches : public LidSwitches {
 public:
  explicit EvdevLidSwitches(std::string directory = "/dev/input")
      : directory_(std::move(directory)) {}
  std::vector<UniqueFd> open(std::string& why) override;

 private:
  std::string directory_;
};

// Whether these records from a lid switch device may tell of a lid change: a SW_LID event,
// or a SYN_DROPPED (the kernel's buffer overflowed and events were lost).
bool mayTellOfLidChange(const input_event* events, std::size_t count);

}  // namespace dravik::platform::linuxhost
