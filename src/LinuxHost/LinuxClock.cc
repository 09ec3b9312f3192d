#include "LinuxHost/LinuxClock.h"

#include <time.h>

#include <cerrno>

namespace dravik::platform::linuxhost {
namespace {

double secondsOf(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double LinuxClock::continuousSeconds() { return secondsOf(CLOCK_BOOTTIME); }

double LinuxClock::uptimeSeconds() { return secondsOf(CLOCK_MONOTONIC); }

void LinuxClock::sleepFor(double seconds) {
  if (!(seconds > 0)) return;
  // Split without modf: the daemon needs nothing else from libm, and does not load it.
  const auto whole = static_cast<time_t>(seconds);
  const double fraction = seconds - static_cast<double>(whole);
  timespec left{whole, static_cast<long>(fraction * 1e9)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace dravik::platform::linuxhost
