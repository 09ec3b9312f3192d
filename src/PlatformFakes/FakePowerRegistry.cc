/*
 * Simulates the root power domain. matchRootDomain and open hand out fixed handles, while close
 * and release only record what was given back. property reads a map from name to value. Each
 * PowerRegistry call appends a tag to calls_ in order. setPropertyAfterReads stages a change that
 * property applies at the end of a countdown of reads. All state sits under one mutex.
 */
#include "PlatformFakes/FakePowerRegistry.h"

namespace dravik::platform {

void FakePowerRegistry::setMatchFails(bool fails) {
  std::lock_guard lock(mutex_);
  matchFails_ = fails;
}

void FakePowerRegistry::setOpenResult(std::int32_t code) {
  std::lock_guard lock(mutex_);
  openResult_ = code;
}

void FakePowerRegistry::setProperty(const std::string& name, PropertyValue value) {
  std::lock_guard lock(mutex_);
  properties_[name] = std::move(value);
}

void FakePowerRegistry::removeProperty(const std::string& name) {
  std::lock_guard lock(mutex_);
  properties_.erase(name);
}

void FakePowerRegistry::setPropertyAfterReads(const std::string& name,
                                              std::optional<PropertyValue> value, int reads) {
  std::lock_guard lock(mutex_);
  // Staging again for the same name replaces any pending change and its countdown.
  pending_[name] = PendingChange{std::move(value), reads};
}

int FakePowerRegistry::matchCalls() const {
  std::lock_guard lock(mutex_);
  return matchCalls_;
}

int FakePowerRegistry::openCalls() const {
  std::lock_guard lock(mutex_);
  return openCalls_;
}

std::vector<std::uint32_t> FakePowerRegistry::closedConnections() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::uint32_t> FakePowerRegistry::releasedServices() const {
  std::lock_guard lock(mutex_);
  return released_;
}

int FakePowerRegistry::propertyReads(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = reads_.find(name);
  return found == reads_.end() ? 0 : found->second;
}

std::vector<std::string> FakePowerRegistry::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::uint32_t FakePowerRegistry::matchRootDomain() {
  std::lock_guard lock(mutex_);
  ++matchCalls_;
  calls_.push_back("match");
  // The call is counted and recorded even when it is switched to fail.
  return matchFails_ ? 0 : kRootService;
}

std::int32_t FakePowerRegistry::open(std::uint32_t service, std::uint32_t* connection) {
  std::lock_guard lock(mutex_);
  ++openCalls_;
  calls_.push_back("open");
  // The service check comes before openResult_, so a forced code applies only to kRootService;
  // `*connection` is left untouched on every failure.
  if (service != kRootService) return static_cast<std::int32_t>(0xe00002c2);  // bad argument
  if (openResult_ != 0) return openResult_;
  *connection = kConnection;
  return 0;
}

void FakePowerRegistry::close(std::uint32_t connection) {
  std::lock_guard lock(mutex_);
  calls_.push_back("close");
  closed_.push_back(connection);
}

void FakePowerRegistry::release(std::uint32_t service) {
  std::lock_guard lock(mutex_);
  calls_.push_back("release");
  released_.push_back(service);
}

std::optional<PropertyValue> FakePowerRegistry::property(std::uint32_t service,
                                                         const std::string& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("property " + name);
  // The read is counted before the service check, so reads through a wrong service still count.
  ++reads_[name];
  // A wrong service does not advance any pending countdown.
  if (service != kRootService) return std::nullopt;
  std::optional<PropertyValue> value;
  // The value is copied before the pending change applies, so the read that ends the countdown
  // still returns the old value.
  if (auto found = properties_.find(name); found != properties_.end()) value = found->second;
  if (auto pending = pending_.find(name); pending != pending_.end()) {
    // With reads 2, the first read brings it to 1 and the second to 0, applying the change; only
    // the third read sees it. With reads 0 or less, the change applies at the next read.
    if (--pending->second.readsLeft <= 0) {
      if (pending->second.value) {
        properties_[name] = *pending->second.value;
      } else {
        properties_.erase(name);
      }
      pending_.erase(pending);
    }
  }
  return value;
}

}  // namespace dravik::platform
