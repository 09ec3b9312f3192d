#include "LinuxHost/LinuxPowerRegistry.h"

#include <charconv>

#include "LinuxHost/LidReading.h"
#include "LinuxHost/LinuxReturn.h"

namespace dravik::platform::linuxhost {
namespace {

// The lowest bit of an input device's switch capabilities is SW_LID. The mask is printed
// as hexadecimal words, most significant first: the bit sits in the last word.
bool reportsLidSwitch(const std::string& mask) {
  const std::size_t space = mask.find_last_of(' ');
  const std::string last = space == std::string::npos ? mask : mask.substr(space + 1);
  unsigned long long bits = 0;
  const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), bits, 16);
  return error == std::errc() && end == last.data() + last.size() && !last.empty() &&
         (bits & 1U) != 0;
}

}  // namespace

LinuxPowerRegistry::LinuxPowerRegistry(Sysfs sysfs) : sysfs_(std::move(sysfs)) {}

std::uint32_t LinuxPowerRegistry::matchRootDomain() { return kRootDomainHandle; }

std::int32_t LinuxPowerRegistry::open(std::uint32_t service, std::uint32_t* connection) {
  if (service != kRootDomainHandle) return kReturnBadArgument;
  std::uint32_t handle = nextConnection_++;
  if (handle == 0) handle = nextConnection_++;
  *connection = handle;
  return 0;
}

void LinuxPowerRegistry::close(std::uint32_t) {}

void LinuxPowerRegistry::release(std::uint32_t) {}

bool LinuxPowerRegistry::hasLidSwitch() const {
  if (const auto devices = sysfs_.list("/sys/class/input")) {
    for (const std::string& device : *devices) {
      if (device.rfind("input", 0) != 0) continue;
      const auto mask = sysfs_.readText("/sys/class/input/" + device + "/capabilities/sw");
      if (mask && reportsLidSwitch(*mask)) return true;
    }
  }
  const auto lids = sysfs_.list("/proc/acpi/button/lid");
  return lids && !lids->empty();
}

std::optional<PropertyValue> LinuxPowerRegistry::property(std::uint32_t service,
                                                          const std::string& name) {
  if (service != kRootDomainHandle || name != "AppleClamshellState") return std::nullopt;
  // logind reports an open lid on a machine without one: that is no reading.
  if (!hasLidSwitch()) return std::nullopt;
  const std::optional<bool> closed = readLid(bus_).closed();
  if (!closed) return std::nullopt;
  return PropertyValue(*closed);
}

}  // namespace dravik::platform::linuxhost
