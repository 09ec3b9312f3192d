/*
 * Rates the machine's heat from the kernel's thermal zone files and finds the console user through
 * logind's properties on the system bus. LinuxThermalState lists every thermal_zone* entry through
 * its Sysfs, rates each one with zoneState and keeps the highest rating. LinuxConsoleUser asks
 * seat0 for its active session, then reads that session's User, Remote and Class. Neither class
 * keeps anything between calls except its reader.
 */
#include "LinuxHost/LinuxSystemReadings.h"

#include <algorithm>
#include <utility>

namespace dravik::platform::linuxhost {
namespace {

constexpr const char* kThermal = "/sys/class/thermal";
// Trip bounds are half-open: a trip at exactly 40000 is usable, one at 150000 is not (see the
// comparison below).
constexpr std::int64_t kLowestUsableTrip = 40000;
constexpr std::int64_t kHighestUsableTrip = 150000;
// Temperature bounds are inclusive: both -40000 and 200000 still count as readings.
constexpr std::int64_t kLowestTemperature = -40000;
constexpr std::int64_t kHighestTemperature = 200000;
// With no usable trip the throttle point is 90000 and the critical point is 90000 +
// kThrottleBelowCritical = 100000, not + kCriticalAboveThrottle.
constexpr std::int64_t kDefaultThrottle = 90000;
constexpr std::int64_t kThrottleBelowCritical = 10000;
constexpr std::int64_t kCriticalAboveThrottle = 15000;
constexpr std::int64_t kWarmBelowThrottle = 10000;

constexpr const char* kSeat = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

LinuxThermalState::LinuxThermalState(Sysfs sysfs) : sysfs_(std::move(sysfs)) {}

std::optional<int> LinuxThermalState::zoneState(const std::string& zone) const {
  const std::string base = std::string(kThermal) + "/" + zone + "/";
  const std::optional<std::int64_t> temperature = sysfs_.readInteger(base + "temp");
  if (!temperature || *temperature < kLowestTemperature || *temperature > kHighestTemperature) {
    return std::nullopt;
  }
  std::optional<std::int64_t> passive;
  std::optional<std::int64_t> critical;
  // When the zone directory cannot be listed, the zone is still rated, using the default points.
  if (const auto names = sysfs_.list(base)) {
    const std::string prefix = "trip_point_";
    const std::string suffix = "_type";
    for (const std::string& name : *names) {
      // Keeps only names like "trip_point_3_type" that have something between the prefix and the
      // suffix. Its trip "trip_point_3" then gives the temperature file "trip_point_3_temp".
      if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const std::string trip = name.substr(0, name.size() - suffix.size());
      const auto type = sysfs_.readText(base + name);
      const auto at = sysfs_.readInteger(base + trip + "_temp");
      // A trip whose type or temperature cannot be read, or whose temperature is out of range, is
      // ignored. This also covers a non-numeric temperature such as "soon".
      if (!type || !at || *at < kLowestUsableTrip || *at >= kHighestUsableTrip) continue;
      if (*type == "passive") {
        // value_or(*at) lets the first usable trip seed the minimum, so with passive trips at
        // 95000 and 80000 the result is 80000.
        passive = std::min(passive.value_or(*at), *at);
      } else if (*type == "hot" || *type == "critical") {
        critical = std::min(critical.value_or(*at), *at);
      }
    }
  }
  // A passive trip at or above the critical point is dropped, so the critical-only branch applies.
  // Example: passive 120000 and critical 105000 give throttle 95000 and critical 105000, so a
  // reading of 98000 rates 2.
  if (passive && critical && *passive >= *critical) passive.reset();
  std::int64_t throttle = 0;
  std::int64_t hottest = 0;
  if (passive && critical) {
    throttle = *passive;
    hottest = *critical;
  } else if (critical) {
    throttle = *critical - kThrottleBelowCritical;
    hottest = *critical;
  } else {
    throttle = passive.value_or(kDefaultThrottle);
    // Passive 95000 alone gives critical 110000. No trips give throttle 90000 and critical 100000.
    hottest = throttle + (passive ? kCriticalAboveThrottle : kThrottleBelowCritical);
  }
  if (*temperature >= hottest) return 3;
  if (*temperature >= throttle) return 2;
  // Example: throttle 95000 rates 85000 as 1 (85000 ≥ 85000) and 84999 as 0.
  if (*temperature >= throttle - kWarmBelowThrottle) return 1;
  return 0;
}

int LinuxThermalState::thermalState() {
  const auto entries = sysfs_.list(kThermal);
  if (!entries) return kThermalUnknown;
  // Starting at kThermalUnknown (-1) lets any rated zone (0..3) replace it, so the result stays
  // unknown only when no zone is rated.
  int state = kThermalUnknown;
  for (const std::string& name : *entries) {
    // Skips other entries of the class, such as cooling_device*.
    if (name.rfind("thermal_zone", 0) != 0) continue;
    if (const std::optional<int> zone = zoneState(name)) state = std::max(state, *zone);
  }
  return state;
}

LinuxConsoleUser::LinuxConsoleUser() = default;

std::uint32_t LinuxConsoleUser::consoleUid() {
  const auto active =
      bus_.stringAndPathProperty(BusObject{kLogindService, kSeat, kSeatInterface}, "ActiveSession");
  // An unreadable property, an empty session id or the root path "/" all mean there is no active
  // session.
  if (!active || active->first.empty() || active->second == "/") return 0;
  const BusObject session{kLogindService, active->second, kSessionInterface};
  const auto user = bus_.uint32AndPathProperty(session, "User");
  const auto remote = bus_.boolProperty(session, "Remote");
  const auto kind = bus_.stringProperty(session, "Class");
  // An unreadable Class is an empty optional, which compares unequal to "user", so every
  // unreadable property yields 0.
  if (!user || !remote || *remote || kind != std::optional<std::string>("user")) return 0;
  // Only the uid half of the User pair is returned; the user object path is ignored.
  return user->first;
}

}  // namespace dravik::platform::linuxhost
