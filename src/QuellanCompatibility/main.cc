// QuellanCompatibility: the companion window through which the user installs, checks and
// removes the sleep service daemon. Builds the platform objects of its machine and hands
// them in: the simulated MacBook when DRAVIK_MACHINE is set, else the Linux host (the
// daemon's systemd unit, polkit for the approval, the package's place for "/Applications").
//
// Options: --language system|zh-Hans|en (the picker's starting choice) and
// --screenshot FILE (once the first status check has answered, or after 8 seconds, the
// window is saved as a PNG and the program exits: for demonstrations and documentation).

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "CodeIdentity/SodiumCodeSigning.h"
#include "LinuxHost/LinuxBundleLocation.h"
#include "LinuxHost/LinuxServiceManagement.h"
#include "LocalService/LocalServiceConnector.h"
#include "Platform/MachineRoot.h"
#include "QtPlatform/QtPlatform.h"
#include "SimulatedMacBook/SimServiceManagement.h"
#include "QuellanCompatibility/CompatibilityWindow.h"
#include "QuellanCompatibility/ComponentModel.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"

int main(int argc, char** argv) {
  namespace platform = dravik::platform;
  // The one choice of machine; the daemon's socket and the trust anchor follow it.
  const auto backend = platform::chooseHostBackend();
  platform::useHostBackend(backend);
  const bool onLinux = backend == platform::HostBackend::kLinux;

  QApplication app(argc, argv);
  platform::QtMainQueue mainQueue;
  platform::QtGlobalQueue globalQueue;
  std::unique_ptr<platform::BundleLocation> bundle;
  std::unique_ptr<platform::Workspace> workspace;
  std::unique_ptr<platform::ServiceManagement> serviceManagement;
  std::unique_ptr<platform::SodiumCodeSigning> codeSigning;
  if (onLinux) {
    bundle = std::make_unique<platform::linuxhost::LinuxBundleLocation>();
    workspace = std::make_unique<platform::QtLinuxWorkspace>();
    serviceManagement = std::make_unique<platform::linuxhost::LinuxServiceManagement>(
        quellan::CompatibilityService::plist(), platform::linuxhost::kSleepServiceUnit);
    codeSigning = std::make_unique<platform::SodiumCodeSigning>(
        platform::linuxPath(platform::kLinuxTrustedAnchorPath));
  } else {
    bundle = std::make_unique<platform::QtBundleLocation>();
    workspace = std::make_unique<platform::QtWorkspace>();
    // The approval page is the simulator's approval step: its command is printed.
    serviceManagement =
        std::make_unique<platform::sim::SimServiceManagement>(bundle->bundlePath(), &std::cerr);
    codeSigning = std::make_unique<platform::SodiumCodeSigning>();
  }
  platform::LocalServiceConnector connector(*codeSigning);

  quellan::ComponentModel model(mainQueue, globalQueue, connector, *serviceManagement, *bundle);
  quellan::CompatibilityWindow window(model, *bundle, *workspace, *serviceManagement);
  std::string screenshot;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--language") {
      std::optional<quellan::AppLanguage> language = dravik::appLanguageFromRawValue(argv[++i]);
      if (!language) {
        std::cerr << "QuellanCompatibility: --language takes system, zh-Hans or en\n";
        return 2;
      }
      model.setLanguage(*language);
    } else if (option == "--screenshot") {
      screenshot = argv[++i];
    }
  }
  window.show();

  if (!screenshot.empty()) {
    // Waits for the status check the window starts when shown (the message appears, or
    // the daemon is not enabled at all), lets the window settle, then saves it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      bool answered =
          !model.message().empty() || model.state() != dravik::platform::ServiceStatus::enabled;
      if (!answered && std::chrono::steady_clock::now() < deadline) return;
      poll->stop();
      QTimer::singleShot(200, [&] {
        bool saved = window.grab().save(QString::fromStdString(screenshot), "PNG");
        app.exit(saved ? 0 : 1);
      });
    });
    poll->start(100);
  }
  return app.exec();
}
