// dravik-session: drives closed-lid sessions against the sleep service daemon.

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AsioQueues/AsioMainQueue.h"
#include "AsioQueues/ThreadGlobalQueue.h"
#include "AsioRenewalTimer.h"
#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "DesktopLid.h"
#include "DravikSystem/CompatibilityClient.h"
#include "DravikSystem/EventLog.h"
#include "LinuxHost/LinuxDisplays.h"
#include "LinuxHost/LinuxPowerRegistry.h"
#include "LinuxHost/LinuxPowerSources.h"
#include "LinuxHost/LinuxSystemReadings.h"
#include "LocalService/Frame.h"
#include "LocalService/LocalServiceConnector.h"
#include "Platform/MachineRoot.h"
#include "PosixServices/EnvironmentPreferredLanguages.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"
#include "SessionArguments.h"
#include "SessionTool.h"
#include "SimulatedMacBook/SimDisplays.h"
#include "SimulatedMacBook/SimPowerRegistry.h"
#include "SimulatedMacBook/SimPowerSources.h"
#include "SimulatedMacBook/SimSystemReadings.h"

namespace {

// The readings the daemon judges a begin by, through the machine's own platform seams (the
// same objects the daemon reads; none needs root). A lid that cannot be reached is unreadable.
template <class Registry, class Sources, class Displays, class Thermal, class Console>
dravik::SafetyReadings readWith() {
  Registry registry;
  Sources sources;
  Displays displays;
  Thermal thermal;
  Console console;
  std::unique_ptr<dravik::PowerDriver> power;
  try {
    power = std::make_unique<dravik::PowerDriver>(registry);
  } catch (const std::exception&) {
  }
  dravik::SafetyReadings readings =
      dravik::readSafetyReadings(power.get(), sources, thermal, displays, console);
  if (!power) readings.lidClosed = std::optional<bool>();
  return readings;
}

dravik::SafetyReadings readReadings(dravik::platform::HostBackend backend) {
  namespace host = dravik::platform::linuxhost;
  namespace sim = dravik::platform::sim;
  if (backend == dravik::platform::HostBackend::kLinux) {
    return readWith<host::LinuxPowerRegistry, host::LinuxPowerSources, host::LinuxDisplays,
                    host::LinuxThermalState, host::LinuxConsoleUser>();
  }
  // The five seams read the machine's state file nine times between them: once is enough,
  // and the readings are then one snapshot.
  const sim::MachineState::ReadOnce once{sim::MachineState()};
  return readWith<sim::SimPowerRegistry, sim::SimPowerSources, sim::SimDisplays,
                  sim::SimThermalState, sim::SimConsoleUser>();
}

// The desktop's lid actions on the Linux host (see DesktopLid.h): what is left from an
// earlier session is restored before anything else, and a begin turns them off first. The
// guard and the desktop's tools are started here, before the client's threads and its
// connection exist, so none of them holds anything of the connection.
class DesktopLidSteps {
 public:
  explicit DesktopLidSteps(bool chinese) : chinese_(chinese) {}

  // False when the command must not go on (the reason is printed).
  bool prepare(dravik::SessionCommand command) {
    namespace lid = dravik::desktoplid;
    folder_ = lid::stateFolder();
    if (folder_.empty()) return true;  // no home: no desktop session either
    bool running = false;
    if (lid::journalPresent(folder_)) {
      const lid::Outcome restored = lid::restoreLeftover(folder_, &running);
      if (!restored.ok) {
        std::cerr << "dravik-session: the desktop's lid actions from an earlier session could "
                     "not be restored: "
                  << restored.problem << '\n';
        if (command == dravik::SessionCommand::begin ||
            command == dravik::SessionCommand::restoreDesktop) {
          return false;
        }
      } else if (!running) {
        std::cout << own("The desktop's lid actions from an earlier session were restored",
                         "已恢复上次会话留下的桌面合盖动作")
                  << '\n';
      }
    }
    if (command != dravik::SessionCommand::begin) return true;

    const lid::Desktop desktop = lid::detectDesktop();
    if (!lid::actsOnLid(desktop)) return true;
    std::string problem;
    session_ = lid::holdSession(folder_, &problem);
    if (session_ < 0) {
      std::cerr << "dravik-session: " << problem << '\n';
      return false;
    }
    guard_ = lid::startGuard(folder_);
    if (guard_ < 0) {
      std::cerr << "dravik-session: cannot start the process that restores the desktop's lid "
                   "actions\n";
      return false;
    }
    const lid::Outcome off = lid::turnOff(folder_, desktop);
    if (!off.ok) {
      // Left on, this desktop would suspend (or ask for a password) in the bag.
      std::cerr << "dravik-session: the " << lid::desktopName(desktop)
                << " power manager acts on the lid itself and its lid action could not be "
                   "turned off, so no session is begun: "
                << off.problem << '\n';
      return false;
    }
    changed_ = true;
    const std::string name = lid::desktopName(desktop);
    std::cout << own("The desktop's lid action (" + name +
                         ") is set to do nothing for this session",
                     "桌面的合盖动作（" + name + "）在本次会话中设为不执行任何操作")
              << '\n'
              << std::flush;
    return true;
  }

  // Gives the lid actions back; false (and the reason printed) when that failed. The guard
  // tries once more as it sees the pipe close, and the next run after it.
  bool finish() {
    namespace lid = dravik::desktoplid;
    bool ok = true;
    if (changed_) {
      const lid::Outcome restored = lid::restore(folder_);
      if (restored.ok) {
        std::cout << own("The desktop's lid action is restored", "桌面的合盖动作已恢复") << '\n'
                  << std::flush;
      } else {
        std::cerr << "dravik-session: the desktop's lid action could not be restored: "
                  << restored.problem << '\n';
        ok = false;
      }
      changed_ = false;
    }
    // The hold first, so that the guard, woken by the pipe, finds it free.
    if (session_ >= 0) ::close(session_);
    if (guard_ >= 0) ::close(guard_);
    session_ = guard_ = -1;
    return ok;
  }

  ~DesktopLidSteps() { finish(); }

 private:
  // The tool's own words, in the resolved language.
  std::string own(const std::string& english, const std::string& chinese) const {
    return chinese_ ? chinese : english;
  }

  bool chinese_;
  std::string folder_;
  int session_ = -1;
  int guard_ = -1;
  bool changed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace dravik;
  auto parsed = parseSessionArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.arguments) {
    std::cerr << "dravik-session: " << parsed.error << "\n\n" << sessionUsage();
    return 2;
  }
  const SessionArguments& arguments = *parsed.arguments;
  if (arguments.command == SessionCommand::help) {
    std::cout << sessionUsage();
    return 0;
  }

  // The one choice of machine: the simulated MacBook's paths when DRAVIK_MACHINE is set,
  // the Linux host's otherwise (the daemon's socket follows it).
  const auto backend = platform::chooseHostBackend();
  platform::useHostBackend(backend);
  platform::EnvironmentPreferredLanguages preferred;
  DesktopLidSteps desktopLid(resolved(arguments.language, preferred) ==
                             AppLanguage::simplifiedChinese);
  if (backend == platform::HostBackend::kLinux && !desktopLid.prepare(arguments.command)) {
    return 1;
  }
  if (arguments.command == SessionCommand::restoreDesktop) return 0;

  const std::string anchorPath = backend == platform::HostBackend::kLinux
                                     ? platform::linuxPath(platform::kLinuxTrustedAnchorPath)
                                     : platform::machinePath(platform::kTrustedAnchorPath);

  asio::io_context io;
  platform::AsioMainQueue mainQueue(io);
  platform::ThreadGlobalQueue globalQueue;
  platform::SodiumCodeSigning codeSigning(anchorPath);
  // The daemon's record of its program's hash: without it every run of this tool would read
  // and hash the daemon's whole program to check whom it talks to.
  codeSigning.trustProgramHashRecords(
      {platform::serviceProgramHashRecordPath(quellan::CompatibilityService::name())});
  platform::LocalServiceConnector connector(codeSigning);
  AsioRenewalTimer timer(io);
  CompatibilityClient client(mainQueue, globalQueue, connector);

  // The client's replies come from other threads; until the tool has finished, the loop
  // must keep waiting for them even when it has nothing of its own to do.
  auto keepRunning = asio::make_work_guard(io);
  int exitStatus = 1;
  SessionTool tool(
      client, mainQueue, timer, arguments.language, preferred, std::cout,
      [&](int status) {
        exitStatus = status;
        keepRunning.reset();
        io.stop();
      },
      [](const std::string& line) { EventLog::write(line); });

  // Only a running session catches the stop signals, to end it; the one-shot commands keep
  // their default disposition.
  std::optional<asio::signal_set> signals;
  std::function<void()> awaitSignal = [&] {
    signals->async_wait([&](const asio::error_code& error, int) {
      if (error) return;
      tool.stop();
      awaitSignal();
    });
  };
  switch (arguments.command) {
    case SessionCommand::status: {
      // The call goes out on the connection's own thread; meanwhile this one takes the
      // readings, which the tool prints after the daemon's answer.
      tool.status();
      const SafetyReadings readings = readReadings(backend);
      tool.showReadings({[readings] { return readings; }, static_cast<std::uint32_t>(::getuid())});
      break;
    }
    case SessionCommand::begin:
      signals.emplace(io, SIGINT, SIGTERM);
      awaitSignal();
      tool.begin(arguments.begin);
      break;
    case SessionCommand::end:
      tool.end();
      break;
    case SessionCommand::remove:
      tool.remove();
      break;
    case SessionCommand::help:
    case SessionCommand::restoreDesktop:
      break;
  }
  io.run();
  if (!desktopLid.finish()) exitStatus = 1;
  return exitStatus;
}
