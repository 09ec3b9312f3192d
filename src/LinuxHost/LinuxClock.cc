#include "LinuxHost/LinuxClock.h"

#include <time.h>

#include <cerrno>
#include <cmath>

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
  double whole = 0;
  double fraction = std::modf(seconds, &whole);
  timespec left{static_cast<time_t>(whole), static_cast<long>(fraction * 1e9)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace dravik::platform::linuxhost
