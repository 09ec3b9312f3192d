/*
 * Runs a private dbus-daemon from a temporary directory and points DBUS_SYSTEM_BUS_ADDRESS at it,
 * so both SystemBus and python-dbusmock use it as the system bus. A control connection, opened
 * once the daemon answers, polls for mock names and drives the mocks through their
 * org.freedesktop.DBus.Mock methods. The children are tied to this process's life, and the
 * destructor kills them newest first before removing the directory. forkHolder() and
 * holdLogindLock() hold a logind inhibitor lock from a separate process through a SystemBus of its
 * own.
 */
#include "LinuxHost/TestSystemBus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "LinuxHost/SystemBus.h"

// Passed to posix_spawnp so each child inherits this process's environment.
extern char** environ;

namespace dravik::platform::linuxhost::testing {
namespace {

// Ten seconds in microseconds, the bound for every control-connection call.
constexpr std::uint64_t kControlTimeoutUsec = 10'000'000;

// Spawns `argv` with a PATH lookup, sends its stdout and stderr to /dev/null, waits for it and
// returns its exit status. It returns -1 when spawning or waiting fails or the child dies by a
// signal.
int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A python3 that can import dbusmock: the system's first (a user-installed interpreter on
// PATH may lack the Debian package), then whichever PATH gives.
std::optional<std::string> dbusmockPython() {
  // The first candidate whose `import dbusmock` exits 0 wins; none gives nullopt.
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    if (runQuietly({candidate, "-c", "import dbusmock"}) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

std::string findDaemon() {
  for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
    // The first executable candidate is returned; an empty string means none was found.
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

void appendValue(sd_bus_message* message, const MockValue& value) {
  int r = 0;
  // The value's own type chooses the D-Bus type, and a bool is widened to int as sd-bus expects
  // for 'b'.
  if (const auto* flag = std::get_if<bool>(&value)) {
    r = sd_bus_message_append(message, "b", static_cast<int>(*flag));
  } else if (const auto* real = std::get_if<double>(&value)) {
    r = sd_bus_message_append(message, "d", *real);
  } else if (const auto* number = std::get_if<std::uint32_t>(&value)) {
    r = sd_bus_message_append(message, "u", *number);
  } else {
    r = sd_bus_message_append(message, "s", std::get<std::string>(value).c_str());
  }
  if (r < 0) throw std::runtime_error("cannot build a mock call");
}

// Must choose the same type as appendValue, since it names the variant that appendValue then
// fills.
const char* typeOf(const MockValue& value) {
  if (std::holds_alternative<bool>(value)) return "b";
  if (std::holds_alternative<double>(value)) return "d";
  if (std::holds_alternative<std::uint32_t>(value)) return "u";
  return "s";
}

// Starts a program that dies with this process (so a crashed test leaves no bus or mock
// behind), its standard output into `output` when given.
pid_t startChild(const std::vector<std::string>& argv, const std::string& output = "") {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The parent's pid is taken before fork so the child can tell whether the parent died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (!output.empty()) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // The CLOEXEC descriptor is closed at exec, but its dup2 copy on descriptor 1 stays open.
      if (fd >= 0) ::dup2(fd, 1);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Asks the bus daemon whether `name` has an owner; any failed call counts as not owned, so callers
// polling this keep waiting.
bool nameHasOwner(sd_bus* bus, const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name.c_str());
  sd_bus_error_free(&error);
  int owned = 0;
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  return r >= 0 && owned != 0;
}

}  // namespace

// Gives a reason to skip bus tests, or nullopt when both the daemon and dbusmock are present.
std::optional<std::string> missingBusTools() {
  if (findDaemon().empty()) return "dbus-daemon is not installed (scripts/setup.sh installs it)";
  if (!dbusmockPython()) {
    return "python3-dbusmock is not installed (scripts/setup.sh installs it)";
  }
  return std::nullopt;
}

// Polls `done` every 20 ms for up to 30 s, always at least once, and returns true as soon as it
// holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Makes the directory, writes a system-type config that listens on a socket inside it with a
// policy allowing everything, exports the address, starts the daemon, and waits until a connection
// can see org.freedesktop.DBus owned. It throws when any step fails.
TestSystemBus::TestSystemBus() {
  char pattern[] = "/tmp/dravik-bus-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  const std::string socket = directory_ + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  const std::string config = directory_ + "/system.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)"
      << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  // The variable is set before the daemon starts, so every later sd_bus_open_system call in this
  // process reaches this bus.
  processes_.push_back(
      startChild({findDaemon(), "--config-file=" + config, "--nofork", "--nopidfile"}));
  const bool up = eventually([&] {
    // The socket's existence is checked first, so no connection is tried before the daemon
    // listens.
    if (!std::filesystem::exists(socket)) return false;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    if (!nameHasOwner(bus, "org.freedesktop.DBus")) {
      sd_bus_close_unref(bus);
      return false;
    }
    // Only a connection that got an answer is kept; failed attempts were closed above.
    control_ = bus;
    return true;
  });
  if (!up) throw std::runtime_error("dbus-daemon did not come up");
}

// Closes the control connection, then kills and reaps children newest first so the mocks go before
// the daemon, then removes the directory, ignoring errors.
TestSystemBus::~TestSystemBus() {
  if (control_ != nullptr) sd_bus_flush_close_unref(control_);
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    ::kill(*it, SIGKILL);
    ::waitpid(*it, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

pid_t TestSystemBus::startMock(const std::string& templateName, const std::string& service) {
  const std::optional<std::string> python = dbusmockPython();
  if (!python) throw std::runtime_error("no python3 with dbusmock");
  // The mock logs every call on its standard output: keep that out of the test's.
  const pid_t pid = startChild({*python, "-m", "dbusmock", "--system", "-t", templateName},
                               directory_ + "/" + service + ".log");
  // Recorded before waiting, so the destructor still kills the mock when the wait throws.
  processes_.push_back(pid);
  if (!eventually([&] { return nameHasOwner(control_, service); })) {
    throw std::runtime_error("dbusmock did not take " + service);
  }
  return pid;
}

pid_t TestSystemBus::startLogind() {
  return startMock(DRAVIK_TEST_LOGIND_TEMPLATE, kLogindService);
}

pid_t TestSystemBus::startUPower() { return startMock("upower", kUPowerService); }

// Takes ownership of `message` and frees it and any reply. The error text is copied before the
// error is freed, then thrown with `member` on failure.
void TestSystemBus::send(sd_bus_message* message, const std::string& member) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(control_, message, kControlTimeoutUsec, &error, &reply);
  const std::string failure = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(message);
  if (r < 0) throw std::runtime_error(member + " on the mock failed: " + failure);
}

// Appends each argument whose signature character is b, u, s or d, then the optional variant. The
// value's own type chooses what is appended, so values must match `signature`. For example,
// addSession's "ssusb" appends id, seat, uid, user and active in that order.
void TestSystemBus::call(const std::string& service, const std::string& path,
                         const std::string& interface, const std::string& member,
                         const std::string& signature, const std::vector<MockValue>& arguments,
                         const std::optional<MockValue>& variant) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(control_, &message, service.c_str(), path.c_str(),
                                     interface.c_str(), member.c_str()) < 0) {
    throw std::runtime_error("cannot build a mock call");
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // `signature` must have at least as many characters as there are arguments.
    if (signature[i] == 'b' || signature[i] == 'u' || signature[i] == 's' || signature[i] == 'd') {
      appendValue(message, arguments[i]);
    }
  }
  if (variant) {
    sd_bus_message_open_container(message, 'v', typeOf(*variant));
    appendValue(message, *variant);
    sd_bus_message_close_container(message);
  }
  send(message, member);
}

void TestSystemBus::addProperty(const std::string& service, const std::string& path,
                                const std::string& interface, const std::string& name,
                                const MockValue& value) {
  // The value travels as the variant after the interface and property name.
  call(service, path, "org.freedesktop.DBus.Mock", "AddProperty", "ss", {interface, name}, value);
}

void TestSystemBus::updateProperty(const std::string& service, const std::string& path,
                                   const std::string& interface, const std::string& name,
                                   const MockValue& value) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(control_, &message, service.c_str(), path.c_str(),
                                     "org.freedesktop.DBus.Mock", "UpdateProperties") < 0) {
    throw std::runtime_error("cannot build a mock call");
  }
  sd_bus_message_append(message, "s", interface.c_str());
  // Builds a{sv} with a single entry, then closes the containers innermost first: variant, dict
  // entry, array.
  sd_bus_message_open_container(message, 'a', "{sv}");
  sd_bus_message_open_container(message, 'e', "sv");
  sd_bus_message_append(message, "s", name.c_str());
  sd_bus_message_open_container(message, 'v', typeOf(value));
  appendValue(message, value);
  sd_bus_message_close_container(message);
  sd_bus_message_close_container(message);
  sd_bus_message_close_container(message);
  send(message, "UpdateProperties");
}

void TestSystemBus::addMethod(const std::string& service, const std::string& path,
                              const std::string& interface, const std::string& name,
                              const std::string& in, const std::string& out,
                              const std::string& code) {
  // `code` is handed to the mock as the method's body.
  call(service, path, "org.freedesktop.DBus.Mock", "AddMethod", "sssss",
       {interface, name, in, out, code}, std::nullopt);
}

void TestSystemBus::addSeat(const std::string& seat) {
  call(kLogindService, kLogindPath, "org.freedesktop.DBus.Mock", "AddSeat", "s", {seat},
       std::nullopt);
}

void TestSystemBus::addSession(const std::string& id, const std::string& seat, std::uint32_t uid,
                               const std::string& user, bool active) {
  call(kLogindService, kLogindPath, "org.freedesktop.DBus.Mock", "AddSession", "ssusb",
       {id, seat, uid, user, active}, std::nullopt);
}

void TestSystemBus::addUnitFile(const std::string& unit, const std::string& state) {
  // Needs a systemd mock already owning org.freedesktop.systemd1; nothing here starts one.
  call("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Mock",
       "AddMockUnitFile", "ss", {unit, state}, std::nullopt);
}

void TestSystemBus::setPolkitAllowed(const std::vector<std::string>& actions) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(control_, &message, "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.DBus.Mock", "SetAllowed") < 0) {
    throw std::runtime_error("cannot build a mock call");
  }
  // An empty list sends an empty array.
  sd_bus_message_open_container(message, 'a', "s");
  for (const std::string& action : actions) sd_bus_message_append(message, "s", action.c_str());
  sd_bus_message_close_container(message);
  send(message, "SetAllowed");
}

// Forks a child that runs `body` and then pauses forever, so whatever it holds stays held. The
// parent blocks until the child writes a byte, or until the pipe closes because the child exited.
// The child is not recorded in any TestSystemBus; it dies with this process or when killed.
pid_t forkHolder(void (*body)(int readyFd, const std::string& argument),
                 const std::string& argument) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::close(ready[0]);
    body(ready[1], argument);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // An interrupted read is retried; data or end-of-file both end the wait.
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

// `argument` is "what|mode|why", with why optional. "sleep|block|busy" gives what "sleep", mode
// "block" and why "busy". For "sleep|delay", `second` is npos, so the mode substring runs to the
// end ("delay") and why becomes "testing".
void holdLogindLock(int readyFd, const std::string& argument) {
  const std::size_t bar = argument.find('|');
  const std::size_t second = argument.find('|', bar + 1);
  const std::string why =
      second == std::string::npos ? std::string("testing") : argument.substr(second + 1);
  auto* bus = new SystemBus();  // the lock is held until the process dies
  auto* lock = new UniqueFd(bus->inhibit(argument.substr(0, bar), "Other program", why,
                                         argument.substr(bar + 1, second - bar - 1)));
  (void)lock;
  (void)!::write(readyFd, "x", 1);
}

}  // namespace dravik::platform::linuxhost::testing
