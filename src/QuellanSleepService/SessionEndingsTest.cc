/*
 * Tests the ending logic at two levels: first the pure functions, case by case, then
 * SessionEndings wired into a daemon over in-memory fakes. WiredDaemon builds a test rig and
 * points its services at a SessionEndings with a fake sleep service before the SleepDaemon is
 * built. It then drives begins, renewals, ticks and other endpoint calls through the main queue.
 * Each wired test begins a session, sets the lid, ends the session one way, and checks the logged
 * ending lines and the count of sleep requests, including that nothing afterwards adds another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlatformFakes/FakeSleepNow.h"
#include "QuellanSleepService/DaemonTestRig.h"
#include "QuellanSleepService/ServiceEndpoint.h"
#include "QuellanSleepService/SessionEndings.h"
#include "QuellanSleepService/SleepDaemon.h"

namespace quellan {
namespace {

using dravik::platform::FakeSleepNow;
using dravik::platform::LogLevel;
using dravik::platform::LogRecord;

// Pins the exact log wording of every reason; the wired tests below compare whole lines built from
// these names.
TEST(EndingReasonTest, NamesInTheLog) {
  const std::pair<EndingReason, const char*> names[] = {
      {EndingReason::kLidReopened, "lid reopened"},
      {EndingReason::kLeaseNotRenewed, "lease not renewed"},
      {EndingReason::kTimeLimit, "time limit"},
      {EndingReason::kBattery, "battery"},
      {EndingReason::kTemperature, "temperature"},
      {EndingReason::kConsoleUser, "console user"},
      {EndingReason::kLidUnreadable, "lid unreadable"},
      {EndingReason::kExternalDisplay, "external display"},
      {EndingReason::kSettingChanged, "sleep setting changed by another program"},
      {EndingReason::kEndedByClient, "ended by the client"},
      {EndingReason::kClientDisconnected, "client disconnected"},
      {EndingReason::kRemoval, "removal"},
      {EndingReason::kShutdown, "shutdown"},
      {EndingReason::kStartupRecovery, "start-up recovery"},
  };
  for (const auto& [reason, name] : names) EXPECT_STREQ(describe(reason), name);
}

// The cases walk the boundaries of the 30-second lease: reaching the expiry or the deadline
// exactly counts as reached. A renewal at 1890 pushes the expiry to 1920, but the deadline at 1900
// still ends the session.
TEST(LapseReasonTest, TimeLimitOrLapsedLease) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    SessionAccount account;
    double now;
    std::optional<EndingReason> reason;
  };
  // Began at 100 with 30 minutes: expiry 130, deadline 1900.
  const SessionAccount timed = SessionAccount::began(100, 30);
  // A copy, so `timed` itself keeps expiry 130.
  SessionAccount renewedLate = timed;
  renewedLate.renewed(1890);  // expiry 1920, past the deadline
  const SessionAccount unlimited = SessionAccount::began(100, 0);
  // NaN always counts as a lapse, because it fails the deadline comparison. Infinity reaches the
  // deadline first when there is one and the expiry otherwise.
  const Case cases[] = {
      {"within both", timed, 129.5, std::nullopt},
      {"at the expiry", timed, 130, EndingReason::kLeaseNotRenewed},
      {"lease long lapsed, deadline not reached", timed, 1899, EndingReason::kLeaseNotRenewed},
      {"both passed: the deadline names it", timed, 5000, EndingReason::kTimeLimit},
      {"renewed up to the deadline", renewedLate, 1899.9, std::nullopt},
      {"at the deadline", renewedLate, 1900, EndingReason::kTimeLimit},
      {"no time limit, renewed", unlimited, 129, std::nullopt},
      {"no time limit, lapsed", unlimited, 1e9, EndingReason::kLeaseNotRenewed},
      {"time not a number", timed, nan, EndingReason::kLeaseNotRenewed},
      {"time infinite", timed, infinity, EndingReason::kTimeLimit},
      {"time infinite, no limit", unlimited, infinity, EndingReason::kLeaseNotRenewed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lapseReason(c.account, c.now), c.reason);
  }
  // Checks began() itself: 100 + 30 × 60 = 1900, and 0 minutes sets no deadline.
  EXPECT_EQ(timed.deadline, std::optional<double>(1900));
  EXPECT_EQ(unlimited.deadline, std::nullopt);
}

// Each row shows one precedence: a safety reading beats an unreadable lid and a time limit, and an
// unreadable lid beats a lapse. Only with nothing else present does an open lid count as reopened.
TEST(TickEndingReasonTest, FromWhatTheTickWasGiven) {
  using R = EndingReason;
  struct Case {
    std::optional<R> unsafe;
    std::optional<bool> lidClosed;
    std::optional<R> lapse;
    R reason;
  };
  const Case cases[] = {
      {R::kBattery, true, std::nullopt, R::kBattery},
      {R::kTemperature, std::nullopt, R::kTimeLimit, R::kTemperature},
      {R::kConsoleUser, false, std::nullopt, R::kConsoleUser},
      {std::nullopt, std::nullopt, R::kLeaseNotRenewed, R::kLidUnreadable},
      {std::nullopt, true, R::kTimeLimit, R::kTimeLimit},
      {std::nullopt, false, R::kLeaseNotRenewed, R::kLeaseNotRenewed},
      {std::nullopt, false, std::nullopt, R::kLidReopened},
  };
  for (const Case& c : cases) {
    // describe() names the expected reason in the failure message, because these rows carry no
    // name.
    EXPECT_EQ(tickEndingReason(c.unsafe, c.lidClosed, c.lapse), c.reason) << describe(c.reason);
  }
}

TEST(DecideSleepTest, OnlyAClosedLidOutsideClamshellUseAsks) {
  using D = SleepDecision;
  struct Case {
    const char* name;
    EndingReason reason;
    std::optional<bool> lidClosed;
    std::optional<int> displays;
    bool onBattery;
    D decision;
  };
  // The rows vary one input at a time: battery against external power, and zero, one or uncounted
  // displays. The two reopened rows show that the reason overrides a lid read closed.
  const Case cases[] = {
      {"closed, on battery", EndingReason::kTimeLimit, true, std::nullopt, true, D::kRequest},
      {"closed, on AC, no display", EndingReason::kBattery, true, 0, false, D::kRequest},
      {"closed, display on battery", EndingReason::kShutdown, true, 1, true, D::kRequest},
      {"closed, display on AC", EndingReason::kTimeLimit, true, 1, false, D::kClamshell},
      {"closed, displays uncountable on AC", EndingReason::kRemoval, true, std::nullopt, false,
       D::kRequest},
      {"open", EndingReason::kTimeLimit, false, 0, true, D::kLidOpen},
      {"unreadable", EndingReason::kLidUnreadable, std::nullopt, 0, true, D::kLidUnreadable},
      {"reopened, closed again", EndingReason::kLidReopened, true, 0, true, D::kLidReopened},
      {"reopened", EndingReason::kLidReopened, false, 0, true, D::kLidReopened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decideSleep(c.reason, c.lidClosed, c.displays, c.onBattery), c.decision);
  }
}

TEST(EndingLineTest, NamesReasonRestorationAndRequest) {
  // One line per SleepDecision, plus both wordings of the restoration flag.
  EXPECT_EQ(endingLine(EndingReason::kTimeLimit, true, SleepDecision::kRequest),
            "Session ended: time limit; original setting restored; sleep requested");
  EXPECT_EQ(endingLine(EndingReason::kBattery, false, SleepDecision::kRequest),
            "Session ended: battery; restoration not confirmed; sleep requested");
  EXPECT_EQ(endingLine(EndingReason::kLidReopened, true, SleepDecision::kLidReopened),
            "Session ended: lid reopened; original setting restored; no sleep request (lid "
            "reopened)");
  EXPECT_EQ(endingLine(EndingReason::kRemoval, true, SleepDecision::kLidOpen),
            "Session ended: removal; original setting restored; no sleep request (lid open)");
  EXPECT_EQ(endingLine(EndingReason::kLidUnreadable, true, SleepDecision::kLidUnreadable),
            "Session ended: lid unreadable; original setting restored; no sleep request (lid "
            "unreadable)");
  EXPECT_EQ(endingLine(EndingReason::kTimeLimit, true, SleepDecision::kClamshell),
            "Session ended: time limit; original setting restored; no sleep request (external "
            "display on external power)");
}

// The daemon's tick and endpoints over in-memory fakes, with endings wired in as the
// daemon wires them.
struct WiredDaemon {
  // wire() runs inside the daemon's initializer, so `endings` is already stored in rig.services
  // when SleepDaemon reads them. This depends on `rig` and `endings` being declared before
  // `daemon`.
  WiredDaemon() : daemon(rig.lease, rig.power, wire()) {}
  const DaemonServices& wire() {
    rig.services.endings = &endings;
    return rig.services;
  }

  void begin(std::int64_t minutes = 0) {
    // Each begin makes a fresh owner endpoint and asserts both the reply and an active lease; 0
    // minutes means no time limit.
    owner = ServiceEndpoint::make(DaemonTestRig::kUser, rig.lease, rig.power, rig.services);
    ASSERT_TRUE(call([&](auto reply) { owner->beginSession(minutes, reply); }).first);
    ASSERT_TRUE(rig.lease.active());
  }
  // Runs one endpoint operation through the main queue; its reply.
  std::pair<bool, std::optional<std::string>> call(
      const std::function<void(QuellanSleepServiceProtocol::CommandReply)>& operation) {
    // The preset answer stands if the operation never replies, so a missing reply reads as failure
    // with the message "no reply".
    std::pair<bool, std::optional<std::string>> answer{false, "no reply"};
    operation([&](bool ok, std::optional<std::string> message) { answer = {ok, message}; });
    // The operation's work is queued on the main queue; draining it lets the operation finish and
    // reply before the answer is returned.
    rig.mainQueue.runAll();
    return answer;
  }
  std::pair<bool, std::optional<std::string>> renew() {
    return call([&](auto reply) { owner->renewSession(reply); });
  }
  std::vector<std::string> endingLines() const {
    std::vector<std::string> lines;
    for (const LogRecord& record : rig.sink.records()) {
      // rfind from position 0 can only match at the start, so this is a prefix test. Every ending
      // line found must also be logged at the default level.
      if (record.text.rfind("Session ended: ", 0) == 0) {
        EXPECT_EQ(record.level, LogLevel::kDefault);
        lines.push_back(record.text);
      }
    }
    return lines;
  }

  DaemonTestRig rig;
  FakeSleepNow sleepNow;
  SessionEndings endings{rig.power, rig.sources, rig.displays, &sleepNow, rig.logger};
  SleepDaemon daemon;
  std::shared_ptr<ServiceEndpoint> owner;
};

TEST(SessionEndingsTest, EveryEndingIsNamedAndALidLeftClosedAsksForSleepOnce) {
  struct Case {
    const char* reason;
    std::int64_t minutes;
    std::function<void(WiredDaemon&)> end;
  };
  // Each row ends the session one way. Where both a tick and a renewal can end it, two rows share
  // the reason, which is also the expected name in the line.
  const Case cases[] = {
      {"lease not renewed", 0,
       [](WiredDaemon& d) {
         // 30 s after the begin reaches the expiry exactly, and the tick ends the session.
         d.rig.clock.advance(30);
         d.daemon.tick();
       }},
      {"time limit", 30,
       [](WiredDaemon& d) {
         // Renewed every 25 s, so only the limit can end it.
         for (int i = 0; i < 71; ++i) {
           d.rig.clock.advance(25);
           ASSERT_TRUE(d.renew().first) << i;
           d.daemon.tick();
           ASSERT_TRUE(d.rig.lease.active()) << i;
         }
         d.rig.clock.advance(25);
         d.daemon.tick();
       }},
      {"time limit", 30,
       [](WiredDaemon& d) {
         // Reaching the deadline ends the session on the renewal itself, which replies with the
         // text checked here.
         d.rig.clock.advance(1800);
         EXPECT_EQ(d.renew().second, "兼容组件会话已结束，请重新开启");
       }},
      {"lease not renewed", 30,
       [](WiredDaemon& d) {
         // 31 s is past the 30 s expiry but far from the deadline, so the renewal names a lapsed
         // lease.
         d.rig.clock.advance(31);
         EXPECT_EQ(d.renew().second, "兼容组件会话已结束，请重新开启");
       }},
      {"battery", 0,
       [](WiredDaemon& d) {
         // The same battery reading ends the session once by a tick and, in the next row, once by
         // a refused renewal.
         d.rig.setBattery(10, true);
         d.daemon.tick();
       }},
      {"battery", 0,
       [](WiredDaemon& d) {
         d.rig.setBattery(10, true);
         EXPECT_EQ(d.renew().second, ServiceEndpoint::kRenewRefusal);
       }},
      {"temperature", 0,
       [](WiredDaemon& d) {
         d.rig.thermal.set(2);
         d.daemon.tick();
       }},
      {"temperature", 0,
       [](WiredDaemon& d) {
         d.rig.thermal.set(3);
         EXPECT_EQ(d.renew().second, ServiceEndpoint::kRenewRefusal);
       }},
      {"console user", 0,
       [](WiredDaemon& d) {
         d.rig.console.set(0);
         d.daemon.tick();
       }},
      {"console user", 0,
       [](WiredDaemon& d) {
         d.rig.console.set(502);
         EXPECT_EQ(d.renew().second, ServiceEndpoint::kRenewRefusal);
       }},
      {"external display", 0,
       [](WiredDaemon& d) {
         d.rig.setBattery(80, true);  // on battery, so not clamshell use
         d.rig.displays.setDisplays({{1, true}, {2, false}});
         EXPECT_EQ(d.renew().second, ServiceEndpoint::kRenewRefusal);
       }},
      {"sleep setting changed by another program", 0,
       [](WiredDaemon& d) {
         // Another program turning the setting off is noticed on the renewal.
         d.rig.setting.setValue(false);
         EXPECT_EQ(d.renew().second, "睡眠设置被其他程序更改，本次已结束");
       }},
      {"ended by the client", 0,
       [](WiredDaemon& d) {
         EXPECT_TRUE(d.call([&](auto reply) { d.owner->endSession(reply); }).first);
       }},
      {"client disconnected", 0,
       [](WiredDaemon& d) {
         d.owner->disconnected();
         d.rig.mainQueue.runAll();
       }},
      {"removal", 0,
       [](WiredDaemon& d) {
         // The removal is prepared from a second connection rather than the owner's, and it still
         // ends the owner's session.
         auto app =
             ServiceEndpoint::make(DaemonTestRig::kUser, d.rig.lease, d.rig.power, d.rig.services);
         EXPECT_TRUE(d.call([&](auto reply) { app->prepareForRemoval(reply); }).first);
       }},
      {"shutdown", 0, [](WiredDaemon& d) { EXPECT_EQ(d.daemon.shutdown(), 0); }},
  };
  // Every case runs twice. With the lid closed there must be exactly one request and a "sleep
  // requested" line; with it open, none.
  for (bool lidClosed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.reason) + (lidClosed ? ", lid closed" : ", lid open"));
      // A fresh daemon per case keeps the log records and request counts apart.
      auto d = std::make_unique<WiredDaemon>();
      d->begin(c.minutes);
      d->rig.setLidClosed(lidClosed);
      // This tick confirms that the session survives the lid setting before the case ends it.
      d->daemon.tick();
      ASSERT_TRUE(d->rig.lease.active());
      c.end(*d);
      EXPECT_FALSE(d->rig.lease.active());
      // The setting reads false again, which the expected line reports as restored.
      EXPECT_FALSE(d->rig.setting.value());
      EXPECT_EQ(d->endingLines(),
                std::vector<std::string>{
                    std::string("Session ended: ") + c.reason + "; original setting restored; " +
                    (lidClosed ? "sleep requested" : "no sleep request (lid open)")});
      EXPECT_EQ(d->sleepNow.requests(), lidClosed ? 1 : 0);
      // What follows belongs to no session: nothing more is asked or logged as an ending.
      d->daemon.tick();
      // Its reply is not checked; only the absence of a second ending or request is.
      d->call([&](auto reply) { d->owner->endSession(reply); });
      EXPECT_EQ(d->sleepNow.requests(), lidClosed ? 1 : 0);
      EXPECT_EQ(d->endingLines().size(), 1u);
    }
  }
}

// The lid reads open at the tick that ends the session and closed on the next read; the ending
// must still not ask.
TEST(SessionEndingsTest, AReopenedLidNeverAsksEvenIfItReadsClosedAgain) {
  WiredDaemon d;
  d.begin();
  d.rig.setLidClosed(true);
  d.daemon.tick();
  d.rig.setLidClosed(false);
  // Closed again right after the tick's reading, before the restoration is done.
  d.rig.registry.setPropertyAfterReads("AppleClamshellState", true, 1);
  d.daemon.tick();
  EXPECT_FALSE(d.rig.lease.active());
  // Confirms the lid really reads closed afterwards, so the absent request comes from the reason
  // and not from the lid.
  EXPECT_EQ(d.rig.power.boolProperty("AppleClamshellState"), std::optional<bool>(true));
  EXPECT_EQ(d.endingLines(),
            std::vector<std::string>{"Session ended: lid reopened; original setting restored; "
                                     "no sleep request (lid reopened)"});
  EXPECT_EQ(d.sleepNow.requests(), 0);
}

TEST(SessionEndingsTest, AnUnreadableLidNeverAsks) {
  WiredDaemon d;
  d.begin();
  d.rig.setLidClosed(true);
  d.daemon.tick();
  // Removing the property makes the lid unreadable, which the tick turns into the ending reason,
  // and decideSleep declines to ask.
  d.rig.registry.removeProperty("AppleClamshellState");
  d.daemon.tick();
  EXPECT_EQ(d.endingLines(),
            std::vector<std::string>{"Session ended: lid unreadable; original setting restored; "
                                     "no sleep request (lid unreadable)"});
  EXPECT_EQ(d.sleepNow.requests(), 0);
}

TEST(SessionEndingsTest, ClamshellUseDoesNotSleep) {
  struct Case {
    const char* name;
    bool onBattery;
    std::function<void(WiredDaemon&)> displays;
    const char* line;
    int requests;
  };
  // Each row ends the session by a renewal refused for an external display, varying only the power
  // source and whether the displays can be counted.
  const Case cases[] = {
      {"external display on external power", false,
       [](WiredDaemon& d) {
         d.rig.displays.setDisplays({{1, true}, {2, false}});
       },
       "Session ended: external display; original setting restored; no sleep request "
       "(external display on external power)",
       0},
      {"external display on battery power", true,
       [](WiredDaemon& d) {
         d.rig.displays.setDisplays({{1, true}, {2, false}});
       },
       "Session ended: external display; original setting restored; sleep requested", 1},
      {"displays that cannot be counted prove nothing", false,
       [](WiredDaemon& d) { d.rig.displays.setCountCallResult(1001); },
       "Session ended: external display; original setting restored; sleep requested", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiredDaemon d;
    d.begin();
    d.rig.setBattery(80, c.onBattery);
    d.rig.setLidClosed(true);
    d.daemon.tick();
    c.displays(d);
    EXPECT_EQ(d.renew().second, ServiceEndpoint::kRenewRefusal);
    EXPECT_EQ(d.endingLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(d.sleepNow.requests(), c.requests);
  }

  // The tick does not count displays, but the ending does.
  WiredDaemon d;
  d.begin();
  d.rig.setLidClosed(true);
  d.daemon.tick();
  d.rig.displays.setDisplays({{1, true}, {2, false}});
  // The lapse is ended by the tick, yet the clamshell check still applies, because ended() counts
  // the displays itself.
  d.rig.clock.advance(30);
  d.daemon.tick();
  EXPECT_EQ(d.endingLines(),
            std::vector<std::string>{"Session ended: lease not renewed; original setting "
                                     "restored; no sleep request (external display on external "
                                     "power)"});
  EXPECT_EQ(d.sleepNow.requests(), 0);
}

TEST(SessionEndingsTest, AnUnconfirmedRestorationStillAsksOnceAndSaysSo) {
  WiredDaemon d;
  d.begin();
  d.rig.setLidClosed(true);
  d.daemon.tick();
  // Every write of the setting fails, so the battery ending cannot restore it. The lease keeps a
  // recovery pending, and the line reports the restoration as not confirmed.
  d.rig.setting.failEveryWrite(std::runtime_error("系统拒绝兼容组件的睡眠设置"));
  d.rig.setBattery(10, true);
  d.daemon.tick();
  EXPECT_FALSE(d.rig.lease.active());
  EXPECT_TRUE(d.rig.lease.recoveryPending());
  EXPECT_EQ(d.endingLines(),
            std::vector<std::string>{
                "Session ended: battery; restoration not confirmed; sleep requested"});
  EXPECT_EQ(d.sleepNow.requests(), 1);

  // The retries that follow, failed or successful, are not endings.
  d.daemon.tick();
  d.rig.setting.stopFailing();
  d.daemon.tick();
  EXPECT_FALSE(d.rig.lease.recoveryPending());
  EXPECT_EQ(d.sleepNow.requests(), 1);
  EXPECT_EQ(d.endingLines().size(), 1u);
}

TEST(SessionEndingsTest, AFailedSleepRequestIsLogged) {
  WiredDaemon d;
  // The fake sleep service refuses, and the refusal appears as an error record right after the
  // ending line.
  d.sleepNow.setShouldFail(true);
  d.begin();
  d.rig.setLidClosed(true);
  d.daemon.tick();
  EXPECT_EQ(d.daemon.shutdown(), 0);
  const std::vector<LogRecord> records = d.rig.sink.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].text,
            "Session ended: shutdown; original setting restored; sleep requested");
  EXPECT_EQ(records.back(), (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kError,
                                       "Sleep request failed: sleep request refused"}));
  EXPECT_EQ(d.sleepNow.requests(), 1);
}

TEST(SessionEndingsTest, WithoutASleepServiceTheRequestIsLoggedAsFailed) {
  DaemonTestRig rig;
  // Calls ended() directly, with no daemon or session, to reach the null sleep service. With the
  // lid closed and the rig's default power and displays, the decision is a request, which is then
  // logged as failed.
  SessionEndings endings(rig.power, rig.sources, rig.displays, nullptr, rig.logger);
  rig.setLidClosed(true);
  endings.ended(EndingReason::kStartupRecovery, true);
  EXPECT_EQ(rig.sink.texts(),
            (std::vector<std::string>{
                "Session ended: start-up recovery; original setting restored; sleep requested",
                "Sleep request failed: this platform cannot be asked to sleep"}));
}

TEST(SessionEndingsTest, AnotherConnectionsCallsEndNothing) {
  // Another endpoint of the same user gets success from endSession, a refused renewal and a
  // disconnect. The owner's session stays active, with no ending logged and no sleep requested.
  WiredDaemon d;
  d.begin();
  d.rig.setLidClosed(true);
  d.daemon.tick();
  auto other =
      ServiceEndpoint::make(DaemonTestRig::kUser, d.rig.lease, d.rig.power, d.rig.services);
  EXPECT_TRUE(d.call([&](auto reply) { other->endSession(reply); }).first);
  EXPECT_FALSE(d.call([&](auto reply) { other->renewSession(reply); }).first);
  other->disconnected();
  d.rig.mainQueue.runAll();
  EXPECT_TRUE(d.rig.lease.active());
  EXPECT_TRUE(d.endingLines().empty());
  EXPECT_EQ(d.sleepNow.requests(), 0);
}

}  // namespace
}  // namespace quellan
