/*
 * Keeps power assertions as systemd-logind idle inhibitor locks, each stored in held_ under a
 * nonzero id with its own timeout and renewal time. create() takes the lock over the bus before
 * locking mutex_, then records it. setProperty(), release() and exists() each run lapseExpired()
 * under mutex_ before answering, so a lapsed assertion is already gone. A watcher thread started
 * in the constructor also lapses assertions when they are due, and stops when the destructor sets
 * stopping_ and joins it.
 */
#include "LinuxHost/LinuxPowerAssertions.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "LinuxHost/LinuxReturn.h"

namespace dravik::platform::linuxhost {
namespace {

// Longest the watcher sleeps before checking deadlines again, even when no timed assertion is
// held.
constexpr double kLongestWatchSeconds = 1.0;

// Integers and reals both count as seconds; any other variant gives nullopt, which callers turn
// into a bad argument.
std::optional<double> number(const AssertionValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return static_cast<double>(*integer);
  }
  if (const auto* real = std::get_if<double>(&value)) return *real;
  return std::nullopt;
}

// Gives otherwise both when the key is missing and when its value is not a string.
std::string text(const AssertionProperties& properties, const std::string& key,
                 const std::string& otherwise) {
  auto found = properties.find(key);
  if (found == properties.end()) return otherwise;
  const auto* value = std::get_if<std::string>(&found->second);
  return value != nullptr ? *value : otherwise;
}

}  // namespace

double boottimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

LinuxPowerAssertions::LinuxPowerAssertions(std::function<double()> now) : now_(std::move(now)) {
  watcher_ = std::thread([this] { watch(); });
}

LinuxPowerAssertions::~LinuxPowerAssertions() {
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ so the watcher cannot miss it between testing the flag and starting to
    // wait; the notify then wakes it, and join waits for its last pass.
    stopping_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

void LinuxPowerAssertions::lapseExpired() {
  const double now = now_();
  for (auto it = held_.begin(); it != held_.end();) {
    const Held& held = it->second;
    // Only lapsing assertions with a positive timeout expire: renewedAt 10 and timeout 5 expire
    // once now reaches 15, while a zero or negative timeout never expires.
    if (held.lapses && held.timeout && *held.timeout > 0 && now - held.renewedAt >= *held.timeout) {
      it = held_.erase(it);  // closes the lock
    } else {
      ++it;
    }
  }
}

void LinuxPowerAssertions::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lapseExpired();
    double wait = kLongestWatchSeconds;
    const double now = now_();
    for (const auto& [id, held] : held_) {
      if (held.lapses && held.timeout && *held.timeout > 0) {
        // Sleeps until the nearest deadline, floored at zero and capped at one second: renewedAt
        // 10, timeout 5 and now 14.6 give 0.4, and now 12 gives 1.
        wait = std::min(wait, std::max(0.0, held.renewedAt + *held.timeout - now));
      }
    }
    // create, setProperty and the destructor notify changed_, so a new or shortened deadline, or a
    // stop, is seen without waiting out the sleep.
    changed_.wait_for(lock, std::chrono::duration<double>(wait));
  }
}

std::int32_t LinuxPowerAssertions::create(const AssertionProperties& properties,
                                          std::uint32_t* id) {
  auto type = properties.find("AssertType");
  if (type == properties.end() || !std::holds_alternative<std::string>(type->second)) {
    return kReturnBadArgument;
  }
  Held held;
  if (auto timeout = properties.find("TimeoutSeconds"); timeout != properties.end()) {
    held.timeout = number(timeout->second);
    if (!held.timeout || !std::isfinite(*held.timeout)) return kReturnBadArgument;
  }
  held.lapses = text(properties, "TimeoutAction", "") == "TimeoutActionRelease";
  // The bus call runs before mutex_ is taken, so a slow logind blocks neither other calls nor the
  // watcher.
  held.lock = bus_.inhibit("idle", text(properties, "AssertName", "Quellan"),
                           std::get<std::string>(type->second), "block");
  if (!held.lock) return kReturnError;
  std::lock_guard lock(mutex_);
  lapseExpired();
  held.renewedAt = now_();
  std::uint32_t made = nextId_++;
  // Id 0 is skipped when the counter wraps, so no assertion is given id 0.
  if (made == 0) made = nextId_++;
  held_.emplace(made, std::move(held));
  *id = made;
  changed_.notify_all();
  return 0;
}

std::int32_t LinuxPowerAssertions::setProperty(std::uint32_t id, const std::string& key,
                                               const AssertionValue& value) {
  std::lock_guard lock(mutex_);
  lapseExpired();
  auto found = held_.find(id);
  if (found == held_.end()) return kReturnNotFound;
  if (key == "TimeoutSeconds") {
    const std::optional<double> seconds = number(value);
    if (!seconds || !std::isfinite(*seconds)) return kReturnBadArgument;
    found->second.timeout = seconds;
    // Setting TimeoutSeconds again, even to the same value, restarts the deadline, which is how a
    // lapsing assertion is renewed.
    found->second.renewedAt = now_();
    changed_.notify_all();
  } else if (key == "TimeoutAction") {
    const auto* action = std::get_if<std::string>(&value);
    found->second.lapses = action != nullptr && *action == "TimeoutActionRelease";
    changed_.notify_all();
  }
  // Keys other than the two timeout ones are accepted and ignored.
  return 0;
}

std::int32_t LinuxPowerAssertions::release(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  lapseExpired();
  // An id whose assertion has just lapsed reports not found, because lapseExpired runs first.
  return held_.erase(id) == 1 ? 0 : kReturnNotFound;
}

bool LinuxPowerAssertions::exists(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  lapseExpired();
  return held_.contains(id);
}

}  // namespace dravik::platform::linuxhost
