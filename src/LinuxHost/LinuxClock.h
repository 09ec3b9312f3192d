#pragma once
// The Linux host's clocks: CLOCK_BOOTTIME keeps counting while the machine sleeps,
// CLOCK_MONOTONIC does not. Thread-safe.

#include "Platform/Clock.h"

namespace dravik::platform::linuxhost {

class LinuxClock : public Clock {
 public:
  double continuousSeconds() override;
  double uptimeSeconds() override;
  void sleepFor(double seconds) override;
};

}  // namespace dravik::platform::linuxhost
