// QuellanSleepService: the privileged daemon. Builds the platform objects of the machine it
// runs on (the simulated MacBook when DRAVIK_MACHINE is set, the Linux host otherwise) and
// hands them to the daemon.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CodeIdentity/SodiumCodeSigning.h"
#include "LinuxHost/LinuxClock.h"
#include "LinuxHost/LinuxDisplays.h"
#include "LinuxHost/LinuxPowerRegistry.h"
#include "LinuxHost/LinuxPowerSources.h"
#include "LinuxHost/LinuxSleepNow.h"
#include "LinuxHost/LinuxSleepSetting.h"
#include "LinuxHost/LinuxSystemReadings.h"
#include "LinuxHost/ServiceManager.h"
#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/SimClock.h"
#include "SimulatedMacBook/SimDisplays.h"
#include "SimulatedMacBook/SimPowerRegistry.h"
#include "SimulatedMacBook/SimPowerSources.h"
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
#else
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
  // In the runtime directory: the unit lets the daemon write nowhere else but its journal.
  platform.lockPath = linuxPath(dravik::platform::kLinuxDaemonLockPath);
  platform.notifyReady = host::notifyServiceManagerReady;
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
