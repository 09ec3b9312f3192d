/*
 * Takes each safety reading once and judges a session from those stored values, so the verdict and
 * the text that explains it rest on the same numbers. readSafetyReadings fills a SafetyReadings.
 * firstRefusal walks the checks in SafetyCheck order and returns at the first one that fails, with
 * a reason from the matching describe function. describeSafetyReadings joins the same descriptions
 * for display. Absent or default readings fail their checks: uid 0, thermal state -1, an absent
 * display count, an unknown battery percentage and an unreadable lid.
 */
#include "DravikSystem/SafetyReadings.h"

#include <exception>

namespace dravik {

SafetyReadings readSafetyReadings(const PowerDriver* power, platform::PowerSources& sources,
                                  platform::ThermalState& thermal, platform::Displays& displays,
                                  platform::ConsoleUser& console) {
  SafetyReadings readings;
  readings.consoleUid = console.consoleUid();
  readings.battery = batteryReading(sources);
  readings.thermalState = thermal.thermalState();
  // A throwing display count leaves externalDisplays absent, which firstRefusal refuses, so a
  // failed count is never taken as zero displays.
  try {
    readings.externalDisplays = externalDisplayCount(displays);
  } catch (const std::exception&) {
  }
  // With a null driver the outer optional stays empty and firstRefusal skips the lid check.
  // Otherwise the outer optional is set even when the inner reading is absent.
  if (power != nullptr) {
    // Only a Boolean reading counts; anything else is unreadable.
    readings.lidClosed = power->boolProperty("AppleClamshellState");
  }
  return readings;
}

std::optional<SafetyRefusal> firstRefusal(const SafetyReadings& readings, std::uint32_t clientUid) {
  // Root is refused even when it holds the console. With no console user, consoleUid is 0, so
  // every client is refused: uid 0 fails the first test and any other uid fails the second.
  if (clientUid == 0 || clientUid != readings.consoleUid) {
    return SafetyRefusal{SafetyCheck::consoleUser,
                         "client uid " + std::to_string(clientUid) + " is not the console user (" +
                             describeConsoleUser(readings.consoleUid) + ")"};
  }
  if (!batterySafe(readings.battery)) {
    return SafetyRefusal{SafetyCheck::battery, describeBattery(readings.battery)};
  }
  if (!thermalStateSafe(readings.thermalState)) {
    return SafetyRefusal{SafetyCheck::temperature, describeThermalState(readings.thermalState)};
  }
  // Comparing with optional<int>(0) refuses both an absent count and any nonzero count, e.g. 1
  // display.
  if (readings.externalDisplays != std::optional<int>(0)) {
    return SafetyRefusal{SafetyCheck::externalDisplays,
                         describeExternalDisplays(readings.externalDisplays)};
  }
  // If the outer optional is empty the check is skipped. An inner value of true, or an absent
  // inner value, differs from optional(false), so both refuse; only a lid read as open passes.
  if (readings.lidClosed && *readings.lidClosed != std::optional<bool>(false)) {
    return SafetyRefusal{SafetyCheck::lid, describeLid(*readings.lidClosed)};
  }
  return std::nullopt;
}

std::string describeLid(const std::optional<bool>& lidClosed) {
  if (!lidClosed) return "lid unreadable";
  return *lidClosed ? "lid closed" : "lid open";
}

std::string describeBattery(const BatteryReading& battery) {
  const char* power = battery.onBattery ? "on battery" : "on external power";
  if (!battery.percent) return std::string("battery unreadable, ") + power;
  return "battery " + std::to_string(*battery.percent) + "% " + power;
}

std::string describeThermalState(int state) {
  const char* name = "unknown";
  switch (state) {
    case 0:
      name = "nominal";
      break;
    case 1:
      name = "fair";
      break;
    case 2:
      name = "serious";
      break;
    case 3:
      name = "critical";
      break;
    default:
      break;
  }
  // Unknown values keep their number, e.g. -1 gives "thermal state unknown (-1)".
  return std::string("thermal state ") + name + " (" + std::to_string(state) + ")";
}

std::string describeExternalDisplays(const std::optional<int>& count) {
  if (!count) return "external displays cannot be counted";
  return std::to_string(*count) + (*count == 1 ? " external display" : " external displays");
}

std::string describeConsoleUser(std::uint32_t uid) {
  if (uid == 0) return "no console user";
  return "console user " + std::to_string(uid);
}

std::string describeSafetyReadings(const SafetyReadings& readings) {
  std::string text;
  if (readings.lidClosed) text = describeLid(*readings.lidClosed) + ", ";
  return text + describeBattery(readings.battery) + ", " +
         describeThermalState(readings.thermalState) + ", " +
         describeExternalDisplays(readings.externalDisplays) + ", " +
         describeConsoleUser(readings.consoleUid);
}

}  // namespace dravik
