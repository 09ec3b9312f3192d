/*
 * Locks seat0's active session through logind. It reads seat0's ActiveSession property, which is a
 * session id and an object path, and then calls the Manager's LockSession with that id. Both calls
 * go through bus_. An unreadable property, a seat without a session and a failed call each end in
 * std::runtime_error.
 */
#include "LinuxHost/LinuxSessionLock.h"

#include <systemd/sd-bus.h>

#include <stdexcept>
#include <string>

namespace dravik::platform::linuxhost {
namespace {

const BusObject kSeat0{kLogindService, "/org/freedesktop/login1/seat/seat0",
                       "org.freedesktop.login1.Seat"};
const BusObject kManager{kLogindService, kLogindPath, kLogindManager};

}  // namespace

LinuxSessionLock::LinuxSessionLock() = default;

LinuxSessionLock::~LinuxSessionLock() = default;

void LinuxSessionLock::lockConsoleSession() {
  const auto active = bus_.stringAndPathProperty(kSeat0, "ActiveSession");
  if (!active) throw std::runtime_error("seat0's active session cannot be read");
  const std::string& id = active->first;
  // An empty id or the path "/" is how a seat without an active session reads, so no LockSession
  // call is sent.
  if (id.empty() || active->second == "/") throw std::runtime_error("seat0 has no active session");
  // The reply reader returns 1 without looking at the body, so any answer without an error counts
  // as done.
  const std::optional<CallFailure> failure = bus_.call(
      kManager, "LockSession", kCallTimeout,
      [&id](sd_bus_message* call) { return sd_bus_message_append(call, "s", id.c_str()); },
      [](sd_bus_message*) { return 1; });
  // The error name is put in front of logind's message when it sent one; otherwise the message
  // stands alone.
  if (failure) {
    // The session id and the error come from logind, not from a user.
    std::string why =
        failure->name.empty() ? failure->message : failure->name + ": " + failure->message;
    throw std::runtime_error("logind did not lock session " + id + " (" + why + ")");
  }
}

}  // namespace dravik::platform::linuxhost
