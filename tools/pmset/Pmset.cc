// The simulated MacBook's pmset: `-g` prints the power settings report, `-a disablesleep
// 0|1` changes the "SleepDisabled" setting (root only), `sleepnow` asks the Mac to sleep.
//
// It finds its machine from its own location (<root>/usr/bin/pmset), never from the
// environment: the daemon starts it with a fixed three-variable environment. Faults set in
// the machine's state change how it behaves (see docs/simulated-machine.md).

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SimulatedMacBook/MachineState.h"

namespace {

using dravik::platform::sim::Machine;
using dravik::platform::sim::MachineState;

// Printed whole to stderr, with exit status 1, for any argument list parseArguments rejects.
constexpr std::string_view kUsage =
    "usage: pmset -g\n"
    "       pmset -a disablesleep 0|1\n"
    "       pmset sleepnow\n";
// The install path below the machine root; machineRootFromSelf strips this suffix from the
// executable's path.
constexpr std::string_view kSelf = "/usr/bin/pmset";

enum class Command { kReport, kDisableSleep, kSleepNow };

// disabled is read only for kDisableSleep.
struct Invocation {
  Command command = Command::kReport;
  bool disabled = false;
};

// Accepts exactly three argument lists. Any extra or missing argument, or a value other than "0"
// or "1", gives nullopt; for example, {"-a", "disablesleep", "2"} is rejected.
std::optional<Invocation> parseArguments(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && args[0] == "-g") return Invocation{Command::kReport, false};
  if (args.size() == 1 && args[0] == "sleepnow") return Invocation{Command::kSleepNow, false};
  if (args.size() == 3 && args[0] == "-a" && args[1] == "disablesleep" &&
      (args[2] == "0" || args[2] == "1")) {
    return Invocation{Command::kDisableSleep, args[2] == "1"};
  }
  return std::nullopt;
}

// Loops over partial writes and retries on EINTR. On any other error it returns quietly, leaving
// the rest unwritten.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes a single "pmset: ..." line to stderr and exits with status 1.
[[noreturn]] void fail(std::string_view message) {
  std::string line = "pmset: " + std::string(message) + "\n";
  writeAll(STDERR_FILENO, line);
  std::exit(1);
}

// <root> from <root>/usr/bin/pmset.
std::string machineRootFromSelf() {
  // /proc/self/exe gives the path of the running program, independent of argv[0]. readlink does
  // not add a terminator, so n sets the length. If n fills the buffer, the path may be cut short,
  // so that is treated as failure. For example, /tmp/m/usr/bin/pmset gives /tmp/m.
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0 || static_cast<std::size_t>(n) >= path.size()) fail("cannot find its own program");
  path.resize(static_cast<std::size_t>(n));
  if (path.size() < kSelf.size() ||
      path.compare(path.size() - kSelf.size(), kSelf.size(), kSelf) != 0) {
    fail("not installed at <machine root>" + std::string(kSelf) + " (runs from " + path + ")");
  }
  return path.substr(0, path.size() - kSelf.size());
}

// Splits the seconds into whole seconds and nanoseconds; for example, 0.3 becomes 0 s and
// 300000000 ns. nanosleep writes the time left back into remaining, so an interrupted sleep
// resumes instead of starting over.
void sleepSeconds(double seconds) {
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Pads the key to 21 columns after a leading space, so values line up; a key of 21 or more
// characters gets one space. "standby" (7 characters) gets 14 spaces, and "Sleep On Power Button"
// (21 characters) gets one.
std::string settingLine(std::string_view key, std::string_view value) {
  std::string line = " " + std::string(key);
  line.append(key.size() < 21 ? 21 - key.size() : 1, ' ');
  return line + std::string(value) + "\n";
}

// The SleepDisabled line uses two tabs instead of padding. With invalidUtf8, a line of bytes that
// are not valid UTF-8 goes before it and another after the settings, while the SleepDisabled line
// itself is left intact.
std::string report(const Machine& machine, bool invalidUtf8) {
  std::string text = "System-wide power settings:\n";
  if (invalidUtf8) text += " ComputerName\t\xff\xfeMacBook\xc3\x28\n";
  text += " SleepDisabled\t\t" + std::string(machine.pmsetSleepDisabled ? "1" : "0") + "\n";
  text += "Currently in use:\n";
  text += settingLine("standby", "1");
  text += settingLine("Sleep On Power Button", "1");
  text += settingLine("hibernatefile", "/var/vm/sleepimage");
  text += settingLine("powernap", "1");
  text += settingLine("networkoversleep", "0");
  text += settingLine("disksleep", "10");
  text += settingLine("sleep", "1");
  text += settingLine("hibernatemode", "3");
  text += settingLine("ttyskeepawake", "1");
  text += settingLine("displaysleep", "10");
  text += settingLine("tcpkeepalive", "1");
  text += settingLine("lowpowermode", "0");
  text += settingLine("womp", "0");
  if (invalidUtf8) text += " lidwake\xe2\x82             1\n";
  return text;
}

// Exactly `bytes` bytes: `text` cut short, or followed by filler lines that carry no setting.
std::string resized(std::string text, std::uint64_t bytes) {
  // When the text is long enough, it is cut to the first `bytes` bytes, even mid-line.
  if (text.size() >= bytes) return text.substr(0, bytes);
  // Each filler line is '#', then x's, then a newline, at most 80 bytes. When one byte is left, a
  // bare newline is added. For example, with 81 bytes of room: fill is 78, giving an 80-byte line,
  // then "\n".
  while (text.size() < bytes) {
    std::uint64_t room = bytes - text.size();
    if (room == 1) {
      text += "\n";
    } else {
      std::uint64_t fill = std::min<std::uint64_t>(room, 80) - 2;
      text += "#" + std::string(fill, 'x') + "\n";
    }
  }
  return text;
}

}  // namespace

// Steps run in order: parse the arguments, check privilege, locate and read the machine, apply the
// hang, fork-child and exit-status faults, then carry out the command and resize its output.
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto invocation = parseArguments(args);
  if (!invocation) {
    writeAll(STDERR_FILENO, kUsage);
    return 1;
  }
  // Only -g may run without root, and this is checked before the machine is located.
  if (invocation->command != Command::kReport && ::geteuid() != 0) fail("must be run as root");

  MachineState state(machineRootFromSelf());
  Machine machine;
  try {
    machine = state.read();
  } catch (const std::exception& error) {
    fail(std::string("cannot read the machine state: ") + error.what());
  }
  const auto& faults = machine.faults;

  // Hangs before any output or state change. SIGTERM is ignored, so only SIGKILL ends it.
  if (faults.pmsetHang) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  // The parent carries on normally, while the child keeps the write end of stdout open for the
  // configured seconds, so a reader sees no end of file until the child exits.
  if (faults.pmsetForkChild) {
    pid_t child = ::fork();
    if (child == 0) {
      // Holds the inherited standard output open, as a stray helper process would.
      ::close(STDIN_FILENO);
      ::close(STDERR_FILENO);
      sleepSeconds(*faults.pmsetForkChild);
      ::_exit(0);
    }
  }

  std::string output;
  // Returns the fault's status before the command runs, so nothing changes. The output-size fault
  // is not applied on this path.
  if (faults.pmsetExitStatus) {
    // Refused: nothing changes, but a report is still written, so a caller that reads the
    // output of a failed run would be caught out.
    if (invocation->command == Command::kReport) output = report(machine, faults.pmsetInvalidUtf8);
    writeAll(STDOUT_FILENO, output);
    return *faults.pmsetExitStatus;
  }

  try {
    switch (invocation->command) {
      case Command::kReport:
        output = report(machine, faults.pmsetInvalidUtf8);
        break;
      case Command::kDisableSleep:
        // Passes the current simulated time, from which the root-domain lag fault is measured.
        state.update([&](Machine& m) {
          dravik::platform::sim::pmsetSetSleepDisabled(m, invocation->disabled,
                                                       dravik::platform::sim::continuousNow(m));
        });
        break;
      case Command::kSleepNow:
        state.update([](Machine& m) { dravik::platform::sim::requestSleep(m); });
        output = "Sleeping now...\n";
        break;
    }
  } catch (const std::exception& error) {
    fail(std::string("cannot change the machine state: ") + error.what());
  }
  // Also applies to disablesleep, whose normal output is empty, so its output becomes filler only.
  if (faults.pmsetOutputBytes) output = resized(std::move(output), *faults.pmsetOutputBytes);
  writeAll(STDOUT_FILENO, output);
  return 0;
}
