#pragma once
// A Linux laptop for end-to-end tests of the daemon on the Linux host backend, run as root:
// a private system bus with mock logind and UPower (TestSystemBus), a temporary Linux root
// (DRAVIK_LINUX_ROOT) that the console user may enter, a fake sysfs tree inside it
// (DRAVIK_SYSFS_ROOT), the daemon started as root and programs run as the console user.
// Test-only; used from the test's main thread. Anything that cannot be set up throws; call
// missingBusTools() first to skip instead.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LinuxHost/TestSystemBus.h"
#include "tests/support/TestProcesses.h"

namespace dravik::platform::linuxhost::testing {

inline constexpr unsigned kConsoleUid = 501;
inline constexpr const char* kServiceSocketName = "Q7TX2KM9RZ.dravik.sleep-service.sock";

// Starts as a laptop on AC at 80 %, lid open, cool (40 °C), with its own panel only and
// user 501 at the console (seat0's active local session). Its root is a fresh directory,
// root's and 0755, removed with the laptop.
class LinuxLaptop {
 public:
  LinuxLaptop();
  LinuxLaptop(const LinuxLaptop&) = delete;
  LinuxLaptop& operator=(const LinuxLaptop&) = delete;
  ~LinuxLaptop();

  const std::string& root() const { return root_; }
  TestSystemBus& bus() { return *bus_; }
  // The logind mock's process (to stop it, as a logind that hangs).
  pid_t logindPid() const { return logind_; }

  // A file below the root (mode 0644), its folders made.
  void write(const std::string& path, const std::string& text);
  void setBattery(bool onBattery, double percent);
  void setLid(bool closed);

  // Makes these anchors (directories made by dravik-codesign) the ones trusted at
  // /usr/share/dravik/anchor.pub below the root.
  void trustAnchors(const std::vector<std::string>& anchorDirectories);
  // Installs a program and its signature as root's files (0755 and 0644) in `folder` below
  // the root, as a package would; returns the installed path.
  std::string install(const std::string& program, const std::string& folder = "/usr/local/bin");

  // The environment a program needs to serve or reach this laptop: DRAVIK_LINUX_ROOT,
  // DRAVIK_SYSFS_ROOT and DBUS_SYSTEM_BUS_ADDRESS.
  std::vector<std::string> environment() const;

  std::string socketPath() const;
  std::string journalPath() const;
  bool journalExists() const;
  // Whether logind lists the daemon's lid lock (kSleepLockWhat, block) under `pid`, or any
  // lock at all under it.
  bool holdsLidLock(pid_t pid) const;
  bool holdsAnyLock(pid_t pid) const;

 private:
  std::unique_ptr<TestSystemBus> bus_;
  pid_t logind_ = -1;
  std::string root_;
};

// A daemon program started as root for a laptop, DRAVIK_MACHINE unset, its standard output
// and error in <root>/daemon.log. Killed (SIGKILL) when it goes, if still running.
class LinuxDaemon {
 public:
  struct Options {
    // Runs first and execs the program with the rest of the command line (setpriv, say).
    std::vector<std::string> wrapper;
    // Added to the laptop's environment.
    std::vector<std::string> environment;
  };

  LinuxDaemon(LinuxLaptop& laptop, const std::string& program);
  LinuxDaemon(LinuxLaptop& laptop, const std::string& program, Options options);
  LinuxDaemon(const LinuxDaemon&) = delete;
  LinuxDaemon& operator=(const LinuxDaemon&) = delete;
  ~LinuxDaemon();

  // Waits until its socket takes connections (a socket file alone may be a dead daemon's);
  // false at once when the daemon ends first.
  bool ready();
  void signal(int signal);
  // Waits for the process to end; its raw wait status, or -1 on time-out.
  int wait(double seconds = 10.0);
  bool holdsLidLock() const { return laptop_.holdsLidLock(pid_); }
  // Its output so far, and how it ended once it has.
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  // Reaps the process if it has ended; true once it has.
  bool reaped();

  LinuxLaptop& laptop_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status, once reaped
};

// Whether a Unix stream socket at `path` takes connections now.
bool acceptsConnections(const std::string& path);

// A program speaking the probe client's line protocol (one command line in, one answer line
// out), running as the console user with only DRAVIK_LINUX_ROOT set.
class ConsoleClient : public dravik::testsupport::LineProtocolClient {
 public:
  ConsoleClient(const std::string& program, const std::string& linuxRoot);
};

// A program run as the console user (uid and gid 501, no supplementary groups) with exactly
// `environment`; its standard output and error go to one file. Killed (SIGKILL) when it goes,
// if still running.
class ConsoleProcess {
 public:
  ConsoleProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;
  ~ConsoleProcess();

  // Waits for the process to end; its exit status, or -1 on time-out or another end.
  int wait(double seconds = 30.0);
  std::string output() const;
  void signal(int number);

 private:
  std::string outputPath_;
  pid_t pid_ = -1;
};

// Runs `arguments` to completion as the console user with exactly `environment`; its exit
// status (-1 when it did not exit) and its standard output and error.
std::pair<int, std::string> runAsConsoleUser(const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment);

}  // namespace dravik::platform::linuxhost::testing
