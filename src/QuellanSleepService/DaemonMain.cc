#include "QuellanSleepService/DaemonMain.h"

#include <fcntl.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "AsioQueues/AsioMainQueue.h"
#include "CodeIdentity/ProgramHashRecord.h"
#include "DravikSystem/Power.h"
#include "LocalService/Frame.h"
#include "LocalService/ServiceListener.h"
#include "Platform/UniqueFd.h"
#include "QuellanServiceAuth/ClientSignature.h"
#include "QuellanServiceCore/SleepLease.h"
#include "QuellanSleepService/DaemonLock.h"
#include "QuellanSleepService/DaemonLog.h"
#include "QuellanSleepService/DaemonServices.h"
#include "QuellanSleepService/DaemonTicker.h"
#include "QuellanSleepService/Listener.h"
#include "QuellanSleepService/ReadingWatch.h"
#include "QuellanSleepService/RootJournal.h"
#include "QuellanSleepService/SessionEndings.h"
#include "QuellanSleepService/SleepDaemon.h"
#include "QuellanSleepService/SystemSetting.h"

namespace quellan {
namespace {

using dravik::platform::LogLevel;

// The parser's contract: the fixed report reads "sleep not disabled", without error.
bool selfTestPasses() {
  try {
    return !SystemSleepSetting::parse("System-wide power settings:\n SleepDisabled 0\n");
  } catch (...) {
    return false;
  }
}

}  // namespace

int runDaemon(const std::vector<std::string>& arguments, DaemonPlatform& platform) {
  DaemonLogger logger(platform.logSink);
  DaemonClock clock(platform.clock);

  if (std::find(arguments.begin(), arguments.end(), "--self-test") != arguments.end()) {
    if (!selfTestPasses()) std::abort();
    platform.out << kSelfTestPassed << '\n' << std::flush;
    return 0;
  }

  if (platform.effectiveUserId() != 0) {
    platform.err << kRootRequired << '\n' << std::flush;
    return 1;
  }

  // One daemon per machine, held until exit and taken before anything else is touched: a
  // second daemon must not settle the first one's journal or undo its setting.
  std::unique_ptr<DaemonLock> lock;
  std::unique_ptr<dravik::PowerDriver> driver;
  std::unique_ptr<SleepSetting> setting;
  std::unique_ptr<RootJournal> journal;
  try {
    lock = std::make_unique<DaemonLock>(platform.lockPath.empty()
                                            ? DaemonLock::pathBeside(platform.journalDirectory)
                                            : platform.lockPath);
    driver = std::make_unique<dravik::PowerDriver>(platform.registry);
    if (platform.makeSleepSetting) {
      setting = platform.makeSleepSetting();
      if (!setting) throw std::runtime_error("no sleep setting");
    } else {
      setting = std::make_unique<SystemSleepSetting>(*driver, platform.clock);
    }
    journal = std::make_unique<RootJournal>(platform.journalDirectory, platform.journalSystem);
  } catch (const std::exception& error) {
    logger.log(LogLevel::kFault, "Service initialization failed: %{public}s", error.what());
    return 1;
  }
  CrashPointSleepSetting power(*setting, platform.crashPoints);
  CrashPointJournalStore store(*journal, platform.crashPoints);
  SleepLease lease(power, store);
  SessionEndings endings(*driver, platform.powerSources, platform.displays, platform.sleepNow,
                         logger);

  // A journal on disk at start is a session (or its restoration) that an earlier run did
  // not finish, and one that cannot be read may be too: settling it ends that session.
  bool leftBehind = true;
  try {
    leftBehind = journal->load().has_value();
  } catch (const std::exception&) {
  }
  try {
    lease.recover();
  } catch (const std::exception& error) {
    logger.log(LogLevel::kFault, "Startup restoration pending: %{public}s", error.what());
  }
  if (leftBehind) endings.ended(EndingReason::kStartupRecovery, !lease.recoveryPending());

  // Declared before the listener: connections that end while the listener shuts down
  // still post their last work here.
  asio::io_context io;
  dravik::platform::AsioMainQueue mainQueue(io);
  DaemonServices services{mainQueue,
                          platform.powerSources,
                          platform.displays,
                          platform.thermal,
                          platform.console,
                          clock,
                          logger};
  services.endings = &endings;
  services.sessionLock = platform.sessionLock;
  SleepServiceClientAuthentication authentication(platform.codeSigning);
  Listener delegate(lease, *driver, services, authentication);
  SleepDaemon daemon(lease, *driver, services);

  std::unique_ptr<dravik::platform::ServiceListener> listener;
  try {
    listener = std::make_unique<dravik::platform::ServiceListener>(CompatibilityService::name(),
                                                                   delegate, platform.codeSigning);
    listener->resume();
  } catch (const std::exception& error) {
    logger.log(LogLevel::kFault, "Service initialization failed: %{public}s", error.what());
    return 1;
  }
  // Beside the socket, in the directory the listener found root's alone: the hash of this
  // program, so that a client checking whom it talks to need not read the whole program
  // (CodeIdentity/ProgramHashRecord.h). Without it clients hash the program themselves.
  {
    const dravik::platform::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self.valid() ||
        !dravik::platform::writeProgramHashRecord(
            dravik::platform::serviceProgramHashRecordPath(CompatibilityService::name()),
            self.get())) {
      logger.log(LogLevel::kError, "Could not record the program's hash for clients");
    }
  }

  DaemonTicker ticker(io, [&daemon] { daemon.tick(); }, platform.tickPeriod);
  ticker.start();
  // A reopened lid is seen when it is told, not at the next tick; the tick stays for
  // firmware (or a source) that never tells.
  std::optional<ReadingWatch> watch;
  if (platform.readingChanges != nullptr) {
    watch.emplace(io, *platform.readingChanges, logger, [&daemon] { daemon.tick(); });
    watch->start();
  }

  // Stop signals arrive as events on the main queue, never as asynchronous handlers, so a
  // shutdown cannot interleave with a tick or a client operation.
  int status = 0;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const std::error_code& error, int) {
    if (error) return;
    status = daemon.shutdown();
    io.stop();
  });

  // Only now: a service manager that starts clients after the daemon must find them served,
  // and a stop it sends from now on must find the handler in place.
  if (platform.notifyReady) {
    if (const int result = platform.notifyReady(); result < 0) {
      logger.log(LogLevel::kError, "Readiness notification failed: %{public}s",
                 std::strerror(-result));
    }
  }
  io.run();
  return status;
}

}  // namespace quellan
