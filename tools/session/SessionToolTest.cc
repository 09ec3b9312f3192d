/*
 * Tests SessionTool against a fake daemon. Each protocol call the CompatibilityClient makes
 * through the fake connector is recorded as a SentCall in FakeDaemon and stays unanswered until
 * the test replies with answer, answerStatus or lose. The fixture then drains the fake main queue
 * so the reply reaches the tool. FakeTimer keeps the renewal work so a test decides when a renewal
 * fires. Printed lines, exit statuses and event-log records are captured in the fixture. Looping
 * tests clear calls, output and statuses between cases, but the timer's cancel count and the
 * connection count carry over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PlatformFakes/FakeQueues.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"
#include "SessionTool.h"

namespace dravik {
namespace {

using quellan::QuellanSleepServiceProtocol;

// One message sent to the daemon, waiting for the test to answer it.
struct SentCall {
  // Compared by pending() against the operation the test expects to answer next.
  std::string operation;
  // Set only for beginSession; every other call records 0.
  std::int64_t minutes = 0;
  // Only one of the two reply callbacks is filled for a given call; the other is built from
  // nullptr.
  QuellanSleepServiceProtocol::StatusReply statusReply;
  QuellanSleepServiceProtocol::CommandReply commandReply;
  // The handler the client passed to remoteObjectProxy; lose() runs it to act out a transport
  // failure.
  std::function<void()> errorHandler;
  // Set before the reply runs so that pending() moves on to the next call; calls leave the vector
  // only when a test clears it.
  bool answered = false;
};

// Every call over every connection, in the order sent.
struct FakeDaemon {
  std::vector<SentCall> calls;
  // Counts connect() calls; the first test checks that a whole session, renewals included, uses
  // one connection.
  int connections = 0;

  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.operation);
    return names;
  }
};

// Records each call instead of sending it, pairing the reply callback with the proxy's error
// handler.
class FakeProxy : public QuellanSleepServiceProtocol {
 public:
  FakeProxy(FakeDaemon& daemon, std::function<void()> errorHandler)
      : daemon_(daemon), errorHandler_(std::move(errorHandler)) {}
  void status(StatusReply reply) override {
    // Aggregate order: operation, minutes, status reply, command reply, error handler.
    daemon_.calls.push_back({"status", 0, std::move(reply), nullptr, errorHandler_});
  }
  void beginSession(std::int64_t minutes, CommandReply reply) override {
    daemon_.calls.push_back({"beginSession", minutes, nullptr, std::move(reply), errorHandler_});
  }
  // These three commands carry nothing but the reply, so they share command().
  void renewSession(CommandReply reply) override { command("renewSession", std::move(reply)); }
  void endSession(CommandReply reply) override { command("endSession", std::move(reply)); }
  void prepareForRemoval(CommandReply reply) override {
    command("prepareForRemoval", std::move(reply));
  }

 private:
  void command(const char* name, CommandReply reply) {
    daemon_.calls.push_back({name, 0, nullptr, std::move(reply), errorHandler_});
  }
  FakeDaemon& daemon_;
  std::function<void()> errorHandler_;
};

// Only remoteObjectProxy does anything; each call builds a new FakeProxy over the same daemon,
// while signing, resume, handlers and invalidate are ignored.
class FakeConnection : public platform::ServiceConnection {
 public:
  explicit FakeConnection(FakeDaemon& daemon) : daemon_(daemon) {}
  void setCodeSigningRequirement(const std::string&) override {}
  void resume() override {}
  std::shared_ptr<QuellanSleepServiceProtocol> remoteObjectProxy(
      std::function<void()> errorHandler) override {
    return std::make_shared<FakeProxy>(daemon_, std::move(errorHandler));
  }
  void setInvalidationHandler(std::function<void()>) override {}
  void setInterruptionHandler(std::function<void()>) override {}
  void invalidate() override {}

 private:
  FakeDaemon& daemon_;
};

class FakeConnector : public platform::ServiceConnector {
 public:
  explicit FakeConnector(FakeDaemon& daemon) : daemon_(daemon) {}
  // The service name is ignored; each connect bumps the counter and returns a fresh connection.
  std::shared_ptr<platform::ServiceConnection> connect(const std::string&) override {
    ++daemon_.connections;
    return std::make_shared<FakeConnection>(daemon_);
  }

 private:
  FakeDaemon& daemon_;
};

// Holds the renewal until the test fires it.
class FakeTimer : public RenewalTimer {
 public:
  // A new start replaces any work still waiting, so at most one renewal is ever pending; each
  // delay is logged so tests can count restarts.
  void start(double seconds, std::function<void()> work) override {
    delays.push_back(seconds);
    work_ = std::move(work);
    last = work_;
  }
  // Drops the waiting work but keeps `last`, so a test can still run work that was cancelled after
  // it expired.
  void cancel() override {
    ++cancels;
    work_ = nullptr;
  }
  bool waiting() const { return static_cast<bool>(work_); }
  void fire() {
    // On failure the ASSERT returns from fire() without running anything.
    ASSERT_TRUE(work_) << "no renewal waiting";
    // work_ is cleared before the work runs, so a start() made inside the work installs the next
    // renewal instead of having it wiped afterwards.
    std::exchange(work_, nullptr)();
  }

  std::vector<double> delays;
  int cancels = 0;
  std::function<void()> last;  // the last work started, even after it was cancelled

 private:
  std::function<void()> work_;
};

// Stands in for the system's language list; tests replace `list` to steer AppLanguage::system.
class FixedPreferredLanguages : public platform::PreferredLanguages {
 public:
  std::vector<std::string> languages() const override { return list; }
  std::vector<std::string> list{"en-US"};
};

// Every option other than minutes keeps its default.
BeginOptions forMinutes(std::int64_t minutes) {
  BeginOptions options;
  options.minutes = minutes;
  return options;
}

// Quiet renewals suppress the "Renewed (n)" lines. A count of n allows n renewals before the end
// is sent, and nullopt renews until something fails.
BeginOptions quiet(std::optional<std::uint64_t> renewals) {
  BeginOptions options;
  options.renewals = renewals;
  options.quietRenewals = true;
  return options;
}

class SessionToolTest : public ::testing::Test {
 protected:
  // Replaces any earlier tool with a fresh one over the same client, queues and timer. The tool
  // reports its exit status and event-log lines through the two lambdas.
  SessionTool& tool(AppLanguage language = AppLanguage::english) {
    tool_.emplace(
        client_, main_, timer_, language, preferred_, out_,
        [this](int status) { exitStatus_.push_back(status); },
        [this](const std::string& line) { records_.push_back(line); });
    return *tool_;
  }

  // Answers the oldest unanswered call, which must be `operation`, and runs the main queue.
  void answer(const std::string& operation, bool ok,
              std::optional<std::string> message = std::nullopt) {
    // pending() also checks that this is the operation the test expects to be next.
    SentCall& call = pending(operation);
    call.answered = true;
    call.commandReply(ok, std::move(message));
    // The client hands replies to the tool through the main queue, so nothing reaches the tool
    // until the queue runs.
    main_.runAll();
  }
  // Arguments are protocol version, session active, recovery pending. The tests treat version 1 as
  // current and version 2 as needing an update.
  void answerStatus(std::int64_t version, bool active, bool recoveryPending) {
    SentCall& call = pending("status");
    call.answered = true;
    call.statusReply(version, active, recoveryPending);
    main_.runAll();
  }
  // The transport could not deliver the call.
  void lose(const std::string& operation) {
    SentCall& call = pending(operation);
    call.answered = true;
    // The tool treats this as an unreachable daemon and prints the install message.
    call.errorHandler();
    main_.runAll();
  }
  // Looks only at the oldest unanswered call. A mismatch is recorded as a failure, but that call
  // is still returned.
  SentCall& pending(const std::string& operation) {
    for (auto& call : daemon_.calls) {
      if (!call.answered) {
        EXPECT_EQ(call.operation, operation);
        return call;
      }
    }
    ADD_FAILURE() << "no call waiting for " << operation;
    // A shared placeholder so the caller still has a reference after the failure has been
    // recorded.
    static SentCall none;
    return none;
  }
  // Runs the renewal work, then delivers whatever the work queued.
  void fireRenewal() {
    timer_.fire();
    main_.runAll();
  }

  // Splits the captured output at newlines; a last line without a newline is still returned.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  // Declaration order matters. daemon_, main_ and global_ must exist before connector_ and client_
  // are built from them, and tool_, declared last, is destroyed before everything it refers to.
  platform::FakeMainQueue main_;
  platform::FakeGlobalQueue global_;
  FakeDaemon daemon_;
  FakeConnector connector_{daemon_};
  CompatibilityClient client_{main_, global_, connector_};
  FakeTimer timer_;
  FixedPreferredLanguages preferred_;
  std::ostringstream out_;
  std::vector<int> exitStatus_;
  std::vector<std::string> records_;  // what went to the event log
  // Optional so that tool() can rebuild the tool for each case.
  std::optional<SessionTool> tool_;
};

// Empty options send 0 minutes, which is shown as "Until reopened". The timer starts only after
// the begin is confirmed, and each confirmed renewal restarts it: one start after the begin plus
// one per renewal gives three delays.
TEST_F(SessionToolTest, BeginRenewsEveryFiveSecondsUntilStoppedThenEnds) {
  tool().begin({});
  ASSERT_EQ(daemon_.operations(), std::vector<std::string>{"beginSession"});
  EXPECT_EQ(daemon_.calls[0].minutes, 0);
  answer("beginSession", true);
  EXPECT_EQ(timer_.delays, std::vector<double>{5.0});

  fireRenewal();
  answer("renewSession", true);
  fireRenewal();
  answer("renewSession", true);
  EXPECT_EQ(timer_.delays, (std::vector<double>{5.0, 5.0, 5.0}));
  EXPECT_TRUE(exitStatus_.empty());

  // stop cancels the waiting renewal and sends endSession at once, but the tool only finishes when
  // that end is answered.
  tool_->stop();
  EXPECT_FALSE(timer_.waiting());
  EXPECT_EQ(daemon_.operations(), (std::vector<std::string>{"beginSession", "renewSession",
                                                            "renewSession", "endSession"}));
  main_.runAll();
  EXPECT_TRUE(exitStatus_.empty()) << "finished before the end was answered";
  answer("endSession", true);

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Closed-lid session began. Time limit: Until reopened",
                         "Renewed (1)",
                         "Renewed (2)",
                         "Session ended. Normal sleep restored.",
                     }));
  EXPECT_EQ(exitStatus_, std::vector<int>{0});
  EXPECT_EQ(daemon_.connections, 1);
}

// First half: a stop before the begin is answered waits for the begin's success, then sends the
// end and never starts the timer.
TEST_F(SessionToolTest, StopWhileACallIsOutstandingEndsWhenItSucceeds) {
  // Stopped while the begin is outstanding.
  tool().begin(forMinutes(30));
  tool_->stop();
  answer("beginSession", true);
  EXPECT_TRUE(timer_.delays.empty()) << "a stopped session is not renewed";
  answer("endSession", true);
  EXPECT_EQ(exitStatus_, std::vector<int>{0});

  // Stopped while a renewal is outstanding.
  daemon_.calls.clear();
  out_.str("");
  exitStatus_.clear();
  tool().begin({});
  answer("beginSession", true);
  fireRenewal();
  tool_->stop();
  // The end waits for the outstanding renewal, so both stops send nothing until that renewal is
  // answered.
  tool_->stop();  // a second signal changes nothing
  EXPECT_EQ(daemon_.operations(), (std::vector<std::string>{"beginSession", "renewSession"}));
  answer("renewSession", true);
  EXPECT_EQ(timer_.delays.size(), 1u);
  answer("endSession", true);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Closed-lid session began. Time limit: Until reopened",
                         "Renewed (1)",
                         "Session ended. Normal sleep restored.",
                     }));
  EXPECT_EQ(exitStatus_, std::vector<int>{0});
}

// When the begin is refused there is no session to end, so the earlier stop sends nothing and the
// tool exits 1 with the refusal shown in English.
TEST_F(SessionToolTest, StopWhileBeginningAndTheBeginIsRefusedSendsNoEnd) {
  tool().begin({});
  tool_->stop();
  answer("beginSession", false, "另一个Quellan会话正在运行");
  EXPECT_EQ(daemon_.operations(), std::vector<std::string>{"beginSession"});
  EXPECT_EQ(lines(), std::vector<std::string>{"Another Quellan session is already running"});
  EXPECT_EQ(exitStatus_, std::vector<int>{1});
}

// cancel() cannot recall work that was already running, so the work itself must see that the
// session has stopped and send no renewal.
TEST_F(SessionToolTest, ATimerThatFiresAsTheSessionStopsSendsNoRenewal) {
  tool().begin({});
  answer("beginSession", true);
  auto stale = timer_.last;
  tool_->stop();
  stale();  // the timer had already expired when it was cancelled
  EXPECT_EQ(daemon_.operations(), (std::vector<std::string>{"beginSession", "endSession"}));
}

// An explicit language wins over the preferred list. AppLanguage::system follows the first
// preferred language, so "en-GB" ahead of "zh-CN" gives English.
TEST_F(SessionToolTest, RenewalFailureEndsWithTheTranslatedTextAndStatusOne) {
  struct Case {
    AppLanguage language;
    std::vector<std::string> preferred;
    std::string expected;
  } cases[] = {
      {AppLanguage::english,
       {"zh-CN"},
       "Battery, temperature or user changed. This session has ended."},
      {AppLanguage::simplifiedChinese, {"en-US"}, "电量、温度或用户状态改变，本次已结束"},
      {AppLanguage::system, {"zh-Hans-CN"}, "电量、温度或用户状态改变，本次已结束"},
      {AppLanguage::system,
       {"en-GB", "zh-CN"},
       "Battery, temperature or user changed. This session has ended."},
  };
  for (const auto& c : cases) {
    daemon_.calls.clear();
    out_.str("");
    exitStatus_.clear();
    // Cleared for each case because the count of starts is checked below.
    timer_.delays.clear();
    preferred_.list = c.preferred;
    // Quiet, so the only printed lines are the begin line and the failure line.
    tool(c.language).begin(quiet(std::nullopt));
    answer("beginSession", true);
    fireRenewal();
    answer("renewSession", true);
    fireRenewal();
    answer("renewSession", false, "电量、温度或用户状态改变，本次已结束");

    auto printed = lines();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1], c.expected);
    EXPECT_EQ(exitStatus_, std::vector<int>{1});
    // The daemon already ended the session: nothing more is sent and nothing is timed.
    EXPECT_EQ(daemon_.operations(),
              (std::vector<std::string>{"beginSession", "renewSession", "renewSession"}));
    // One start after the begin and one after the first renewal; the refused renewal starts
    // nothing.
    EXPECT_EQ(timer_.delays.size(), 2u);
    EXPECT_FALSE(timer_.waiting());
  }
}

// An unanswered renewal is failed by the client once the global queue's clock passes its limit,
// which six seconds is enough to reach. The failure then reaches the tool through the main queue.
TEST_F(SessionToolTest, RenewalThatNeverAnswersFailsAfterTheClientsTimeLimit) {
  tool().begin({});
  answer("beginSession", true);
  fireRenewal();
  global_.advance(6.0);
  main_.runAll();
  EXPECT_EQ(lines().back(),
            "Compatibility component timed out. Keep the lid open and check the component.");
  EXPECT_EQ(exitStatus_, std::vector<int>{1});
}

// With a limit of n, the tool sends endSession where the (n+1)th timer would start; a limit of 0
// ends straight after the begin.
TEST_F(SessionToolTest, RenewalLimitEndsTheSession) {
  struct Case {
    std::uint64_t renewals;
    std::vector<std::string> operations;
  } cases[] = {
      {0, {"beginSession", "endSession"}},
      {1, {"beginSession", "renewSession", "endSession"}},
      {3, {"beginSession", "renewSession", "renewSession", "renewSession", "endSession"}},
  };
  for (const auto& c : cases) {
    daemon_.calls.clear();
    out_.str("");
    exitStatus_.clear();
    tool().begin(quiet(c.renewals));
    answer("beginSession", true);
    for (std::uint64_t i = 0; i < c.renewals; ++i) {
      fireRenewal();
      answer("renewSession", true);
    }
    // Nothing is waiting because the end went out in place of the next renewal.
    EXPECT_FALSE(timer_.waiting()) << c.renewals;
    answer("endSession", true);
    EXPECT_EQ(daemon_.operations(), c.operations) << c.renewals;
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Closed-lid session began. Time limit: Until reopened",
                           "Session ended. Normal sleep restored.",
                       }))
        << c.renewals;
    EXPECT_EQ(exitStatus_, std::vector<int>{0}) << c.renewals;
  }
}

// A failed end still finishes the tool, with status 1 and the daemon's text printed.
TEST_F(SessionToolTest, EndThatFailsAfterStopExitsOne) {
  tool(AppLanguage::simplifiedChinese).begin({});
  answer("beginSession", true);
  tool_->stop();
  answer("endSession", false, "兼容组件未能确认睡眠设置，请稍后重试");
  EXPECT_EQ(lines(), (std::vector<std::string>{"合盖会话已开始。最长保持：直到开盖",
                                               "兼容组件未能确认睡眠设置，请稍后重试"}));
  EXPECT_EQ(exitStatus_, std::vector<int>{1});
}

// Known daemon texts are translated, unknown text passes through unchanged, and a missing or empty
// message becomes the client's own "unavailable" text. In every case the tool exits 1 and no timer
// starts.
TEST_F(SessionToolTest, BeginRefusalsAreTranslated) {
  struct Case {
    std::optional<std::string> message;
    std::string expected;
  } cases[] = {
      {"请保持开盖，确认电量、温度和显示器状态后重试",
       "Keep the lid open and check battery, temperature and displays before trying again."},
      {"无效的时长设置", "Invalid time limit"},
      {"无法打开合盖接口：0xe00002c1", "Couldn't open the lid-control interface: 0xe00002c1"},
      {"a text outside the table", "a text outside the table"},
      // No words from the daemon (or empty ones): the client's own text.
      {std::nullopt, "Compatibility component unavailable. Open it to check its status."},
      {"", "Compatibility component unavailable. Open it to check its status."},
  };
  for (const auto& c : cases) {
    daemon_.calls.clear();
    out_.str("");
    exitStatus_.clear();
    tool().begin(forMinutes(45));
    // The requested minutes reach the daemon unchanged.
    EXPECT_EQ(daemon_.calls.at(0).minutes, 45);
    answer("beginSession", false, c.message);
    EXPECT_EQ(lines(), std::vector<std::string>{c.expected});
    EXPECT_EQ(exitStatus_, std::vector<int>{1});
    EXPECT_TRUE(timer_.delays.empty());
  }
}

TEST_F(SessionToolTest, UnreachableDaemon) {
  tool().begin({});
  lose("beginSession");
  EXPECT_EQ(lines(), std::vector<std::string>{"Install and approve Quellan Compatibility first"});
  EXPECT_EQ(exitStatus_, std::vector<int>{1});
}

// Minutes pass to the daemon as given. The text shows 0 as "Until reopened", 90 as "1 hour", so
// the leftover minutes are dropped, and a negative value as plain minutes.
TEST_F(SessionToolTest, TimeLimitWording) {
  struct Case {
    AppLanguage language;
    std::int64_t minutes;
    std::string expected;
  } cases[] = {
      {AppLanguage::english, 0, "Closed-lid session began. Time limit: Until reopened"},
      {AppLanguage::english, 30, "Closed-lid session began. Time limit: 30 minutes"},
      {AppLanguage::english, 90, "Closed-lid session began. Time limit: 1 hour"},
      {AppLanguage::english, 480, "Closed-lid session began. Time limit: 8 hours"},
      {AppLanguage::english, -5, "Closed-lid session began. Time limit: -5 minutes"},
      {AppLanguage::simplifiedChinese, 0, "合盖会话已开始。最长保持：直到开盖"},
      {AppLanguage::simplifiedChinese, 30, "合盖会话已开始。最长保持：30 分钟"},
      {AppLanguage::simplifiedChinese, 120, "合盖会话已开始。最长保持：2 小时"},
  };
  for (const auto& c : cases) {
    daemon_.calls.clear();
    out_.str("");
    tool(c.language).begin(forMinutes(c.minutes));
    EXPECT_EQ(daemon_.calls.at(0).minutes, c.minutes);
    answer("beginSession", true);
    EXPECT_EQ(lines(), std::vector<std::string>{c.expected});
  }
}

// The first line follows recoveryPending and the second follows active; both depend only on the
// status reply.
TEST_F(SessionToolTest, StatusInBothLanguages) {
  struct Case {
    AppLanguage language;
    bool active, recoveryPending;
    std::vector<std::string> expected;
  } cases[] = {
      {AppLanguage::english,
       false,
       false,
       {"Compatibility component ready", "Closed-lid session: none"}},
      {AppLanguage::english,
       true,
       false,
       {"Compatibility component ready", "Closed-lid session: running"}},
      {AppLanguage::english,
       false,
       true,
       {"Recovery isn't confirmed. Retrying; keep the lid open.", "Closed-lid session: none"}},
      {AppLanguage::simplifiedChinese, false, false, {"兼容组件已就绪", "合盖会话：未运行"}},
      {AppLanguage::simplifiedChinese,
       true,
       true,
       {"恢复尚未确认，正在重试；请保持开盖", "合盖会话：进行中"}},
  };
  for (const auto& c : cases) {
    daemon_.calls.clear();
    out_.str("");
    exitStatus_.clear();
    tool(c.language).status();
    answerStatus(1, c.active, c.recoveryPending);
    EXPECT_EQ(lines(), c.expected);
    EXPECT_EQ(exitStatus_, std::vector<int>{0});
  }
}

// A version other than 1 gives the update message, and a lost call gives the install message; both
// exit 1.
TEST_F(SessionToolTest, StatusFailures) {
  tool(AppLanguage::english).status();
  answerStatus(2, false, false);
  EXPECT_EQ(lines(), std::vector<std::string>{"Update Quellan Compatibility"});
  EXPECT_EQ(exitStatus_, std::vector<int>{1});

  out_.str("");
  exitStatus_.clear();
  tool(AppLanguage::simplifiedChinese).status();
  lose("status");
  EXPECT_EQ(lines(), std::vector<std::string>{"请先安装并授权Quellan兼容组件"});
  EXPECT_EQ(exitStatus_, std::vector<int>{1});
}

// status also shows the readings a begin is judged by, and the check that would refuse it,
// whether or not the daemon answers.
TEST_F(SessionToolTest, StatusShowsTheReadingsABeginIsJudgedBy) {
  // The passing baseline; each case changes one reading or the client uid. In the battery pair,
  // true is shown as "on battery".
  SafetyReadings safe;
  safe.lidClosed = std::optional<bool>(false);
  safe.battery = {55, true};
  safe.thermalState = 1;
  safe.externalDisplays = 0;
  safe.consoleUid = 1000;
  const std::string safeLine =
      "lid open, battery 55% on battery, thermal state fair (1), 0 external displays, "
      "console user 1000";
  struct Case {
    const char* name;
    std::function<void(SafetyReadings&)> change;
    std::uint32_t uid;
    std::string readings;
    std::string verdict;
  };
  const Case cases[] = {
      {"all pass", [](SafetyReadings&) {}, 1000, safeLine, "A begin would pass these checks"},
      {"lid closed", [](SafetyReadings& r) { r.lidClosed = std::optional<bool>(true); }, 1000,
       "lid closed, battery 55% on battery, thermal state fair (1), 0 external displays, "
       "console user 1000",
       "A begin would be refused: lid closed"},
      {"lid unreadable", [](SafetyReadings& r) { r.lidClosed = std::optional<bool>(); }, 1000,
       "lid unreadable, battery 55% on battery, thermal state fair (1), 0 external displays, "
       "console user 1000",
       "A begin would be refused: lid unreadable"},
      {"low battery",
       [](SafetyReadings& r) {
         r.battery = {10, true};
       },
       1000,
       "lid open, battery 10% on battery, thermal state fair (1), 0 external displays, "
       "console user 1000",
       "A begin would be refused: battery 10% on battery"},
      {"hot", [](SafetyReadings& r) { r.thermalState = 2; }, 1000,
       "lid open, battery 55% on battery, thermal state serious (2), 0 external displays, "
       "console user 1000",
       "A begin would be refused: thermal state serious (2)"},
      {"two displays", [](SafetyReadings& r) { r.externalDisplays = 2; }, 1000,
       "lid open, battery 55% on battery, thermal state fair (1), 2 external displays, "
       "console user 1000",
       "A begin would be refused: 2 external displays"},
      {"another user", [](SafetyReadings&) {}, 1001, safeLine,
       "A begin would be refused: client uid 1001 is not the console user (console user 1000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.calls.clear();
    out_.str("");
    exitStatus_.clear();
    SafetyReadings readings = safe;
    c.change(readings);
    // showReadings takes a function that supplies the readings and the client's uid. The readings
    // line and the verdict are printed after the daemon's status lines.
    tool().showReadings({[readings] { return readings; }, c.uid});
    tool_->status();
    answerStatus(1, false, false);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Compatibility component ready", "Closed-lid session: none",
                                        "Readings: " + c.readings, c.verdict}));
    EXPECT_EQ(exitStatus_, std::vector<int>{0});
  }

  // Even when the status call is lost, the readings and verdict still follow the install message,
  // and the exit status is 1.
  out_.str("");
  exitStatus_.clear();
  tool(AppLanguage::simplifiedChinese).showReadings({[safe] { return safe; }, 1000});
  tool_->status();
  lose("status");
  EXPECT_EQ(lines(), (std::vector<std::string>{"请先安装并授权Quellan兼容组件", "读数：" + safeLine,
                                               "开始可以通过这些检查"}));
  EXPECT_EQ(exitStatus_, std::vector<int>{1});
}

// end and remove each send one call and print one line, exiting 0 on success and 1 on failure;
// neither starts a timer.
TEST_F(SessionToolTest, EndAndRemove) {
  struct Case {
    std::string operation;
    AppLanguage language;
    bool ok;
    std::optional<std::string> message;
    std::string expected;
    int exitStatus;
  } cases[] = {
      {"endSession", AppLanguage::english, true, std::nullopt,
       "End request carried out (another client's session is left alone)", 0},
      {"endSession", AppLanguage::simplifiedChinese, true, std::nullopt,
       "结束请求已完成（其他客户端的会话不受影响）", 0},
      {"endSession", AppLanguage::english, false, "兼容组件正在恢复睡眠，请保持开盖",
       "Restoring sleep. Keep the lid open.", 1},
      {"prepareForRemoval", AppLanguage::english, true, std::nullopt,
       "Sleep restored. You can remove the compatibility app.", 0},
      {"prepareForRemoval", AppLanguage::simplifiedChinese, true, std::nullopt,
       "睡眠已恢复，可以移除兼容组件", 0},
      {"prepareForRemoval", AppLanguage::english, false, "无法清除兼容组件恢复记录",
       "Could not clear the compatibility recovery record", 1},
  };
  for (const auto& c : cases) {
    daemon_.calls.clear();
    out_.str("");
    exitStatus_.clear();
    SessionTool& t = tool(c.language);
    if (c.operation == "endSession") {
      t.end();
    } else {
      t.remove();
    }
    // No session is running, so this stop must send nothing extra.
    t.stop();  // signals mean nothing outside a session
    ASSERT_EQ(daemon_.operations(), std::vector<std::string>{c.operation});
    answer(c.operation, c.ok, c.message);
    EXPECT_EQ(lines(), std::vector<std::string>{c.expected}) << c.operation;
    EXPECT_EQ(exitStatus_, std::vector<int>{c.exitStatus}) << c.operation;
    EXPECT_TRUE(timer_.delays.empty());
  }
}

// Each begin writes one record when it is answered, and a session that began writes one more when
// it ends, naming the cause and the reply as received. Where the client supplies its own text,
// such as a lost connection or an empty refusal, the log gets the Chinese form even though the
// tool runs in English. A begin of 0 minutes is logged as "0 minutes", not "Until reopened".
TEST_F(SessionToolTest, EachSessionsStartAndEndGoToTheEventLogWithTheReply) {
  struct Case {
    const char* name;
    BeginOptions options;
    std::function<void()> run;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"the daemon ends it at a renewal",
       forMinutes(30),
       [this] {
         answer("beginSession", true);
         fireRenewal();
         answer("renewSession", true);
         fireRenewal();
         answer("renewSession", false, "兼容组件会话已结束，请重新开启");
       },
       {"Session began; time limit: 30 minutes",
        "Session ended; renewal refused; reply: 兼容组件会话已结束，请重新开启"}},
      {"stopped by a signal",
       forMinutes(0),
       [this] {
         answer("beginSession", true);
         tool_->stop();
         answer("endSession", true);
       },
       {"Session began; time limit: 0 minutes", "Session ended; end requested; reply: ok"}},
      {"the end fails",
       forMinutes(60),
       [this] {
         answer("beginSession", true);
         tool_->stop();
         answer("endSession", false, "恢复尚未确认，正在重试；请保持开盖");
       },
       {"Session began; time limit: 60 minutes",
        "Session ended; end failed; reply: 恢复尚未确认，正在重试；请保持开盖"}},
      {"the connection is lost at a renewal",
       forMinutes(0),
       [this] {
         answer("beginSession", true);
         fireRenewal();
         lose("renewSession");
       },
       {"Session began; time limit: 0 minutes",
        "Session ended; renewal refused; reply: 请先安装并授权Quellan兼容组件"}},
      {"refused",
       forMinutes(30),
       [this] { answer("beginSession", false, "请先打开电脑盖子"); },
       {"Session not begun; reply: 请先打开电脑盖子"}},
      {"refused without words",
       forMinutes(30),
       [this] { answer("beginSession", false, std::nullopt); },
       {"Session not begun; reply: 兼容组件暂时不可用，请重新打开组件检查"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.calls.clear();
    records_.clear();
    out_.str("");
    // The tool runs in English so the check below can tell the printed text from the logged
    // replies.
    tool(AppLanguage::english).begin(c.options);
    c.run();
    EXPECT_EQ(records_, c.records);
    // What the user reads stays in their language; the log keeps the reply as it came.
    EXPECT_EQ(lines().back().find("兼容"), std::string::npos) << lines().back();
  }
  records_.clear();
  tool().status();
  answerStatus(1, false, false);
  EXPECT_TRUE(records_.empty()) << "a status call is not a session";
}

// The status reply is delivered by hand so that the two steps on the main queue can be separated.
TEST_F(SessionToolTest, FinishedRunsFromTheMainQueueAndOnce) {
  tool().status();
  SentCall& call = pending("status");
  call.answered = true;
  call.statusReply(1, false, false);
  // This runs only the client's delivery; the tool's finish is queued behind it, so no status has
  // been reported yet.
  main_.runOne();  // the client's delivery
  EXPECT_TRUE(exitStatus_.empty());
  main_.runAll();
  EXPECT_EQ(exitStatus_, std::vector<int>{0});
  // After finishing, the tool ignores further commands, so only the first status call was ever
  // sent.
  tool_->status();  // a tool runs one command
  tool_->begin({});
  EXPECT_EQ(daemon_.operations(), std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace dravik
