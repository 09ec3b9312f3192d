// The daemon's defences end to end, with real processes as root on a temporary simulated
// MacBook: one daemon per machine, a journal changed behind the daemon's back, a frozen
// clock, a hang-up signal and the temporary files of a save cut short.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "SimulatedMacBook/Machine.h"
#include "tests/daemon/DaemonHarness.h"

namespace quellan::e2e {
namespace {

namespace fs = std::filesystem;
namespace sim = dravik::platform::sim;

constexpr const char* kRefused = "兼容组件恢复记录权限或格式异常，请联系支持";
constexpr const char* kCannotRead = "无法读取兼容组件恢复记录";
constexpr const char* kSchemaMismatch = "兼容组件恢复记录版本不匹配，请联系支持";
constexpr const char* kNotConfirmed = "兼容组件未能确认睡眠设置，请稍后重试";

class DaemonSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    machine = std::make_unique<TestMachine>();
  }

  void startDaemon() {
    daemon = std::make_unique<DaemonProcess>(*machine);
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }

  void beginSession(ClientProcess& client) {
    ASSERT_EQ(client.send("begin 0"), "ok") << daemon->log();
    ASSERT_TRUE(machine->sleepDisabled());
    ASSERT_TRUE(machine->journalExists());
  }

  std::string journalDirectory() const { return fs::path(machine->journalPath()).parent_path(); }

  // Exit status of the daemon after a SIGTERM; -1 when it did not exit normally. A daemon
  // that has already been reaped is not signalled (its pid is gone, and -1 means everyone).
  int stopDaemon() {
    if (daemon->pid() <= 0) return -1;
    daemon->signal(SIGTERM);
    const int status = daemon->wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::unique_ptr<TestMachine> machine;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonSafetyTest, SecondDaemonChangesNothingAndExitsOne) {
  startDaemon();
  ClientProcess client(*machine);
  beginSession(client);

  DaemonProcess second(*machine);
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << daemon->log();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(daemon->log().find("<2>dravik.sleep-service[sleep]: Service initialization failed: "
                               "another sleep service is running"),
            std::string::npos)
      << daemon->log();

  // The first daemon's session, journal and socket are untouched.
  EXPECT_TRUE(machine->sleepDisabled());
  EXPECT_TRUE(machine->journalExists());
  EXPECT_EQ(client.send("renew"), "ok");
  ClientProcess newcomer(*machine);
  EXPECT_EQ(newcomer.send("status"), "status 1 0");
  EXPECT_EQ(client.send("end"), "ok");
  EXPECT_FALSE(machine->sleepDisabled());
}

TEST_F(DaemonSafetyTest, HangUpSignalDoesNotEndTheDaemon) {
  startDaemon();
  ClientProcess client(*machine);
  beginSession(client);
  daemon->signal(SIGHUP);
  ASSERT_EQ(daemon->wait(2.5), -1) << "the daemon ended on SIGHUP";
  EXPECT_EQ(client.send("renew"), "ok");
  EXPECT_EQ(client.send("status"), "status 1 0");
  EXPECT_TRUE(machine->sleepDisabled());
  EXPECT_EQ(stopDaemon(), 0);
  EXPECT_FALSE(machine->sleepDisabled());
}

// The journal is changed behind the daemon's back during a session. The session's end
// still puts sleep back; a file the store refuses stays where it is and keeps the recovery
// pending, so the stop that follows is not reported clean.
TEST_F(DaemonSafetyTest, JournalReplacedDuringTheSessionStillRestoresSleep) {
  struct Case {
    const char* name;
    std::function<void(const std::string& journal, const std::string& directory)> replace;
    std::string endAnswer;
    bool journalKept;
  };
  const auto write = [](const std::string& path, const std::string& bytes, mode_t mode, uid_t uid) {
    fs::remove_all(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::fchown(fd, uid, 0), 0);
    ::close(fd);
  };
  const std::string valid = R"({"schema":1,"originalDisabled":false})";
  const std::string refused = std::string("fail ") + kRefused;
  const Case cases[] = {
      {"removed", [](const std::string& j, const std::string&) { fs::remove(j); }, "ok", false},
      {"originalDisabled true",
       [&](const std::string& j, const std::string&) {
         write(j, R"({"schema":1,"originalDisabled":true})", 0600, 0);
       },
       "ok", false},
      {"a symbolic link to a valid journal",
       [&](const std::string& j, const std::string& d) {
         write(d + "/elsewhere", valid, 0600, 0);
         fs::remove(j);
         fs::create_symlink(d + "/elsewhere", j);
       },
       std::string("fail ") + kCannotRead, true},
      {"mode 0644", [&](const std::string& j, const std::string&) { write(j, valid, 0644, 0); },
       refused, true},
      {"another owner",
       [&](const std::string& j, const std::string&) { write(j, valid, 0600, 501); }, refused,
       true},
      {"a second link",
       [](const std::string& j, const std::string& d) { fs::create_hard_link(j, d + "/second"); },
       refused, true},
      {"a FIFO",
       [](const std::string& j, const std::string&) {
         fs::remove(j);
         ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0);
       },
       refused, true},
      {"a directory",
       [](const std::string& j, const std::string&) {
         fs::remove(j);
         fs::create_directory(j);
       },
       refused, true},
      {"empty", [&](const std::string& j, const std::string&) { write(j, "", 0600, 0); }, refused,
       true},
      {"oversized",
       [&](const std::string& j, const std::string&) {
         write(j, valid + std::string(4097 - valid.size(), ' '), 0600, 0);
       },
       refused, true},
      {"schema 2",
       [&](const std::string& j, const std::string&) {
         write(j, R"({"schema":2,"originalDisabled":false})", 0600, 0);
       },
       std::string("fail ") + kSchemaMismatch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reset();
    machine = std::make_unique<TestMachine>();
    startDaemon();
    ClientProcess client(*machine);
    beginSession(client);

    c.replace(machine->journalPath(), journalDirectory());
    EXPECT_EQ(client.send("end"), c.endAnswer) << daemon->log();
    EXPECT_FALSE(machine->sleepDisabled()) << "sleep left disabled";
    struct stat status {};
    EXPECT_EQ(::lstat(machine->journalPath().c_str(), &status) == 0, c.journalKept);
    EXPECT_EQ(client.send("status"), c.journalKept ? "status 0 1" : "status 0 0");

    EXPECT_EQ(stopDaemon(), c.journalKept ? 1 : 0) << daemon->log();
    EXPECT_FALSE(machine->sleepDisabled());
  }
}

// The journal vanishes, then the tick ends the session on its own: an unreadable thermal
// state (the simulator reports -1) is not safe, and what is owed is written back all the same.
TEST_F(DaemonSafetyTest, TickEndingAfterTheJournalVanishedStillRestoresSleep) {
  startDaemon();
  ClientProcess client(*machine);
  beginSession(client);
  fs::remove(machine->journalPath());
  machine->change([](sim::Machine& m) { m.thermalState = -1; });
  EXPECT_TRUE(waitUntil([&] { return !machine->sleepDisabled(); })) << daemon->log();
  EXPECT_EQ(client.send("status"), "status 0 0");
  EXPECT_EQ(stopDaemon(), 0);
}

// A confirmation that never comes, on a machine whose clock stands still: the daemon still
// answers within its real-time bound, and a stop signal still works.
TEST_F(DaemonSafetyTest, FrozenClockCannotWedgeTheDaemon) {
  startDaemon();
  machine->change([](sim::Machine& m) {
    sim::freezeClock(m);
    m.faults.rootDomainNeverFollows = true;
  });
  ClientProcess client(*machine);
  EXPECT_EQ(client.send("begin 0"), std::string("fail ") + kNotConfirmed) << daemon->log();
  EXPECT_FALSE(machine->sleepDisabled());
  EXPECT_FALSE(machine->journalExists());
  EXPECT_EQ(stopDaemon(), 0) << daemon->log();
}

TEST_F(DaemonSafetyTest, StartRemovesTheTemporaryFileOfASaveCutShort) {
  const std::string directory = journalDirectory();
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string leftover = directory + "/.recovery-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  std::ofstream(leftover) << R"({"sche)";
  ASSERT_EQ(::chmod(leftover.c_str(), 0600), 0);
  ASSERT_EQ(machine->temporaryFiles(), 1);
  startDaemon();
  EXPECT_EQ(machine->temporaryFiles(), 0);
  EXPECT_FALSE(machine->journalExists());
}

}  // namespace
}  // namespace quellan::e2e
