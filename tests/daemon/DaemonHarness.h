#pragma once
// Real processes on a temporary simulated MacBook: the daemon as root, clients as the
// console user. Test-only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "SimulatedMacBook/MachineState.h"
#include "SimulatedMacBook/SimMachine.h"
#include "tests/support/TestProcesses.h"

namespace quellan::e2e {

inline constexpr unsigned kConsoleUid = 501;

// Polls `condition` every 20 ms until it holds or `seconds` pass.
bool waitUntil(const std::function<bool()>& condition, double seconds = 5.0);

// What a process has used so far: its resident set (VmRSS, kB) and its CPU time (user +
// system, seconds). Zeros for what cannot be read.
struct ProcessUsage {
  long residentKb = 0;
  double cpuSeconds = 0;
};
ProcessUsage processUsage(pid_t pid);

// The run time of every thread of a process so far (each thread's schedstat, nanoseconds:
// finer than processUsage's 10 ms clock ticks) and how often its threads went to sleep
// (voluntary context switches). Threads that ended are not counted.
struct ThreadsUsage {
  double nanoseconds = 0;
  double voluntarySwitches = 0;
};
ThreadsUsage threadsUsage(pid_t pid);

// A machine with the build's pmset and its development code-signing anchor installed.
class TestMachine {
 public:
  TestMachine();
  const std::string& root() const { return machine_.root(); }
  dravik::platform::sim::MachineState& state() { return machine_.state(); }
  void change(const std::function<void(dravik::platform::sim::Machine&)>& change) {
    machine_.state().update(change);
  }
  // What pmset and the root domain say (both must agree for a setting to be trusted).
  bool sleepDisabled();
  std::string journalPath() const;
  bool journalExists() const;
  // Names of ".recovery-*" temporary files in the journal directory.
  int temporaryFiles() const;
  // Arms a crash point of the daemon's test build ("" disarms); the shipped daemon never
  // reads it.
  void armCrash(const std::string& point);
  // Installs a program the build made (and its signature) into the machine, as an
  // installation would: <root>/usr/local/bin/<name>, owned by root, mode 0755. Programs
  // that run as the console user run from there, so that no test depends on who may enter
  // the folders of the build tree. Returns the installed path (the same path again for a
  // program already inside the machine).
  std::string install(const std::string& program);

 private:
  dravik::platform::sim::TemporaryMachine machine_;
};

// Which daemon program runs: the one that ships, or the test build with crash points.
enum class DaemonBuild { kShipped, kCrashPoints };

// The daemon program, installed into `machine` and started from there as root, its output
// in a log file.
class DaemonProcess {
 public:
  // `environment` is added to the daemon's own (DRAVIK_MACHINE), as NAME=VALUE strings.
  explicit DaemonProcess(TestMachine& machine, DaemonBuild build = DaemonBuild::kShipped,
                         std::vector<std::string> environment = {});
  // Another daemon program (a stripped copy, say), installed into the machine likewise.
  DaemonProcess(TestMachine& machine, const std::string& program,
                std::vector<std::string> environment = {});
  ~DaemonProcess();  // SIGKILL if still running
  // Waits for the service socket to appear.
  bool ready();
  void signal(int signal);
  // Waits for the process to end; its raw wait status, or -1 on time-out.
  int wait(double seconds = 10.0);
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  TestMachine& machine_;
  std::string logPath_;
  pid_t pid_ = -1;
};

// A probe client (or another program speaking its line protocol) running as `uid`, from its
// installed copy in the machine (TestMachine::install).
// The probe client's line protocol, spoken by `program` (the probe client by default) as
// `uid` on the machine.
class ClientProcess : public dravik::testsupport::LineProtocolClient {
 public:
  ClientProcess(TestMachine& machine, const std::string& program = "", unsigned uid = kConsoleUid);
};

// Paths of the programs the build made.
std::string probeProgram();
std::string codesignProgram();
std::string devIdentityDirectory();

// Runs a program as root to completion; its exit status (-1 when it did not exit).
int run(const std::vector<std::string>& arguments);

}  // namespace quellan::e2e
