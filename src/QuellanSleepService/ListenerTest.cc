// Refused connections leave one line each in the daemon's log, naming the uid, the pid and
// why; lines are limited per uid, and a summary says how many were dropped.
#include <gtest/gtest.h>

#include <memory>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/FakeCodeSigning.h"
#include "QuellanSleepService/DaemonTestRig.h"
#include "QuellanSleepService/Listener.h"

namespace quellan {
namespace {

using dravik::platform::FakeCodeSigning;
using Operation = FakeCodeSigning::Operation;

// The only pid the fake signing maps to the signed program; the other pids used below belong to
// refusals that stop at the uid check.
constexpr std::int32_t kPid = 4242;
constexpr const char* kPath = "/Applications/Client.app/Contents/MacOS/client";

// A connection that is never served: only what the listener asks of it before its verdict.
class PendingConnection : public dravik::platform::IncomingConnection {
 public:
  PendingConnection(uid_t uid, pid_t pid) : uid_(uid), pid_(pid) {}
  uid_t effectiveUserIdentifier() const override { return uid_; }
  pid_t processIdentifier() const override { return pid_; }
  // A negative pidfd sends the listener down the pid-based authenticate path, so no judged code is
  // pinned.
  int pidfd() const override { return -1; }
  void setCodeSigningRequirement(const std::string&) override {}
  void setExportedObject(std::shared_ptr<QuellanSleepServiceProtocol>) override {}
  void setInvalidationHandler(std::function<void()>) override {}
  void setInterruptionHandler(std::function<void()>) override {}
  void resume() override {}

 private:
  uid_t uid_;
  pid_t pid_;
};

// Members are built in declaration order: the rig and the fake signing must exist before the
// authentication and listener that hold references to them.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    dravik::platform::Cdhash hash{};
    hash[0] = 1;
    signing.addProgram(kPath, FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", hash));
    signing.addProcess(kPid, kPath);
  }

  bool connect(uid_t uid, pid_t pid = kPid) {
    PendingConnection connection(uid, pid);
    return listener.shouldAcceptNewConnection(connection);
  }
  // The count of these lines before and after a connect shows whether that connect logged
  // anything.
  std::vector<std::string> lines() const { return rig.sink.texts(); }

  DaemonTestRig rig;
  FakeCodeSigning signing;
  SleepServiceClientAuthentication authentication{signing};
  Listener listener{rig.lease, rig.power, rig.services, authentication};
};

TEST_F(ListenerTest, EachRefusalLeavesOneLineWithItsReason) {
  struct Case {
    const char* name;
    uid_t uid;
    Operation failing;
    dravik::platform::OSStatus status;
    std::string line;
  };
  const std::string prefix = "refused a connection: uid 501, pid 4242: ";
  // Each case fails one fake operation with a status. Uid 0 and 502 are refused before any signing
  // call because neither is the console user, so their status is zero. The modified-code status
  // reaches the default case of refusalReason.
  const std::vector<Case> cases = {
      {"root", 0, Operation::kCopyGuest, 0,
       "refused a connection: uid 0, pid 4242: not the console user"},
      {"another user", 502, Operation::kCopyGuest, 0,
       "refused a connection: uid 502, pid 4242: not the console user"},
      {"unsigned", DaemonTestRig::kUser, Operation::kCheckValidity,
       dravik::platform::kCodeSigningUnsigned, prefix + "not signed"},
      {"modified", DaemonTestRig::kUser, Operation::kCheckValidity,
       dravik::platform::kCodeSigningCodeModified,
       prefix + "signature check failed (status -70004)"},
      {"unprotected", DaemonTestRig::kUser, Operation::kCheckValidity,
       dravik::platform::kCodeSigningGuestUnprotected, prefix + "unprotected process ("},
      {"gone", DaemonTestRig::kUser, Operation::kCopyGuest,
       dravik::platform::kCodeSigningProcessGone, prefix + "process gone"},
  };
  for (const Case& c : cases) {
    FakeCodeSigning::Operation operation = c.failing;
    signing.setStatus(operation, c.status);
    const std::size_t before = lines().size();
    EXPECT_FALSE(connect(c.uid)) << c.name;
    const auto after = lines();
    ASSERT_EQ(after.size(), before + 1) << c.name;
    // Only a prefix is compared, because the unprotected reason ends with the name of the last
    // guest problem, which this test leaves open.
    EXPECT_EQ(after.back().substr(0, c.line.size()), c.line) << c.name;
    // Resetting the status keeps one case's failure out of the next case and out of the accepted
    // connect at the end.
    signing.setStatus(operation, 0);
  }
  // Refusals made before any judgement go through the same log line and per-uid limit.
  listener.connectionRefusedUnjudged(502, 77, "judgement cap reached");
  EXPECT_EQ(lines().back(), "refused a connection: uid 502, pid 77: judgement cap reached");

  // An accepted client leaves no line.
  const std::size_t before = lines().size();
  EXPECT_TRUE(connect(DaemonTestRig::kUser));
  EXPECT_EQ(lines().size(), before);
}

TEST_F(ListenerTest, RefusalLinesAreLimitedPerUser) {
  // Twenty refusals for uid 502 within one window: five are logged and fifteen are counted as
  // dropped.
  for (int i = 0; i < 20; ++i) connect(502, 1000 + i);
  EXPECT_EQ(lines().size(), static_cast<std::size_t>(Listener::kRefusalLinesPerWindow));
  // Another user's refusals are logged all the same.
  connect(503, 2000);
  ASSERT_EQ(lines().size(), static_cast<std::size_t>(Listener::kRefusalLinesPerWindow) + 1);
  EXPECT_EQ(lines().back(), "refused a connection: uid 503, pid 2000: not the console user");

  // Advancing by exactly the window length ends it, since a window ends once now minus its start
  // is at least kRefusalWindowSeconds.
  rig.clock.advance(Listener::kRefusalWindowSeconds);
  connect(502, 3000);
  const auto all = lines();
  // Five lines for uid 502 and one for uid 503, then the summary and the refusal that opened the
  // new window: five plus three.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(Listener::kRefusalLinesPerWindow) + 3);
  // The summary comes just before that refusal; only its first 48 characters are checked, because
  // the elapsed seconds follow.
  EXPECT_EQ(all[all.size() - 2].substr(0, 48), "dropped 15 more refusal lines for uid 502 in the");
  EXPECT_EQ(all.back(), "refused a connection: uid 502, pid 3000: not the console user");
}

}  // namespace
}  // namespace quellan
