#pragma once
// Power assertions on a Linux desktop: each one a systemd-logind "idle" block inhibitor lock
// held by this process (desktops and logind's idle action do not suspend an idle machine
// while one is held).
//
// create() takes the lock (who = "AssertName", why = "AssertType"); release() closes it.
// An assertion with "TimeoutAction" = "TimeoutActionRelease" and "TimeoutSeconds" > 0
// lapses when that many seconds pass without the timeout being set again: a watcher thread
// closes its lock at its deadline (it looks at least once a second, so a deadline passed
// while the machine slept is noticed on waking), and every call checks deadlines first.
// Time is read from `now` (seconds, CLOCK_BOOTTIME by default, which keeps counting
// through sleep). Return codes are LinuxReturn.h's. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "LinuxHost/SystemBus.h"
#include "Platform/PowerAssertions.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform::linuxhost {

// Seconds on CLOCK_BOOTTIME.
double boottimeSeconds();

class LinuxPowerAssertions : public PowerAssertions {
 public:
  explicit LinuxPowerAssertions(std::function<double()> now = boottimeSeconds);
  ~LinuxPowerAssertions() override;

  std::int32_t create(const AssertionProperties& properties, std::uint32_t* id) override;
  std::int32_t setProperty(std::uint32_t id, const std::string& key,
                           const AssertionValue& value) override;
  std::int32_t release(std::uint32_t id) override;
  bool exists(std::uint32_t id) override;

 private:
  struct Held {
    UniqueFd lock;
    std::optional<double> timeout;  // seconds; absent when the assertion never lapses
    bool lapses = false;
    double renewedAt = 0;
  };

  // Closes the locks whose timeout has passed. Needs mutex_.
  void lapseExpired();
  void watch();

  std::function<double()> now_;
  SystemBus bus_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::uint32_t, Held> held_;
  std::uint32_t nextId_ = 1;
  std::thread watcher_;
};

}  // namespace dravik::platform::linuxhost
