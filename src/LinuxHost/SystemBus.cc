/*
 * Wraps one sd-bus connection to the system bus behind a single mutex. Each public method locks,
 * gets or rebuilds the connection through connection(), builds a call with newCall(), sends it
 * with send() and unpacks the reply. Any failed send drops the connection, so the next public call
 * reconnects from scratch. Signal watching shares that same connection: watchSignals() installs
 * match slots kept in watches_, their callbacks count into signals_, and takeSignals() drains the
 * socket and hands back that count. The private helpers take no lock themselves; the public
 * methods hold mutex_ around them.
 */
#include "LinuxHost/SystemBus.h"

#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <utility>

namespace dravik::platform::linuxhost {
namespace {

using Clock = std::chrono::steady_clock;

// Microseconds left before `deadline`, clamped at zero so that a deadline already past never
// becomes a huge unsigned wait. For example, a deadline 40 ms ahead gives 40000.
std::uint64_t usecUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

// Frees an sd_bus_error on every path.
struct BusError {
  // SD_BUS_ERROR_NULL starts the error unset, so the destructor may free it even when no call ever
  // filled it.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

}  // namespace

// Compares each colon-separated segment whole, so a prefix never matches. For what
// "sleep:shutdown" and operation "shutdown": "sleep" fails, `rest` becomes "shutdown", find gives
// npos, and substr(0, npos) matches. The operation "shut" would return false.
bool Inhibitor::names(std::string_view operation) const {
  std::string_view rest = what;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // substr(0, npos) yields the whole remainder, so the last segment is compared before the npos
    // check ends the loop.
    if (rest.substr(0, colon) == operation) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool Inhibitor::isDesktopLidLock() const {
  // Naming both keys is enough whatever else the list holds. The second shape needs `what` to be
  // exactly the lid switch alone, so "handle-lid-switch:sleep" with that reason is false.
  if (names("handle-power-key") && names("handle-suspend-key")) return true;
  return what == "handle-lid-switch" && why == "Multiple displays attached";
}

void SystemBus::MessageDeleter::operator()(sd_bus_message* message) const {
  sd_bus_message_unref(message);
}

SystemBus::SystemBus() = default;

// drop() releases the slots and the connection; no lock is taken here.
SystemBus::~SystemBus() { drop(); }

void SystemBus::drop() {
  // Each match's slot holds a reference to the connection: let them go first.
  for (const auto& watch : watches_) sd_bus_slot_unref(watch->slot);
  // The SignalWatch objects freed here are the slots' userdata, which is why the slots must be
  // released first.
  watches_.clear();
  // Flushing first writes out any queued outgoing messages before the connection closes.
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

// Reuses bus_ only while it is still open. Otherwise it drops the old connection, which also
// discards every signal watch, and drives a fresh one by hand until authentication completes. On
// failure it returns null and leaves bus_ null, so the next call retries.
sd_bus* SystemBus::connection() {
  if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return bus_;
  drop();
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  // sd_bus_call would wait without bound for the authentication to finish: wait here
  // instead, within the same budget as a call.
  const Clock::time_point deadline = Clock::now() + kCallTimeout;
  for (;;) {
    const int ready = sd_bus_is_ready(bus);
    if (ready > 0) break;
    if (ready < 0 || Clock::now() >= deadline) {
      sd_bus_close_unref(bus);
      return nullptr;
    }
    // A positive result means some work was done, so the loop checks readiness again at once; 0
    // means it must wait on the socket.
    int progress = sd_bus_process(bus, nullptr);
    if (progress < 0) {
      sd_bus_close_unref(bus);
      return nullptr;
    }
    if (progress == 0 && sd_bus_wait(bus, usecUntil(deadline)) < 0) {
      sd_bus_close_unref(bus);
      return nullptr;
    }
  }
  // bus_ is set only once the connection is ready, so a half-made connection is never reused.
  bus_ = bus;
  return bus_;
}

// Connects on demand and returns null when there is no connection or the call cannot be built.
SystemBus::Message SystemBus::newCall(const std::string& service, const std::string& path,
                                      const std::string& interface, const std::string& member) {
  sd_bus* bus = connection();
  if (bus == nullptr) return nullptr;
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, service.c_str(), path.c_str(), interface.c_str(),
                                     member.c_str()) < 0) {
    return nullptr;
  }
  return Message(call);
}

SystemBus::Message SystemBus::send(sd_bus_message* call, std::chrono::milliseconds timeout,
                                   CallFailure* failure) {
  // Uses bus_ directly, so a newCall() in the same locked section must have connected first.
  if (bus_ == nullptr) return nullptr;
  BusError error;
  sd_bus_message* reply = nullptr;
  // The timeout is converted for sd_bus_call: kCallTimeout's 250 ms becomes 250000 µs.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const int r = sd_bus_call(bus_, call, static_cast<std::uint64_t>(usec), &error.error, &reply);
  if (r < 0) {
    if (failure != nullptr) {
      // sd-bus reports a timeout or a lost connection as an errno error of its own making.
      const bool replied = sd_bus_error_is_set(&error.error) != 0 && r != -ETIMEDOUT &&
                           r != -ECONNRESET && r != -ENOTCONN;
      // The name is kept only for a real error reply, such as a service's access-denied error. A
      // timeout leaves the name empty and sets the message "no answer in time".
      failure->name = replied && error.error.name != nullptr ? error.error.name : "";
      failure->message = error.error.message != nullptr ? error.error.message : "";
      if (r == -ETIMEDOUT) failure->message = "no answer in time";
    }
    // A late answer must not be taken for the reply to a later call: start afresh.
    drop();
    return nullptr;
  }
  return Message(reply);
}

SystemBus::Message SystemBus::getProperty(const BusObject& object, const std::string& name,
                                          const char* signature) {
  // Calls Properties.Get(interface, name) and returns the reply positioned inside the variant,
  // ready for a single read of the value.
  Message call = newCall(object.service, object.path, "org.freedesktop.DBus.Properties", "Get");
  if (!call) return nullptr;
  if (sd_bus_message_append(call.get(), "ss", object.interface.c_str(), name.c_str()) < 0) {
    return nullptr;
  }
  Message reply = send(call.get());
  if (!reply) return nullptr;
  // Entering the variant fails when it holds any other type.
  if (sd_bus_message_enter_container(reply.get(), 'v', signature) <= 0) return nullptr;
  return reply;
}

std::optional<bool> SystemBus::boolProperty(const BusObject& object, const std::string& name) {
  std::lock_guard lock(mutex_);
  Message reply = getProperty(object, name, "b");
  int value = 0;
  // sd-bus reads a D-Bus boolean into an int, not a bool.
  if (!reply || sd_bus_message_read_basic(reply.get(), 'b', &value) <= 0) return std::nullopt;
  return value != 0;
}

std::optional<double> SystemBus::doubleProperty(const BusObject& object, const std::string& name) {
  std::lock_guard lock(mutex_);
  Message reply = getProperty(object, name, "d");
  double value = 0;
  if (!reply || sd_bus_message_read_basic(reply.get(), 'd', &value) <= 0) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> SystemBus::uint32Property(const BusObject& object,
                                                       const std::string& name) {
  std::lock_guard lock(mutex_);
  Message reply = getProperty(object, name, "u");
  std::uint32_t value = 0;
  if (!reply || sd_bus_message_read_basic(reply.get(), 'u', &value) <= 0) return std::nullopt;
  return value;
}

std::optional<std::string> SystemBus::stringProperty(const BusObject& object,
                                                     const std::string& name) {
  std::lock_guard lock(mutex_);
  Message reply = getProperty(object, name, "s");
  const char* value = nullptr;
  // `value` points into the reply, so it is copied into a std::string while `reply` is still
  // alive.
  if (!reply || sd_bus_message_read_basic(reply.get(), 's', &value) <= 0) return std::nullopt;
  return std::string(value);
}

std::optional<std::pair<std::string, std::string>> SystemBus::stringAndPathProperty(
    const BusObject& object, const std::string& name) {
  std::lock_guard lock(mutex_);
  Message reply = getProperty(object, name, "(so)");
  const char* text = nullptr;
  const char* path = nullptr;
  // Reading with "(so)" enters and leaves the struct in one call, and checks both member types.
  if (!reply || sd_bus_message_read(reply.get(), "(so)", &text, &path) <= 0) return std::nullopt;
  return std::pair<std::string, std::string>(text, path);
}

std::optional<std::pair<std::uint32_t, std::string>> SystemBus::uint32AndPathProperty(
    const BusObject& object, const std::string& name) {
  std::lock_guard lock(mutex_);
  Message reply = getProperty(object, name, "(uo)");
  std::uint32_t number = 0;
  const char* path = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "(uo)", &number, &path) <= 0) {
    return std::nullopt;
  }
  return std::pair<std::uint32_t, std::string>(number, path);
}

// Reads the "(ssssuu)" array entry by entry until the read returns 0 at its end. An empty array
// gives an empty vector, while one malformed entry makes the whole result absent rather than
// partial.
std::optional<std::vector<Inhibitor>> SystemBus::listInhibitors() {
  std::lock_guard lock(mutex_);
  Message call = newCall(kLogindService, kLogindPath, kLogindManager, "ListInhibitors");
  if (!call) return std::nullopt;
  Message reply = send(call.get());
  if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)") <= 0) {
    return std::nullopt;
  }
  std::vector<Inhibitor> inhibitors;
  for (;;) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    const int r =
        sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    // The strings point into the reply, so they are copied into the Inhibitor before the reply is
    // freed.
    inhibitors.push_back(Inhibitor{what, who, why, mode, uid, pid});
  }
  return inhibitors;
}

UniqueFd SystemBus::inhibit(const std::string& what, const std::string& who, const std::string& why,
                            const std::string& mode) {
  std::lock_guard lock(mutex_);
  Message call = newCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
  if (!call) return UniqueFd();
  if (sd_bus_message_append(call.get(), "ssss", what.c_str(), who.c_str(), why.c_str(),
                            mode.c_str()) < 0) {
    return UniqueFd();
  }
  Message reply = send(call.get());
  int fd = -1;
  if (!reply || sd_bus_message_read_basic(reply.get(), 'h', &fd) <= 0) return UniqueFd();
  // The descriptor belongs to the message: keep a duplicate of our own.
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

bool SystemBus::suspend() {
  std::lock_guard lock(mutex_);
  Message call = newCall(kLogindService, kLogindPath, kLogindManager, "Suspend");
  // Not interactive: a daemon has nobody to ask for a password.
  if (!call || sd_bus_message_append(call.get(), "b", 0) < 0) return false;
  return static_cast<bool>(send(call.get()));
}

std::optional<CallFailure> SystemBus::call(const BusObject& object, const std::string& member,
                                           std::chrono::milliseconds timeout,
                                           const MessageFunction& append,
                                           const MessageFunction& read) {
  std::lock_guard lock(mutex_);
  Message call = newCall(object.service, object.path, object.interface, member);
  // The failures are checked in order: connecting, building the arguments, sending, then reading.
  if (!call) return CallFailure{"", "the system bus cannot be reached"};
  if (append(call.get()) < 0) return CallFailure{"", "the call cannot be built"};
  CallFailure failure;
  Message reply = send(call.get(), timeout, &failure);
  if (!reply) {
    // A lost connection may report neither a name nor a message, so the failure is still given
    // some text.
    if (failure.name.empty() && failure.message.empty()) failure.message = "no answer";
    return failure;
  }
  // `read` returns 0 when the reply holds another type, and that counts as a failure as well.
  if (read(reply.get()) <= 0) return CallFailure{"", "the answer has an unexpected type"};
  return std::nullopt;
}

std::vector<std::string> SystemBus::watchSignals(const std::vector<std::string>& rules) {
  std::lock_guard lock(mutex_);
  sd_bus* bus = connection();
  // Without a connection every rule is returned as not added.
  if (bus == nullptr) return rules;
  const auto onSignal = [](sd_bus_message*, void* data, sd_bus_error*) -> int {
    // The callbacks are captureless lambdas used as C function pointers, so they reach this object
    // through the watch's `bus` field.
    ++static_cast<SignalWatch*>(data)->bus->signals_;
    return 0;
  };
  const auto onInstalled = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
    auto* watch = static_cast<SignalWatch*>(data);
    watch->answered = true;
    watch->failed = sd_bus_message_is_method_error(reply, nullptr) > 0;
    return 0;
  };
  std::vector<SignalWatch*> added;
  std::vector<std::string> failed;
  for (const std::string& rule : rules) {
    // Each watch lives on the heap, so its address, given to sd-bus as userdata, stays fixed while
    // watches_ grows.
    auto watch = std::make_unique<SignalWatch>();
    watch->bus = this;
    watch->rule = rule;
    if (sd_bus_add_match_async(bus, &watch->slot, rule.c_str(), onSignal, onInstalled,
                               watch.get()) < 0) {
      failed.push_back(rule);
      continue;
    }
    added.push_back(watch.get());
    watches_.push_back(std::move(watch));
  }
  // The bus answers each AddMatch; wait for the answers, within the budget of a call.
  const Clock::time_point deadline = Clock::now() + kCallTimeout;
  const auto allAnswered = [&] {
    for (const SignalWatch* watch : added) {
      if (!watch->answered) return false;
    }
    return true;
  };
  while (!allAnswered()) {
    const int progress = sd_bus_process(bus, nullptr);
    if (progress < 0) {
      // A failed process() drops the connection along with watches from earlier calls, so every
      // rule is reported as failed.
      drop();
      return rules;
    }
    if (progress > 0) continue;
    // At the deadline, any watch still unanswered is treated as failed in the sweep below.
    if (Clock::now() >= deadline || sd_bus_wait(bus, usecUntil(deadline)) < 0) break;
  }
  for (auto it = watches_.begin(); it != watches_.end();) {
    SignalWatch& watch = **it;
    // Only watches added by this call are judged. For rules A and B where B gets an error reply,
    // the call returns {B} and watches_ keeps A.
    if (std::find(added.begin(), added.end(), &watch) != added.end() &&
        (!watch.answered || watch.failed)) {
      failed.push_back(watch.rule);
      sd_bus_slot_unref(watch.slot);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  return failed;
}

int SystemBus::descriptor() {
  std::lock_guard lock(mutex_);
  // Never connects; the descriptor can change after a reconnect, so it is re-read after
  // watchSignals().
  return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1;
}

std::string SystemBus::uniqueName() {
  std::lock_guard lock(mutex_);
  const char* name = nullptr;
  // Reports only an existing connection and never connects.
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &name) < 0 || name == nullptr) return "";
  return name;
}

int SystemBus::takeSignals() {
  std::lock_guard lock(mutex_);
  if (bus_ == nullptr) return -1;
  for (;;) {
    // Dispatches queued messages without waiting; each matched signal increments signals_ through
    // its callback. A result of 0 means the queue is empty.
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      drop();
      signals_ = 0;
      return -1;
    }
    if (r == 0) break;
  }
  // Checked after draining, since the peer hanging up may only show once the queued input has been
  // processed.
  if (sd_bus_is_open(bus_) <= 0) {
    drop();
    signals_ = 0;
    return -1;
  }
  // Returns the count and resets it under the lock. Two signals give 2, then the next call gives
  // 0.
  return std::exchange(signals_, 0);
}

}  // namespace dravik::platform::linuxhost
