#include "LinuxHost/LidReading.h"

namespace dravik::platform::linuxhost {

LidReading readLid(SystemBus& bus) {
  LidReading reading;
  reading.logindClosed =
      bus.boolProperty(BusObject{kLogindService, kLogindPath, kLogindManager}, "LidClosed");
  if (!reading.logindClosed) return reading;
  const BusObject upower{kUPowerService, kUPowerPath, kUPowerInterface};
  // "LidIsPresent" is asked only about a lid said to be closed: an open lid (the usual
  // answer) costs one call.
  reading.upowerClosed = bus.boolProperty(upower, "LidIsClosed") == std::optional<bool>(true) &&
                         bus.boolProperty(upower, "LidIsPresent") == std::optional<bool>(true);
  return reading;
}

}  // namespace dravik::platform::linuxhost
