#include "SimulatedMacBook/SimReadingChanges.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <utility>

namespace dravik::platform::sim {

SimReadingChanges::SimReadingChanges() : SimReadingChanges(MachineState().root()) {}

SimReadingChanges::SimReadingChanges(std::string root) : state_(std::move(root)) {}

std::vector<std::string> SimReadingChanges::subscribe() {
  const std::string what = "the machine's state folder " + state_.directory();
  UniqueFd directory;
  try {
    // Checked like every folder a root program reads from: root's, nobody else may write.
    directory = state_.openDirectory();
  } catch (const std::exception& error) {
    return {what + ": " + error.what()};
  }
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return {what + ": inotify: " + std::strerror(errno)};
  // The folder just checked, by its descriptor: a link put in its place meanwhile is not
  // followed.
  const std::string path = "/proc/self/fd/" + std::to_string(directory.get());
  if (::inotify_add_watch(inotify.get(), path.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return {what + ": inotify: " + std::strerror(errno)};
  }
  inotify_ = std::move(inotify);
  return {};
}

DrainedNotices SimReadingChanges::drain() {
  DrainedNotices drained;
  if (!inotify_) return drained;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all taken
    // Every event is the same hint, an overflowed queue (IN_Q_OVERFLOW) too.
    drained.changed = true;
  }
  return drained;
}

}  // namespace dravik::platform::sim
