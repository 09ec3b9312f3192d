#pragma once
// DaemonTicker: the daemon's one-second timer on its main queue. It fires first at once,
// then every second. When the queue was held up past one or more firings (a blocking
// restoration, a slow tool), the missed firings are not made up: the timer fires once as
// soon as it can and goes on one second after that, as a dispatch timer does.
//
// Threading: lives on the main queue (the io_context's one thread); `fire` runs there.
// Lifetime: owned by the daemon's start-up; the io_context outlives it.

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <utility>

namespace quellan {

// When the firing due at `due` has run and it is now `now`: the next firing. It stays on the
// schedule while the schedule is still ahead; otherwise it comes one period after `now`.
inline std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration period) {
  const auto scheduled = due + period;
  return scheduled > now ? scheduled : now + period;
}

class DaemonTicker {
 public:
  static constexpr std::chrono::seconds kPeriod{1};

  DaemonTicker(asio::io_context& io, std::function<void()> fire,
               std::chrono::steady_clock::duration period = kPeriod)
      : timer_(io), fire_(std::move(fire)), period_(period) {}
  DaemonTicker(const DaemonTicker&) = delete;
  DaemonTicker& operator=(const DaemonTicker&) = delete;

  void start() {
    due_ = std::chrono::steady_clock::now();
    arm();
  }

 private:
  void arm() {
    timer_.expires_at(due_);
    timer_.async_wait([this](const std::error_code& error) {
      if (error) return;
      fire_();
      due_ = nextTick(due_, std::chrono::steady_clock::now(), period_);
      arm();
    });
  }

  asio::steady_timer timer_;
  std::function<void()> fire_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace quellan
