#pragma once
// The daemon's word to systemd when a unit of Type=notify started it: "READY=1" on the
// datagram socket systemd names in NOTIFY_SOCKET (sd_notify). A program that systemd did not
// start that way has no NOTIFY_SOCKET, and nothing is sent.

namespace dravik::platform::linuxhost {

// Says READY=1. Returns 0 when it was said or nobody asked, a negative errno when it could
// not be sent. NOTIFY_SOCKET stays set: other threads may read the environment meanwhile.
int notifyServiceManagerReady();

}  // namespace dravik::platform::linuxhost
