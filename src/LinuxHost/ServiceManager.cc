/*
 * Sends READY=1 through sd_notify and turns its positive success result into 0.
 */
#include "LinuxHost/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace dravik::platform::linuxhost {

int notifyServiceManagerReady() { return std::min(::sd_notify(0, "READY=1"), 0); }

}  // namespace dravik::platform::linuxhost
