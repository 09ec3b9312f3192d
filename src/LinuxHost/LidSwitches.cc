/*
 * Finds the evdev devices that report SW_LID and filters the records read from them. open checks
 * the directory, then each event* entry's type, major number, owner and mode, and its EV_SW
 * capability bitmap. It returns the devices that pass, still open. mayTellOfLidChange then scans
 * records read from those devices.
 */
#include "LinuxHost/LidSwitches.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <utility>

namespace dravik::platform::linuxhost {
namespace {

constexpr unsigned kInputMajor = 13;

bool trustedByRoot(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & S_IWOTH) == 0;
}

// Whether the device's switch capabilities include the lid.
bool reportsLid(int fd) {
  // This holds one bit per switch code, rounded up to whole longs. If SW_MAX were 16 with 64-bit
  // longs, (16+1+63)/64 gives one word. Zero-initialised, so bits the kernel does not fill stay
  // clear.
  unsigned long bits[(SW_MAX + 1 + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))] =
      {};
  if (::ioctl(fd, EVIOCGBIT(EV_SW, sizeof bits), bits) < 0) return false;
  const std::size_t width = 8 * sizeof(unsigned long);
  return (bits[SW_LID / width] >> (SW_LID % width)) & 1UL;
}

}  // namespace

std::vector<UniqueFd> EvdevLidSwitches::open(std::string& why) {
  std::vector<UniqueFd> devices;
  // One directory descriptor serves fstat, fdopendir and openat, so every entry opened belongs to
  // the folder that passed the ownership check.
  UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!directory || ::fstat(directory.get(), &status) != 0 || !trustedByRoot(status)) {
    why = "no lid switch device: " + directory_ + " " +
          (directory ? "is not root's alone" : std::strerror(errno));
    return devices;
  }
  // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate and
  // directory stays usable by openat.
  DIR* listing = ::fdopendir(::dup(directory.get()));
  if (listing == nullptr) {
    why = "no lid switch device: " + directory_ + " " + std::strerror(errno);
    return devices;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
    UniqueFd fd(::openat(directory.get(), entry->d_name,
                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    // An entry that cannot be opened or statted is skipped rather than ending the scan.
    if (!fd || ::fstat(fd.get(), &status) != 0) continue;
    if (!S_ISCHR(status.st_mode) || major(status.st_rdev) != kInputMajor ||
        !trustedByRoot(status) || !reportsLid(fd.get())) {
      continue;
    }
    devices.push_back(std::move(fd));
  }
  ::closedir(listing);
  if (devices.empty()) why = "no lid switch device in " + directory_;
  return devices;
}

bool mayTellOfLidChange(const input_event* events, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i].type == EV_SW && events[i].code == SW_LID) return true;
    if (events[i].type == EV_SYN && events[i].code == SYN_DROPPED) return true;
  }
  return false;
}

}  // namespace dravik::platform::linuxhost
