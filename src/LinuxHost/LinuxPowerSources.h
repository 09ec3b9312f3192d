#pragma once
// The machine's power sources from UPower, or from /sys/class/power_supply without it.
//
// UPower first: OnBattery on /org/freedesktop/UPower gives the providing type ("Battery
// Power" or "AC Power"); the display device (the machine's combined battery) gives one
// "InternalBattery" source when IsPresent, with "Current Capacity" = Percentage truncated
// and "Max Capacity" = 100, as a Mac reports its battery. UPower's answer is used only when
// OnBattery, IsPresent, State and (with a battery) a Percentage within 0..100 all read with
// their own types; otherwise the sysfs tree is read instead:
//   - supplies whose scope is "Device" (a mouse, a headset) are ignored;
//   - a "Battery" that is present gives an "InternalBattery" source, with its capacity
//     (0..100) when readable;
//   - the providing type is "AC Power" when any other supply is online, else "Battery
//     Power" when there is a battery; a tree with neither gives no information.
// Absent when neither can be read. Thread-safe.

#include <optional>

#include "LinuxHost/Sysfs.h"
#include "LinuxHost/SystemBus.h"
#include "Platform/PowerSources.h"

namespace dravik::platform::linuxhost {

class LinuxPowerSources : public PowerSources {
 public:
  explicit LinuxPowerSources(Sysfs sysfs = Sysfs());

  std::optional<PowerSourcesInfo> copyInfo() override;

  // The two halves, for tests and diagnostics.
  std::optional<PowerSourcesInfo> fromUPower();
  std::optional<PowerSourcesInfo> fromSysfs() const;

 private:
  Sysfs sysfs_;
  SystemBus bus_;
};

}  // namespace dravik::platform::linuxhost
