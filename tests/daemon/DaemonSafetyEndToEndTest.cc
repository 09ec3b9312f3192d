// The daemon's defences end to end, with real processes as root on a temporary simulated
// MacBook: one daemon per machine, a journal changed behind the daemon's back, a frozen
// clock, a hang-up signal, the temporary files of a save cut short, and a file system
// another user filled.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>

#include "SimulatedMacBook/AsUser.h"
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

// A small file system of its own (a tmpfs in a mount namespace of this test process, so
// nothing outside sees it), holding the machines made while it lives: TMPDIR points there.
class SmallFileSystem {
 public:
  SmallFileSystem() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      throw std::runtime_error("cannot make a mount namespace");
    }
    char pattern[] = "/tmp/dravik-small-fs.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // No blocks are reserved for root on a tmpfs; few inodes, so they can be used up too.
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=128m,nr_inodes=2048,mode=0755") != 0) {
      throw std::runtime_error("cannot mount a tmpfs");
    }
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmpdir_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~SmallFileSystem() {
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  // Shrinks it to what it holds now and `spare` bytes more.
  void shrink(std::size_t spare) {
    struct statvfs info {};
    if (::statvfs(path_.c_str(), &info) != 0) throw std::runtime_error("statvfs");
    const std::size_t used = (info.f_blocks - info.f_bfree) * info.f_frsize;
    const std::string options = "size=" + std::to_string(used + spare) + ",nr_inodes=2048";
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) {
      throw std::runtime_error("cannot shrink the tmpfs");
    }
  }

 private:
  std::string path_;
  std::optional<std::string> oldTmpdir_;
};

// Writes files into `directory` until the file system refuses both blocks and inodes; 0 once
// it is full, 1 otherwise.
int fillUp(const std::string& directory) {
  const std::string chunk(1 << 16, 'x');
  int files = 0;
  bool blocksGone = false;
  bool inodesGone = false;
  while (!inodesGone) {
    const std::string name = directory + "/filler-" + std::to_string(files++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != ENOSPC) return 1;
      inodesGone = true;
      break;
    }
    for (std::size_t size = chunk.size(); !blocksGone && size > 0;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n < 0 && errno == ENOSPC) {
        size /= 2;  // the last blocks, in smaller pieces
        if (size == 0) blocksGone = true;
      } else if (n < 0) {
        ::close(fd);
        return 1;
      }
    }
    ::close(fd);
  }
  return blocksGone && inodesGone ? 0 : 1;
}

// Another user (uid 502) fills the file system the machine lives on through the sticky
// folder every user may write (its power assertions), in the middle of the console user's
// session. The session's end must still restore the setting and clear the journal: no
// write on that path may need space someone else can take.
TEST(FullFileSystemTest, AnotherUserFillingTheDiskCannotKeepSleepDisabled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SmallFileSystem small;
  TestMachine machine;
  DaemonProcess daemon(machine);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  ClientProcess client(machine);
  ASSERT_EQ(client.send("begin 0"), "ok") << daemon.log();
  ASSERT_TRUE(machine.sleepDisabled());
  ASSERT_TRUE(machine.journalExists());

  small.shrink(1 << 20);
  const std::string sticky = machine.state().assertionsPath();
  ASSERT_EQ(dravik::platform::sim::asUser(502, [&] { return fillUp(sticky); }), 0);
  // Full for root as well: nothing is kept back for it.
  struct statvfs full {};
  ASSERT_EQ(::statvfs(machine.root().c_str(), &full), 0);
  EXPECT_EQ(full.f_bfree, 0u);
  EXPECT_EQ(full.f_ffree, 0u);

  EXPECT_EQ(client.send("end"), "ok") << daemon.log();
  EXPECT_FALSE(machine.sleepDisabled());
  EXPECT_FALSE(machine.journalExists());
  EXPECT_EQ(client.send("status"), "status 0 0");
  daemon.signal(SIGTERM);
  const int status = daemon.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quellan::e2e
