// QuellanSleepService: the privileged daemon. Builds the platform objects of the machine it
// runs on (the simulated MacBook when DRAVIK_MACHINE is set, the Linux host otherwise) and
// hands them to the daemon.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CodeIdentity/SodiumCodeSigning.h"
#include "LinuxHost/LinuxClock.h"
#include "LinuxHost/LinuxDisplays.h"
#include "LinuxHost/LinuxPowerRegistry.h"
#include "LinuxHost/LinuxPowerSources.h"
#include "LinuxHost/LinuxReadingChanges.h"
#include "LinuxHost/LinuxSessionLock.h"
#include "LinuxHost/LinuxSleepNow.h"
#include "LinuxHost/LinuxSleepSetting.h"
#include "LinuxHost/LinuxSystemReadings.h"
#include "LinuxHost/ServiceManager.h"
#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/SimClock.h"
#include "SimulatedMacBook/SimDisplays.h"
#include "SimulatedMacBook/SimPowerRegistry.h"
#include "SimulatedMacBook/SimPowerSources.h"
#include "SimulatedMacBook/SimReadingChanges.h"
#include "SimulatedMacBook/SimSessionLock.h"
#include "SimulatedMacBook/SimSleepNow.h"
#include "SimulatedMacBook/SimSystemReadings.h"
#include "QuellanSleepService/DaemonLog.h"
#include "QuellanSleepService/DaemonMain.h"
#include "QuellanSleepService/RootJournal.h"

namespace {

unsigned effectiveUserId() { return static_cast<unsigned>(::geteuid()); }

#ifdef DRAVIK_TEST_CRASH_POINTS
// The test build only (never installed): crash points armed from a file.
using DaemonCrashPoints = quellan::FileCrashPoints;
// The test build's tick period in seconds, from DRAVIK_TEST_TICK_SECONDS (ignored for a
// program started with raised privileges): a test freezes the tick to show that a change
// the machine tells is acted on without it.
void setTestTickPeriod(quellan::DaemonPlatform& platform) {
  const char* seconds = ::secure_getenv("DRAVIK_TEST_TICK_SECONDS");
  if (seconds == nullptr) return;
  char* end = nullptr;
  const long value = std::strtol(seconds, &end, 10);
  if (end != seconds && *end == '\0' && value > 0 && value <= 86400) {
    platform.tickPeriod = std::chrono::seconds(value);
  }
}
// The test build's stand-in for the lid switch device: a FIFO named by
// DRAVIK_TEST_LID_SWITCH that a test or benchmark writes input_event records into (the test
// machines have no /dev/input). Opened for writing too, so that it never reads as closed.
class FifoLidSwitches : public dravik::platform::linuxhost::LidSwitches {
 public:
  explicit FifoLidSwitches(std::string path) : path_(std::move(path)) {}
  std::vector<dravik::platform::UniqueFd> open(std::string& why) override {
    std::vector<dravik::platform::UniqueFd> devices;
    dravik::platform::UniqueFd fd(
        ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd && ::fstat(fd.get(), &status) == 0 && S_ISFIFO(status.st_mode) && status.st_uid == 0) {
      devices.push_back(std::move(fd));
    } else {
      why = "no test lid switch at " + path_;
    }
    return devices;
  }

 private:
  std::string path_;
};

std::unique_ptr<dravik::platform::linuxhost::LidSwitches> lidSwitches() {
  if (const char* path = ::secure_getenv("DRAVIK_TEST_LID_SWITCH")) {
    return std::make_unique<FifoLidSwitches>(path);
  }
  return std::make_unique<dravik::platform::linuxhost::EvdevLidSwitches>();
}
#else
void setTestTickPeriod(quellan::DaemonPlatform&) {}
std::unique_ptr<dravik::platform::linuxhost::LidSwitches> lidSwitches() {
  return std::make_unique<dravik::platform::linuxhost::EvdevLidSwitches>();
}
struct DaemonCrashPoints : quellan::NoCrashPoints {
  explicit DaemonCrashPoints(const std::string&) {}
};
#endif

int runOnSimulatedMacBook(const std::vector<std::string>& arguments) {
  namespace sim = dravik::platform::sim;
  sim::SimPowerRegistry registry;
  sim::SimPowerSources powerSources;
  sim::SimDisplays displays;
  sim::SimThermalState thermal;
  sim::SimConsoleUser console;
  sim::SimClock clock;
  sim::SimSleepNow sleepNow;
  sim::SimSessionLock sessionLock;
  sim::SimReadingChanges readingChanges;
  quellan::StderrLogSink logSink;
  dravik::platform::SodiumCodeSigning codeSigning;
  DaemonCrashPoints crashPoints(dravik::platform::machinePath("/var/db/dravik-daemon-crash-at"));

  quellan::DaemonPlatform platform{registry,
                                   powerSources,
                                   displays,
                                   thermal,
                                   console,
                                   clock,
                                   logSink,
                                   codeSigning,
                                   crashPoints,
                                   quellan::JournalSystemCalls::posix(),
                                   quellan::RootJournal::defaultDirectory(),
                                   effectiveUserId,
                                   std::cout,
                                   std::cerr};
  platform.sleepNow = &sleepNow;
  platform.sessionLock = &sessionLock;
  platform.readingChanges = &readingChanges;
  setTestTickPeriod(platform);
  return quellan::runDaemon(arguments, platform);
}

// logind, UPower and sysfs; the sleep setting is a logind inhibitor lock, and a sleep request
// goes to logind only when nothing else acts on the closed lid. Under systemd (the package's
// unit) the daemon says when it is ready.
int runOnLinux(const std::vector<std::string>& arguments) {
  namespace host = dravik::platform::linuxhost;
  using dravik::platform::linuxPath;
  host::LinuxPowerRegistry registry;
  host::LinuxPowerSources powerSources;
  host::LinuxDisplays displays;
  host::LinuxThermalState thermal;
  host::LinuxConsoleUser console;
  host::LinuxClock clock;
  host::LinuxSleepNow sleepNow;
  host::LinuxSessionLock sessionLock;
  host::LinuxReadingChanges readingChanges(lidSwitches());
  quellan::StderrLogSink logSink;
  dravik::platform::SodiumCodeSigning codeSigning(
      linuxPath(dravik::platform::kLinuxTrustedAnchorPath));
  DaemonCrashPoints crashPoints(linuxPath(dravik::platform::kLinuxCrashPointsPath));

  quellan::DaemonPlatform platform{registry,
                                   powerSources,
                                   displays,
                                   thermal,
                                   console,
                                   clock,
                                   logSink,
                                   codeSigning,
                                   crashPoints,
                                   quellan::JournalSystemCalls::posix(),
                                   linuxPath(dravik::platform::kLinuxJournalDirectory),
                                   effectiveUserId,
                                   std::cout,
                                   std::cerr};
  platform.makeSleepSetting = [] { return std::make_unique<host::LinuxSleepSetting>(); };
  platform.sleepNow = &sleepNow;
  platform.sessionLock = &sessionLock;
  // In the runtime directory: the unit lets the daemon write nowhere else but its journal.
  platform.lockPath = linuxPath(dravik::platform::kLinuxDaemonLockPath);
  platform.notifyReady = host::notifyServiceManagerReady;
  platform.readingChanges = &readingChanges;
  setTestTickPeriod(platform);
  return quellan::runDaemon(arguments, platform);
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread. The daemon's threads (the main loop, the service
  // thread, a short-lived thread per client judgement) allocate little and seldom at the
  // same time; an arena of their own each kept 100-200 KiB resident after the first client
  // for nothing. Set before any thread starts.
  ::mallopt(M_ARENA_MAX, 1);
  // Our files are private whatever umask launched us: the journal store refuses a
  // directory or record that is not exactly 0700/0600.
  ::umask(077);
  // A client that disappears mid-reply must not kill the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  // Nor may a terminal that hangs up: a stop is SIGTERM or SIGINT, handled in the main loop.
  ::signal(SIGHUP, SIG_IGN);

  // The one choice of machine; every path below follows it (the socket's among them).
  const auto backend = dravik::platform::chooseHostBackend();
  dravik::platform::useHostBackend(backend);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (backend == dravik::platform::HostBackend::kLinux) return runOnLinux(arguments);
  return runOnSimulatedMacBook(arguments);
}
