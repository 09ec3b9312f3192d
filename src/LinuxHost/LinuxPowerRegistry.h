#pragma once
// The root power domain on a Linux laptop: its lid property answered by systemd-logind and
// UPower.
//
// "AppleClamshellState" (true = lid closed) is the lid of LidReading.h (closed when logind's
// LidClosed or UPower's LidIsClosed says so), read when the machine has a lid switch (an
// input device reporting SW_LID, or an ACPI lid button under the sysfs root). It is absent
// when there is no lid switch, or logind cannot be reached or answers late or with another
// type. Every other property is absent: the sleep setting is
// served by LinuxSleepSetting, not by a registry property. Matching and opening always
// succeed (the domain is this process's view of logind, which may come and go).
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "LinuxHost/Sysfs.h"
#include "LinuxHost/SystemBus.h"
#include "Platform/PowerRegistry.h"

namespace dravik::platform::linuxhost {

inline constexpr std::uint32_t kRootDomainHandle = 1;

class LinuxPowerRegistry : public PowerRegistry {
 public:
  explicit LinuxPowerRegistry(Sysfs sysfs = Sysfs());

  std::uint32_t matchRootDomain() override;
  std::int32_t open(std::uint32_t service, std::uint32_t* connection) override;
  void close(std::uint32_t connection) override;
  void release(std::uint32_t service) override;
  std::optional<PropertyValue> property(std::uint32_t service, const std::string& name) override;

  // True when the machine has a lid switch.
  bool hasLidSwitch() const;

 private:
  Sysfs sysfs_;
  SystemBus bus_;
  std::atomic<std::uint32_t> nextConnection_{kRootDomainHandle + 1};
};

}  // namespace dravik::platform::linuxhost
