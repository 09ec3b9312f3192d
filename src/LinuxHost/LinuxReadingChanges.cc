/*
 * Gathers bus signals and lid switch device records into one epoll descriptor that the caller
 * waits on and then drains. subscribe() must run first: it creates the epoll set and registers the
 * bus connection under tag 0 and each device under its index plus one. It returns the names of
 * sources that could not be watched. drain() polls without blocking, counts bus signals, reads
 * device records, and drops any source that fails, naming it in lost.
 */
#include "LinuxHost/LinuxReadingChanges.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace dravik::platform::linuxhost {
namespace {

// epoll tags: the bus, else the device's index plus one.
constexpr std::uint64_t kBusTag = 0;

// Matches only PropertiesChanged from that sender and path whose first argument, the changed
// interface, is the one given.
std::string propertiesChangedRule(const char* service, const char* path, const char* interface) {
  return std::string("type='signal',sender='") + service + "',path='" + path +
         "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='" +
         interface + "'";
}

}  // namespace

std::vector<std::string> readingChangeRules() {
  return {propertiesChangedRule(kUPowerService, kUPowerPath, kUPowerInterface),
          propertiesChangedRule(kLogindService, kLogindPath, kLogindManager)};
}

LinuxReadingChanges::LinuxReadingChanges(std::unique_ptr<LidSwitches> switches)
    : switches_(std::move(switches)) {}

bool LinuxReadingChanges::add(int fd, std::uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void LinuxReadingChanges::remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

std::vector<std::string> LinuxReadingChanges::subscribe() {
  std::vector<std::string> unavailable;
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  // Without epoll nothing can be watched, so this single entry names every source, and drain()
  // returns empty notices.
  if (!epoll_) return {std::string("every source: epoll: ") + std::strerror(errno)};

  for (const std::string& rule : bus_.watchSignals(readingChangeRules())) {
    unavailable.push_back("the system bus signal " + rule);
  }
  const int busFd = bus_.descriptor();
  if (busFd >= 0 && add(busFd, kBusTag)) busFd_ = busFd;
  // The general bus entry is added only when no failed rule already names the bus.
  if (busFd_ < 0 && unavailable.empty()) unavailable.push_back("the system bus");

  std::string why;
  devices_ = switches_->open(why);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // A device epoll rejects is closed in place, so the other devices keep indices that match
    // their tags.
    if (!add(devices_[i].get(), i + 1)) devices_[i].reset();
  }
  if (devices_.empty()) unavailable.push_back(why);

  bool watching = busFd_ >= 0;
  for (const UniqueFd& device : devices_) watching = watching || device.valid();
  // With no source registered the epoll descriptor is closed, so descriptor() gives -1.
  if (!watching) epoll_.reset();
  return unavailable;
}

DrainedNotices LinuxReadingChanges::drain() {
  DrainedNotices drained;
  if (!epoll_) return drained;
  epoll_event events[16];
  // A zero timeout never blocks; at most 16 sources are handled per call, and the rest stay ready
  // for the next call.
  const int ready = ::epoll_wait(epoll_.get(), events, 16, 0);
  for (int i = 0; i < ready; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kBusTag) {
      if (busFd_ < 0) continue;
      const int signals = bus_.takeSignals();
      // A negative count means the bus connection failed; it leaves the set and is not watched
      // again.
      if (signals < 0) {
        remove(busFd_);
        busFd_ = -1;
        drained.lost.push_back("the system bus");
      } else if (signals > 0) {
        drained.changed = true;
      }
      continue;
    }
    UniqueFd& device = devices_[tag - 1];
    if (!device) continue;
    // Whole records only: a device hands them out whole, a pipe may not, so a short tail is
    // read as the change it may be part of.
    input_event records[64];
    // Reads until EAGAIN so that the descriptor is quiet after drain; this loop ends only because
    // the descriptors are nonblocking.
    for (;;) {
      const ssize_t n = ::read(device.get(), records, sizeof records);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {  // gone (ENODEV) or closed
        remove(device.get());
        device.reset();
        drained.lost.push_back("a lid switch device");
        break;
      }
      const std::size_t whole = static_cast<std::size_t>(n) / sizeof(input_event);
      // With 24-byte records, a 40-byte read holds one whole record and a 16-byte tail, and the
      // tail alone sets changed.
      if (mayTellOfLidChange(records, whole) || static_cast<std::size_t>(n) % sizeof(input_event)) {
        drained.changed = true;
      }
    }
  }
  return drained;
}

}  // namespace dravik::platform::linuxhost
