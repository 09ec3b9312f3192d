#pragma once
// The readings a closed-lid session depends on, taken once and judged from what was taken:
// the lid, the battery, the thermal state, the external displays and the console user. The
// daemon judges a begin or a renewal by them and names the reading that refused it in its
// log; dravik-session shows the same readings, so a user can see beforehand why a begin
// would be refused. The texts here are English: they are for logs and for people checking
// a machine, not the product's translated messages.

#include <cstdint>
#include <optional>
#include <string>

#include "DravikSystem/Power.h"
#include "Platform/Displays.h"
#include "Platform/PowerSources.h"
#include "Platform/SystemReadings.h"

namespace dravik {

// Thermal states that still count as safe: nominal (0) and fair (1). Anything else, an
// unreadable or unknown state included, is not.
inline bool thermalStateSafe(int state) { return state == 0 || state == 1; }
// At or below this percentage on battery power the machine is not kept awake.
inline constexpr std::int64_t kLowestUnsafePercent = 10;
// The battery allows keeping the machine awake: its charge is known, and it is above
// kLowestUnsafePercent or the machine runs on external power.
inline bool batterySafe(const BatteryReading& battery) {
  return battery.percent && !(*battery.percent <= kLowestUnsafePercent && battery.onBattery);
}

struct SafetyReadings {
  // Absent when the lid was not read; then the inner value: closed (true), open (false),
  // or absent when it could not be read (which counts as closed).
  std::optional<std::optional<bool>> lidClosed;
  BatteryReading battery;
  int thermalState = -1;
  // Absent when the external displays could not be counted.
  std::optional<int> externalDisplays;
  std::uint32_t consoleUid = 0;
};

// Each reading once, in the order the checks use them. `power` null: the lid is not read
// (a renewal does not consult it). Never throws.
SafetyReadings readSafetyReadings(const PowerDriver* power, platform::PowerSources& sources,
                                  platform::ThermalState& thermal, platform::Displays& displays,
                                  platform::ConsoleUser& console);

// The checks in the order they apply.
enum class SafetyCheck { consoleUser, battery, temperature, externalDisplays, lid };

struct SafetyRefusal {
  SafetyCheck check;
  std::string reason;  // e.g. "battery at 10% on battery", "lid closed"
};

// The first check that refuses a session of the client running as `clientUid`, or none.
// The console-user check refuses root and anyone not at the console; the lid check applies
// only when the lid was read.
std::optional<SafetyRefusal> firstRefusal(const SafetyReadings& readings, std::uint32_t clientUid);

// One reading each, e.g. "lid open", "battery 55% on external power",
// "thermal state nominal (0)", "0 external displays", "console user 1000".
std::string describeLid(const std::optional<bool>& lidClosed);
std::string describeBattery(const BatteryReading& battery);
std::string describeThermalState(int state);
std::string describeExternalDisplays(const std::optional<int>& count);
std::string describeConsoleUser(std::uint32_t uid);
// All of them, comma-separated, the lid first when it was read.
std::string describeSafetyReadings(const SafetyReadings& readings);

}  // namespace dravik
