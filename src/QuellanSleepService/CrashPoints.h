#pragma once
// Crash points: named places on the way to changing and restoring the sleep setting where
// a test can make the daemon die (SIGKILL) to prove that the journal brings the original
// setting back at the next start. The shipped daemon passes them with NoCrashPoints and
// never looks at a file; only the test build of the daemon (compiled with
// DRAVIK_TEST_CRASH_POINTS, never installed) arms them from a file.
//
//   after-journal-save   the journal is durable, sleep not yet disabled
//   before-disable       about to run the tool to disable sleep
//   after-disable        the tool ran, the change not yet confirmed
//   before-restore       about to write the original value back
//   after-restore        written back, not yet confirmed
//   before-journal-clear confirmed, the journal not yet removed

#include <string>
#include <string_view>

#ifdef DRAVIK_TEST_CRASH_POINTS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "QuellanServiceCore/SleepSetting.h"

namespace quellan {

class CrashPoints {
 public:
  CrashPoints() = default;
  CrashPoints(const CrashPoints&) = delete;
  CrashPoints& operator=(const CrashPoints&) = delete;
  virtual ~CrashPoints() = default;
  virtual void reached(std::string_view name) = 0;
};

// The shipped daemon's crash points: nothing happens at any of them.
class NoCrashPoints : public CrashPoints {
 public:
  void reached(std::string_view) override {}
};

#ifdef DRAVIK_TEST_CRASH_POINTS
// Test builds only. Armed by a file holding one point's name; re-read at every point, so a
// test arms and disarms it while the daemon runs. Kills the process with SIGKILL at the
// armed point.
class FileCrashPoints : public CrashPoints {
 public:
  explicit FileCrashPoints(std::string path) : path_(std::move(path)) {}
  void reached(std::string_view name) override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return;
    std::string_view armed(buffer, static_cast<std::size_t>(n));
    while (!armed.empty() && (armed.back() == '\n' || armed.back() == ' ')) armed.remove_suffix(1);
    if (armed == name) ::raise(SIGKILL);
  }

 private:
  std::string path_;
};
#endif

// A SleepSetting that passes every call on and marks the crash points around writes.
class CrashPointSleepSetting : public SleepSetting {
 public:
  CrashPointSleepSetting(SleepSetting& inner, CrashPoints& points)
      : inner_(inner), points_(points) {}
  bool read() override { return inner_.read(); }
  void write(bool disabled) override;
  std::string keptDisabledBy() override { return inner_.keptDisabledBy(); }

 private:
  SleepSetting& inner_;
  CrashPoints& points_;
};

// A SleepJournalStore that passes every call on and marks the crash points around it.
class CrashPointJournalStore : public SleepJournalStore {
 public:
  CrashPointJournalStore(SleepJournalStore& inner, CrashPoints& points)
      : inner_(inner), points_(points) {}
  std::optional<SleepJournal> load() override { return inner_.load(); }
  void save(const SleepJournal& journal) override;
  void clear() override;

 private:
  SleepJournalStore& inner_;
  CrashPoints& points_;
};

}  // namespace quellan
