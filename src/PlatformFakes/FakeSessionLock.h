#pragma once
// In-memory console session lock for unit tests: counts the requests and can refuse them.
//
//   FakeSessionLock lock;
//   lock.setShouldFail(true);   // every request throws std::runtime_error
//   EXPECT_EQ(lock.requests(), 1);
//
// A refused request is counted too. Thread-safe.

#include <mutex>
#include <stdexcept>

#include "Platform/SessionLock.h"

namespace dravik::platform {

class FakeSessionLock : public SessionLock {
 public:
  static constexpr const char* kRefused = "session lock refused";

  void setShouldFail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void lockConsoleSession() override {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (fail_) throw std::runtime_error(kRefused);
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  int requests_ = 0;
};

}  // namespace dravik::platform
