#pragma once
// A notice that a reading of the machine (the lid above all) may have changed, so that its
// reader looks again now rather than at its next periodic look.
//
// A notice is only a hint: it carries no reading, and whoever gets it reads the machine
// through its usual seams. Notices coalesce: any number of changes before a drain() make one
// readable descriptor. A machine that cannot tell (or a source that cannot be subscribed) is
// no error: the reader's periodic look stays the safety net.
//
// Threading: one thread (the daemon's main queue) calls everything.

#include <string>
#include <vector>

namespace dravik::platform {

// What a drain took: whether any notice among it may tell of a change, and each source lost
// meanwhile (it gives no more notices; the periodic look still runs).
struct DrainedNotices {
  bool changed = false;
  std::vector<std::string> lost;
};

class ReadingChanges {
 public:
  ReadingChanges() = default;
  ReadingChanges(const ReadingChanges&) = delete;
  ReadingChanges& operator=(const ReadingChanges&) = delete;
  virtual ~ReadingChanges() = default;

  // Subscribes to every source of notices this machine has, once. Returns a description of
  // each source that could not be subscribed (empty when all were).
  virtual std::vector<std::string> subscribe() = 0;
  // A non-blocking descriptor, owned by this object, that is readable while a notice is
  // pending; -1 when nothing was subscribed.
  virtual int descriptor() const = 0;
  // Takes every pending notice; never blocks.
  virtual DrainedNotices drain() = 0;
};

}  // namespace dravik::platform
