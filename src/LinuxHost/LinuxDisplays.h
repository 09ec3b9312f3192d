#pragma once
// The online displays, from the DRM connectors in /sys/class/drm.
//
// A connector "card<N>-<TYPE>-<n>" is:
//   - the built-in panel when TYPE is eDP, LVDS or DSI; it is listed while its status is not
//     "disconnected", even when switched off (a closed lid), as the panel is still there;
//   - an external display, as logind counts them, when TYPE is VGA, DVI-I, DVI-D, DVI-A,
//     Composite, SVIDEO, Component, DIN, DP, HDMI-A, HDMI-B or TV, its "enabled" file says
//     "enabled" and its status is not "disconnected";
//   - ignored otherwise (virtual and writeback connectors, unknown types).
// A missing connector list, or a status or enabled file that cannot be read, fails the
// listing with kDisplayErrorFailure. Identifiers are 1-based positions in the last listing;
// isBuiltin() answers from that listing, false for an identifier it does not know.
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Displays.h"
#include "LinuxHost/Sysfs.h"

namespace dravik::platform::linuxhost {

class LinuxDisplays : public Displays {
 public:
  explicit LinuxDisplays(Sysfs sysfs = Sysfs());

  std::int32_t onlineDisplayList(std::uint32_t maxDisplays, std::uint32_t* ids,
                                 std::uint32_t* count) override;
  bool isBuiltin(std::uint32_t id) override;

 private:
  // Whether each online display is built in, in connector order; absent on a failed read.
  std::optional<std::vector<bool>> scan() const;

  Sysfs sysfs_;
  std::mutex mutex_;
  std::vector<bool> lastBuiltin_;
};

}  // namespace dravik::platform::linuxhost
