// The shipped daemon end to end on the Linux host backend: started as root without
// DRAVIK_MACHINE, against mock logind and UPower services on a private system bus, a fake
// sysfs tree and a temporary Linux root (DRAVIK_LINUX_ROOT) holding the trust anchor, the
// socket directory, the journal and the installed programs (LinuxLaptop.h). The signed probe
// client runs as the console user. Waits poll with generous bounds; the daemon ticks once a
// second.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "LinuxHost/SystemBus.h"
#include "Platform/MachineRoot.h"
#include "Platform/UniqueFd.h"
#include "tests/linux/LinuxLaptop.h"

namespace dravik::platform::linuxhost {
namespace {

namespace fs = std::filesystem;
using testing::acceptsConnections;
using testing::ConsoleClient;
using testing::eventually;
using testing::LinuxDaemon;
using testing::LinuxLaptop;

constexpr const char* kBeginRefusal = "请保持开盖，确认电量、温度和显示器状态后重试";
constexpr const char* kNotReachable = "请先安装并授权Quellan兼容组件";
constexpr const char* kSleepTakenOver = "其他程序正在接管睡眠，请先关闭它的防睡眠功能";

class LinuxDaemonEndToEndTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    laptop_ = std::make_unique<LinuxLaptop>();
    // The development anchor signs the daemon, the test anchor the probe client.
    laptop_->trustAnchors({DRAVIK_DEV_ANCHOR_DIR, DRAVIK_TEST_ANCHOR_DIR});
    daemonProgram_ = laptop_->install(DRAVIK_DAEMON_PROGRAM);
    probeProgram_ = laptop_->install(DRAVIK_PROBE_PROGRAM);
  }

  // The shipped daemon as root, DRAVIK_MACHINE unset; waits until it takes connections.
  void startDaemon(LinuxDaemon::Options options = {}) {
    daemon_.reset();
    daemon_ = std::make_unique<LinuxDaemon>(*laptop_, daemonProgram_, std::move(options));
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }

  bool daemonHoldsLock() const { return daemon_->holdsLidLock(); }
  std::string log() const { return daemon_ ? daemon_->log() : ""; }

  std::unique_ptr<LinuxLaptop> laptop_;
  std::unique_ptr<LinuxDaemon> daemon_;
  std::string daemonProgram_;
  std::string probeProgram_;
};

// Long enough for the daemon to tick at least twice.
void letTwoTicksPass() { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); }

// How many times `text` occurs in `log`.
std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(LinuxDaemonEndToEndTest, SessionHoldsTheLockThroughOneClosingAndEndsOnReopening) {
  startDaemon();
  // logind's Lock signals on the console user's session, as its screen locker hears them.
  SystemBus lockSignals;
  ASSERT_TRUE(lockSignals
                  .watchSignals({"type='signal',sender='org.freedesktop.login1',member='Lock',"
                                 "path='/org/freedesktop/login1/session/c1'"})
                  .empty());
  int locks = 0;
  const auto countLocks = [&] {
    const int taken = lockSignals.takeSignals();
    if (taken > 0) locks += taken;
    return locks;
  };
  ConsoleClient client(probeProgram_, laptop_->root());
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  EXPECT_TRUE(daemonHoldsLock());
  EXPECT_TRUE(laptop_->journalExists());
  EXPECT_EQ(client.send("status"), "status 1 0");

  laptop_->setLid(true);
  letTwoTicksPass();
  EXPECT_TRUE(daemonHoldsLock()) << log();
  EXPECT_EQ(client.send("status"), "status 1 0");
  // The console session is locked once for the closing, whatever the ticks since.
  EXPECT_TRUE(eventually([&] { return countLocks() == 1; })) << log();
  EXPECT_EQ(occurrences(log(), "Console session locked"), 1U) << log();

  laptop_->setLid(false);
  EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !laptop_->journalExists(); })) << log();
  EXPECT_EQ(client.send("status"), "status 0 0");
}

// The daemon's tick is frozen (the test build, an hour apart; its first firing is at start):
// only the notices of the lid can make it see the lid closed and then open again. logind
// from systemd 256 on tells of its own LidClosed; logind 252 tells nothing, and UPower's
// LidIsClosed signal or the kernel's lid switch (here a FIFO standing in for the device) is
// the notice. The reading is logind's and UPower's: a lid only UPower sees closed (as in a
// machine whose logind has no lid) is closed too.
TEST_F(LinuxDaemonEndToEndTest, ALidOpenedIsActedOnWithoutWaitingForTheTick) {
  using dravik::platform::linuxhost::kLogindManager;
  using dravik::platform::linuxhost::kLogindPath;
  using dravik::platform::linuxhost::kLogindService;
  using dravik::platform::linuxhost::kUPowerInterface;
  using dravik::platform::linuxhost::kUPowerPath;
  using dravik::platform::linuxhost::kUPowerService;
  laptop_->bus().addMethod(kLogindService, kLogindPath, kLogindManager, "SetLidClosedQuietly", "b",
                           "", "self.props['org.freedesktop.login1.Manager']['LidClosed'] = args[0]");
  const std::string lidSwitch = laptop_->root() + "/lid-switch";
  ASSERT_EQ(::mkfifo(lidSwitch.c_str(), 0600), 0);
  const auto setLogindQuietly = [&](bool closed) {
    laptop_->bus().callMethod(kLogindService, kLogindPath, kLogindManager, "SetLidClosedQuietly",
                              "b", {closed});
  };
  struct Case {
    const char* name;
    std::function<void(bool)> setLid;
  };
  const Case cases[] = {
      {"logind's own signal", [&](bool closed) { laptop_->setLid(closed); }},
      {"UPower's signal, logind quiet",
       [&](bool closed) {
         setLogindQuietly(closed);
         laptop_->bus().updateProperty(kUPowerService, kUPowerPath, kUPowerInterface,
                                       "LidIsClosed", closed);
       }},
      {"UPower alone, logind's lid open and quiet",
       [&](bool closed) {
         laptop_->bus().updateProperty(kUPowerService, kUPowerPath, kUPowerInterface,
                                       "LidIsClosed", closed);
       }},
      {"the lid switch's event, logind quiet",
       [&](bool closed) {
         setLogindQuietly(closed);
         input_event records[2] = {};
         records[0].type = EV_SW;
         records[0].code = SW_LID;
         records[0].value = closed ? 1 : 0;
         records[1].type = EV_SYN;
         records[1].code = SYN_REPORT;
         const UniqueFd fifo(::open(lidSwitch.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(fifo.valid());
         ASSERT_EQ(::write(fifo.get(), records, sizeof records),
                   static_cast<ssize_t>(sizeof records));
       }},
  };
  const std::string program = laptop_->install(DRAVIK_TEST_DAEMON_PROGRAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.reset();
    daemon_ = std::make_unique<LinuxDaemon>(
        *laptop_, program,
        LinuxDaemon::Options{
            {}, {"DRAVIK_TEST_TICK_SECONDS=3600", "DRAVIK_TEST_LID_SWITCH=" + lidSwitch}});
    ASSERT_TRUE(daemon_->ready()) << log();
    ConsoleClient client(probeProgram_, laptop_->root());
    ASSERT_EQ(client.send("begin 0"), "ok") << log();
    c.setLid(true);
    letTwoTicksPass();
    EXPECT_EQ(client.send("status"), "status 1 0") << log();
    c.setLid(false);
    EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !laptop_->journalExists(); }))
        << log();
    EXPECT_EQ(client.send("status"), "status 0 0");
  }
}

TEST_F(LinuxDaemonEndToEndTest, EndingTheSessionGivesTheLockBack) {
  startDaemon();
  ConsoleClient client(probeProgram_, laptop_->root());
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  ASSERT_TRUE(daemonHoldsLock());
  EXPECT_EQ(client.send("end"), "ok");
  EXPECT_FALSE(daemonHoldsLock());
  EXPECT_FALSE(laptop_->journalExists());
}

TEST_F(LinuxDaemonEndToEndTest, AKilledDaemonLeavesNoLockAndTheNextStartSettlesTheJournal) {
  startDaemon();
  const pid_t killed = daemon_->pid();
  {
    ConsoleClient client(probeProgram_, laptop_->root());
    ASSERT_EQ(client.send("begin 0"), "ok") << log();
    ASSERT_TRUE(daemonHoldsLock());
    // Killed while its client is still there: a client that went first would end the
    // session (and settle the journal) before the daemon dies.
    daemon_.reset();
  }
  EXPECT_TRUE(eventually([&] { return !laptop_->holdsAnyLock(killed); }));
  EXPECT_TRUE(laptop_->journalExists());

  startDaemon();
  EXPECT_TRUE(eventually([&] { return !laptop_->journalExists(); })) << log();
  ConsoleClient client(probeProgram_, laptop_->root());
  EXPECT_EQ(client.send("status"), "status 0 0");
  EXPECT_FALSE(daemonHoldsLock());
}

TEST_F(LinuxDaemonEndToEndTest, DravikSessionReachesTheDaemonOnTheLinuxHost) {
  startDaemon();
  const std::string session = laptop_->install(DRAVIK_SESSION_PROGRAM);
  ConsoleClient client(probeProgram_, laptop_->root());
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  const auto [status, output] = testing::runAsConsoleUser({session, "--language", "en", "status"},
                                                          {"DRAVIK_LINUX_ROOT=" + laptop_->root()});
  EXPECT_EQ(status, 0) << output << log();
  EXPECT_NE(output.find("Closed-lid session: running"), std::string::npos) << output;
}

TEST_F(LinuxDaemonEndToEndTest, AClientThatDiesEndsItsSession) {
  startDaemon();
  {
    ConsoleClient client(probeProgram_, laptop_->root());
    ASSERT_EQ(client.send("begin 0"), "ok") << log();
    ASSERT_TRUE(daemonHoldsLock());
  }  // killed here
  EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !laptop_->journalExists(); }))
      << log();
}

// A logind that stops answering in the middle of a session: the lid and the console user
// become unreadable, which is not safe, so the session ends and the lock is let go at once.
// The release cannot be confirmed while logind hangs, so the journal stays and the daemon
// says a restoration is pending; it keeps answering its client all the while, and settles
// the journal once logind answers again.
TEST_F(LinuxDaemonEndToEndTest, AHangingLogindEndsTheSessionWithoutStallingTheDaemon) {
  startDaemon();
  ConsoleClient client(probeProgram_, laptop_->root());
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  ASSERT_TRUE(daemonHoldsLock());

  ASSERT_EQ(::kill(laptop_->logindPid(), SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return client.send("status") == "status 0 1"; })) << log();
  EXPECT_TRUE(laptop_->journalExists());

  ASSERT_EQ(::kill(laptop_->logindPid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !laptop_->journalExists(); }))
      << log();
  EXPECT_EQ(client.send("status"), "status 0 0");
}

// A KDE session of the console user (a session bus of its own, a program holding PowerDevil's
// name, the real kreadconfig5/kwriteconfig5 on a temporary home): dravik-session begin sets
// PowerDevil's lid action to "do nothing" before the session and gives the original back on
// each way out: the tool stopped, the daemon gone (the next renewal fails), the tool killed
// outright (its guard restores).
class DesktopSession {
 public:
  explicit DesktopSession(const std::string& linuxRoot) {
    char pattern[] = "/tmp/dravik-desktop-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/.config");
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      (void)!::chown(entry.path().c_str(), testing::kConsoleUid, testing::kConsoleUid);
    }
    (void)!::chown(home_.c_str(), testing::kConsoleUid, testing::kConsoleUid);
    const std::string address = "unix:path=" + home_ + "/bus";
    environment_ = {"HOME=" + home_, "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address,
                    "KDE_SESSION_VERSION=5", "DRAVIK_LINUX_ROOT=" + linuxRoot};
    // The user's bus, run by the test and open to that user. dbus-daemon admits a user only
    // when the password database knows it, and the console user is not in this machine's:
    // the bus alone sees a copy of /etc/passwd that names it (its own mount namespace).
    std::ofstream(dir_ + "/bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << address << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    const std::string passwd = dir_ + "/passwd";
    fs::copy_file("/etc/passwd", passwd);
    std::ofstream(passwd, std::ios::app) << "console:x:" << testing::kConsoleUid << ":"
                                         << testing::kConsoleUid << "::" << home_ << ":/bin/sh\n";
    busPid_ = ::fork();
    if (busPid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(126);
      }
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
              ("--config-file=" + dir_ + "/bus.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    powerManager_ = std::make_unique<testing::ConsoleProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                 "org.kde.Solid.PowerManagement", "/org/kde/Solid/PowerManagement",
                                 "org.kde.Solid.PowerManagement"},
        environment_);
    owned_ = eventually([&] {
      return (lastQuery_ = testing::runAsConsoleUser(
                 {"/usr/bin/dbus-send", "--session", "--print-reply",
                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.kde.Solid.PowerManagement"},
                 environment_)
                 .second).find("boolean true") != std::string::npos;
    });
  }
  ~DesktopSession() {
    powerManager_.reset();
    if (busPid_ > 0) {
      ::kill(busPid_, SIGKILL);
      ::waitpid(busPid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ready() const { return owned_; }
  // What the power manager's stand-in and the last query of its name said.
  std::string diagnostics() const { return powerManager_->output() + "\n" + lastQuery_; }
  const std::vector<std::string>& environment() const { return environment_; }

  std::string lidAction(const std::string& profile) const {
    return testing::runAsConsoleUser({"/usr/bin/kreadconfig5", "--file",
                                      "powermanagementprofilesrc", "--group", profile, "--group",
                                      "HandleButtonEvents", "--key", "lidAction", "--default",
                                      "(unset)"},
                                     environment_)
        .second;
  }
  void setLidAction(const std::string& profile, const std::string& value) const {
    testing::runAsConsoleUser({"/usr/bin/kwriteconfig5", "--file", "powermanagementprofilesrc",
                               "--group", profile, "--group", "HandleButtonEvents", "--key",
                               "lidAction", value},
                              environment_);
  }
  // A journal as a session that ended uncleanly leaves it, the user's own.
  void leaveJournal(const std::string& text) const {
    const std::string folder = home_ + "/.local/state/dravik";
    fs::create_directories(folder);
    std::ofstream(folder + "/desktop-lid") << text;
    for (const std::string& path : {home_ + "/.local", home_ + "/.local/state", folder,
                                    folder + "/desktop-lid"}) {
      (void)!::chown(path.c_str(), testing::kConsoleUid, testing::kConsoleUid);
      ::chmod(path.c_str(), path == folder + "/desktop-lid" ? 0600 : 0700);
    }
  }
  bool journalExists() const {
    struct stat info {};
    return ::lstat((home_ + "/.local/state/dravik/desktop-lid").c_str(), &info) == 0;
  }

 private:
  std::string dir_;
  std::string home_;
  std::vector<std::string> environment_;
  pid_t busPid_ = -1;
  std::unique_ptr<testing::ConsoleProcess> powerManager_;
  bool owned_ = false;
  std::string lastQuery_;
};

TEST_F(LinuxDaemonEndToEndTest, DravikSessionTurnsTheDesktopsLidActionOffAndRestoresItOnEveryWayOut) {
  if (::access("/usr/bin/kwriteconfig5", X_OK) != 0 || ::access("/usr/bin/dbus-send", X_OK) != 0) {
    GTEST_SKIP() << "kwriteconfig5 or dbus-send is not installed (scripts/setup.sh installs them)";
  }
  const std::string session = laptop_->install(DRAVIK_SESSION_PROGRAM);
  const struct {
    const char* wayOut;
    std::function<void(testing::ConsoleProcess&)> act;
    int exitStatus;  // -1: killed
  } cases[] = {
      {"stopped", [](testing::ConsoleProcess& tool) { tool.signal(SIGTERM); }, 0},
      {"daemon gone", [&](testing::ConsoleProcess&) { daemon_.reset(); }, 1},
      {"killed", [](testing::ConsoleProcess& tool) { tool.signal(SIGKILL); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wayOut);
    if (!daemon_) startDaemon();
    DesktopSession desktop(laptop_->root());
    ASSERT_TRUE(desktop.ready()) << desktop.diagnostics();
    desktop.setLidAction("AC", "1");
    desktop.setLidAction("Battery", "32");
    ASSERT_EQ(desktop.lidAction("AC"), "1\n");

    testing::ConsoleProcess tool({session, "--language", "en", "begin", "--quiet-renewals"},
                                 desktop.environment());
    ASSERT_TRUE(eventually([&] {
      return tool.output().find("Closed-lid session began") != std::string::npos;
    })) << tool.output() << log();
    EXPECT_NE(tool.output().find("The desktop's lid action (kde5) is set to do nothing for this "
                                 "session"),
              std::string::npos)
        << tool.output();
    EXPECT_EQ(desktop.lidAction("AC"), "0\n");
    EXPECT_EQ(desktop.lidAction("Battery"), "0\n");
    EXPECT_EQ(desktop.lidAction("LowBattery"), "0\n");
    EXPECT_TRUE(desktop.journalExists());

    c.act(tool);
    EXPECT_EQ(tool.wait(), c.exitStatus) << tool.output();
    // The tool restores itself on each way out it sees; the guard only after a kill.
    EXPECT_EQ(tool.output().find("The desktop's lid action is restored") != std::string::npos,
              c.exitStatus != -1)
        << tool.output();
    EXPECT_TRUE(eventually([&] { return !desktop.journalExists(); })) << tool.output();
    EXPECT_EQ(desktop.lidAction("AC"), "1\n");
    EXPECT_EQ(desktop.lidAction("Battery"), "32\n");
    EXPECT_EQ(desktop.lidAction("LowBattery"), "(unset)\n");
  }

  // A begin the daemon refuses (the lid already closed): the action was turned off before
  // the request and is given back after the refusal.
  if (!daemon_) startDaemon();
  DesktopSession desktop(laptop_->root());
  ASSERT_TRUE(desktop.ready()) << desktop.diagnostics();
  desktop.setLidAction("AC", "1");
  laptop_->setLid(true);
  testing::ConsoleProcess refused({session, "--language", "en", "begin"}, desktop.environment());
  EXPECT_EQ(refused.wait(), 1) << refused.output();
  EXPECT_NE(refused.output().find("set to do nothing for this session"), std::string::npos)
      << refused.output();
  EXPECT_NE(refused.output().find("The desktop's lid action is restored"), std::string::npos)
      << refused.output();
  EXPECT_EQ(desktop.lidAction("AC"), "1\n");
  EXPECT_FALSE(desktop.journalExists());
}

// A journal left behind (a power cut, a logout) is restored by the next run of the tool,
// before anything else, and by the login unit's command.
TEST_F(LinuxDaemonEndToEndTest, ALeftoverDesktopJournalIsRestoredByTheNextRun) {
  if (::access("/usr/bin/kwriteconfig5", X_OK) != 0 || ::access("/usr/bin/dbus-send", X_OK) != 0) {
    GTEST_SKIP() << "kwriteconfig5 or dbus-send is not installed (scripts/setup.sh installs them)";
  }
  const std::string session = laptop_->install(DRAVIK_SESSION_PROGRAM);
  DesktopSession desktop(laptop_->root());
  ASSERT_TRUE(desktop.ready()) << desktop.diagnostics();
  for (const char* command : {"restore-desktop", "status"}) {
    SCOPED_TRACE(command);
    desktop.setLidAction("AC", "0");
    desktop.leaveJournal("dravik-desktop-lid 1\ndesktop kde5\nsetting AC value 1\n");
    const auto [status, output] = testing::runAsConsoleUser(
        {session, "--language", "en", command}, desktop.environment());
    EXPECT_NE(output.find("The desktop's lid actions from an earlier session were restored"),
              std::string::npos)
        << output;
    if (std::string(command) == "restore-desktop") {
      EXPECT_EQ(status, 0) << output;
    }
    EXPECT_EQ(desktop.lidAction("AC"), "1\n");
    EXPECT_FALSE(desktop.journalExists());
  }
}

// Another program's block lock on sleep and the lid switch: sleep is already kept from the
// lid, so begin is refused as on a Mac whose sleep someone else disabled.
void holdOtherProgramsLidLock(int ready, const std::string&) {
  SystemBus* bus = new SystemBus();  // held until the process dies
  UniqueFd* lock = new UniqueFd(
      bus->inhibit("sleep:handle-lid-switch", "Other keep-awake", "testing", "block"));
  (void)lock;
  (void)!::write(ready, "x", 1);
}

TEST_F(LinuxDaemonEndToEndTest, AnotherProgramsLidLockRefusesBegin) {
  const pid_t holder = testing::forkHolder(holdOtherProgramsLidLock, "");
  startDaemon();
  {
    ConsoleClient client(probeProgram_, laptop_->root());
    EXPECT_EQ(client.send("begin 0"), std::string("fail ") + kSleepTakenOver) << log();
    EXPECT_FALSE(daemonHoldsLock());
    EXPECT_FALSE(laptop_->journalExists());
    // The log says which program.
    EXPECT_NE(log().find("Begin refused: sleep kept on by another program: \"Other keep-awake\" "
                         "(pid " +
                         std::to_string(holder) + ", uid 0, what \"sleep:handle-lid-switch\", "
                                                  "mode block, why \"testing\")"),
              std::string::npos)
        << log();
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ConsoleClient client(probeProgram_, laptop_->root());
  EXPECT_TRUE(eventually([&] { return client.send("begin 0") == "ok"; })) << log();
  EXPECT_TRUE(daemonHoldsLock());
}

// The lifetime lock lies in the runtime directory, the one place beside the journal that
// the unit lets the daemon write, and keeps a second daemon out.
TEST_F(LinuxDaemonEndToEndTest, TheLifetimeLockInTheRuntimeDirectoryKeepsASecondDaemonOut) {
  startDaemon();
  const std::string lock = laptop_->root() + kLinuxDaemonLockPath;
  struct stat info {};
  ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(laptop_->root() + "/var/lib/dravik.lock"));

  LinuxDaemon second(*laptop_, daemonProgram_);
  const int status = second.wait(30.0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(second.log().find("another sleep service is running (it holds " + lock + ")"),
            std::string::npos)
      << second.log();
  EXPECT_TRUE(acceptsConnections(laptop_->socketPath()));
}

// systemd's end of Type=notify: a datagram socket that learns who sent each message.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int on = 1;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
  }
  std::string variable() const { return "NOTIFY_SOCKET=" + path_; }

  struct Message {
    std::string text;
    pid_t sender = -1;
  };
  // The next message within `milliseconds`.
  std::optional<Message> receive(int milliseconds) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, milliseconds) != 1) return std::nullopt;
    char text[256] = {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    iovec data{text, sizeof text - 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &message, 0);
    if (n < 0) return std::nullopt;
    Message result{std::string(text, static_cast<std::size_t>(n))};
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message);
        header != nullptr && header->cmsg_type == SCM_CREDENTIALS) {
      ucred sender{};
      std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
      result.sender = sender.pid;
    }
    return result;
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Type=notify: systemd is told READY=1 by the daemon's own process (NotifyAccess=main), and
// only once its socket takes connections, so clients started after it are served, and its
// stop signals are handled, so a stop right after it restores and exits cleanly.
TEST_F(LinuxDaemonEndToEndTest, TellsTheServiceManagerItIsReadyOnceItsSocketTakesConnections) {
  NotifySocket notify(laptop_->bus().directory() + "/notify");
  daemon_ = std::make_unique<LinuxDaemon>(*laptop_, daemonProgram_,
                                          LinuxDaemon::Options{{}, {notify.variable()}});
  const auto ready = notify.receive(30'000);
  ASSERT_TRUE(ready) << log();
  // At once: the socket must already take connections.
  EXPECT_TRUE(acceptsConnections(laptop_->socketPath()));
  EXPECT_EQ(ready->text, "READY=1");
  EXPECT_EQ(ready->sender, daemon_->pid());
  daemon_->signal(SIGTERM);
  const int status = daemon_->wait(30.0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log();
  EXPECT_FALSE(notify.receive(0)) << "said once";
}

// Nor is it said by a daemon whose socket cannot be opened (its folder is not root's): the
// start fails, as systemd then reports.
TEST_F(LinuxDaemonEndToEndTest, SaysNothingToTheServiceManagerWhenItsSocketCannotBeOpened) {
  const std::string runtime = laptop_->root() + kLinuxSocketDirectory;
  fs::create_directory(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), testing::kConsoleUid, testing::kConsoleUid), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  NotifySocket notify(laptop_->bus().directory() + "/notify");
  LinuxDaemon daemon(*laptop_, daemonProgram_, LinuxDaemon::Options{{}, {notify.variable()}});
  const int status = daemon.wait(30.0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(daemon.log().find("Service initialization failed: unsafe socket directory") !=
              std::string::npos)
      << daemon.log();
  EXPECT_FALSE(notify.receive(0));
}

struct Refusal {
  const char* name;
  void (*arrange)(LinuxLaptop&);
  // The refusal's text: the begin refusal, or the service's absence for a user who is not
  // at the console (the daemon does not accept the connection).
  const char* answer = kBeginRefusal;
  // The start of the daemon's one log line for the refusal, naming the reading that refused
  // it as read on this host; none when the connection is refused before any begin.
  const char* logged = nullptr;
  friend void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }
};

class LinuxDaemonRefusalTest : public LinuxDaemonEndToEndTest,
                               public ::testing::WithParamInterface<Refusal> {};

TEST_P(LinuxDaemonRefusalTest, BeginIsRefusedAndNoLockIsTaken) {
  GetParam().arrange(*laptop_);
  startDaemon();
  ConsoleClient client(probeProgram_, laptop_->root());
  EXPECT_EQ(client.send("begin 0"), std::string("fail ") + GetParam().answer) << log();
  if (GetParam().logged != nullptr) {
    EXPECT_NE(log().find(std::string("Service operation: ") + GetParam().logged),
              std::string::npos)
        << log();
  }
  EXPECT_FALSE(daemonHoldsLock());
  EXPECT_FALSE(laptop_->journalExists());
}

INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxDaemonRefusalTest,
    ::testing::Values(Refusal{"TenPercentOnBattery",
                              [](LinuxLaptop& laptop) { laptop.setBattery(true, 10.0); },
                              kBeginRefusal, "Begin refused: battery 10% on battery ("},
                      Refusal{"ExternalDisplay",
                              [](LinuxLaptop& laptop) {
                                laptop.write("/sys/class/drm/card0-HDMI-A-1/status", "connected");
                                laptop.write("/sys/class/drm/card0-HDMI-A-1/enabled", "enabled");
                              },
                              kBeginRefusal, "Begin refused: 1 external display ("},
                      Refusal{"LidClosed", [](LinuxLaptop& laptop) { laptop.setLid(true); },
                              kBeginRefusal, "Begin refused: lid closed (lid closed, "},
                      Refusal{"RemoteSessionIsNoConsoleUser",
                              [](LinuxLaptop& laptop) {
                                laptop.bus().updateProperty(
                                    kLogindService, std::string(kLogindPath) + "/session/c1",
                                    kLogindSessionInterface, "Remote", true);
                              },
                              kNotReachable},
                      Refusal{"Hot",
                              [](LinuxLaptop& laptop) {
                                laptop.write("/sys/class/thermal/thermal_zone0/temp", "105000");
                              },
                              kBeginRefusal, "Begin refused: thermal state critical (3) ("}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::platform::linuxhost
