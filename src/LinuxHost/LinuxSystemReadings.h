#pragma once
// The thermal state from the kernel's thermal zones, and the console user from logind.

#include <cstdint>
#include <optional>
#include <string>

#include "LinuxHost/Sysfs.h"
#include "LinuxHost/SystemBus.h"
#include "Platform/SystemReadings.h"

namespace dravik::platform::linuxhost {

// The thermal state, 0..3, from /sys/class/thermal/thermal_zone*.
//
// Per zone, from its temperature T and its trip points (millidegrees Celsius):
//   - a trip is usable when its type is passive, hot or critical and its temperature lies
//     in [40 °C, 150 °C); other trips (active ones drive fans; 0 or 256 °C are firmware
//     placeholders) are ignored;
//   - the critical point C is the lowest usable hot or critical trip, the throttling point
//     P the lowest usable passive trip below C. Without a passive trip P = C − 10 °C;
//     without a hot or critical trip C = P + 15 °C; with neither P = 90 °C, C = 100 °C;
//   - the zone's state is 3 when T ≥ C, 2 when T ≥ P, 1 when T ≥ P − 10 °C, else 0.
// A zone whose temperature cannot be read or lies outside [−40 °C, 200 °C] is skipped (a
// switched-off Wi-Fi chip reports no temperature). The machine's state is the highest
// zone's; kThermalUnknown when no zone can be read. Thread-safe.
inline constexpr int kThermalUnknown = -1;

class LinuxThermalState : public ThermalState {
 public:
  explicit LinuxThermalState(Sysfs sysfs = Sysfs());
  int thermalState() override;

  // One zone's state by the rule above; absent when the zone is skipped.
  std::optional<int> zoneState(const std::string& zone) const;

 private:
  Sysfs sysfs_;
};

// The user of seat0's active session, from logind: the session's uid when its Remote is
// false and its Class is "user" (not a greeter or lock screen); 0 when there is no active
// session, it is remote or of another class, or anything cannot be read. Thread-safe.
class LinuxConsoleUser : public ConsoleUser {
 public:
  LinuxConsoleUser();
  std::uint32_t consoleUid() override;

 private:
  SystemBus bus_;
};

}  // namespace dravik::platform::linuxhost
