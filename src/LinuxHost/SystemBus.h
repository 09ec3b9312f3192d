#pragma once
// One connection to the system bus (sd-bus; DBUS_SYSTEM_BUS_ADDRESS names a private one) and
// the few typed calls the Linux host backend makes over it.
//
// Every call is bounded by kCallTimeout, connecting included. Any failure (no bus, no such
// service, a timeout, an error reply, an answer of another type) gives an absent result; no
// operation throws. A broken connection is dropped and made again on the next call.
// Thread-safe: one mutex serialises the connection's use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UniqueFd.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace dravik::platform::linuxhost {

// Well inside the one-second windows the callers work in.
inline constexpr std::chrono::milliseconds kCallTimeout{250};

inline constexpr const char* kLogindService = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kLogindSessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* kUPowerService = "org.freedesktop.UPower";
inline constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
inline constexpr const char* kUPowerInterface = "org.freedesktop.UPower";
// UPower's composite battery, the one the desktop shows, and its interface.
inline constexpr const char* kUPowerDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
inline constexpr const char* kUPowerDeviceInterface = "org.freedesktop.UPower.Device";

// One entry of logind's ListInhibitors.
struct Inhibitor {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const Inhibitor&, const Inhibitor&) = default;

  // True when the colon-separated `what` list names `operation` ("sleep", ...).
  bool names(std::string_view operation) const;
  // A desktop power manager's own lid lock, held for as long as it runs because it acts on the
  // lid itself: the power-event lock of KDE's, XFCE's and MATE's power managers, which names
  // the power and suspend keys besides the lid switch, or Cinnamon's (csd-power), which names
  // the lid switch alone and gives "Multiple displays attached" as its reason whatever
  // displays there are.
  bool isDesktopLidLock() const;
};

// Why a call made with SystemBus::call() failed: the error reply's D-Bus name and message, or
// an empty name when no usable answer came (no bus, a timeout, a reply of another type).
struct CallFailure {
  std::string name;
  std::string message;
};

// A D-Bus object's address: service, object path, interface.
struct BusObject {
  std::string service;
  std::string path;
  std::string interface;
};

class SystemBus {
 public:
  SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;
  ~SystemBus();

  // A property read with org.freedesktop.DBus.Properties.Get; absent unless the value has
  // exactly the expected D-Bus type.
  std::optional<bool> boolProperty(const BusObject& object, const std::string& name);
  std::optional<double> doubleProperty(const BusObject& object, const std::string& name);
  std::optional<std::uint32_t> uint32Property(const BusObject& object, const std::string& name);
  std::optional<std::string> stringProperty(const BusObject& object, const std::string& name);
  // A "(so)" or "(uo)" property: the object path, and the string or number before it.
  std::optional<std::pair<std::string, std::string>> stringAndPathProperty(const BusObject& object,
                                                                           const std::string& name);
  std::optional<std::pair<std::uint32_t, std::string>> uint32AndPathProperty(
      const BusObject& object, const std::string& name);

  // logind's inhibitor locks; absent when they cannot be listed.
  std::optional<std::vector<Inhibitor>> listInhibitors();
  // Takes a logind inhibitor lock; the descriptor that holds it, or an invalid one.
  UniqueFd inhibit(const std::string& what, const std::string& who, const std::string& why,
                   const std::string& mode);
  // logind's Manager.Suspend(false): true once logind has answered without an error. A call
  // that timed out may still be carried out later; it is never sent again.
  bool suspend();

  // A method call of the caller's making, bounded by `timeout` (connecting stays bounded by
  // kCallTimeout). `append` adds the arguments and `read` takes the reply apart; each
  // returns a negative errno on failure, and `read` 0 when the reply holds something else.
  // No value when the call succeeded and its reply was read. Neither function may keep the
  // message it is given.
  using MessageFunction = std::function<int(sd_bus_message*)>;
  std::optional<CallFailure> call(const BusObject& object, const std::string& member,
                                  std::chrono::milliseconds timeout, const MessageFunction& append,
                                  const MessageFunction& read);

  // Signals, on a connection kept for them alone (a call made on it would take signals off
  // the socket while it waits, and a poll of the descriptor would then miss them).
  // Subscribes to the signals each sd-bus match rule names, connecting first and waiting
  // for the bus to confirm within kCallTimeout; returns the rules it could not add.
  std::vector<std::string> watchSignals(const std::vector<std::string>& rules);
  // The connection's descriptor, readable when a message may be waiting; -1 without one.
  int descriptor();
  // Takes every message waiting, without blocking: the number of watched signals among
  // them, or -1 when the connection is lost (it is then dropped; nothing is watched).
  int takeSignals();
  // This connection's unique name on the bus; empty without a connection.
  std::string uniqueName();

 private:
  struct MessageDeleter {
    void operator()(sd_bus_message* message) const;
  };
  using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

  // The connection, made (and waited for, within the timeout) when there is none.
  sd_bus* connection();
  void drop();
  // Sends `call` and waits for its reply within `timeout`; null on any failure, described in
  // `failure` when given.
  Message send(sd_bus_message* call, std::chrono::milliseconds timeout = kCallTimeout,
               CallFailure* failure = nullptr);
  Message newCall(const std::string& service, const std::string& path, const std::string& interface,
                  const std::string& member);
  // The reply to Properties.Get, entered into its variant when it holds `signature`.
  Message getProperty(const BusObject& object, const std::string& name, const char* signature);

  // One subscribed match rule: its slot, and the bus's answer to it.
  struct SignalWatch {
    SystemBus* bus = nullptr;
    std::string rule;
    sd_bus_slot* slot = nullptr;
    bool answered = false;
    bool failed = false;
  };

  std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  std::vector<std::unique_ptr<SignalWatch>> watches_;
  int signals_ = 0;  // watched signals seen since the last takeSignals()
};

}  // namespace dravik::platform::linuxhost
