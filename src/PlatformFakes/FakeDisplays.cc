/*
 * Implements a fake display source for tests. The setters store, under one mutex, the display
 * list, a forced result code for each call and optional counts that override the real ones.
 * onlineDisplayList serves two calls: a null `ids` is the counting call, and a buffer makes it the
 * listing call. Each call bumps its own counter before it checks its forced code. isBuiltin looks
 * ids up in the same list.
 */
#include "PlatformFakes/FakeDisplays.h"

#include <algorithm>

namespace dravik::platform {

void FakeDisplays::setDisplays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeDisplays::setCountCallResult(std::int32_t code) {
  std::lock_guard lock(mutex_);
  countResult_ = code;
}

void FakeDisplays::setListCallResult(std::int32_t code) {
  std::lock_guard lock(mutex_);
  listResult_ = code;
}

void FakeDisplays::setReportedCount(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mutex_);
  reportedCount_ = count;
}

void FakeDisplays::setListedCount(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mutex_);
  listedCount_ = count;
}

int FakeDisplays::countCalls() const {
  std::lock_guard lock(mutex_);
  return countCalls_;
}

int FakeDisplays::listCalls() const {
  std::lock_guard lock(mutex_);
  return listCalls_;
}

std::int32_t FakeDisplays::onlineDisplayList(std::uint32_t maxDisplays, std::uint32_t* ids,
                                             std::uint32_t* count) {
  std::lock_guard lock(mutex_);
  if (ids == nullptr) {
    ++countCalls_;
    // A forced nonzero code returns before `*count` is written, so the caller's count keeps its
    // old value, but the call is still counted.
    if (countResult_ != 0) return countResult_;
    *count = reportedCount_.value_or(static_cast<std::uint32_t>(displays_.size()));
    return 0;
  }
  ++listCalls_;
  if (listResult_ != 0) return listResult_;
  // For example, maxDisplays 1 with displays {1, 5} fills only id 1 and reports 1, unless
  // listedCount_ overrides the count.
  const auto filled = std::min<std::size_t>(maxDisplays, displays_.size());
  for (std::size_t i = 0; i < filled; ++i) ids[i] = displays_[i].id;
  *count = listedCount_.value_or(static_cast<std::uint32_t>(filled));
  return 0;
}

bool FakeDisplays::isBuiltin(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  for (const auto& display : displays_) {
    // If ids repeat, the first match wins; an unknown id falls through to false.
    if (display.id == id) return display.builtin;
  }
  return false;
}

}  // namespace dravik::platform
