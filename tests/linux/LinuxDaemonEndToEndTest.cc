// The shipped daemon end to end on the Linux host backend: started as root without
// DRAVIK_MACHINE, against mock logind and UPower services on a private system bus, a fake
// sysfs tree and a temporary Linux root (DRAVIK_LINUX_ROOT) holding the trust anchor, the
// socket directory, the journal and the installed programs. The signed probe client runs as
// the console user. Waits poll with generous bounds; the daemon ticks once a second.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CodeIdentity/IdentityFiles.h"
#include "Platform/Linux/LinuxSleepSetting.h"
#include "Platform/Linux/SystemBus.h"
#include "Platform/Linux/TestSystemBus.h"
#include "Platform/MachineRoot.h"

namespace dravik::platform::linuxhost {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::MockValue;
using testing::TestSystemBus;

constexpr unsigned kConsoleUid = 501;
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* kDeviceInterface = "org.freedesktop.UPower.Device";
constexpr const char* kBeginRefusal = "请保持开盖，确认电量、温度和显示器状态后重试";
constexpr const char* kNotReachable = "请先安装并授权Quellan兼容组件";
constexpr const char* kSocketName = "Q7TX2KM9RZ.dravik.sleep-service.sock";
constexpr const char* kSleepTakenOver = "其他程序正在接管睡眠，请先关闭它的防睡眠功能";

std::vector<char*> argvOf(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

void installFile(const std::string& from, const std::string& to, mode_t mode) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (::chown(to.c_str(), 0, 0) != 0 || ::chmod(to.c_str(), mode) != 0)
    throw std::runtime_error("cannot install " + to);
}

// The probe client as the console user: one command line in, one answer line out.
class Client {
 public:
  Client(const std::string& program, const std::string& linuxRoot) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> arguments{program};
    std::vector<std::string> environment{"DRAVIK_LINUX_ROOT=" + linuxRoot};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kConsoleUid, kConsoleUid, kConsoleUid) != 0 ||
          ::setresuid(kConsoleUid, kConsoleUid, kConsoleUid) != 0) {
        ::_exit(126);
      }
      ::execve(arguments[0].c_str(), argvOf(arguments).data(), argvOf(environment).data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Client() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(in_);
    ::close(out_);
  }

  // The answer line; "" on time-out or exit.
  std::string send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string answer = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return "";
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

class LinuxDaemonEndToEndTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<TestSystemBus>();
    // Users must reach the socket, so the root is not the bus's private directory.
    char pattern[] = "/tmp/dravik-linux-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const char* dir : {"/usr", "/usr/local", "/usr/local/bin", "/usr/share",
                            "/usr/share/dravik", "/run", "/var", "/var/lib"}) {
      fs::create_directory(root_ + dir);
      ::chmod((root_ + dir).c_str(), 0755);
    }
    // The development anchor signs the daemon, the test anchor the probe client.
    installAnchorPublicKeys({DRAVIK_DEV_ANCHOR_DIR, DRAVIK_TEST_ANCHOR_DIR}, root_);
    fs::rename(root_ + kTrustedAnchorPath, root_ + kLinuxTrustedAnchorPath);
    daemonProgram_ = install(DRAVIK_DAEMON_PROGRAM);
    probeProgram_ = install(DRAVIK_PROBE_PROGRAM);

    // A laptop on AC at 80 %, lid open, cool, its own panel only, user 501 at the console.
    write("/sys/class/input/input0/capabilities/sw", "1");
    write("/sys/class/thermal/thermal_zone0/type", "x86_pkg_temp");
    write("/sys/class/thermal/thermal_zone0/temp", "40000");
    write("/sys/class/drm/card0-eDP-1/status", "connected");
    write("/sys/class/drm/card0-eDP-1/enabled", "enabled");
    logind_ = bus_->startLogind();
    bus_->addProperty(kLogind, kLogindPath, kManager, "LidClosed", false);
    bus_->addSession("c1", "seat0", kConsoleUid, "user", true);
    bus_->startUPower();
    setBattery(false, 80.0);
  }

  void TearDown() override {
    stopDaemon();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string install(const std::string& program) {
    const std::string to = root_ + "/usr/local/bin/" + fs::path(program).filename().string();
    installFile(program, to, 0755);
    installFile(program + ".sig", to + ".sig", 0644);
    return to;
  }

  void write(const std::string& path, const std::string& text) {
    const fs::path file = root_ + path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
  }

  void setBattery(bool onBattery, double percent) {
    bus_->updateProperty(kUPower, kDisplayDevice, kDeviceInterface, "IsPresent", true);
    bus_->updateProperty(kUPower, kDisplayDevice, kDeviceInterface, "State",
                         std::uint32_t{onBattery ? 2u : 1u});
    bus_->updateProperty(kUPower, kDisplayDevice, kDeviceInterface, "Percentage", percent);
    bus_->updateProperty(kUPower, kUPowerPath, kUPower, "OnBattery", onBattery);
  }

  void setLid(bool closed) {
    bus_->updateProperty(kLogind, kLogindPath, kManager, "LidClosed", closed);
  }

  // The shipped daemon as root, DRAVIK_MACHINE unset; waits for its socket.
  void startDaemon() {
    logPath_ = root_ + "/daemon.log";
    std::vector<std::string> arguments{daemonProgram_};
    std::vector<std::string> environment{
        "DRAVIK_LINUX_ROOT=" + root_, "DRAVIK_SYSFS_ROOT=" + root_,
        std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS")};
    ::unlink(socketPath().c_str());
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execve(arguments[0].c_str(), argvOf(arguments).data(), argvOf(environment).data());
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] {
      struct stat info {};
      return ::lstat(socketPath().c_str(), &info) == 0;
    })) << log();
  }

  void stopDaemon() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }

  std::string socketPath() const { return root_ + "/run/dravik/" + kSocketName; }
  std::string journalPath() const { return root_ + "/var/lib/dravik/recovery.json"; }
  bool journalExists() const {
    struct stat info {};
    return ::lstat(journalPath().c_str(), &info) == 0;
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Whether logind lists the daemon's lid lock under its pid.
  bool daemonHoldsLock() const {
    SystemBus bus;
    for (const Inhibitor& lock : bus.listInhibitors().value_or(std::vector<Inhibitor>{})) {
      if (lock.pid == static_cast<std::uint32_t>(daemon_) && lock.what == kSleepLockWhat &&
          lock.mode == "block") {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<TestSystemBus> bus_;
  std::string root_;
  std::string daemonProgram_;
  std::string probeProgram_;
  std::string logPath_;
  pid_t daemon_ = -1;
  pid_t logind_ = -1;
};

// Runs `arguments` as the console user with only DRAVIK_LINUX_ROOT set; its exit status and
// output.
std::pair<int, std::string> runAsConsoleUser(std::vector<std::string> arguments,
                                             const std::string& linuxRoot) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> environment{"DRAVIK_LINUX_ROOT=" + linuxRoot};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kConsoleUid, kConsoleUid, kConsoleUid) != 0 ||
        ::setresuid(kConsoleUid, kConsoleUid, kConsoleUid) != 0) {
      ::_exit(126);
    }
    ::execve(arguments[0].c_str(), argvOf(arguments).data(), argvOf(environment).data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Long enough for the daemon to tick at least twice.
void letTwoTicksPass() { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); }

TEST_F(LinuxDaemonEndToEndTest, SessionHoldsTheLockThroughOneClosingAndEndsOnReopening) {
  startDaemon();
  Client client(probeProgram_, root_);
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  EXPECT_TRUE(daemonHoldsLock());
  EXPECT_TRUE(journalExists());
  EXPECT_EQ(client.send("status"), "status 1 0");

  setLid(true);
  letTwoTicksPass();
  EXPECT_TRUE(daemonHoldsLock()) << log();
  EXPECT_EQ(client.send("status"), "status 1 0");

  setLid(false);
  EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !journalExists(); })) << log();
  EXPECT_EQ(client.send("status"), "status 0 0");
}

TEST_F(LinuxDaemonEndToEndTest, EndingTheSessionGivesTheLockBack) {
  startDaemon();
  Client client(probeProgram_, root_);
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  ASSERT_TRUE(daemonHoldsLock());
  EXPECT_EQ(client.send("end"), "ok");
  EXPECT_FALSE(daemonHoldsLock());
  EXPECT_FALSE(journalExists());
}

TEST_F(LinuxDaemonEndToEndTest, AKilledDaemonLeavesNoLockAndTheNextStartSettlesTheJournal) {
  startDaemon();
  {
    Client client(probeProgram_, root_);
    ASSERT_EQ(client.send("begin 0"), "ok") << log();
    ASSERT_TRUE(daemonHoldsLock());
  }
  const pid_t killed = daemon_;
  stopDaemon();
  EXPECT_TRUE(eventually([&] {
    SystemBus bus;
    for (const Inhibitor& lock : bus.listInhibitors().value_or(std::vector<Inhibitor>{}))
      if (lock.pid == static_cast<std::uint32_t>(killed)) return false;
    return true;
  }));
  EXPECT_TRUE(journalExists());

  startDaemon();
  EXPECT_TRUE(eventually([&] { return !journalExists(); })) << log();
  Client client(probeProgram_, root_);
  EXPECT_EQ(client.send("status"), "status 0 0");
  EXPECT_FALSE(daemonHoldsLock());
}

TEST_F(LinuxDaemonEndToEndTest, DravikSessionReachesTheDaemonOnTheLinuxHost) {
  startDaemon();
  const std::string session = install(DRAVIK_SESSION_PROGRAM);
  Client client(probeProgram_, root_);
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  const auto [status, output] = runAsConsoleUser({session, "--language", "en", "status"}, root_);
  EXPECT_EQ(status, 0) << output << log();
  EXPECT_NE(output.find("Closed-lid session: running"), std::string::npos) << output;
}

TEST_F(LinuxDaemonEndToEndTest, AClientThatDiesEndsItsSession) {
  startDaemon();
  {
    Client client(probeProgram_, root_);
    ASSERT_EQ(client.send("begin 0"), "ok") << log();
    ASSERT_TRUE(daemonHoldsLock());
  }  // killed here
  EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !journalExists(); })) << log();
}

// A logind that stops answering in the middle of a session: the lid and the console user
// become unreadable, which is not safe, so the session ends and the lock is let go at once.
// The release cannot be confirmed while logind hangs, so the journal stays and the daemon
// says a restoration is pending; it keeps answering its client all the while, and settles
// the journal once logind answers again.
TEST_F(LinuxDaemonEndToEndTest, AHangingLogindEndsTheSessionWithoutStallingTheDaemon) {
  startDaemon();
  Client client(probeProgram_, root_);
  ASSERT_EQ(client.send("begin 0"), "ok") << log();
  ASSERT_TRUE(daemonHoldsLock());

  ASSERT_EQ(::kill(logind_, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return client.send("status") == "status 0 1"; })) << log();
  EXPECT_TRUE(journalExists());

  ASSERT_EQ(::kill(logind_, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return !daemonHoldsLock() && !journalExists(); })) << log();
  EXPECT_EQ(client.send("status"), "status 0 0");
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
    Client client(probeProgram_, root_);
    EXPECT_EQ(client.send("begin 0"), std::string("fail ") + kSleepTakenOver) << log();
    EXPECT_FALSE(daemonHoldsLock());
    EXPECT_FALSE(journalExists());
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  Client client(probeProgram_, root_);
  EXPECT_TRUE(eventually([&] { return client.send("begin 0") == "ok"; })) << log();
  EXPECT_TRUE(daemonHoldsLock());
}

struct Refusal {
  const char* name;
  void (*arrange)(LinuxDaemonEndToEndTest&);
  // The refusal's text: the begin refusal, or the service's absence for a user who is not
  // at the console (the daemon does not accept the connection).
  const char* answer = kBeginRefusal;
  friend void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }
};

class LinuxDaemonRefusalTest : public LinuxDaemonEndToEndTest,
                               public ::testing::WithParamInterface<Refusal> {};

TEST_P(LinuxDaemonRefusalTest, BeginIsRefusedAndNoLockIsTaken) {
  GetParam().arrange(*this);
  startDaemon();
  Client client(probeProgram_, root_);
  EXPECT_EQ(client.send("begin 0"), std::string("fail ") + GetParam().answer) << log();
  EXPECT_FALSE(daemonHoldsLock());
  EXPECT_FALSE(journalExists());
}

INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxDaemonRefusalTest,
    ::testing::Values(Refusal{"TenPercentOnBattery",
                              [](LinuxDaemonEndToEndTest& t) { t.setBattery(true, 10.0); }},
                      Refusal{"ExternalDisplay",
                              [](LinuxDaemonEndToEndTest& t) {
                                t.write("/sys/class/drm/card0-HDMI-A-1/status", "connected");
                                t.write("/sys/class/drm/card0-HDMI-A-1/enabled", "enabled");
                              }},
                      Refusal{"RemoteSessionIsNoConsoleUser",
                              [](LinuxDaemonEndToEndTest& t) {
                                t.bus_->updateProperty(
                                    kLogind, "/org/freedesktop/login1/session/c1",
                                    "org.freedesktop.login1.Session", "Remote", true);
                              },
                              kNotReachable},
                      Refusal{"Hot",
                              [](LinuxDaemonEndToEndTest& t) {
                                t.write("/sys/class/thermal/thermal_zone0/temp", "105000");
                              }}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::platform::linuxhost
