/*
 * Exercises ComponentModel against manual queues and fakes of the service connector and the
 * service manager, recording each observer notification as a "field=value" string so tests can
 * check both values and the order of assignments. Results of the connector and the platform reach
 * the model only when a test drains mainQueue, and time limits fire only when globalQueue is
 * advanced, so every step of refresh, install and remove can be checked in between.
 * Destroyed-model tests reset the model mid-call and then drain both queues to show that late
 * results change nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuellanCompatibility/ComponentModel.h"
#include "QuellanCompatibility/fakes/ManualQueues.h"
#include "QuellanCompatibility/fakes/ServiceConnectorFake.h"
#include "QuellanCompatibility/fakes/ServiceManagementFake.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"

namespace quellan {
namespace {

using dravik::platform::ServiceStatus;
using fakes::ServiceConnectorFake;
using Field = ComponentModel::Field;

// Messages are compared byte for byte because the model keeps them untranslated; each constant is
// named for the situation the tests expect it in.
constexpr const char* kReady = "兼容组件已就绪";
constexpr const char* kRestoring = "兼容组件正在恢复睡眠，请保持开盖";
constexpr const char* kUnreachable = "请先安装并授权Quellan兼容组件";
constexpr const char* kTimedOut = "兼容组件响应超时，请保持开盖并检查组件";
constexpr const char* kDragFirst = "请先把兼容组件拖到应用程序文件夹";
constexpr const char* kAllowInSettings = "请在系统设置中允许Quellan兼容组件";
constexpr const char* kRemoved = "睡眠已恢复，可以移除兼容组件";

class ComponentModelTest : public ::testing::Test {
 protected:
  ComponentModelTest() { makeModel(); }

  void makeModel() {
    // makeModel replaces any earlier model, destroying it with its client and its observer, so
    // from then on only the new model's changes are recorded.
    model = std::make_unique<ComponentModel>(mainQueue, globalQueue, connector, services, bundle);
    model->observe([this](Field field) { changes.push_back(describe(field)); });
  }

  // describe reads the model while it is notifying, so each entry shows the value just assigned;
  // enums print as integers, for example enabled as 1 and notRegistered as 0 (see the expectations
  // of the readiness-order and removal tests).
  std::string describe(Field field) const {
    switch (field) {
      case Field::busy:
        return std::string("busy=") + (model->busy() ? "true" : "false");
      case Field::ready:
        return std::string("ready=") + (model->ready() ? "true" : "false");
      case Field::state:
        return "state=" + std::to_string(static_cast<int>(model->state()));
      case Field::message:
        return "message=" + model->message();
      case Field::language:
        return "language=" + std::to_string(static_cast<int>(model->language()));
    }
    // Reached only for a value outside the enum; returning here keeps the function from ending
    // without a value.
    return "?";
  }

  // Only the fake's record changes; the model sees it at its next refresh, which reads the status
  // through ServiceManagement.
  void setDaemon(ServiceStatus status) { services.setStatus(plist, status); }

  // Brings the model to "ready" with an enabled daemon, and forgets the changes so far.
  void becomeReady() {
    setDaemon(ServiceStatus::enabled);
    model->refresh();
    // In the readiness table, this reply, with 1 first and both flags false, is the one that makes
    // the model ready.
    connector.answerStatus({1, false, false});
    mainQueue.runAll();
    // An ASSERT in a void helper returns from the helper only, so the calling test goes on after a
    // failure here.
    ASSERT_TRUE(model->ready());
    changes.clear();
  }

 public:  // reachable from the failure table's lambdas
  fakes::ManualMainQueue mainQueue;
  fakes::ManualGlobalQueue globalQueue;
  ServiceConnectorFake connector;
  fakes::ServiceManagementFake services;
  // The bundle starts directly in "/Applications", so install registers by default; tests move it
  // by assigning path.
  fakes::BundleLocationFake bundle{"/Applications/Quellan Compatibility.app"};
  // Declared after the fakes and queues, so it is destroyed before them, as the model requires of
  // the platform objects it uses.
  std::unique_ptr<ComponentModel> model;
  std::vector<std::string> changes;
  // The fake keys its records by this name, so setDaemon and statusOf act on the same record the
  // model reads.
  const std::string plist = CompatibilityService::plist();
};

TEST_F(ComponentModelTest, StartsWithEveryFieldAtItsInitialValue) {
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->ready());
  EXPECT_EQ(model->state(), ServiceStatus::notRegistered);
  EXPECT_EQ(model->message(), "");
  EXPECT_EQ(model->language(), AppLanguage::system);
  EXPECT_FALSE(model->installed());
  EXPECT_TRUE(connector.connections.empty()) << "nothing is opened before the first call";
}

TEST_F(ComponentModelTest, InstalledMeansEnabledOrAwaitingApproval) {
  const struct {
    ServiceStatus status;
    bool installed;
  } cases[] = {{ServiceStatus::notRegistered, false},
               {ServiceStatus::enabled, true},
               {ServiceStatus::requiresApproval, true},
               {ServiceStatus::notFound, false}};
  for (const auto& c : cases) {
    setDaemon(c.status);
    // mainQueue is never drained in this loop, so the status call started for enabled never
    // changes ready or message; only state and installed are checked.
    model->refresh();
    EXPECT_EQ(model->state(), c.status);
    EXPECT_EQ(model->installed(), c.installed) << static_cast<int>(c.status);
  }
}

TEST_F(ComponentModelTest, RefreshOfADaemonNotEnabledAsksNothingAndKeepsTheMessage) {
  bundle.path = "/Users/me/Downloads/Quellan Compatibility.app";
  // From Downloads, install only sets kDragFirst; the loop then shows that refreshes of a daemon
  // that is not enabled leave it standing.
  model->install();  // leaves a message behind
  for (auto status :
       {ServiceStatus::notRegistered, ServiceStatus::requiresApproval, ServiceStatus::notFound}) {
    setDaemon(status);
    model->refresh();
    mainQueue.runAll();
    EXPECT_EQ(model->state(), status);
    EXPECT_FALSE(model->ready());
    EXPECT_EQ(model->message(), kDragFirst);
  }
  // No operation at all shows that no status call was made for any of the three states.
  EXPECT_TRUE(connector.operations.empty());
}

TEST_F(ComponentModelTest, RefreshAsksTheDaemonByItsPublishedNames) {
  setDaemon(ServiceStatus::enabled);
  model->refresh();
  // Every daemon handle the model asked for used the published property-list name.
  for (const auto& name : services.plistNamesAsked) EXPECT_EQ(name, plist);
  ASSERT_EQ(connector.connections.size(), 1u);
  EXPECT_EQ(connector.serviceNames[0], CompatibilityService::name());
  EXPECT_EQ(connector.connections[0]->requirement, CompatibilityService::daemonRequirement());
  EXPECT_EQ(connector.operations, std::vector<std::string>{"status"});
}

TEST_F(ComponentModelTest, RefreshTakesReadinessFromTheStatusReply) {
  const struct {
    ServiceConnectorFake::StatusAnswer answer;
    bool ready;
    const char* message;
  } cases[] = {
      {{1, false, false}, true, kReady},
      {{1, true, false}, true, kReady},  // an active lease alone changes nothing
      {{1, false, true}, false, kRestoring},
      {{1, true, true}, false, kRestoring},
      {{2, false, false}, false, "请更新Quellan兼容组件"},
      {{0, false, false}, false, "请更新Quellan兼容组件"},
  };
  setDaemon(ServiceStatus::enabled);
  // One model serves all cases; each refresh opens a call that is answered and delivered before
  // the next case begins.
  for (const auto& c : cases) {
    model->refresh();
    EXPECT_FALSE(model->ready()) << "cleared before the daemon answers";
    // Clearing here lets the next check show that the answer alone notifies nothing until
    // mainQueue runs.
    changes.clear();
    connector.answerStatus(c.answer);
    EXPECT_TRUE(changes.empty()) << "results arrive through the main queue";
    mainQueue.runAll();
    EXPECT_EQ(model->ready(), c.ready) << c.message;
    EXPECT_EQ(model->message(), c.message);
  }
}

TEST_F(ComponentModelTest, ReadinessIsSetBeforeTheMessage) {
  setDaemon(ServiceStatus::enabled);
  model->refresh();
  // refresh assigns the state it read, then clears ready, before any answer.
  EXPECT_EQ(changes, (std::vector<std::string>{"state=1", "ready=false"}));
  changes.clear();
  connector.answerStatus({1, false, true});
  mainQueue.runAll();
  // The reply assigns ready even though it stays false, then the message; so "ready=false" appears
  // once from refresh and once from the reply.
  EXPECT_EQ(changes,
            (std::vector<std::string>{"ready=false", std::string("message=") + kRestoring}));
}

TEST_F(ComponentModelTest, RefreshClearsReadinessEvenWhenTheDaemonIsGone) {
  becomeReady();
  // The daemon vanishes from the platform's record; refresh must still clear ready although it
  // asks the daemon nothing.
  setDaemon(ServiceStatus::notFound);
  model->refresh();
  EXPECT_FALSE(model->ready());
  EXPECT_EQ(model->state(), ServiceStatus::notFound);
  EXPECT_EQ(model->message(), kReady) << "refresh writes the message only for an enabled daemon";
}

TEST_F(ComponentModelTest, SilentDaemonTimesOutAfterSixSeconds) {
  setDaemon(ServiceStatus::enabled);
  model->refresh();
  // 5.9 seconds is just under the limit, so nothing is delivered yet.
  globalQueue.advance(5.9);
  mainQueue.runAll();
  EXPECT_EQ(model->message(), "");
  // 5.9 + 0.1 reaches the 6-second limit, and the timeout's message is delivered on the next
  // drain.
  globalQueue.advance(0.1);
  mainQueue.runAll();
  EXPECT_FALSE(model->ready());
  EXPECT_EQ(model->message(), kTimedOut);

  // The reply that finally comes is dropped.
  if (connector.outstanding() > 0) connector.answerStatus({1, false, false});
  mainQueue.runAll();
  EXPECT_FALSE(model->ready());
  EXPECT_EQ(model->message(), kTimedOut);
}

TEST_F(ComponentModelTest, UnreachableDaemonFailsTheStatusCall) {
  const struct {
    const char* name;
    bool reachable;
    bool speaksProtocol;
  } cases[] = {{"no daemon listening", false, true}, {"not the service's protocol", true, false}};
  setDaemon(ServiceStatus::enabled);
  for (const auto& c : cases) {
    connector.reachable = c.reachable;
    connector.speaksProtocol = c.speaksProtocol;
    // A fresh model and client per case, so each case starts without the previous case's
    // connection.
    makeModel();
    model->refresh();
    mainQueue.runAll();
    EXPECT_FALSE(model->ready()) << c.name;
    EXPECT_EQ(model->message(), kUnreachable) << c.name;
  }
}

TEST(ApplicationsFolderCheck, OnlyTheFolderItselfCounts) {
  const struct {
    const char* bundle;
    bool inside;
  } cases[] = {
      {"/Applications/Quellan Compatibility.app", true},
      {"/Applications/Quellan Compatibility.app/", true},
      {"/Users/me/Downloads/Quellan Compatibility.app", false},
      {"/Applications/Utilities/Quellan Compatibility.app", false},
      {"/Volumes/Disk/Applications/Quellan Compatibility.app", false},
      {"/applications/Quellan Compatibility.app", false},
      {"/Applications", false},
      {"/Quellan Compatibility.app", false},
      {"Applications/Quellan Compatibility.app", false},
      {"", false},
  };
  // For example, "/Applications/Quellan Compatibility.app/" loses its trailing slash and its
  // folder is "/Applications", so true; "/Applications" alone sits in "/", and "/applications"
  // differs in case, so both are false.
  for (const auto& c : cases) EXPECT_EQ(isDirectlyInApplications(c.bundle), c.inside) << c.bundle;
}

TEST_F(ComponentModelTest, InstallOutsideApplicationsRegistersNothing) {
  // Starting ready shows that a refused install leaves state and ready alone and changes only the
  // message, once per attempt.
  becomeReady();
  for (const char* path : {"/Users/me/Downloads/Quellan Compatibility.app",
                           "/Applications/Utilities/Quellan Compatibility.app"}) {
    bundle.path = path;
    changes.clear();
    model->install();
    EXPECT_EQ(changes, std::vector<std::string>{std::string("message=") + kDragFirst}) << path;
  }
  EXPECT_EQ(services.registerCalls, 0);
  EXPECT_EQ(model->state(), ServiceStatus::enabled);
  EXPECT_TRUE(model->ready());
}

TEST_F(ComponentModelTest, InstallAwaitingApprovalAsksTheUserToAllowIt) {
  // The fake requires approval by default, so registration leaves requiresApproval, and install's
  // closing refresh reads that and asks the daemon nothing.
  model->install();
  EXPECT_EQ(services.registerCalls, 1);
  EXPECT_EQ(services.statusOf(plist), ServiceStatus::requiresApproval);
  EXPECT_EQ(model->message(), kAllowInSettings);
  EXPECT_EQ(model->state(), ServiceStatus::requiresApproval) << "install ends with a refresh";
  EXPECT_TRUE(connector.operations.empty());
}

TEST_F(ComponentModelTest, InstallEnabledAtOnceGoesOnToConnect) {
  // Without approval the record becomes enabled at once; install still leaves kAllowInSettings,
  // and the status call started by its refresh replaces it once answered.
  services.approvalRequired = false;
  model->install();
  EXPECT_EQ(model->state(), ServiceStatus::enabled);
  EXPECT_EQ(model->message(), kAllowInSettings);
  connector.answerStatus({1, false, false});
  mainQueue.runAll();
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(model->message(), kReady);
}

TEST_F(ComponentModelTest, FailedRegistrationShowsThePlatformsDescription) {
  // The fake throws with this text; the model shows the text and the record stays unregistered.
  services.registerError = "The operation couldn’t be completed. (error 1)";
  model->install();
  EXPECT_EQ(model->message(), "The operation couldn’t be completed. (error 1)");
  EXPECT_EQ(model->state(), ServiceStatus::notRegistered);
}

TEST_F(ComponentModelTest, FailedRegistrationWhileAwaitingApprovalKeepsTheMessage) {
  model->install();  // now awaiting approval, with its message
  services.registerError = "Operation not permitted";
  // The fake throws before touching the record, so state stays requiresApproval, and the model
  // keeps the approval message instead of the platform's text.
  model->install();
  EXPECT_EQ(services.registerCalls, 2);
  EXPECT_EQ(model->message(), kAllowInSettings);
  EXPECT_EQ(model->state(), ServiceStatus::requiresApproval);
}

TEST_F(ComponentModelTest, RemoveRestoresSleepThenUnregistersThenRefreshes) {
  becomeReady();
  // The fake consents during the call, so prepareForRemoval is sent at once while unregistering
  // waits for its result.
  model->remove();
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(connector.oldest().operation, "prepareForRemoval");
  EXPECT_EQ(services.unregisterCalls, 0) << "not before the daemon has restored sleep";

  // A successful restore's own text is not shown; kRemoved is what the model sets after
  // unregistering.
  connector.answerCommand({true, "ignored"});
  mainQueue.runAll();
  EXPECT_EQ(services.unregisterCalls, 1);
  EXPECT_TRUE(model->busy()) << "still busy while unregistering";

  changes.clear();
  // The fake runs the completion inside this call; the model moves it to the main queue before
  // touching anything.
  services.completeUnregistration();
  EXPECT_TRUE(changes.empty()) << "the platform's answer is moved to the main queue";
  mainQueue.runAll();
  // Message and busy come first, then the re-read finds notRegistered (0) and clears ready.
  EXPECT_EQ(changes, (std::vector<std::string>{std::string("message=") + kRemoved, "busy=false",
                                               "state=0", "ready=false"}));
  EXPECT_EQ(services.statusOf(plist), ServiceStatus::notRegistered);
}

TEST_F(ComponentModelTest, RemoveWhoseDaemonStaysEnabledReadsItsStatusAgain) {
  becomeReady();
  model->remove();
  connector.answerCommand({true, std::nullopt});
  mainQueue.runAll();
  services.completeUnregistration();
  // The record is set back to enabled before the queued result runs, so the closing refresh reads
  // enabled and starts a status call while kRemoved is still shown.
  setDaemon(ServiceStatus::enabled);  // the platform still reports it
  mainQueue.runAll();
  EXPECT_EQ(model->message(), kRemoved);
  ASSERT_EQ(connector.outstanding(), 1u);
  connector.answerStatus({1, false, false});
  mainQueue.runAll();
  EXPECT_EQ(model->message(), kReady);
}

TEST_F(ComponentModelTest, FailedRestoreLeavesTheDaemonRegistered) {
  struct Case {
    const char* name;
    std::function<void(ComponentModelTest&)> fail;
    std::string message;
  };
  const Case cases[] = {
      {"daemon refuses with its message",
       [](ComponentModelTest& t) {
         t.connector.answerCommand({false, "兼容组件恢复记录版本不匹配，请联系支持"});
       },
       "兼容组件恢复记录版本不匹配，请联系支持"},
      {"daemon refuses with an empty message",
       [](ComponentModelTest& t) {
         t.connector.answerCommand({false, ""});
       },
       ""},
      {"daemon refuses without a message",
       [](ComponentModelTest& t) {
         t.connector.answerCommand({false, std::nullopt});
       },
       "兼容组件暂时不可用，请重新打开组件检查"},
      {"connection breaks", [](ComponentModelTest& t) { t.connector.failOldest(); }, kUnreachable},
      {"daemon never answers", [](ComponentModelTest& t) { t.globalQueue.advance(6); }, kTimedOut},
  };
  for (const auto& c : cases) {
    becomeReady();
    // Snapshotting the count lets the check below count only the status read made by the failing
    // removal.
    const int statusCalls = services.statusCalls;
    model->remove();
    c.fail(*this);
    mainQueue.runAll();
    // Advancing again fires any time limit still pending, so a stray timeout would show up in the
    // recorded changes.
    globalQueue.advance(6);  // spent time limits
    mainQueue.runAll();
    // Unlike a failed unregistration, these failures record no ready assignment, so ready stays as
    // becomeReady left it; note that an empty refusal text is kept as empty, while a missing one
    // becomes a fallback text.
    EXPECT_EQ(changes, (std::vector<std::string>{"busy=true", "message=" + c.message, "busy=false",
                                                 "state=1"}))
        << c.name;
    EXPECT_EQ(services.unregisterCalls, 0) << c.name;
    EXPECT_EQ(services.statusCalls, statusCalls + 1)
        << c.name << ": the registration is read again, the daemon is not asked";
    EXPECT_EQ(connector.outstanding(), 0u) << c.name;
    EXPECT_TRUE(model->removalFailed()) << c.name;
    EXPECT_EQ(services.statusOf(plist), ServiceStatus::enabled) << c.name;
    while (connector.outstanding() > 0) connector.failOldest();
    mainQueue.runAll();
  }
}

TEST_F(ComponentModelTest, FailedUnregistrationKeepsThePlatformsDescription) {
  becomeReady();
  // The fake passes this text to the unregister completion and leaves the record enabled.
  services.unregisterError = "Unregistration failed: the job is busy";
  model->remove();
  connector.answerCommand({true, std::nullopt});
  mainQueue.runAll();
  services.completeUnregistration();
  mainQueue.runAll();
  // The daemon, which has restored sleep, would now answer "ready": it is not asked, so the
  // failure is what stays on show.
  EXPECT_EQ(changes,
            (std::vector<std::string>{"busy=true", "message=Unregistration failed: the job is busy",
                                      "busy=false", "state=1", "ready=false"}));
  EXPECT_EQ(connector.outstanding(), 0u);
  EXPECT_TRUE(model->removalFailed());
}

TEST_F(ComponentModelTest, RemovalWithoutConsentLeavesTheDaemonAlone) {
  becomeReady();
  // The fake refuses consent during remove(), so the whole failure is queued before the daemon is
  // asked anything.
  services.authorizeError = "Operation not permitted: an administrator did not authorise it.";
  model->remove();
  mainQueue.runAll();
  EXPECT_EQ(services.authorizeCalls, 1);
  EXPECT_EQ(connector.outstanding(), 0u) << "the daemon is not asked to restore sleep";
  EXPECT_EQ(services.unregisterCalls, 0);
  EXPECT_EQ(changes, (std::vector<std::string>{"busy=true", "message=" + *services.authorizeError,
                                               "busy=false", "state=1"}));
  EXPECT_TRUE(model->ready()) << "the daemon still serves sessions";
  EXPECT_TRUE(model->removalFailed());

  // Given, the removal goes ahead and succeeds.
  services.authorizeError.reset();
  model->remove();
  EXPECT_EQ(connector.oldest().operation, "prepareForRemoval");
  connector.answerCommand({true, std::nullopt});
  mainQueue.runAll();
  services.completeUnregistration();
  mainQueue.runAll();
  EXPECT_EQ(model->message(), kRemoved);
  EXPECT_FALSE(model->removalFailed());
}

TEST_F(ComponentModelTest, SwitchingTheLanguageChangesNothingElse) {
  becomeReady();
  for (auto language :
       {AppLanguage::english, AppLanguage::simplifiedChinese, AppLanguage::system}) {
    model->setLanguage(language);
    EXPECT_EQ(model->language(), language);
  }
  // The integers follow the enum values: english prints 2, simplifiedChinese 1 and system 0.
  EXPECT_EQ(changes, (std::vector<std::string>{"language=2", "language=1", "language=0"}));
  EXPECT_TRUE(model->ready());
  EXPECT_EQ(model->state(), ServiceStatus::enabled);
  EXPECT_EQ(model->message(), kReady);
  EXPECT_FALSE(model->busy());
}

TEST_F(ComponentModelTest, ObserversCanLeave) {
  std::vector<Field> seen;
  // A second observer beside the fixture's; unobserve removes only this one.
  auto id = model->observe([&seen](Field field) { seen.push_back(field); });
  model->setLanguage(AppLanguage::english);
  model->unobserve(id);
  model->setLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(seen, std::vector<Field>{Field::language});
}

// A model destroyed before its result: the call ends inside the client and touches nothing.
TEST_F(ComponentModelTest, ModelDestroyedBeforeTheStatusResult) {
  setDaemon(ServiceStatus::enabled);
  model->refresh();
  changes.clear();
  // The client is destroyed first and ends the outstanding call, which invalidates the connection
  // checked below.
  model.reset();
  mainQueue.runAll();
  // The 6-second limit passes after destruction; its result must not reach the model either.
  globalQueue.advance(6);
  mainQueue.runAll();
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(connector.connections[0]->invalidated);
}

TEST_F(ComponentModelTest, ModelDestroyedBeforeThePrepareForRemovalResult) {
  becomeReady();
  model->remove();
  changes.clear();
  // The prepareForRemoval call is still outstanding, so unregistering must never start.
  model.reset();
  mainQueue.runAll();
  globalQueue.advance(6);
  mainQueue.runAll();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(services.unregisterCalls, 0);
}

TEST_F(ComponentModelTest, ModelDestroyedBetweenRestoreAndUnregistering) {
  becomeReady();
  model->remove();
  connector.answerCommand({true, std::nullopt});
  // The delivered result queues the unregistering as a separate main-queue task, which must do
  // nothing once the model is gone.
  ASSERT_TRUE(mainQueue.runOne());  // delivers the result, which queues the unregistering
  changes.clear();
  model.reset();
  mainQueue.runAll();
  EXPECT_EQ(services.unregisterCalls, 0);
  EXPECT_TRUE(changes.empty());
}

TEST_F(ComponentModelTest, ModelDestroyedWhileUnregistering) {
  becomeReady();
  model->remove();
  connector.answerCommand({true, std::nullopt});
  mainQueue.runAll();
  changes.clear();
  model.reset();
  // The platform finishes and updates its record, but the completion queued for the model is
  // dropped.
  services.completeUnregistration();
  mainQueue.runAll();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(services.statusOf(plist), ServiceStatus::notRegistered);
}

}  // namespace
}  // namespace quellan
