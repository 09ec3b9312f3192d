#pragma once
// A private system bus for tests: a dbus-daemon of type system in a temporary directory,
// python-dbusmock services on it, and calls on the mocks' control interface.
//
// Construction starts the bus and points DBUS_SYSTEM_BUS_ADDRESS at it; destruction kills
// every process it started and removes the directory. Waits are generous and bounded; a
// failure to start throws. Used from the test's main thread only.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace dravik::platform::linuxhost::testing {

// Why the bus tests cannot run here (no dbus-daemon, no python3 with dbusmock); absent
// when they can.
std::optional<std::string> missingBusTools();

using MockValue = std::variant<bool, double, std::uint32_t, std::string>;

class TestSystemBus {
 public:
  TestSystemBus();
  TestSystemBus(const TestSystemBus&) = delete;
  TestSystemBus& operator=(const TestSystemBus&) = delete;
  ~TestSystemBus();

  const std::string& directory() const { return directory_; }
  pid_t daemonPid() const { return processes_.front(); }

  // Starts `python3 -m dbusmock --system -t <name>` and waits until it owns `service`.
  pid_t startMock(const std::string& templateName, const std::string& service);
  pid_t startLogind();  // the logind mock listing real holders' pids
  pid_t startUPower();

  // org.freedesktop.DBus.Mock calls on a mock's object.
  void addProperty(const std::string& service, const std::string& path,
                   const std::string& interface, const std::string& name, const MockValue& value);
  // UpdateProperties: changes a property's value (to any type).
  void updateProperty(const std::string& service, const std::string& path,
                      const std::string& interface, const std::string& name,
                      const MockValue& value);
  void addMethod(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& name, const std::string& in, const std::string& out,
                 const std::string& code);
  // Calls a method on a mock (one added by addMethod, say) with these arguments.
  void callMethod(const std::string& service, const std::string& path, const std::string& interface,
                  const std::string& member, const std::string& signature,
                  const std::vector<MockValue>& arguments) {
    call(service, path, interface, member, signature, arguments, std::nullopt);
  }
  // logind's AddSeat: a seat with no active session.
  void addSeat(const std::string& seat);
  // logind's AddSession; the seat is made when missing and the session made its active one.
  void addSession(const std::string& id, const std::string& seat, std::uint32_t uid,
                  const std::string& user, bool active);
  // The systemd mock of TestSystemdTemplate.py: a unit whose unit file is in `state`.
  void addUnitFile(const std::string& unit, const std::string& state);
  // The polkitd mock: the actions it authorises from now on (it refuses all others).
  void setPolkitAllowed(const std::vector<std::string>& actions);

 private:
  // Sends a control call built on the control connection and frees it; throws naming
  // `member` when the mock refuses it or does not answer.
  void send(sd_bus_message* message, const std::string& member);
  void call(const std::string& service, const std::string& path, const std::string& interface,
            const std::string& member, const std::string& signature,
            const std::vector<MockValue>& arguments, const std::optional<MockValue>& variant);

  std::string directory_;
  std::string address_;
  std::vector<pid_t> processes_;
  sd_bus* control_ = nullptr;
};

// Runs `body` in a forked child that holds what it takes until killed; returns once the
// child has written one byte to the pipe it is given (or has died). The child never returns
// and dies with this process.
pid_t forkHolder(void (*body)(int readyFd, const std::string& argument),
                 const std::string& argument);

// A forkHolder body: takes a logind lock as another program ("Other program") given as
// "what|mode", or "what|mode|why" (the reason "testing" otherwise), and holds it until the
// process dies.
void holdLogindLock(int readyFd, const std::string& argument);

// Polls `done` every 20 ms for up to 30 s; true once it held.
bool eventually(const std::function<bool()>& done);

}  // namespace dravik::platform::linuxhost::testing
