/*
 * FakeMainQueue is a FIFO deque. FakeGlobalQueue keeps unsorted items, each with a due time and a
 * posting order, and runDue repeatedly removes the earliest. Both take an item under the mutex and
 * run it after unlocking, so work may post more. Queue time moves only inside runDue.
 */
#include "PlatformFakes/FakeQueues.h"

#include <algorithm>

namespace dravik::platform {

void FakeMainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  ++posted_;
}

bool FakeMainQueue::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    // The item is moved out and popped before unlocking, so work that calls post() does not
    // deadlock.
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  // An empty function is still consumed and counted as run.
  if (work) work();
  return true;
}

std::size_t FakeMainQueue::runAll() {
  std::size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

std::size_t FakeMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t FakeMainQueue::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void FakeGlobalQueue::postAfter(double seconds, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  delays_.push_back(seconds);
  // A negative delay is due at the current time; delays_ keeps the raw value.
  items_.push_back(Item{now_ + std::max(seconds, 0.0), nextOrder_++, std::move(work)});
}

std::size_t FakeGlobalQueue::advance(double seconds) {
  double until = 0;
  {
    std::lock_guard lock(mutex_);
    until = now_ + std::max(seconds, 0.0);
  }
  // Items due exactly at `until` run, because runDue stops only on due > until.
  return runDue(until, false);
}

std::size_t FakeGlobalQueue::runAll() { return runDue(0, true); }

std::size_t FakeGlobalQueue::runDue(double until, bool everything) {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      auto next = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        // Ties on due time fall back to posting order, so equal delays run first in, first out.
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
      if (next == items_.end() || (!everything && next->due > until)) {
        // After runAll, now_ stays at the last item's due time.
        if (!everything) now_ = std::max(now_, until);
        return ran;
      }
      // The max keeps time from moving backwards when an item was already due before now_.
      now_ = std::max(now_, next->due);
      work = std::move(next->work);
      items_.erase(next);
    }
    if (work) work();
    ++ran;
  }
}

std::size_t FakeGlobalQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

double FakeGlobalQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::vector<double> FakeGlobalQueue::delays() const {
  std::lock_guard lock(mutex_);
  return delays_;
}

}  // namespace dravik::platform
