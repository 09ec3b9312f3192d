// quellan-compat-cli: the companion app's model without its window, for scripts and tests.
// It is signed as the companion app (dravik.compatibility), so the daemon serves it when it
// runs as the console user, and it finds its bundle as the app does: install it inside
// "/Applications/Quellan Compatibility.app/Contents/MacOS" of the simulated MacBook, or as
// /usr/bin/quellan-compat-cli (the package's place) on a Linux host, where it registers the
// daemon's systemd unit (without DRAVIK_MACHINE).
//
//   quellan-compat-cli refresh|install|remove
//
// Runs one action of the model to its end (including the status call that follows it),
// then prints the model's fields, one "name: value" line each. Exit status: 0 the action
// ended (its outcome is in the message), 1 a removal failed (the daemon stays registered;
// the message says why), 2 bad usage, 3 the action did not end within 30 seconds. On a Linux host
// an install that awaits approval then asks polkit for an administrator's password (for up to two
// minutes) and reports the state that follows.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "AsioQueues/AsioMainQueue.h"
#include "AsioQueues/ThreadGlobalQueue.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "LinuxHost/LinuxBundleLocation.h"
#include "LinuxHost/LinuxServiceManagement.h"
#include "LocalService/LocalServiceConnector.h"
#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/SimServiceManagement.h"
#include "QuellanCompatibility/ComponentModel.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"

namespace {

using dravik::platform::ServiceStatus;

const char* stateName(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered:
      return "notRegistered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requiresApproval";
    case ServiceStatus::notFound:
      return "notFound";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc == 2 ? argv[1] : "";
  if (action != "refresh" && action != "install" && action != "remove") {
    std::cerr << "usage: quellan-compat-cli refresh|install|remove\n";
    return 2;
  }

  namespace platform = dravik::platform;
  // The one choice of machine; the daemon's socket and the trust anchor follow it.
  const auto backend = platform::chooseHostBackend();
  platform::useHostBackend(backend);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  platform::AsioMainQueue mainQueue(io);
  platform::ThreadGlobalQueue globalQueue;
  std::unique_ptr<platform::BundleLocation> bundle;
  std::unique_ptr<platform::ServiceManagement> serviceManagement;
  std::unique_ptr<platform::SodiumCodeSigning> codeSigning;
  platform::linuxhost::LinuxServiceManagement* linuxServices = nullptr;
  if (backend == platform::HostBackend::kLinux) {
    bundle = std::make_unique<platform::linuxhost::LinuxBundleLocation>(
        platform::linuxhost::kPackagedCompanionCliPath);
    auto services = std::make_unique<platform::linuxhost::LinuxServiceManagement>(
        quellan::CompatibilityService::plist(), platform::linuxhost::kSleepServiceUnit);
    linuxServices = services.get();
    serviceManagement = std::move(services);
    codeSigning = std::make_unique<platform::SodiumCodeSigning>(
        platform::linuxPath(platform::kLinuxTrustedAnchorPath));
  } else {
    bundle = std::make_unique<platform::sim::ProgramBundleLocation>();
    serviceManagement =
        std::make_unique<platform::sim::SimServiceManagement>(bundle->bundlePath(), &std::cerr);
    codeSigning = std::make_unique<platform::SodiumCodeSigning>();
  }
  platform::LocalServiceConnector connector(*codeSigning);
  quellan::ComponentModel model(mainQueue, globalQueue, connector, *serviceManagement, *bundle);

  int messages = 0;
  model.observe([&](quellan::ComponentModel::Field field) {
    if (field == quellan::ComponentModel::Field::message) ++messages;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto runUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io.run_one_for(deadline - now);
    }
    return true;
  };
  // An enabled daemon is asked for its status, whose answer always sets the message. The
  // answer arrives through the main queue, so it cannot come before this is called.
  auto awaitStatus = [&] {
    const int before = messages;
    return model.state() != ServiceStatus::enabled || runUntil([&] { return messages > before; });
  };

  bool ended = false;
  if (action == "refresh") {
    model.refresh();
    ended = awaitStatus();
  } else if (action == "install") {
    model.install();
    ended = awaitStatus();
    if (model.state() == ServiceStatus::requiresApproval) {
      serviceManagement->openSystemSettingsLoginItems();
      // On Linux that is polkit's prompt for an administrator's password: wait for it, so
      // that the approval is not cut off when the program ends, and show its outcome.
      if (linuxServices != nullptr) {
        ended = linuxServices->waitForApproval(platform::linuxhost::kApprovalTimeout);
        if (ended) {
          deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          model.refresh();
          ended = awaitStatus();
        }
      }
    }
  } else {
    model.remove();
    // A failed removal keeps its failure as the message and asks the daemon nothing.
    ended = runUntil([&] { return !model.busy(); }) && (model.removalFailed() || awaitStatus());
  }

  std::cout << "state: " << stateName(model.state()) << "\n"
            << "ready: " << (model.ready() ? "true" : "false") << "\n"
            << "busy: " << (model.busy() ? "true" : "false") << "\n"
            << "message: " << model.message() << "\n";
  if (!ended) {
    std::cerr << "quellan-compat-cli: " << action << " did not end within 30 seconds\n";
    return 3;
  }
  if (action == "remove" && model.removalFailed()) return 1;
  return 0;
}
