#pragma once
// In-memory reading-change notices for unit tests: notify() makes the descriptor readable
// (an eventfd), drain() counts the drains and clears it.
//
//   FakeReadingChanges changes;
//   changes.setUnavailable({"lid switch"});   // subscribe() reports it, nothing is watched
//   changes.notify();                          // a reading may have changed
//   changes.notifyUnrelated();                 // readable, but nothing that tells of a change
//   changes.loseOnNextDrain("bus");            // the next drain() reports it lost

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ReadingChanges.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {

class FakeReadingChanges : public ReadingChanges {
 public:
  void setUnavailable(std::vector<std::string> sources) { unavailable_ = std::move(sources); }
  void loseOnNextDrain(std::string source) { lost_.push_back(std::move(source)); }

  std::vector<std::string> subscribe() override {
    ++subscriptions_;
    if (unavailable_.empty()) {
      fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    return unavailable_;
  }
  int descriptor() const override { return fd_.get(); }
  DrainedNotices drain() override {
    ++drains_;
    std::uint64_t count = 0;
    if (fd_.valid() && ::read(fd_.get(), &count, sizeof count) < 0) count = 0;
    return DrainedNotices{count > 0 && std::exchange(changed_, false), std::exchange(lost_, {})};
  }

  // A reading may have changed.
  void notify() {
    changed_ = true;
    wake();
  }
  // Something the source sends that tells of no change (another key of the same device).
  void notifyUnrelated() { wake(); }
  int subscriptions() const { return subscriptions_; }
  int drains() const { return drains_; }

 private:
  void wake() {
    const std::uint64_t one = 1;
    if (fd_.valid()) (void)::write(fd_.get(), &one, sizeof one);
  }

  UniqueFd fd_;
  bool changed_ = false;
  std::vector<std::string> unavailable_;
  std::vector<std::string> lost_;
  int subscriptions_ = 0;
  int drains_ = 0;
};

}  // namespace dravik::platform
