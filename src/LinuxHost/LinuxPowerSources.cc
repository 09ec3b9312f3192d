/*
 * Reports the machine's power sources from UPower over the system bus. When UPower's answer is
 * absent or malformed, it reads /sys/class/power_supply instead. copyInfo() returns fromUPower()'s
 * result when there is one, else fromSysfs(). Both paths shape each battery through
 * internalBattery(), so they give the same keys, and each battery's state is the providing type.
 */
#include "LinuxHost/LinuxPowerSources.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dravik::platform::linuxhost {
namespace {

constexpr const char* kPowerSupplies = "/sys/class/power_supply";

// UPower's device states.
constexpr std::uint32_t kStateCharging = 1;
constexpr std::uint32_t kStateFullyCharged = 4;
// A State above this is taken as unreadable and sends the whole answer to sysfs.
constexpr std::uint32_t kMostKnownState = 6;

// The capacity keys are added only with a known percentage, so a battery whose capacity cannot be
// read is still listed, without them.
SourceDescription internalBattery(std::optional<std::int64_t> percent, const std::string& state) {
  SourceDescription description{
      {"Type", std::string("InternalBattery")},
      {"Is Present", true},
      {"Power Source State", state},
  };
  if (percent) {
    description["Current Capacity"] = *percent;
    description["Max Capacity"] = std::int64_t{100};
  }
  return description;
}

}  // namespace

LinuxPowerSources::LinuxPowerSources(Sysfs sysfs) : sysfs_(std::move(sysfs)) {}

std::optional<PowerSourcesInfo> LinuxPowerSources::copyInfo() {
  if (auto info = fromUPower()) return info;
  return fromSysfs();
}

std::optional<PowerSourcesInfo> LinuxPowerSources::fromUPower() {
  const BusObject upower{kUPowerService, kUPowerPath, kUPowerInterface};
  const BusObject display{kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface};
  const std::optional<bool> onBattery = bus_.boolProperty(upower, "OnBattery");
  // Without OnBattery UPower is taken as not answering, and the nullopt makes copyInfo read sysfs.
  if (!onBattery) return std::nullopt;
  const std::optional<bool> present = bus_.boolProperty(display, "IsPresent");
  const std::optional<std::uint32_t> state = bus_.uint32Property(display, "State");
  if (!present || !state || *state > kMostKnownState) return std::nullopt;

  const std::string providing = *onBattery ? "Battery Power" : "AC Power";
  PowerSourcesInfo info{providing, std::vector<std::optional<SourceDescription>>{}};
  // A display device that is not present gives the providing type with an empty source list rather
  // than a fallback.
  if (!*present) return info;
  const std::optional<double> percentage = bus_.doubleProperty(display, "Percentage");
  // The negated range test also rejects NaN; a percentage of 57.9 then truncates to 57.
  if (!percentage || !(*percentage >= 0.0 && *percentage <= 100.0)) return std::nullopt;
  SourceDescription battery =
      internalBattery(static_cast<std::int64_t>(std::trunc(*percentage)), providing);
  battery["Is Charging"] = *state == kStateCharging;
  battery["Is Charged"] = *state == kStateFullyCharged;
  info.sources->push_back(std::move(battery));
  return info;
}

std::optional<PowerSourcesInfo> LinuxPowerSources::fromSysfs() const {
  const auto supplies = sysfs_.list(kPowerSupplies);
  if (!supplies) return std::nullopt;
  bool externalOnline = false;
  bool sawExternal = false;
  std::vector<std::optional<std::int64_t>> batteries;
  for (const std::string& name : *supplies) {
    const std::string base = std::string(kPowerSupplies) + "/" + name + "/";
    const auto type = sysfs_.readText(base + "type");
    if (!type) continue;
    // Only a scope reading exactly Device is skipped; a supply with no scope file is kept.
    if (sysfs_.readText(base + "scope") == std::optional<std::string>("Device")) continue;
    if (*type == "Battery") {
      // Batteries without a "present" file are present.
      if (sysfs_.readInteger(base + "present") == std::optional<std::int64_t>(0)) continue;
      std::optional<std::int64_t> capacity = sysfs_.readInteger(base + "capacity");
      // An out-of-range capacity is dropped, but the battery is still listed.
      if (capacity && (*capacity < 0 || *capacity > 100)) capacity.reset();
      batteries.push_back(capacity);
    } else {
      const auto online = sysfs_.readInteger(base + "online");
      // A non-battery supply with no readable online file counts neither as seen nor as online.
      if (!online) continue;
      sawExternal = true;
      if (*online == 1) externalOnline = true;
    }
  }
  // One battery and no online mains gives Battery Power with one source; a lone offline mains
  // supply gives Battery Power with no sources.
  if (batteries.empty() && !sawExternal) return std::nullopt;
  const std::string providing = externalOnline ? "AC Power" : "Battery Power";
  PowerSourcesInfo info{providing, std::vector<std::optional<SourceDescription>>{}};
  for (const auto& capacity : batteries) {
    info.sources->push_back(internalBattery(capacity, providing));
  }
  return info;
}

}  // namespace dravik::platform::linuxhost
