// quellan-compat-cli, the companion's model from the command line, on the Linux host backend:
// without DRAVIK_MACHINE, with a temporary Linux root (DRAVIK_LINUX_ROOT) and mock systemd and
// polkit services on a private system bus. It runs as root (the package's file must be
// root's), and no daemon listens: the install's outcome is read from the systemd mock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "LinuxHost/LinuxServiceManagement.h"
#include "LinuxHost/SystemBus.h"
#include "LinuxHost/TestSystemBus.h"
#include "tests/support/TestProcesses.h"

namespace dravik::platform::linuxhost {
namespace {

namespace fs = std::filesystem;
using testing::TestSystemBus;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/dravik_sleep_service_service";

class LinuxCompanionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the package's file is root's)";
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<TestSystemBus>();
    root_ = bus_->directory() + "/root";
    fs::create_directories(root_ + "/usr/bin");
    packaged_ = root_ + "/usr/bin/quellan-compat-cli";
    fs::copy_file(DRAVIK_COMPANION_CLI_PROGRAM, packaged_);
    ASSERT_EQ(::chown(packaged_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(packaged_.c_str(), 0755), 0);
    bus_->startMock(DRAVIK_TEST_SYSTEMD_TEMPLATE, kSystemd);
    bus_->startMock("polkitd", "org.freedesktop.PolicyKit1");
    bus_->addUnitFile(kSleepServiceUnit, "disabled");
  }

  // Runs the program with `action`, with only the Linux root and the bus in its environment;
  // its exit status and standard output.
  std::pair<int, std::string> run(const std::string& program, const std::string& action) {
    return dravik::testsupport::runCapturing(
        {program, action},
        {"DRAVIK_LINUX_ROOT=" + root_,
         std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS")},
        0, std::chrono::seconds(120));
  }

  static std::string unit() {
    SystemBus bus;
    const BusObject object{kSystemd, kUnitPath, "org.freedesktop.systemd1.Unit"};
    return bus.stringProperty(object, "UnitFileState").value_or("?") + " " +
           bus.stringProperty(object, "ActiveState").value_or("?");
  }

  std::unique_ptr<TestSystemBus> bus_;
  std::string root_;
  std::string packaged_;
};

TEST_F(LinuxCompanionEndToEndTest, ThePackagedCompanionInstallsTheUnitOnceAuthorised) {
  auto [status, output] = run(packaged_, "refresh");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("state: notRegistered\n"), std::string::npos) << output;

  // polkit refuses, at the install and at the approval that follows it.
  std::tie(status, output) = run(packaged_, "install");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("state: requiresApproval\n"), std::string::npos) << output;
  EXPECT_EQ(unit(), "disabled inactive");

  bus_->setPolkitAllowed({kManageUnitFilesAction});
  std::tie(status, output) = run(packaged_, "install");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("state: enabled\n"), std::string::npos) << output;
  EXPECT_EQ(unit(), "enabled active");
}

// As root (whom the daemon does not serve; here no daemon listens at all) the state is still
// systemd's, and a removal that could not have the daemon restore sleep fails and says so.
TEST_F(LinuxCompanionEndToEndTest, TheStateIsSystemdsEvenWhenTheDaemonCannotBeAsked) {
  bus_->setPolkitAllowed({kManageUnitFilesAction});
  ASSERT_EQ(run(packaged_, "install").first, 0);
  ASSERT_EQ(unit(), "enabled active");
  struct Case {
    const char* action;
    int status;
  };
  for (const Case& c : {Case{"refresh", 0}, Case{"remove", 1}}) {
    const auto [status, output] = run(packaged_, c.action);
    EXPECT_EQ(status, c.status) << c.action << ": " << output;
    EXPECT_NE(output.find("state: enabled\n"), std::string::npos) << c.action << ": " << output;
    EXPECT_NE(output.find("ready: false\n"), std::string::npos) << c.action << ": " << output;
    EXPECT_EQ(output.find("兼容组件已就绪"), std::string::npos) << c.action << ": " << output;
    EXPECT_EQ(unit(), "enabled active") << c.action;
  }
}

// polkit refuses the removal: reported as a failure, and the unit stays as it was.
TEST_F(LinuxCompanionEndToEndTest, ARefusedRemovalFails) {
  bus_->setPolkitAllowed({kManageUnitFilesAction});
  ASSERT_EQ(run(packaged_, "install").first, 0);
  bus_->setPolkitAllowed({});
  const auto [status, output] = run(packaged_, "remove");
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("state: enabled\n"), std::string::npos) << output;
  EXPECT_NE(output.find("did not authorise"), std::string::npos) << output;
  EXPECT_EQ(unit(), "enabled active");
}

TEST_F(LinuxCompanionEndToEndTest, ACompanionOutsideThePackagesPlaceInstallsNothing) {
  bus_->setPolkitAllowed({kManageUnitFilesAction});
  struct Case {
    const char* name;
    std::string program;
  };
  const std::string copy = root_ + "/usr/bin/quellan-compat-cli-copy";
  fs::copy_file(packaged_, copy);
  ASSERT_EQ(::chmod(packaged_.c_str(), 0757), 0);
  for (const Case& c : {Case{"the build tree", DRAVIK_COMPANION_CLI_PROGRAM},
                        Case{"another name", copy}, Case{"writable by others", packaged_}}) {
    const auto [status, output] = run(c.program, "install");
    EXPECT_EQ(status, 0) << c.name << ": " << output;
    EXPECT_NE(output.find("message: 请先把兼容组件拖到应用程序文件夹\n"), std::string::npos)
        << c.name << ": " << output;
    EXPECT_EQ(unit(), "disabled inactive") << c.name;
  }
}

}  // namespace
}  // namespace dravik::platform::linuxhost
