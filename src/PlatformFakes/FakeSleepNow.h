#pragma once
// In-memory "sleep now" for unit tests: counts the requests and can refuse them.
//
//   FakeSleepNow sleepNow;
//   sleepNow.setShouldFail(true);   // every request throws std::runtime_error
//   EXPECT_EQ(sleepNow.requests(), 1);
//
// A refused request is counted too. Thread-safe.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Platform/SleepNow.h"

namespace dravik::platform {

class FakeSleepNow : public SleepNow {
 public:
  static constexpr const char* kRefused = "sleep request refused";

  void setShouldFail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // Runs `work` at every request that is not refused (for instance to put a simulated
  // machine to sleep); empty stops.
  void onRequest(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    onRequest_ = std::move(work);
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void sleepNow() override {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (fail_) throw std::runtime_error(kRefused);
      work = onRequest_;
    }
    if (work) work();
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  int requests_ = 0;
  std::function<void()> onRequest_;
};

}  // namespace dravik::platform
