/*
 * Serves clock readings by re-reading the machine state under a mutex, copying only its clock
 * fields into last_, and passing that machine to continuousNow or uptimeNow.
 */
#include "SimulatedMacBook/SimClock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <utility>

namespace dravik::platform::sim {

SimClock::SimClock() = default;
SimClock::SimClock(std::string root) : state_(std::move(root)) {}

Machine SimClock::refreshed() {
  std::lock_guard lock(mutex_);
  try {
    // If the read throws, last_ keeps the offsets seen before.
    Machine machine = state_.read();
    last_.continuousOffset = machine.continuousOffset;
    last_.uptimeOffset = machine.uptimeOffset;
    last_.frozenClock = machine.frozenClock;
  } catch (const std::exception&) {
  }
  return last_;
}

double SimClock::continuousSeconds() { return continuousNow(refreshed()); }

double SimClock::uptimeSeconds() { return uptimeNow(refreshed()); }

void SimClock::sleepFor(double seconds) {
  // Zero, negative and NaN durations return at once.
  if (!(seconds > 0)) return;
  timespec remaining{};
  double whole = std::floor(seconds);
  remaining.tv_sec = static_cast<time_t>(whole);
  // For example, 1.25 seconds becomes 1 s and 250000000 ns.
  remaining.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  // nanosleep writes the time still left into `remaining`, so a signal resumes only the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace dravik::platform::sim
