/*
 * Tests ServiceEndpoint against a DaemonTestRig whose lease, sleep setting, journal, console,
 * battery, thermal, display and log sink each case arranges as it needs. Each case connects one or
 * more endpoints to the rig's single lease, sends protocol operations, drains the rig's main queue
 * with runAll, and then checks the reply, the lease state, the setting and the last log line.
 * Table-driven tests build a fresh rig for each row, so one row's arrangement cannot carry into
 * the next. The helpers also check that command replies arrive only once the main queue runs,
 * while status may answer at once.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "QuellanSleepService/DaemonTestRig.h"
#include "QuellanSleepService/ServiceEndpoint.h"

namespace quellan {
namespace {

using dravik::platform::LogLevel;
using dravik::platform::LogRecord;

// The last reply of one command; calls counts replies so the helper can check that each operation
// answers exactly once.
struct Answer {
  std::optional<bool> ok;
  std::optional<std::string> message;
  int calls = 0;
};

// One rig per test; every endpoint made by connect shares its lease, so two connections contend
// for the same session.
class ServiceEndpointTest : public ::testing::Test {
 protected:
  // Defaults to the rig's user, whom the rig's console reports as the console user, so the console
  // check passes unless a case moves the console.
  std::shared_ptr<ServiceEndpoint> connect(std::uint32_t uid = DaemonTestRig::kUser) {
    return ServiceEndpoint::make(uid, rig.lease, rig.power, rig.services);
  }

  // Sends the command, checks nothing is answered before the main queue runs, runs it.
  template <class Send>
  Answer command(Send send) {
    Answer answer;
    // The reply captures answer by reference; this relies on every posted reply having run by the
    // time runAll returns, before answer goes out of scope.
    send([&answer](bool ok, std::optional<std::string> message) {
      answer.ok = ok;
      answer.message = std::move(message);
      ++answer.calls;
    });
    // perform always posts through postCounted, so a reply on the calling thread would mean work
    // ran outside the main queue.
    EXPECT_EQ(answer.calls, 0) << "answered before the main queue ran";
    rig.mainQueue.runAll();
    EXPECT_EQ(answer.calls, 1);
    return answer;
  }
  Answer begin(ServiceEndpoint& endpoint, std::int64_t minutes = 0) {
    return command([&](auto reply) { endpoint.beginSession(minutes, reply); });
  }
  Answer renew(ServiceEndpoint& endpoint) {
    return command([&](auto reply) { endpoint.renewSession(reply); });
  }

  DaemonTestRig rig;
};

TEST_F(ServiceEndpointTest, BeginOnSafeMachineDisablesSleepAndLogs) {
  auto endpoint = connect();
  Answer answer = begin(*endpoint, 30);
  EXPECT_EQ(answer.ok, true);
  EXPECT_EQ(answer.message, std::nullopt);
  EXPECT_TRUE(rig.lease.active());
  EXPECT_TRUE(rig.setting.value());
  EXPECT_EQ(rig.sink.records().back(),
            (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kDefault,
                       "Session began; original system sleep setting journaled"}));
}

// Each row changes one reading, so firstRefusal stops at it and names it; the parenthesised part
// is the full readings text plus the client uid that refusalLogText appends.
TEST_F(ServiceEndpointTest, BeginRefusedWithoutTouchingTheLease) {
  // Each refusal leaves one log line naming the reading that refused it, with every
  // reading it was judged by (the rig's defaults unless the case changes them).
  struct Case {
    const char* name;
    std::function<void(DaemonTestRig&)> arrange;
    std::string reason;
    std::string readings;
    std::uint32_t uid = DaemonTestRig::kUser;
  };
  const std::string battery = "battery 80% on external power";
  const std::string thermal = "thermal state nominal (0)";
  const std::string displays = "0 external displays";
  // The battery, thermal and display readings shared by every row that leaves them at the rig's
  // defaults.
  const std::string rest = battery + ", " + thermal + ", " + displays;
  // The console part comes from the readings description; the trailing client uid is appended by
  // refusalLogText.
  const std::string user = "console user 501, client uid 501";
  const Case cases[] = {
      {"lid closed", [](DaemonTestRig& r) { r.setLidClosed(true); }, "lid closed",
       "lid closed, " + rest + ", " + user},
      {"lid unreadable", [](DaemonTestRig& r) { r.registry.removeProperty("AppleClamshellState"); },
       "lid unreadable", "lid unreadable, " + rest + ", " + user},
      {"lid reads a number",
       [](DaemonTestRig& r) { r.registry.setProperty("AppleClamshellState", std::int64_t{0}); },
       "lid unreadable", "lid unreadable, " + rest + ", " + user},
      {"root client even with root at the console", [](DaemonTestRig& r) { r.console.set(0); },
       "client uid 0 is not the console user (no console user)",
       "lid open, " + rest + ", no console user, client uid 0", 0},
      {"not the console user", [](DaemonTestRig& r) { r.console.set(502); },
       "client uid 501 is not the console user (console user 502)",
       "lid open, " + rest + ", console user 502, client uid 501"},
      {"nobody at the console", [](DaemonTestRig& r) { r.console.set(0); },
       "client uid 501 is not the console user (no console user)",
       "lid open, " + rest + ", no console user, client uid 501"},
      {"10% on battery", [](DaemonTestRig& r) { r.setBattery(10, true); }, "battery 10% on battery",
       "lid open, battery 10% on battery, " + thermal + ", " + displays + ", " + user},
      {"battery unreadable", [](DaemonTestRig& r) { r.sources.setInfo(std::nullopt); },
       "battery unreadable, on battery",
       "lid open, battery unreadable, on battery, " + thermal + ", " + displays + ", " + user},
      {"thermal serious", [](DaemonTestRig& r) { r.thermal.set(2); }, "thermal state serious (2)",
       "lid open, " + battery + ", thermal state serious (2), " + displays + ", " + user},
      {"thermal critical", [](DaemonTestRig& r) { r.thermal.set(3); }, "thermal state critical (3)",
       "lid open, " + battery + ", thermal state critical (3), " + displays + ", " + user},
      {"one external display",
       [](DaemonTestRig& r) {
         // Two displays are set and the expected reading counts one of them as external, which is
         // enough to refuse.
         r.displays.setDisplays({{1, true}, {2, false}});
       },
       "1 external display",
       "lid open, " + battery + ", " + thermal + ", 1 external display, " + user},
      {"displays uncountable", [](DaemonTestRig& r) { r.displays.setCountCallResult(1001); },
       "external displays cannot be counted",
       "lid open, " + battery + ", " + thermal + ", external displays cannot be counted, " + user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's rig is not used here; a fresh one keeps each row's log sink down to its own
    // lines.
    DaemonTestRig fresh;
    c.arrange(fresh);
    // c.uid lets the root row connect as uid 0; the other rows use the rig's user.
    auto endpoint = ServiceEndpoint::make(c.uid, fresh.lease, fresh.power, fresh.services);
    bool answered = false;
    endpoint->beginSession(0, [&](bool ok, std::optional<std::string> message) {
      answered = true;
      EXPECT_FALSE(ok);
      // The refusal text is kBeginRefusal, whatever reading refused.
      EXPECT_EQ(message, "请保持开盖，确认电量、温度和显示器状态后重试");
    });
    fresh.mainQueue.runAll();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(fresh.lease.active());
    // The Refusal is thrown before controller_.begin, so neither the setting nor the journal sees
    // any call.
    EXPECT_TRUE(fresh.setting.calls().empty());
    EXPECT_TRUE(fresh.journal.calls().empty());
    // A refusal skips the "Session began" line, and perform logs its error once, so exactly one
    // record remains.
    ASSERT_EQ(fresh.sink.records().size(), 1u) << "one line per refusal";
    EXPECT_EQ(
        fresh.sink.records().back(),
        (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kError,
                   "Service operation: Begin refused: " + c.reason + " (" + c.readings + ")"}));
  }
}

// Only battery and thermal vary; displays stay at the rig's zero, so safe() turns on those two
// readings alone.
TEST_F(ServiceEndpointTest, SafeBoundaries) {
  struct Case {
    const char* name;
    std::function<void(DaemonTestRig&)> arrange;
    bool safe;
  };
  const Case cases[] = {
      {"10% on external power", [](DaemonTestRig& r) { r.setBattery(10, false); }, true},
      {"11% on battery", [](DaemonTestRig& r) { r.setBattery(11, true); }, true},
      {"10% on battery", [](DaemonTestRig& r) { r.setBattery(10, true); }, false},
      {"thermal nominal", [](DaemonTestRig& r) { r.thermal.set(0); }, true},
      {"thermal fair", [](DaemonTestRig& r) { r.thermal.set(1); }, true},
      {"thermal serious", [](DaemonTestRig& r) { r.thermal.set(2); }, false},
      {"thermal critical", [](DaemonTestRig& r) { r.thermal.set(3); }, false},
      // An unreadable or unknown state is not safe.
      {"thermal unreadable (-1)", [](DaemonTestRig& r) { r.thermal.set(-1); }, false},
      {"thermal out of range (4)", [](DaemonTestRig& r) { r.thermal.set(4); }, false},
      {"thermal most negative",
       [](DaemonTestRig& r) { r.thermal.set(std::numeric_limits<int>::min()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonTestRig fresh;
    c.arrange(fresh);
    auto endpoint =
        ServiceEndpoint::make(DaemonTestRig::kUser, fresh.lease, fresh.power, fresh.services);
    // safe() is true exactly when unsafeReading() finds no failing reading.
    EXPECT_EQ(endpoint->safe(), c.safe);
  }
}

TEST_F(ServiceEndpointTest, LeaseFailuresArriveUnchanged) {
  auto endpoint = connect();
  // The lease refuses a begin when the setting already reads true; perform passes the exception's
  // what() to the client unchanged.
  rig.setting.setValue(true);  // someone else already disabled sleep
  Answer answer = begin(*endpoint);
  EXPECT_EQ(answer.ok, false);
  EXPECT_EQ(answer.message, "其他程序正在接管睡眠，请先关闭它的防睡眠功能");
}

// The log names the program that keeps sleep disabled when the setting can tell; the client
// gets the same text either way.
TEST_F(ServiceEndpointTest, ABeginRefusedForAnotherProgramsLockNamesItInTheLog) {
  // The holders text is logged verbatim after the fixed prefix that perform adds.
  const std::string holder = "\"Caffeine\" (pid 4242, uid 1000, what \"sleep\", mode block, why \"x\")";
  const struct {
    const char* name;
    std::string holders;
    std::string logged;
  } cases[] = {
      {"named", holder, "Service operation: Begin refused: sleep kept on by another program: " + holder},
      {"unknown", "", "Service operation: 其他程序正在接管睡眠，请先关闭它的防睡眠功能"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonTestRig fresh;
    fresh.setting.setValue(true);
    fresh.setting.setKeptDisabledBy(c.holders);
    auto endpoint =
        ServiceEndpoint::make(DaemonTestRig::kUser, fresh.lease, fresh.power, fresh.services);
    std::optional<bool> ok;
    std::string message;
    endpoint->beginSession(0, [&](bool answer, std::optional<std::string> text) {
      ok = answer;
      message = text.value_or("");
    });
    fresh.mainQueue.runAll();
    EXPECT_EQ(ok, false);
    EXPECT_EQ(message, "其他程序正在接管睡眠，请先关闭它的防睡眠功能");
    ASSERT_FALSE(fresh.sink.records().empty());
    EXPECT_EQ(fresh.sink.records().back().text, c.logged);
    EXPECT_EQ(fresh.sink.records().back().level, LogLevel::kError);
  }
}

// Each connection gets a fresh random id, so the lease treats the second as a different owner from
// the first.
TEST_F(ServiceEndpointTest, SecondConnectionCannotBeginOrDisturbTheFirst) {
  auto first = connect();
  auto second = connect();
  EXPECT_FALSE(first->id() == second->id());
  ASSERT_EQ(begin(*first).ok, true);

  Answer refused = begin(*second);
  EXPECT_EQ(refused.message, "另一个Quellan会话正在运行");
  Answer renewed = renew(*second);
  EXPECT_EQ(renewed.message, "兼容组件会话已结束，请重新开启");
  // Ending from a connection that owns nothing still replies ok and leaves the first session
  // running, as the checks below show.
  Answer ended = command([&](auto reply) { second->endSession(reply); });
  EXPECT_EQ(ended.ok, true);
  second->disconnected();
  rig.mainQueue.runAll();
  EXPECT_TRUE(rig.lease.active());
  EXPECT_TRUE(rig.setting.value());
}

// The renewal reads the lid with readings(false), so a closed lid does not refuse it; two 25 s
// steps test that each renewal extends from its own time.
TEST_F(ServiceEndpointTest, RenewExtendsTheLease) {
  auto endpoint = connect();
  ASSERT_EQ(begin(*endpoint).ok, true);
  rig.clock.advance(25);
  rig.setLidClosed(true);  // renewing with the lid closed is the normal case
  EXPECT_EQ(renew(*endpoint).ok, true);
  rig.clock.advance(25);  // 50 s after begin, 25 s after the renewal
  EXPECT_EQ(renew(*endpoint).ok, true);
  EXPECT_TRUE(rig.lease.active());
}

// On the refusal path renewSession ends the session before throwing, so the setting is written
// back and the journal cleared even though the client gets a failure.
TEST_F(ServiceEndpointTest, RenewOnUnsafeMachineEndsTheSession) {
  auto endpoint = connect();
  ASSERT_EQ(begin(*endpoint).ok, true);
  rig.setBattery(10, true);
  Answer answer = renew(*endpoint);
  EXPECT_EQ(answer.ok, false);
  EXPECT_EQ(answer.message, "电量、温度或用户状态改变，本次已结束");
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
  EXPECT_EQ(rig.journal.record(), std::nullopt);
  // The lid is not read for a renewal, so the line does not name it.
  EXPECT_EQ(rig.sink.records().back().text,
            "Service operation: Renewal refused: battery 10% on battery (battery 10% on battery, "
            "thermal state nominal (0), 0 external displays, console user 501, client uid 501); "
            "the session has ended");
}

// The console user is part of firstRefusal's readings, so a change of hands is caught at the next
// renewal.
TEST_F(ServiceEndpointTest, RenewAfterConsoleUserChangedEndsTheSession) {
  auto endpoint = connect();
  ASSERT_EQ(begin(*endpoint).ok, true);
  rig.console.set(502);
  EXPECT_EQ(renew(*endpoint).message, "电量、温度或用户状态改变，本次已结束");
  EXPECT_FALSE(rig.setting.value());
}

TEST_F(ServiceEndpointTest, StatusAnswersWhateverTheReadings) {
  // status consults no readings: a root client, no console user and an unreadable battery are all
  // still answered.
  auto endpoint = connect(0);
  rig.console.set(0);
  rig.sources.setInfo(std::nullopt);
  int calls = 0;
  endpoint->status([&](std::int64_t version, bool active, bool pending) {
    ++calls;
    // The expected version is CompatibilityService::version as status passes it.
    EXPECT_EQ(version, 1);
    EXPECT_FALSE(active);
    EXPECT_FALSE(pending);
  });
  // Nothing of this connection waits on the main queue: answered at once, once.
  EXPECT_EQ(calls, 1);
  // Draining the queue shows nothing was posted as well: the reply stays at one call.
  rig.mainQueue.runAll();
  EXPECT_EQ(calls, 1);
}

// A status answered at once shows what the last operation on the main queue left, whoever
// asked for it; one asked behind a call of its own connection still queued waits for it.
TEST_F(ServiceEndpointTest, StatusShowsEveryOperationThatHasRun) {
  auto owner = connect();
  auto watcher = connect();
  // What the status said at once (nothing when it waits on the main queue: its reply then
  // comes later, into a value that outlives this call).
  auto active = [](ServiceEndpoint& endpoint) {
    // Held through shared_ptr because a queued reply runs after this lambda returns; the returned
    // copy is nullopt in that case.
    auto seen = std::make_shared<std::optional<bool>>();
    endpoint.status([seen](std::int64_t, bool isActive, bool) { *seen = isActive; });
    return *seen;
  };
  EXPECT_EQ(active(*watcher), false);
  owner->beginSession(0, [](bool, auto) {});
  // The watcher has nothing queued, so it answers at once from the published state, which the
  // unrun begin has not yet changed.
  EXPECT_EQ(active(*watcher), false);       // the begin has not run yet
  // The owner's pending begin keeps onMainQueue_ above zero, so its status is posted behind it and
  // no answer exists yet.
  EXPECT_EQ(active(*owner), std::nullopt);  // behind its own begin
  rig.mainQueue.runAll();
  EXPECT_EQ(active(*watcher), true);
  EXPECT_EQ(active(*owner), true);
  // command drains the queue, so the end has published its state before either endpoint is asked
  // again.
  ASSERT_EQ(command([&](auto reply) { owner->endSession(reply); }).ok, true);
  EXPECT_EQ(active(*watcher), false);
  EXPECT_EQ(active(*owner), false);
}

TEST_F(ServiceEndpointTest, StatusReportsPendingRecovery) {
  // The journal holds a record while the setting ignores writes and reads true, so recover cannot
  // restore it and throws, leaving recovery pending.
  rig.journal.setRecord(SleepJournal(false));
  rig.setting.ignoreWrites();
  rig.setting.setValue(true);
  EXPECT_ANY_THROW(rig.lease.recover());
  auto endpoint = connect();
  endpoint->status([](std::int64_t, bool active, bool pending) {
    EXPECT_FALSE(active);
    EXPECT_TRUE(pending);
  });
  // Draining covers the case where status was posted rather than answered at once; either way the
  // reply must show pending.
  rig.mainQueue.runAll();
}

TEST_F(ServiceEndpointTest, DisconnectOfTheOwnerEndsItsSession) {
  auto endpoint = connect();
  ASSERT_EQ(begin(*endpoint).ok, true);
  // disconnected posts its work uncounted, and nothing ends until the main queue runs.
  endpoint->disconnected();
  EXPECT_TRUE(rig.lease.active()) << "ended before the main queue ran";
  rig.mainQueue.runAll();
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
}

TEST_F(ServiceEndpointTest, DisconnectWhoseRestorationFailsIsLogged) {
  auto endpoint = connect();
  ASSERT_EQ(begin(*endpoint).ok, true);
  // Every write of the setting fails, so ending the session throws inside the posted work;
  // disconnected catches it and logs instead of replying.
  rig.setting.failEveryWrite(std::runtime_error("无法写入"));
  endpoint->disconnected();
  rig.mainQueue.runAll();
  EXPECT_TRUE(rig.lease.recoveryPending());
  EXPECT_EQ(rig.sink.records().back(), (LogRecord{"dravik.sleep-service", "sleep", LogLevel::kError,
                                                  "Disconnect recovery pending: 无法写入"}));
}

TEST_F(ServiceEndpointTest, PrepareForRemovalEndsAnySessionAndRefusesLaterBegins) {
  auto owner = connect();
  // app is a second connection of the same console user; removal ends whoever's session runs, not
  // only its own.
  auto app = connect();
  ASSERT_EQ(begin(*owner).ok, true);
  EXPECT_EQ(command([&](auto reply) { app->prepareForRemoval(reply); }).ok, true);
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
  // After pauseAndRestore the lease refuses further begins, and perform hands back its message.
  EXPECT_EQ(begin(*owner).message, "兼容组件正在移除，请重新安装后再试");
}

TEST_F(ServiceEndpointTest, PrepareForRemovalOnlyFromTheConsoleUser) {
  struct Case {
    const char* name;
    std::uint32_t uid;
    std::uint32_t console;
  };
  const Case cases[] = {
      {"console changed hands since the connection", DaemonTestRig::kUser, 502},
      {"nobody at the console", DaemonTestRig::kUser, 0},
      {"root client", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonTestRig fresh;
    auto owner =
        ServiceEndpoint::make(DaemonTestRig::kUser, fresh.lease, fresh.power, fresh.services);
    auto app = ServiceEndpoint::make(c.uid, fresh.lease, fresh.power, fresh.services);
    owner->beginSession(0, [](bool ok, auto) { EXPECT_TRUE(ok); });
    fresh.mainQueue.runAll();
    // The console changes after the owner's begin passed, so only the removal request meets the
    // new console.
    fresh.console.set(c.console);
    std::optional<std::string> message;
    app->prepareForRemoval([&](bool ok, std::optional<std::string> text) {
      EXPECT_FALSE(ok);
      message = text;
    });
    fresh.mainQueue.runAll();
    EXPECT_EQ(message, "兼容服务需要 macOS 管理员授权");
    EXPECT_TRUE(fresh.lease.active()) << "the session was ended";
    EXPECT_TRUE(fresh.setting.value());
    // Later sessions are not refused either.
    owner->endSession([](bool ok, auto) { EXPECT_TRUE(ok); });
    fresh.console.set(DaemonTestRig::kUser);
    owner->beginSession(0, [](bool ok, auto) { EXPECT_TRUE(ok); });
    fresh.mainQueue.runAll();
    EXPECT_TRUE(fresh.lease.active());
  }
}

// endSession stays what it was: it touches only the caller's own session, so it needs no
// console check, and a former console user can still end the session it began.
TEST_F(ServiceEndpointTest, EndSessionNeedsNoConsoleCheck) {
  // endSession skips consoleUserMatches, so a former console user can still end the session it
  // began.
  auto owner = connect();
  ASSERT_EQ(begin(*owner).ok, true);
  rig.console.set(502);
  EXPECT_EQ(command([&](auto reply) { owner->endSession(reply); }).ok, true);
  EXPECT_FALSE(rig.lease.active());
  EXPECT_FALSE(rig.setting.value());
}

TEST_F(ServiceEndpointTest, WorkRunsInSubmissionOrderAndKeepsTheEndpointAlive) {
  auto endpoint = connect();
  std::vector<std::string> order;
  // The three calls queue in submission order; status is posted too, because the queued begin
  // keeps onMainQueue_ above zero.
  endpoint->beginSession(0, [&](bool ok, auto) { order.push_back(ok ? "begin" : "begin failed"); });
  endpoint->status([&](std::int64_t, bool active, bool) {
    order.push_back(active ? "status active" : "status idle");
  });
  endpoint->endSession([&](bool ok, auto) { order.push_back(ok ? "end" : "end failed"); });
  // Each posted lambda holds shared_from_this, so the endpoint outlives the connection's pointer
  // until the queue runs.
  endpoint.reset();  // the connection let go; the queued work still runs
  rig.mainQueue.runAll();
  // The status ran after the begin on the queue, so it reports the session active.
  EXPECT_EQ(order, (std::vector<std::string>{"begin", "status active", "end"}));
  EXPECT_FALSE(rig.setting.value());
}

}  // namespace
}  // namespace quellan
