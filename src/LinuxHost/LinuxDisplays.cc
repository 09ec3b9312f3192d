/*
 * Lists the online displays from the DRM connector directories and remembers, for each listing,
 * which displays are built in. scan() reads sysfs without holding the lock; onlineDisplayList()
 * stores its result under the mutex and numbers the displays 1 to n in scan order. isBuiltin()
 * answers from the last stored listing, so it knows nothing until a listing has succeeded.
 */
#include "LinuxHost/LinuxDisplays.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "LinuxHost/LinuxReturn.h"

namespace dravik::platform::linuxhost {
namespace {

constexpr const char* kDrm = "/sys/class/drm";

constexpr std::array<std::string_view, 3> kBuiltinTypes{"eDP", "LVDS", "DSI"};
constexpr std::array<std::string_view, 12> kExternalTypes{
    "VGA",       "DVI-I", "DVI-D", "DVI-A",  "Composite", "SVIDEO",
    "Component", "DIN",   "DP",    "HDMI-A", "HDMI-B",    "TV"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view type) {
  return std::find(names.begin(), names.end(), type) != names.end();
}

// The TYPE of "card<N>-<TYPE>-<n>", or absent for any other name ("card0", "version").
std::optional<std::string> connectorType(const std::string& name) {
  // Worked: for "card0-eDP-1" the digits end at index 5, the last '-' is at 9 and the type is
  // "eDP"; for "card1-HDMI-A-2" the last '-' precedes "2", so the type keeps its inner dash as
  // "HDMI-A".
  if (name.rfind("card", 0) != 0) return std::nullopt;
  std::size_t i = 4;
  const std::size_t digits = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == digits || i >= name.size() || name[i] != '-') return std::nullopt;
  const std::size_t last = name.find_last_of('-');
  // Rejects an empty type, as in "card0-eDP" where the last '-' is the first one, and an empty
  // trailing index.
  if (last <= i + 1 || last + 1 >= name.size()) return std::nullopt;
  return name.substr(i + 1, last - i - 1);
}

}  // namespace

LinuxDisplays::LinuxDisplays(Sysfs sysfs) : sysfs_(std::move(sysfs)) {}

std::optional<std::vector<bool>> LinuxDisplays::scan() const {
  const auto entries = sysfs_.list(kDrm);
  if (!entries) return std::nullopt;
  std::vector<bool> builtin;
  for (const std::string& name : *entries) {
    const std::optional<std::string> type = connectorType(name);
    if (!type) continue;
    const bool panel = oneOf(kBuiltinTypes, *type);
    if (!panel && !oneOf(kExternalTypes, *type)) continue;
    const std::string base = std::string(kDrm) + "/" + name + "/";
    const auto status = sysfs_.readText(base + "status");
    // One unreadable status fails the whole listing rather than dropping that connector.
    if (!status) return std::nullopt;
    if (*status == "disconnected") continue;
    if (!panel) {
      const auto enabled = sysfs_.readText(base + "enabled");
      if (!enabled) return std::nullopt;
      if (*enabled != "enabled") continue;
    }
    builtin.push_back(panel);
  }
  return builtin;
}

std::int32_t LinuxDisplays::onlineDisplayList(std::uint32_t maxDisplays, std::uint32_t* ids,
                                              std::uint32_t* count) {
  std::optional<std::vector<bool>> online = scan();
  if (!online) return kDisplayErrorFailure;
  std::lock_guard lock(mutex_);
  lastBuiltin_ = std::move(*online);
  const auto total = static_cast<std::uint32_t>(lastBuiltin_.size());
  // A null ids asks only for the total, and maxDisplays is then ignored.
  if (ids == nullptr) {
    *count = total;
    return 0;
  }
  // When the buffer is too small, count reports how many were filled, not the total.
  const std::uint32_t filled = std::min(maxDisplays, total);
  for (std::uint32_t i = 0; i < filled; ++i) ids[i] = i + 1;
  *count = filled;
  return 0;
}

bool LinuxDisplays::isBuiltin(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (id == 0 || id > lastBuiltin_.size()) return false;
  return lastBuiltin_[id - 1];
}

}  // namespace dravik::platform::linuxhost
