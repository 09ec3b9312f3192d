#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "LinuxHost/LinuxBundleLocation.h"
#include "LinuxHost/LinuxServiceManagement.h"
#include "LinuxHost/SystemBus.h"
#include "LinuxHost/TestSystemBus.h"
#include "QuellanCompatibility/ComponentModel.h"
#include "QuellanCompatibility/fakes/ManualQueues.h"
#include "QuellanCompatibility/fakes/ServiceConnectorFake.h"
#include "QuellanCompatibility/fakes/ServiceManagementFake.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"
#include "gtest/gtest.h"

namespace dravik::platform::linuxhost {
namespace {

using testing::TestSystemBus;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kPlist = "Q7TX2KM9RZ.dravik.sleep-service.plist";
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/dravik_sleep_service_service";

// A CheckAuthorization that grants the action only to the process that asks (the subject is
// this process, with its true start time) and only when it may ask for a password, as on a
// desktop whose policy wants an administrator's authentication.
constexpr const char* kDesktopPolicy = R"(kind, details = args[0]
pid = int(details['pid'])
with open('/proc/%d/stat' % pid) as stat:
    start = int(stat.read().rsplit(')', 1)[1].split()[19])
subject = (kind == 'unix-process' and int(details['start-time']) == start
           and args[1] == 'org.freedesktop.systemd1.manage-unit-files')
interactive = (args[3] & 1) == 1
ret = (subject and interactive, subject and not interactive, {})
)";

using Status = ServiceStatus;

struct Unregistered {
  std::optional<std::string> error;
  int completions = 0;
};

// The companion's model, unchanged, on this backend, as the package installs it; its
// daemon is a fake the test answers for.
struct Companion {
  quellan::fakes::ManualMainQueue mainQueue;
  quellan::fakes::ManualGlobalQueue globalQueue;
  quellan::fakes::ServiceConnectorFake connector;
  quellan::fakes::BundleLocationFake bundle{kPackagedBundlePath};
  LinuxServiceManagement management{quellan::CompatibilityService::plist(), kSleepServiceUnit};
  quellan::ComponentModel model{mainQueue, globalQueue, connector, management, bundle};

  auto parts() { return std::tie(mainQueue, connector, management, model); }
};

class LinuxServiceManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<TestSystemBus>();
  }

  pid_t startSystemd() { return bus_->startMock(DRAVIK_TEST_SYSTEMD_TEMPLATE, kSystemd); }
  pid_t startPolkit(bool allowing) {
    const pid_t pid = bus_->startMock("polkitd", kPolkit);
    allow(allowing);
    return pid;
  }
  void allow(bool allowing) {
    bus_->setPolkitAllowed(allowing ? std::vector<std::string>{kManageUnitFilesAction}
                                    : std::vector<std::string>{});
  }

  Status status() { return management_.daemon(kPlist)->status(); }

  // systemd's own polkit check for a change needs a password of its own, as for a caller
  // outside an active local session: a call that may not prompt is refused.
  void requireInteractiveAuthorizationBySystemd() {
    bus_->updateProperty(kSystemd, "/org/freedesktop/systemd1", "org.dravik.Test",
                         "InteractiveAuthorizationRequired", true);
  }

  // The unit as the systemd mock holds it: "<unit file state> <active state>".
  static std::string unit() {
    SystemBus bus;
    const BusObject object{kSystemd, kUnitPath, "org.freedesktop.systemd1.Unit"};
    return bus.stringProperty(object, "UnitFileState").value_or("?") + " " +
           bus.stringProperty(object, "ActiveState").value_or("?");
  }
  static std::uint32_t reloads() {
    SystemBus bus;
    return bus.uint32Property({kSystemd, "/org/freedesktop/systemd1", "org.dravik.Test"}, "Reloads")
        .value_or(0);
  }

  // Unregisters and waits for the completion; counts every completion that ever runs.
  Unregistered unregister() {
    auto result = std::make_shared<Unregistered>();
    auto done = std::make_shared<std::promise<void>>();
    management_.daemon(kPlist)->unregister([result, done](std::optional<std::string> error) {
      result->error = std::move(error);
      if (++result->completions == 1) done->set_value();
    });
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    results_.push_back(result);
    return *result;
  }

  void TearDown() override {
    for (const auto& result : results_) EXPECT_EQ(result->completions, 1);
  }

  std::unique_ptr<TestSystemBus> bus_;
  LinuxServiceManagement management_{kPlist, kSleepServiceUnit};
  std::vector<std::shared_ptr<Unregistered>> results_;
};

TEST_F(LinuxServiceManagementTest, StatesFromTheUnitFile) {
  EXPECT_EQ(status(), Status::notFound) << "no systemd on the bus";
  startSystemd();
  EXPECT_EQ(status(), Status::notFound) << "systemd does not know the unit";

  struct Case {
    const char* unitFileState;
    Status expected;
  };
  int index = 0;
  for (const Case& c : {Case{"disabled", Status::notRegistered}, Case{"enabled", Status::enabled},
                        Case{"enabled-runtime", Status::enabled},
                        Case{"masked", Status::notRegistered}, Case{"static", Status::notRegistered},
                        Case{"linked", Status::notRegistered}}) {
    const std::string unit = "case" + std::to_string(index++) + ".service";
    bus_->addUnitFile(unit, c.unitFileState);
    LinuxServiceManagement management(kPlist, unit);
    EXPECT_EQ(management.daemon(kPlist)->status(), c.expected) << c.unitFileState;
    EXPECT_EQ(management.daemon("other.plist")->status(), Status::notFound) << c.unitFileState;
  }
}

TEST_F(LinuxServiceManagementTest, RegisteringWithPolkitAllowingEnablesAndStartsTheUnit) {
  startSystemd();
  startPolkit(true);
  bus_->addUnitFile(kSleepServiceUnit, "disabled");
  ASSERT_EQ(status(), Status::notRegistered);

  management_.daemon(kPlist)->registerService();
  EXPECT_EQ(status(), Status::enabled);
  EXPECT_EQ(unit(), "enabled active");
  EXPECT_EQ(reloads(), 1U);
  // Registering an enabled unit again changes nothing.
  management_.daemon(kPlist)->registerService();
  EXPECT_EQ(status(), Status::enabled);
}

TEST_F(LinuxServiceManagementTest, ARefusedRegistrationAwaitsApprovalUntilAnAdministratorGrantsIt) {
  startSystemd();
  startPolkit(false);
  bus_->addUnitFile(kSleepServiceUnit, "disabled");

  try {
    management_.daemon(kPlist)->registerService();
    ADD_FAILURE() << "registered without authorisation";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("awaits an administrator's approval"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(status(), Status::requiresApproval);
  EXPECT_EQ(unit(), "disabled inactive");
  // The memory belongs to this process's service manager, not to systemd.
  EXPECT_EQ(LinuxServiceManagement(kPlist, kSleepServiceUnit).daemon(kPlist)->status(),
            Status::notRegistered);
  // Registering again while it awaits approval fails the same way.
  EXPECT_ANY_THROW(management_.daemon(kPlist)->registerService());

  management_.openSystemSettingsLoginItems();  // the administrator refuses
  ASSERT_TRUE(management_.waitForApproval(std::chrono::seconds(60)));
  EXPECT_EQ(status(), Status::requiresApproval);
  EXPECT_EQ(unit(), "disabled inactive");

  allow(true);
  management_.openSystemSettingsLoginItems();
  ASSERT_TRUE(management_.waitForApproval(std::chrono::seconds(60)));
  EXPECT_EQ(status(), Status::enabled);
  EXPECT_EQ(unit(), "enabled active");

  // Removed again, it is not registered: the approval was used up.
  EXPECT_EQ(unregister().error, std::nullopt);
  EXPECT_EQ(status(), Status::notRegistered);
}

TEST_F(LinuxServiceManagementTest, OnlyTheApprovalStepAsksForAPassword) {
  startSystemd();
  startPolkit(false);
  bus_->addMethod(kPolkit, "/org/freedesktop/PolicyKit1/Authority",
                  "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", "(sa{sv})sa{ss}us",
                  "(bba{ss})", kDesktopPolicy);
  bus_->addUnitFile(kSleepServiceUnit, "disabled");
  requireInteractiveAuthorizationBySystemd();

  EXPECT_ANY_THROW(management_.daemon(kPlist)->registerService());
  EXPECT_EQ(status(), Status::requiresApproval);
  management_.openSystemSettingsLoginItems();
  ASSERT_TRUE(management_.waitForApproval(std::chrono::seconds(60)));
  EXPECT_EQ(status(), Status::enabled);
  EXPECT_EQ(unit(), "enabled active");
  // Removal asks for the password too.
  EXPECT_EQ(unregister().error, std::nullopt);
  EXPECT_EQ(unit(), "disabled inactive");
}

TEST_F(LinuxServiceManagementTest, SystemdsRefusalIsTheRegistrationsError) {
  startSystemd();
  startPolkit(true);
  bus_->addUnitFile(kSleepServiceUnit, "masked");
  try {
    management_.daemon(kPlist)->registerService();
    ADD_FAILURE() << "a masked unit was enabled";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not enable dravik-sleep-service.service: Unit file "
              "dravik-sleep-service.service is masked.");
  }
  EXPECT_EQ(status(), Status::notRegistered);
  EXPECT_EQ(unit(), "masked inactive");
}

TEST_F(LinuxServiceManagementTest, UnregisteringDisablesAndStopsTheUnitOnlyWhenAuthorised) {
  startSystemd();
  startPolkit(true);
  bus_->addUnitFile(kSleepServiceUnit, "disabled");
  management_.daemon(kPlist)->registerService();
  ASSERT_EQ(unit(), "enabled active");

  allow(false);
  const Unregistered refused = unregister();
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->find("did not authorise"), std::string::npos) << *refused.error;
  EXPECT_EQ(unit(), "enabled active");
  EXPECT_EQ(status(), Status::enabled);

  allow(true);
  EXPECT_EQ(unregister().error, std::nullopt);
  EXPECT_EQ(unit(), "disabled inactive");
  EXPECT_EQ(status(), Status::notRegistered);
  EXPECT_EQ(reloads(), 2U);
}

TEST_F(LinuxServiceManagementTest, WithoutPolkitNothingIsRegisteredOrAwaited) {
  startSystemd();
  bus_->addUnitFile(kSleepServiceUnit, "disabled");
  try {
    management_.daemon(kPlist)->registerService();
    ADD_FAILURE() << "registered without polkit";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("polkit did not answer"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(status(), Status::notRegistered);
  EXPECT_TRUE(unregister().error.has_value());
  EXPECT_EQ(unit(), "disabled inactive");
}

TEST_F(LinuxServiceManagementTest, AHangingSystemdIsNotFoundAndEveryStepEnds) {
  const pid_t systemd = startSystemd();
  startPolkit(true);
  bus_->addUnitFile(kSleepServiceUnit, "enabled");
  ASSERT_EQ(status(), Status::enabled);

  ASSERT_EQ(::kill(systemd, SIGSTOP), 0);
  EXPECT_EQ(status(), Status::notFound);
  try {
    management_.daemon(kPlist)->registerService();
    ADD_FAILURE() << "registered without systemd's answer";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("systemd did not answer"), std::string::npos)
        << error.what();
  }
  const Unregistered unregistered = unregister();
  ASSERT_TRUE(unregistered.error.has_value());
  EXPECT_NE(unregistered.error->find("systemd did not answer"), std::string::npos)
      << *unregistered.error;

  // systemd answers again. The removal, which may wait minutes for a password, first
  // found systemd silent and sent it no change, so the unit stays as the failure said.
  ::kill(systemd, SIGCONT);
  EXPECT_EQ(status(), Status::enabled);
  EXPECT_EQ(unit(), "enabled inactive");
}

TEST_F(LinuxServiceManagementTest, ConsentToUnregisterIsAskedAloneAndUsedOnce) {
  startSystemd();
  startPolkit(false);
  bus_->addUnitFile(kSleepServiceUnit, "enabled");

  auto authorize = [&] {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    management_.daemon(kPlist)->authorizeUnregistering(
        [answer](std::optional<std::string> refusal) { answer->set_value(std::move(refusal)); });
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  };
  const std::optional<std::string> refused = authorize();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("did not authorise"), std::string::npos) << *refused;
  EXPECT_EQ(unit(), "enabled inactive") << "asking changes nothing";

  allow(true);
  EXPECT_EQ(authorize(), std::nullopt);
  EXPECT_EQ(unit(), "enabled inactive");
  // The grant serves the next removal without a second question; the one after asks again.
  allow(false);
  EXPECT_EQ(unregister().error, std::nullopt);
  EXPECT_EQ(unit(), "disabled inactive");
  EXPECT_TRUE(unregister().error.has_value());
}

// A removal polkit refuses: the daemon is never asked to restore sleep (after which it would
// refuse every session until it restarts), the unit stays enabled, and the refusal stays the
// model's message.
TEST_F(LinuxServiceManagementTest, TheCompanionsModelReportsARefusedRemoval) {
  startSystemd();
  startPolkit(true);
  bus_->addUnitFile(kSleepServiceUnit, "disabled");
  Companion companion;
  auto [mainQueue, connector, management, model] = companion.parts();
  model.install();
  connector.answerStatus({1, false, false});
  mainQueue.runAll();
  ASSERT_TRUE(model.ready());
  ASSERT_EQ(unit(), "enabled active");

  allow(false);
  model.remove();
  ASSERT_TRUE(testing::eventually([&] {
    mainQueue.runAll();
    return !model.busy();
  }));
  EXPECT_EQ(connector.outstanding(), 0u) << "prepareForRemoval must not be sent";
  EXPECT_NE(model.message().find("did not authorise"), std::string::npos) << model.message();
  EXPECT_TRUE(model.removalFailed());
  EXPECT_EQ(model.state(), Status::enabled);
  EXPECT_EQ(unit(), "enabled active");
}

// The companion's model, unchanged, on this backend: install awaits approval, the approval
// enables the unit, removal gets polkit's consent, has the daemon restore sleep, and only
// then disables the unit.
TEST_F(LinuxServiceManagementTest, TheCompanionsModelInstallsAndRemovesTheUnit) {
  startSystemd();
  startPolkit(false);
  bus_->addUnitFile(kSleepServiceUnit, "disabled");
  Companion companion;
  auto [mainQueue, connector, management, model] = companion.parts();

  model.refresh();
  EXPECT_EQ(model.state(), Status::notRegistered);
  model.install();
  EXPECT_EQ(model.state(), Status::requiresApproval);
  EXPECT_EQ(model.message(), "") << "the window's state line says what to do";

  allow(true);
  management.openSystemSettingsLoginItems();
  ASSERT_TRUE(management.waitForApproval(std::chrono::seconds(60)));
  model.refresh();
  EXPECT_EQ(model.state(), Status::enabled);
  connector.answerStatus({1, false, false});
  mainQueue.runAll();
  EXPECT_TRUE(model.ready());

  model.remove();
  // polkit's consent comes first, on a thread of its own.
  ASSERT_TRUE(testing::eventually([&] {
    mainQueue.runAll();
    return connector.outstanding() > 0;
  }));
  ASSERT_EQ(connector.oldest().operation, "prepareForRemoval");
  EXPECT_EQ(unit(), "enabled active") << "not before the daemon has restored sleep";
  connector.answerCommand({true, std::nullopt});
  ASSERT_TRUE(testing::eventually([&] {
    mainQueue.runAll();
    return !model.busy();
  }));
  EXPECT_EQ(model.message(), "睡眠已恢复，可以移除兼容组件");
  EXPECT_EQ(model.state(), Status::notRegistered);
  EXPECT_EQ(unit(), "disabled inactive");
}

}  // namespace
}  // namespace dravik::platform::linuxhost
