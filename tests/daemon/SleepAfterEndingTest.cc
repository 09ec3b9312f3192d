// Every way a session ends, end to end on the simulated MacBook: the daemon as root, its
// client as the console user. A session that ends with the lid left closed puts the Mac to
// sleep (as closing the lid would have), except after a reopened lid, with an unreadable
// lid, or in clamshell use; the daemon's log names each ending's reason once. Waits poll
// with generous bounds; the daemon ticks once a second.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "SimulatedMacBook/Machine.h"
#include "tests/daemon/DaemonHarness.h"

namespace quellan::e2e {
namespace {

namespace sim = dravik::platform::sim;

constexpr const char* kRenewRefusal = "fail 电量、温度或用户状态改变，本次已结束";
constexpr const char* kSessionEnded = "fail 兼容组件会话已结束，请重新开启";

// Long enough for the daemon to tick at least twice.
void letTwoTicksPass() { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); }

// One running daemon and the session's owner on a fresh machine.
struct World {
  World() : daemon(std::make_unique<DaemonProcess>(machine)) {}

  std::string log() const { return daemon->log(); }
  bool asleep() { return sim::macNow(machine.state().read()) == sim::MacActivity::kAsleep; }
  void change(const std::function<void(sim::Machine&)>& edit) { machine.change(edit); }
  // Starts a daemon again on the same machine (its log goes on in the same file).
  void restartDaemon() {
    daemon.reset();
    daemon = std::make_unique<DaemonProcess>(machine);
  }

  TestMachine machine;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<ClientProcess> owner;
};

// The lines of `log` that report an ending.
std::vector<std::string> endingLines(const std::string& log) {
  std::vector<std::string> lines;
  const std::string marker = "dravik.sleep-service[sleep]: Session ended: ";
  for (std::string::size_type at = log.find(marker); at != std::string::npos;
       at = log.find(marker, at + 1)) {
    const std::string::size_type begin = log.rfind('\n', at);
    const std::string::size_type end = log.find('\n', at);
    lines.push_back(log.substr(begin == std::string::npos ? 0 : begin + 1,
                               end == std::string::npos ? std::string::npos : end - begin - 1));
  }
  return lines;
}

struct Ending {
  const char* reason;  // as the log names it
  std::int64_t minutes;
  // Asks for sleep when the lid is left closed.
  bool asks;
  // Ends the running session of `world.owner`.
  std::function<void(World&)> end;
  // Meaningful only with the lid left open (or only closed).
  std::optional<bool> onlyLidClosed = std::nullopt;
};

const std::vector<Ending>& endings() {
  static const std::vector<Ending> table = {
      {"lid reopened", 0, false,
       [](World& w) {
         // The session was seen closed (the fixture closes the lid for every "closed" case;
         // here it is closed and reopened on purpose).
         w.change([](sim::Machine& m) { sim::setLidClosed(m, true); });
         letTwoTicksPass();
         w.change([](sim::Machine& m) { sim::setLidClosed(m, false); });
       },
       false},
      {"lease not renewed", 0, true,
       [](World& w) { w.change([](sim::Machine& m) { sim::advanceClock(m, 31); }); }},
      {"time limit", 30, true,
       [](World& w) {
         // Renewed every 25 simulated seconds, so only the limit can end it; the clock
         // stands still between steps so that no tick sees a lapsed lease.
         w.change([](sim::Machine& m) { sim::freezeClock(m); });
         for (int i = 0; i < 1800 / 25 - 1; ++i) {
           w.change([](sim::Machine& m) { sim::advanceClock(m, 25); });
           ASSERT_EQ(w.owner->send("renew"), "ok") << i;
         }
         w.change([](sim::Machine& m) { sim::advanceClock(m, 25); });
       }},
      {"battery", 0, true,
       [](World& w) { w.change([](sim::Machine& m) { sim::setBattery(m, 10, true); }); }},
      {"battery", 0, true,
       [](World& w) {
         w.change([](sim::Machine& m) { sim::setBattery(m, 9, true); });
         EXPECT_EQ(w.owner->send("renew"), kRenewRefusal);
       }},
      {"temperature", 0, true,
       [](World& w) { w.change([](sim::Machine& m) { m.thermalState = 2; }); }},
      {"console user", 0, true,
       [](World& w) { w.change([](sim::Machine& m) { m.consoleUid = 0; }); }},
      {"console user", 0, true,
       [](World& w) {
         w.change([](sim::Machine& m) { m.consoleUid = 502; });
         EXPECT_EQ(w.owner->send("renew"), kRenewRefusal);
       }},
      {"lid unreadable", 0, false,
       [](World& w) {
         w.change([](sim::Machine& m) { m.rootDomain.erase("AppleClamshellState"); });
       }},
      {"sleep setting changed by another program", 0, true,
       [](World& w) {
         w.change([](sim::Machine& m) { sim::setSleepDisabled(m, false); });
         EXPECT_EQ(w.owner->send("renew"), "fail 睡眠设置被其他程序更改，本次已结束");
       }},
      {"external display", 0, true,
       [](World& w) {
         // On battery power a display does not make clamshell use.
         w.change([](sim::Machine& m) {
           sim::setBattery(m, 80, true);
           m.displays.push_back({m.nextDisplayId++, false});
         });
         EXPECT_EQ(w.owner->send("renew"), kRenewRefusal);
       }},
      {"ended by the client", 0, true, [](World& w) { EXPECT_EQ(w.owner->send("end"), "ok"); }},
      {"client disconnected", 0, true, [](World& w) { w.owner->kill(); }},
      {"removal", 0, true,
       [](World& w) {
         ClientProcess app(w.machine);
         EXPECT_EQ(app.send("remove"), "ok");
       }},
      {"shutdown", 0, true,
       [](World& w) {
         w.daemon->signal(SIGTERM);
         const int status = w.daemon->wait();
         ASSERT_TRUE(WIFEXITED(status)) << status;
         EXPECT_EQ(WEXITSTATUS(status), 0);
       }},
      {"start-up recovery", 0, true,
       [](World& w) {
         // Killed mid-session: the journal is all that is left, and the next start settles
         // it.
         w.restartDaemon();
         ASSERT_TRUE(w.daemon->ready()) << w.log();
       }},
  };
  return table;
}

struct Case {
  std::size_t ending;
  bool lidClosed;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << endings()[c.ending].reason << (c.lidClosed ? ", lid closed" : ", lid open");
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (std::size_t i = 0; i < endings().size(); ++i) {
    for (bool closed : {true, false}) {
      const auto& only = endings()[i].onlyLidClosed;
      if (!only || *only == closed) all.push_back({i, closed});
    }
  }
  return all;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  bool upper = true;
  for (char c : std::string(endings()[info.param.ending].reason)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  // Several ways to one reason: the table's index keeps the names apart.
  return name + "_" + std::to_string(info.param.ending) +
         (info.param.lidClosed ? "_LidClosed" : "_LidOpen");
}

class SleepAfterEndingTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_P(SleepAfterEndingTest, AsleepExactlyWhenTheLidIsLeftClosedAndTheLogSaysWhy) {
  const Ending& ending = endings()[GetParam().ending];
  const bool lidClosed = GetParam().lidClosed;
  World world;
  ASSERT_TRUE(world.daemon->ready()) << world.log();
  world.owner = std::make_unique<ClientProcess>(world.machine);
  ASSERT_EQ(world.owner->send("begin " + std::to_string(ending.minutes)), "ok") << world.log();
  if (lidClosed) {
    world.change([](sim::Machine& m) { sim::setLidClosed(m, true); });
    ASSERT_EQ(sim::macNow(world.machine.state().read()), sim::MacActivity::kAwakeLidClosed);
  }

  ending.end(world);

  const std::string prefix = std::string("<5>dravik.sleep-service[sleep]: Session ended: ") +
                             ending.reason + "; original setting restored; ";
  ASSERT_TRUE(waitUntil([&] { return !endingLines(world.log()).empty(); }, 10)) << world.log();
  const bool asks = lidClosed && ending.asks;
  std::string expected = prefix + (asks ? "sleep requested" : "no sleep request (lid open)");
  if (ending.reason == std::string("lid reopened")) {
    expected = prefix + "no sleep request (lid reopened)";
  } else if (ending.reason == std::string("lid unreadable")) {
    expected = prefix + "no sleep request (lid unreadable)";
  }
  EXPECT_EQ(endingLines(world.log()), std::vector<std::string>{expected}) << world.log();

  EXPECT_TRUE(waitUntil([&] { return !world.machine.sleepDisabled(); }, 10)) << world.log();
  EXPECT_FALSE(world.machine.journalExists());
  if (asks) {
    EXPECT_TRUE(waitUntil([&] { return world.asleep(); }, 10)) << world.log();
  }
  // Once more for the ticks that follow: they belong to no session.
  letTwoTicksPass();
  EXPECT_EQ(world.asleep(), asks);
  EXPECT_EQ(endingLines(world.log()).size(), 1u) << world.log();
  EXPECT_EQ(world.log().find("Sleep request failed"), std::string::npos) << world.log();
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, SleepAfterEndingTest, ::testing::ValuesIn(cases()), caseName);

class ClamshellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(world.daemon->ready()) << world.log();
    world.owner = std::make_unique<ClientProcess>(world.machine);
  }
  World world;
};

// An external display on external power keeps a Mac with a closed lid awake, so the
// daemon does not ask for sleep whichever way the session ends.
TEST_F(ClamshellTest, AnExternalDisplayOnExternalPowerKeepsTheMacAwake) {
  ASSERT_EQ(world.owner->send("begin 0"), "ok") << world.log();
  world.change([](sim::Machine& m) {
    sim::setLidClosed(m, true);
    sim::setBattery(m, 80, false);
    m.displays.push_back({m.nextDisplayId++, false});
  });
  // The endpoint counts displays at the next renewal; the tick does not.
  EXPECT_EQ(world.owner->send("renew"), kRenewRefusal);
  ASSERT_TRUE(waitUntil([&] { return !endingLines(world.log()).empty(); }, 10)) << world.log();
  EXPECT_EQ(endingLines(world.log()),
            std::vector<std::string>{
                "<5>dravik.sleep-service[sleep]: Session ended: external display; original "
                "setting restored; no sleep request (external display on external power)"});
  EXPECT_FALSE(world.machine.sleepDisabled());
  letTwoTicksPass();
  EXPECT_EQ(sim::macNow(world.machine.state().read()), sim::MacActivity::kAwakeLidClosed);
}

TEST_F(ClamshellTest, ATimeLimitReachedInClamshellUseDoesNotSleepEither) {
  ASSERT_EQ(world.owner->send("begin 30"), "ok") << world.log();
  world.change([](sim::Machine& m) {
    sim::setLidClosed(m, true);
    sim::setBattery(m, 80, false);
    m.displays.push_back({m.nextDisplayId++, false});
    sim::advanceClock(m, 1800);
  });
  ASSERT_TRUE(waitUntil([&] { return !endingLines(world.log()).empty(); }, 10)) << world.log();
  EXPECT_EQ(endingLines(world.log()),
            std::vector<std::string>{
                "<5>dravik.sleep-service[sleep]: Session ended: time limit; original setting "
                "restored; no sleep request (external display on external power)"});
  letTwoTicksPass();
  EXPECT_EQ(sim::macNow(world.machine.state().read()), sim::MacActivity::kAwakeLidClosed);
}

// Sleeping is the safe direction: a restoration that cannot be confirmed still asks, and
// the log says both.
TEST(UnconfirmedRestorationTest, StillAsksForSleepAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  World world;
  ASSERT_TRUE(world.daemon->ready()) << world.log();
  world.owner = std::make_unique<ClientProcess>(world.machine);
  ASSERT_EQ(world.owner->send("begin 0"), "ok") << world.log();
  world.change([](sim::Machine& m) {
    sim::setLidClosed(m, true);
    // pmset takes the change, the root domain never shows it.
    m.faults.rootDomainNeverFollows = true;
  });
  EXPECT_EQ(world.owner->send("end"), "fail 兼容组件未能确认睡眠设置，请稍后重试");
  ASSERT_TRUE(waitUntil([&] { return !endingLines(world.log()).empty(); }, 10)) << world.log();
  EXPECT_EQ(endingLines(world.log()),
            std::vector<std::string>{"<5>dravik.sleep-service[sleep]: Session ended: ended by "
                                     "the client; restoration not confirmed; sleep requested"});
  // The request reached the Mac, which "SleepDisabled" still holds awake; the tick keeps
  // retrying the restoration without asking again.
  world.change([](sim::Machine& m) { m.faults.rootDomainNeverFollows = false; });
  // pmset and the root domain disagree until the retry: read the domain alone.
  EXPECT_TRUE(waitUntil(
      [&] {
        return !sim::rootDomainSleepDisabled(world.machine.state().read()) &&
               !world.machine.journalExists();
      },
      10))
      << world.log();
  EXPECT_FALSE(world.machine.sleepDisabled());
  letTwoTicksPass();
  EXPECT_EQ(endingLines(world.log()).size(), 1u);
  EXPECT_EQ(world.owner->send("status"), "status 0 0");
}

}  // namespace
}  // namespace quellan::e2e
