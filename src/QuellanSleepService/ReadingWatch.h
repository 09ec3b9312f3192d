#pragma once
// ReadingWatch: runs the daemon's check (the tick's own code) at once when the machine says
// a reading may have changed, so that a reopened lid ends the session without waiting for
// the one-second tick. The notice is a hint only: the check reads the lid and everything
// else through the usual seams, and the lease's rules are the tick's.
//
// Notices coalesce. However fast they come, notice-driven checks are at least kSpacing
// apart (a burst gives one check now and one when the spacing is up), so no source of
// notices can keep the main queue busy. Each burst is followed by one more check
// kFollowUp after the last one: a source that tells before the reading's own source has
// seen the change (the kernel's lid switch reaches the daemon and logind at the same time)
// still gets the change seen well before the next tick.
//
// Sources that cannot be subscribed, or are lost later, are logged once each; the tick
// stays the safety net for them and for firmware that never reports an opened lid.
//
// Threading: lives on the main queue (the io_context's one thread); `look` runs there.
// Lifetime: owned by the daemon's start-up; the io_context and the notices outlive it.

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "Platform/ReadingChanges.h"
#include "QuellanSleepService/DaemonLog.h"

namespace quellan {

class ReadingWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSpacing{10};
  static constexpr std::chrono::milliseconds kFollowUp{100};

  ReadingWatch(asio::io_context& io, dravik::platform::ReadingChanges& changes,
               DaemonLogger& logger, std::function<void()> look)
      : changes_(changes),
        logger_(logger),
        look_(std::move(look)),
        descriptor_(io),
        spaced_(io),
        followUp_(io) {}
  ReadingWatch(const ReadingWatch&) = delete;
  ReadingWatch& operator=(const ReadingWatch&) = delete;
  ~ReadingWatch() {
    // The descriptor belongs to the notices, not to us.
    if (descriptor_.is_open()) (void)descriptor_.release();
  }

  // Subscribes once and starts waiting for notices. False when nothing could be subscribed
  // (the tick alone then notices a change).
  bool start() {
    for (const std::string& source : changes_.subscribe()) {
      logger_.log(dravik::platform::LogLevel::kDefault,
                  "Reading changes not watched, checked once a second: %{public}s", source);
    }
    const int fd = changes_.descriptor();
    if (fd < 0) return false;
    std::error_code error;
    descriptor_.assign(fd, error);
    if (error) {
      logger_.log(dravik::platform::LogLevel::kError,
                  "Reading changes not watched, checked once a second: %{public}s",
                  error.message());
      return false;
    }
    wait();
    return true;
  }

 private:
  void wait() {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](const std::error_code& error) {
                             if (error) return;
                             noticed();
                             wait();
                           });
  }

  void noticed() {
    const dravik::platform::DrainedNotices drained = changes_.drain();
    for (const std::string& source : drained.lost) {
      logger_.log(dravik::platform::LogLevel::kError,
                  "Reading changes no longer watched, checked once a second: %{public}s", source);
    }
    if (!drained.changed) return;
    if (spacedPending_) return;  // the check already due takes this notice in
    const Clock::time_point earliest = lastLook_ + kSpacing;
    if (Clock::now() >= earliest) {
      lookNow();
      return;
    }
    spacedPending_ = true;
    spaced_.expires_at(earliest);
    spaced_.async_wait([this](const std::error_code& error) {
      if (error) return;
      spacedPending_ = false;
      lookNow();
    });
  }

  void lookNow() {
    lastLook_ = Clock::now();
    look_();
    // Re-armed by every notice-driven check: one follow-up after the last of a burst.
    followUp_.expires_after(kFollowUp);
    followUp_.async_wait([this](const std::error_code& error) {
      if (error) return;
      look_();
    });
  }

  dravik::platform::ReadingChanges& changes_;
  DaemonLogger& logger_;
  std::function<void()> look_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer spaced_;
  asio::steady_timer followUp_;
  bool spacedPending_ = false;
  Clock::time_point lastLook_{};
};

}  // namespace quellan
