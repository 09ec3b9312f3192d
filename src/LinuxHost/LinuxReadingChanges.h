#pragma once
// Notices that a reading of this Linux laptop (the lid above all) may have changed:
//
// - UPower's PropertiesChanged on its manager object (LidIsClosed, OnBattery), which it
//   emits on every change;
// - logind's PropertiesChanged on its manager (LidClosed, from systemd 256 on; older logind
//   emits none for the lid, and the subscription then simply stays quiet);
// - the kernel's lid switch itself: SW_LID events of the input devices that report it
//   (LidSwitches.h), which is what logind and UPower read.
//
// Each is only a hint: the daemon reads the lid from logind and UPower as always. Signals are taken on
// a bus connection of their own, and only those sent by the owner of the service's name
// (the bus checks the sender). What cannot be subscribed is reported by subscribe(); a bus
// connection or a device that goes away is reported by drain() and not watched again.
// All sources are gathered in one epoll descriptor. Main queue only.

#include <memory>
#include <string>
#include <vector>

#include "LinuxHost/LidSwitches.h"
#include "LinuxHost/SystemBus.h"
#include "Platform/ReadingChanges.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform::linuxhost {

// The match rules subscribed to: UPower's and logind's manager properties.
std::vector<std::string> readingChangeRules();

class LinuxReadingChanges : public ReadingChanges {
 public:
  explicit LinuxReadingChanges(
      std::unique_ptr<LidSwitches> switches = std::make_unique<EvdevLidSwitches>());

  std::vector<std::string> subscribe() override;
  int descriptor() const override { return epoll_.get(); }
  DrainedNotices drain() override;

 private:
  bool add(int fd, std::uint64_t tag);
  void remove(int fd);

  std::unique_ptr<LidSwitches> switches_;
  SystemBus bus_;
  int busFd_ = -1;
  std::vector<UniqueFd> devices_;  // a closed one stays in place, invalid
  UniqueFd epoll_;
};

}  // namespace dravik::platform::linuxhost
