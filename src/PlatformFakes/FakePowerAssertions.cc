/*
 * Keeps live assertions in a map from id to properties and an optional uptime deadline. Every
 * operation and query except calls() and lapse() first runs expireLocked under the mutex. So a
 * clock-driven lapse shows up when the fake is next consulted, not when the clock moves. create
 * hands out rising ids from kFirstId, and setProperty recomputes the deadline when TimeoutSeconds
 * changes. Each create, setProperty, release and exists is appended to calls_, including failures.
 */
#include "PlatformFakes/FakePowerAssertions.h"

namespace dravik::platform {

void FakePowerAssertions::setCreateResult(std::int32_t code) {
  std::lock_guard lock(mutex_);
  createResult_ = code;
}

void FakePowerAssertions::setSetPropertyResult(std::int32_t code) {
  std::lock_guard lock(mutex_);
  setPropertyResult_ = code;
}

void FakePowerAssertions::setReleaseResult(std::int32_t code) {
  std::lock_guard lock(mutex_);
  releaseResult_ = code;
}

// Neither records a call nor expires others; erasing an unknown id does nothing.
void FakePowerAssertions::lapse(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
}

std::vector<FakePowerAssertions::Call> FakePowerAssertions::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::uint32_t> FakePowerAssertions::liveIds() {
  std::lock_guard lock(mutex_);
  expireLocked();
  std::vector<std::uint32_t> ids;
  // std::map iterates in key order, so ids come back ascending.
  for (const auto& [id, live] : live_) ids.push_back(id);
  return ids;
}

std::optional<AssertionProperties> FakePowerAssertions::properties(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  expireLocked();
  auto found = live_.find(id);
  if (found == live_.end()) return std::nullopt;
  return found->second.properties;
}

std::int32_t FakePowerAssertions::create(const AssertionProperties& properties, std::uint32_t* id) {
  std::lock_guard lock(mutex_);
  expireLocked();
  // A failing create keeps id 0 in the record and leaves `*id` unwritten.
  Call call{"create", 0, properties, {}, {}, createResult_};
  if (createResult_ == 0) {
    // Ids are never reused: after 101 is released, the next create still gets 102.
    call.id = nextId_++;
    live_[call.id] = Live{properties, deadlineLocked(properties)};
    *id = call.id;
  }
  calls_.push_back(call);
  return call.result;
}

std::int32_t FakePowerAssertions::setProperty(std::uint32_t id, const std::string& key,
                                              const AssertionValue& value) {
  std::lock_guard lock(mutex_);
  expireLocked();
  std::int32_t result = setPropertyResult_;
  if (result == 0) {
    auto found = live_.find(id);
    if (found == live_.end()) {
      // A forced setPropertyResult_ wins, so kNotFound is reported only when no code is forced.
      result = kNotFound;
    } else {
      found->second.properties[key] = value;
      // Only a TimeoutSeconds write restarts the timer, counted from the current uptime; changing
      // TimeoutAction alone keeps the old deadline.
      if (key == "TimeoutSeconds")
        found->second.deadline = deadlineLocked(found->second.properties);
    }
  }
  calls_.push_back(Call{"setProperty", id, {}, key, value, result});
  return result;
}

std::int32_t FakePowerAssertions::release(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  expireLocked();
  std::int32_t result = releaseResult_;
  // map::erase returns 1 when the id was live and 0 otherwise.
  if (result == 0) result = live_.erase(id) == 1 ? 0 : kNotFound;
  calls_.push_back(Call{"release", id, {}, {}, {}, result});
  return result;
}

bool FakePowerAssertions::exists(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  expireLocked();
  const bool found = live_.count(id) != 0;
  // The recorded result is 1 for found and 0 for not found, not a status code.
  calls_.push_back(Call{"exists", id, {}, {}, {}, found ? 1 : 0});
  return found;
}

void FakePowerAssertions::expireLocked() {
  if (clock_ == nullptr) return;
  const double now = clock_->uptimeSeconds();
  std::erase_if(live_, [now](const auto& entry) {
    // Inclusive: created at uptime 0 with 30 seconds, the assertion is gone once uptime reads
    // exactly 30.
    return entry.second.deadline && now >= *entry.second.deadline;
  });
}

std::optional<double> FakePowerAssertions::deadlineLocked(
    const AssertionProperties& properties) const {
  if (clock_ == nullptr) return std::nullopt;
  auto action = properties.find("TimeoutAction");
  auto timeout = properties.find("TimeoutSeconds");
  if (action == properties.end() || timeout == properties.end()) return std::nullopt;
  const auto* actionText = std::get_if<std::string>(&action->second);
  // The action must be a string equal to "TimeoutActionRelease"; any other value or type arms no
  // deadline.
  if (actionText == nullptr || *actionText != "TimeoutActionRelease") return std::nullopt;
  double seconds = 0;
  // A timeout may be a double or an int64; any other variant type arms no deadline.
  if (const auto* real = std::get_if<double>(&timeout->second)) {
    seconds = *real;
  } else if (const auto* whole = std::get_if<std::int64_t>(&timeout->second)) {
    seconds = static_cast<double>(*whole);
  } else {
    return std::nullopt;
  }
  // A zero or negative timeout never lapses.
  if (seconds <= 0) return std::nullopt;
  return clock_->uptimeSeconds() + seconds;
}

}  // namespace dravik::platform
