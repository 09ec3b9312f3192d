#pragma once
// The lid of a Linux laptop as the daemon reads it: what logind says and what UPower says.
//
// logind acts on the lid itself (its lid switch action); desktops' power managers act on
// UPower's "LidIsClosed". Both come from the same evdev switch on a real laptop, but either
// may lag the other, and a machine (or a container) may give one of them a lid the other
// does not see. So the lid counts as closed when either says closed, and a reopened lid is
// seen once both say open:
//
//   - logind's Manager.LidClosed decides whether there is a reading at all: when it cannot
//     be read (no logind, a timeout, another type) the lid is unknown, whatever UPower says;
//   - UPower's "LidIsClosed" counts only while its "LidIsPresent" is true; an UPower that
//     cannot be read (absent, late, another type) is simply not counted. UPower is not asked
//     when logind gave no reading.
//
// Whether the machine has a lid switch at all is the caller's business (LinuxPowerRegistry).

#include <optional>

#include "LinuxHost/SystemBus.h"

namespace dravik::platform::linuxhost {

struct LidReading {
  std::optional<bool> logindClosed;  // absent: logind gave no reading
  bool upowerClosed = false;         // UPower has a lid and says it is closed

  // The lid: absent without logind's reading, else closed when either says closed.
  std::optional<bool> closed() const {
    if (!logindClosed) return std::nullopt;
    return *logindClosed || upowerClosed;
  }
};

// Reads logind's lid, then (when logind answered) UPower's: at most three calls, each bounded
// by kCallTimeout (a hanging UPower costs one timeout and is not counted). Never throws.
LidReading readLid(SystemBus& bus);

}  // namespace dravik::platform::linuxhost
