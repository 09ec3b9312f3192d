// The daemon end to end: real processes as root on a temporary simulated MacBook, with
// clients running as the console user. Waits poll with generous bounds; the daemon ticks
// once a second.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "CodeIdentity/CodeIdentity.h"
#include "CodeIdentity/ProgramHashRecord.h"
#include "Platform/UniqueFd.h"
#include "QuellanServiceProtocol/ServiceProtocol.h"
#include "SimulatedMacBook/Machine.h"
#include "tests/daemon/DaemonHarness.h"

namespace quellan::e2e {
namespace {

namespace sim = dravik::platform::sim;

// Every refused or failed connection gets this text after "fail ", the same as when the daemon is
// not running.
constexpr const char* kNotReachable = "请先安装并授权Quellan兼容组件";
// The text a begin gets when a safety check fails; BeginRefusedOnUnsafeMachine expects it for each
// unsafe arrangement.
constexpr const char* kBeginRefusal = "请保持开盖，确认电量、温度和显示器状态后重试";

// Long enough for the daemon to tick at least twice.
void letTwoTicksPass() { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); }

// Each test starts with a fresh machine and a daemon of `build` on it. Tests that need another
// build or machine reset the daemon first, then call startDaemon again.
class DaemonEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Made before the daemon, which is started on *machine.
    machine = std::make_unique<TestMachine>();
    startDaemon();
  }

  void startDaemon() {
    // Uses `build`, so setting it before this call chooses which daemon starts; any previous
    // daemon object is replaced.
    daemon = std::make_unique<DaemonProcess>(*machine, build);
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }

  // The setting is back to the original, the journal is gone and nothing is left behind.
  void expectRestored(double seconds = 5.0) {
    // Polls up to `seconds` for both conditions, since restoration may come on a later tick rather
    // than at once.
    EXPECT_TRUE(
        waitUntil([&] { return !machine->sleepDisabled() && !machine->journalExists(); }, seconds))
        << daemon->log();
    // Checked after the wait: a restoration that left temporary files behind fails even with the
    // setting back.
    EXPECT_EQ(machine->temporaryFiles(), 0);
  }

  void beginSession(ClientProcess& client, const std::string& minutes = "0") {
    // A begin accepted must already have disabled sleep and written the journal when it answers.
    ASSERT_EQ(client.send("begin " + minutes), "ok") << daemon->log();
    ASSERT_TRUE(machine->sleepDisabled());
    ASSERT_TRUE(machine->journalExists());
  }

  std::unique_ptr<TestMachine> machine;
  std::unique_ptr<DaemonProcess> daemon;
  DaemonBuild build = DaemonBuild::kShipped;
};

TEST_F(DaemonEndToEndTest, SessionSurvivesClosingAndEndsOnReopening) {
  ClientProcess client(*machine);
  EXPECT_EQ(client.send("status"), "status 0 0");
  beginSession(client);
  EXPECT_EQ(client.send("status"), "status 1 0");

  machine->change([](sim::Machine& m) { sim::setLidClosed(m, true); });
  EXPECT_EQ(sim::macNow(machine->state().read()), sim::MacActivity::kAwakeLidClosed);
  // Two ticks with the lid closed: a tick that treated the closed lid as an ending would have
  // ended the session before this renew.
  letTwoTicksPass();
  EXPECT_EQ(client.send("renew"), "ok");
  EXPECT_TRUE(machine->sleepDisabled()) << "the closed lid must not end the session";
  // The console session was locked for the closing, once, however often the daemon looked.
  EXPECT_EQ(machine->state().read().consoleLocks, 1u);

  machine->change([](sim::Machine& m) { sim::setLidClosed(m, false); });
  // Opening the lid ends the session without any request from the client.
  expectRestored();
  EXPECT_EQ(client.send("status"), "status 0 0");
  // Still 1: opening the lid does not lock the console again.
  EXPECT_EQ(machine->state().read().consoleLocks, 1u);
  // The owner learns of the ending only at its next renew.
  EXPECT_EQ(client.send("renew"), "fail 兼容组件会话已结束，请重新开启");
}

// The daemon's tick is frozen (an hour apart; its first firing is at start): only the
// machine's notices of its lid can make the daemon see it closed and then open again.
TEST(DaemonLidNoticeTest, ALidOpenedIsActedOnWithoutWaitingForTheTick) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TestMachine machine;
  // With the tick an hour apart, the only tick in this test is the one at start.
  DaemonProcess daemon(machine, DaemonBuild::kCrashPoints, {"DRAVIK_TEST_TICK_SECONDS=3600"});
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  ClientProcess client(machine);
  ASSERT_EQ(client.send("begin 0"), "ok") << daemon.log();
  ASSERT_TRUE(machine.sleepDisabled());

  machine.change([](sim::Machine& m) { sim::setLidClosed(m, true); });
  letTwoTicksPass();
  EXPECT_EQ(client.send("status"), "status 1 0") << "the closed lid must not end the session";
  machine.change([](sim::Machine& m) { sim::setLidClosed(m, false); });
  // The ten-second bound is far below the hour-long tick, so restoration here comes from the lid
  // notice.
  EXPECT_TRUE(waitUntil([&] { return !machine.sleepDisabled() && !machine.journalExists(); }, 10.0))
      << daemon.log();
  EXPECT_EQ(client.send("status"), "status 0 0");
}

TEST_F(DaemonEndToEndTest, EveryOtherEndingRestoresTheSetting) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&, ClientProcess&)> end;
  };
  const Case cases[] = {
      {"lease not renewed for 30 s",
       [](TestMachine& m, ClientProcess&) {
         // 31 simulated seconds with no renew, one more than the 30 s lease.
         m.change([](sim::Machine& s) { sim::advanceClock(s, 31); });
       }},
      {"battery at 10% on battery power",
       [](TestMachine& m, ClientProcess&) {
         m.change([](sim::Machine& s) { sim::setBattery(s, 10, true); });
       }},
      {"thermal state serious",
       [](TestMachine& m, ClientProcess&) {
         // State 2, the level this case names serious.
         m.change([](sim::Machine& s) { s.thermalState = 2; });
       }},
      {"nobody at the console",
       [](TestMachine& m, ClientProcess&) { m.change([](sim::Machine& s) { s.consoleUid = 0; }); }},
      // The tick does not compare users; the owner's next renewal notices the change.
      {"console user changed",
       [](TestMachine& m, ClientProcess& c) {
         m.change([](sim::Machine& s) { s.consoleUid = 502; });
         // The renew is what ends it, so this case checks the renew's answer itself.
         EXPECT_EQ(c.send("renew"), "fail 电量、温度或用户状态改变，本次已结束");
       }},
      {"lid unreadable",
       [](TestMachine& m, ClientProcess&) {
         // Without this key the lid's position cannot be read, and the session must end.
         m.change([](sim::Machine& s) { s.rootDomain.erase("AppleClamshellState"); });
       }},
      {"endSession", [](TestMachine&, ClientProcess& c) { EXPECT_EQ(c.send("end"), "ok"); }},
      {"client killed", [](TestMachine&, ClientProcess& c) { c.kill(); }},
  };
  // Every case gets its own machine and daemon, so one ending cannot leak into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon goes first: it was started on the machine about to be replaced.
    daemon.reset();
    machine = std::make_unique<TestMachine>();
    startDaemon();
    ClientProcess client(*machine);
    beginSession(client);
    c.end(*machine, client);
    expectRestored();
  }
}

TEST_F(DaemonEndToEndTest, TimeLimitEndsTheSessionAtRenewal) {
  ClientProcess client(*machine);
  beginSession(client, "30");
  // Renew every 25 simulated seconds up to and past the 30-minute limit; the clock is
  // frozen between steps so the daemon's tick cannot race the lease.
  machine->change([](sim::Machine& m) { sim::freezeClock(m); });
  std::string answer;
  int renewals = 0;
  // 80 steps reach 2000 simulated seconds, past 1800, so the limit is crossed before the loop runs
  // out.
  for (; renewals < 80; ++renewals) {
    // Each step is under the 30 s lease, so only the time limit can make a renew fail.
    machine->change([](sim::Machine& m) { sim::advanceClock(m, 25); });
    answer = client.send("renew");
    // Breaking before ++renewals leaves it counting only the renews that passed.
    if (answer != "ok") break;
  }
  EXPECT_EQ(answer, "fail 兼容组件会话已结束，请重新开启");
  // 71 renewals pass; the 72nd comes at 1800 s (plus the moment before the clock froze).
  EXPECT_EQ(renewals, 1800 / 25 - 1) << "the session ends when 30 minutes have passed";
  machine->change([](sim::Machine& m) { sim::runClock(m); });
  expectRestored();
}

TEST_F(DaemonEndToEndTest, PrepareForRemovalEndsTheSessionAndRefusesLaterBegins) {
  ClientProcess owner(*machine);
  ClientProcess app(*machine);
  beginSession(owner);
  // A second client, not the owner, asks for removal; the owner's session ends all the same.
  EXPECT_EQ(app.send("remove"), "ok");
  // Half a second, under one tick, so the removal itself is expected to restore.
  expectRestored(0.5);
  // The removal message, not the unreachable one: the daemon still runs but will not begin.
  EXPECT_EQ(owner.send("begin 0"), "fail 兼容组件正在移除，请重新安装后再试");
  EXPECT_EQ(owner.send("status"), "status 0 0");
}

TEST_F(DaemonEndToEndTest, StopSignalsRestoreAndExitZero) {
  // Both stop signals are tried in turn, each against a daemon started afresh at the end of the
  // previous round.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ClientProcess client(*machine);
    beginSession(client);
    daemon->signal(signal);
    int status = daemon->wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(machine->sleepDisabled());
    EXPECT_FALSE(machine->journalExists());
    // Restarted for the next signal, and so the fixture's daemon runs again after the loop.
    startDaemon();
  }
}

TEST_F(DaemonEndToEndTest, FailedShutdownRestorationKeepsTheJournalForTheNextStart) {
  ClientProcess client(*machine);
  beginSession(client);
  // pmset now exits 1, so the shutdown's attempt to restore sleep fails.
  machine->change([](sim::Machine& m) { m.faults.pmsetExitStatus = 1; });
  daemon->signal(SIGTERM);
  int status = daemon->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(machine->sleepDisabled());
  // Both still set: the journal is kept because the setting was not restored.
  EXPECT_TRUE(machine->journalExists());
  EXPECT_NE(
      daemon->log().find("<2>dravik.sleep-service[sleep]: Shutdown recovery retained on disk: "
                         "系统拒绝兼容组件的睡眠设置"),
      std::string::npos)
      << daemon->log();

  // Emptying the fault lets pmset succeed again, so the new daemon can restore from the journal.
  machine->change([](sim::Machine& m) { m.faults.pmsetExitStatus.reset(); });
  startDaemon();
  expectRestored();
}

TEST_F(DaemonEndToEndTest, CrashAtAnyStepIsRepairedAtTheNextStart) {
  // Points on the way to disabling sleep (reached by begin) and inside a restoration
  // (reached by end).
  struct Case {
    const char* point;
    bool duringRestore;
  };
  // Three points on the way to disabling sleep, three inside a restoration; each gets its own
  // crash and restart.
  const Case cases[] = {{"after-journal-save", false}, {"before-disable", false},
                        {"after-disable", false},      {"before-restore", true},
                        {"after-restore", true},       {"before-journal-clear", true}};
  // Only the daemon's test build has crash points.
  daemon.reset();
  build = DaemonBuild::kCrashPoints;
  startDaemon();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ClientProcess client(*machine);
    // A restoration point is reached only by ending a session, so one is begun first.
    if (c.duringRestore) beginSession(client);
    machine->armCrash(c.point);
    // The daemon dies mid-request, so the client sees the unreachable failure instead of an
    // answer.
    EXPECT_EQ(client.send(c.duringRestore ? "end" : "begin 0"),
              std::string("fail ") + kNotReachable);
    int status = daemon->wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status << daemon->log();
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Even at after-journal-save, before sleep is disabled, the journal exists and the restart
    // must clear it.
    EXPECT_TRUE(machine->journalExists()) << "the journal must outlive the crash";

    // An empty name disarms the point so the restarted daemon runs through.
    machine->armCrash("");
    startDaemon();
    expectRestored();
  }
}

TEST_F(DaemonEndToEndTest, ShippedDaemonHasNoCrashPoints) {
  // Armed at the first point every session reaches, and again at the first of a restoration.
  ClientProcess client(*machine);
  // Had this build obeyed the point, the daemon would die here and beginSession's assertions would
  // fail.
  machine->armCrash("after-journal-save");
  beginSession(client);
  // Armed again on the restoration path; end must still answer ok and restore.
  machine->armCrash("before-restore");
  EXPECT_EQ(client.send("end"), "ok") << daemon->log();
  expectRestored();
  EXPECT_EQ(::kill(daemon->pid(), 0), 0) << "the shipped daemon obeyed a crash point";
}

// Beside its socket the daemon records the hash of the program it runs, which its clients
// then need not read (CodeIdentity/ProgramHashRecord.h).
TEST_F(DaemonEndToEndTest, DaemonRecordsItsProgramsHashBesideItsSocket) {
  // The daemon's installed program inside the machine root, whose hash the record must match.
  const std::string program = machine->root() + "/usr/local/bin/QuellanSleepService";
  const std::string record =
      machine->root() + "/var/run/" + CompatibilityService::name() + ".program";
  struct stat st {};
  // Its stat is passed to recordedProgramHash along with the record.
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  ASSERT_TRUE(waitUntil([&] { return ::access(record.c_str(), F_OK) == 0; })) << daemon->log();
  const std::optional<dravik::platform::Cdhash> recorded =
      dravik::platform::recordedProgramHash(record, st);
  ASSERT_TRUE(recorded) << record;
  dravik::platform::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  dravik::platform::Cdhash hash{};
  ASSERT_TRUE(fd.valid() && dravik::platform::hashProgram(fd.get(), &hash));
  EXPECT_EQ(*recorded, hash);
}

TEST_F(DaemonEndToEndTest, BeginRefusedOnUnsafeMachine) {
  struct Case {
    const char* name;
    std::function<void(sim::Machine&)> arrange;
  };
  const Case cases[] = {
      {"lid closed", [](sim::Machine& m) { sim::setLidClosed(m, true); }},
      {"lid unreadable", [](sim::Machine& m) { m.rootDomain.erase("AppleClamshellState"); }},
      {"external display",
       [](sim::Machine& m) {
         // An added display with a fresh id; nextDisplayId advances so ids stay distinct.
         m.displays.push_back({m.nextDisplayId++, false});
       }},
      {"10% on battery power", [](sim::Machine& m) { sim::setBattery(m, 10, true); }},
      {"thermal serious", [](sim::Machine& m) { m.thermalState = 2; }},
  };
  // One client and one daemon across all cases; each case undoes its change before the next.
  ClientProcess client(*machine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine before = machine->state().read();
    machine->change(c.arrange);
    EXPECT_EQ(client.send("begin 0"), std::string("fail ") + kBeginRefusal);
    EXPECT_FALSE(machine->sleepDisabled());
    EXPECT_FALSE(machine->journalExists());
    // Writing back the whole snapshot undoes whatever the arrangement changed.
    machine->state().write(before);
  }
}

TEST_F(DaemonEndToEndTest, BeginRefusedWhenSleepIsAlreadyDisabledByAnotherProgram) {
  machine->change([](sim::Machine& m) { sim::setSleepDisabled(m, true); });
  ClientProcess client(*machine);
  EXPECT_EQ(client.send("begin 0"), "fail 其他程序正在接管睡眠，请先关闭它的防睡眠功能");
  // A setting the daemon did not make is left as it is: nothing restored, no journal.
  EXPECT_TRUE(machine->sleepDisabled()) << "someone else's setting is left alone";
  EXPECT_FALSE(machine->journalExists());
}

// Connections the daemon refuses fail like an unreachable daemon, and change nothing.
class RefusedClientTest : public DaemonEndToEndTest {
 protected:
  // A copy of the probe client in a fresh world-readable directory.
  std::string copyOfProbe(const std::string& name) {
    std::string directory = machine->root() + "/clients";
    std::filesystem::create_directories(directory);
    std::string path = directory + "/" + name;
    std::filesystem::copy_file(probeProgram(), path,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string signedCopy(const std::string& name, const std::string& identifier,
                         const std::string& certificate) {
    std::string path = copyOfProbe(name);
    EXPECT_EQ(
        run({codesignProgram(), "sign", "--cert", certificate, "--identifier", identifier, path}),
        0);
    return path;
  }
  std::string teamCertificate() { return devIdentityDirectory() + "/team-Q7TX2KM9RZ"; }

  void expectRefused(ClientProcess& client) {
    // Both a change and a plain query are refused, so the refusal is of the connection, not of the
    // action.
    EXPECT_EQ(client.send("begin 0"), std::string("fail ") + kNotReachable);
    EXPECT_EQ(client.send("status"), std::string("fail ") + kNotReachable);
    EXPECT_FALSE(machine->sleepDisabled());
    EXPECT_FALSE(machine->journalExists());
  }
};

TEST_F(RefusedClientTest, RootClient) {
  ClientProcess client(*machine, "", 0);
  expectRefused(client);
}

TEST_F(RefusedClientTest, ClientThatIsNotTheConsoleUser) {
  // The console now belongs to uid 502, so the client no longer runs as the console user.
  machine->change([](sim::Machine& m) { m.consoleUid = 502; });
  ClientProcess client(*machine);
  expectRefused(client);
}

TEST_F(RefusedClientTest, NobodyAtTheConsole) {
  machine->change([](sim::Machine& m) { m.consoleUid = 0; });
  ClientProcess client(*machine);
  expectRefused(client);
}

TEST_F(RefusedClientTest, IdentityRefusals) {
  std::string scratch = machine->root() + "/identities";
  // A certificate from the same development anchor but for another team.
  ASSERT_EQ(run({codesignProgram(), "cert", "issue", "--anchor", devIdentityDirectory() + "/anchor",
                 "--team", "OTHERTEAM1", "--out", scratch + "/other-team"}),
            0);
  // A new anchor, unrelated to the development one.
  ASSERT_EQ(run({codesignProgram(), "anchor", "new", "--out", scratch + "/other-anchor"}), 0);
  // From the new anchor, a certificate for the same team name the real one carries, so only the
  // anchor differs.
  ASSERT_EQ(run({codesignProgram(), "cert", "issue", "--anchor", scratch + "/other-anchor",
                 "--team", "Q7TX2KM9RZ", "--out", scratch + "/other-anchor-team"}),
            0);

  struct Case {
    const char* name;
    std::string program;
  };
  // The second case has the right team and anchor but the daemon's own identifier, which is
  // outside the clients.
  const Case cases[] = {
      {"unsigned", copyOfProbe("unsigned")},
      {"identifier outside the clients",
       signedCopy("daemon-id", "dravik.sleep-service", teamCertificate())},
      {"another team", signedCopy("other-team", "dravik", scratch + "/other-team")},
      {"another anchor", signedCopy("other-anchor", "dravik", scratch + "/other-anchor-team")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProcess client(*machine, c.program);
    expectRefused(client);
  }
  // The same copy signed properly is accepted: the refusals above are about identity.
  ClientProcess accepted(*machine, signedCopy("agent", "dravik.agent", teamCertificate()));
  EXPECT_EQ(accepted.send("status"), "status 0 0");
}

TEST_F(RefusedClientTest, ClientWhoseProgramChangedAfterSigning) {
  std::string program = signedCopy("changed", "dravik", teamCertificate());
  {
    // One zero byte appended after signing, so the program no longer matches its signature.
    std::FILE* file = std::fopen(program.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputc(0, file);
    // Closed inside the block, so the change is on disk before the client starts.
    std::fclose(file);
  }
  ClientProcess client(*machine, program);
  expectRefused(client);
}

}  // namespace
}  // namespace quellan::e2e
