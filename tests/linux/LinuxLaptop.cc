/*
 * Builds a throwaway Linux machine for end-to-end tests and runs processes against it.
 * LinuxLaptop's constructor makes a temporary root with a fake sysfs tree, starts mock logind and
 * UPower on a TestSystemBus and seeds lid, console session and battery; its setters change those
 * properties while programs run. LinuxDaemon forks a program with the laptop's environment,
 * logging to <root>/daemon.log, and tracks its pid until reaped. ConsoleProcess forks one as the
 * console user, writing to a temporary file. Both SIGKILL and reap on destruction, and every wait
 * polls every 20 ms until a deadline.
 */
#include "tests/linux/LinuxLaptop.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CodeIdentity/IdentityFiles.h"
#include "LinuxHost/LinuxSleepSetting.h"
#include "LinuxHost/SystemBus.h"
#include "Platform/MachineRoot.h"

namespace dravik::platform::linuxhost::testing {
namespace {

namespace fs = std::filesystem;

// Overwrites any file already at `to`, then makes it owned by uid and gid 0 with `mode`. A failed
// chown or chmod throws instead of leaving a file with the wrong owner or mode.
void installFile(const std::string& from, const std::string& to, mode_t mode) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  if (::chown(to.c_str(), 0, 0) != 0 || ::chmod(to.c_str(), mode) != 0)
    throw std::runtime_error("cannot install " + to);
}

// A missing or unopenable file gives an empty string rather than an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks `done` before the deadline, so a condition already true returns true even with zero
// seconds. Otherwise it can overrun the deadline by one 20 ms sleep plus one call.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

LinuxLaptop::LinuxLaptop() : bus_(std::make_unique<TestSystemBus>()) {
  // Users must reach the socket, so the root is not the bus's private directory.
  char pattern[] = "/tmp/dravik-linux-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // mkdtemp creates the directory with mode 0700; widening it lets the console user walk down to
  // the socket.
  if (::chmod(root_.c_str(), 0755) != 0) throw std::runtime_error("chmod " + root_);
  // create_directory makes no parents, so each folder must follow its parent in this list ("/usr"
  // before "/usr/local").
  for (const char* dir : {"/usr", "/usr/local", "/usr/local/bin", "/usr/share", "/usr/share/dravik",
                          "/run", "/var", "/var/lib"}) {
    fs::create_directory(root_ + dir);
    ::chmod((root_ + dir).c_str(), 0755);
  }
  // write creates its own parent folders, so none of these sysfs paths need to be in the list
  // above.
  write("/sys/class/input/input0/capabilities/sw", "1");
  write("/sys/class/thermal/thermal_zone0/type", "x86_pkg_temp");
  write("/sys/class/thermal/thermal_zone0/temp", "40000");
  write("/sys/class/drm/card0-eDP-1/status", "connected");
  write("/sys/class/drm/card0-eDP-1/enabled", "enabled");
  // Each property and session is added after the mock it belongs to is started. The battery is set
  // last, once UPower is up.
  logind_ = bus_->startLogind();
  bus_->addProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", false);
  bus_->addSession("c1", "seat0", kConsoleUid, "user", true);
  bus_->startUPower();
  setBattery(false, 80.0);
}

LinuxLaptop::~LinuxLaptop() {
  std::error_code ignored;
  // Passing an error_code keeps the destructor from throwing when removal fails.
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

void LinuxLaptop::write(const std::string& path, const std::string& text) {
  // `path` is appended to the root as text, so it must begin with "/".
  const fs::path file = root_ + path;
  fs::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the chmod
  // below.
  std::ofstream(file) << text;
  ::chmod(file.c_str(), 0644);
}

void LinuxLaptop::setBattery(bool onBattery, double percent) {
  bus_->updateProperty(kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface, "IsPresent",
                       true);
  bus_->updateProperty(kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface, "State",
                       std::uint32_t{onBattery ? 2u : 1u});
  bus_->updateProperty(kUPowerService, kUPowerDisplayDevice, kUPowerDeviceInterface, "Percentage",
                       percent);
  // OnBattery lives on the UPower manager path, not the display device, so both objects are
  // updated on each call.
  bus_->updateProperty(kUPowerService, kUPowerPath, kUPowerService, "OnBattery", onBattery);
}

void LinuxLaptop::setLid(bool closed) {
  bus_->updateProperty(kLogindService, kLogindPath, kLogindManager, "LidClosed", closed);
}

void LinuxLaptop::trustAnchors(const std::vector<std::string>& anchorDirectories) {
  installAnchorPublicKeys(anchorDirectories, root_);
  // rename throws if installAnchorPublicKeys left nothing at kTrustedAnchorPath, and replaces any
  // anchor already at the Linux path.
  fs::rename(root_ + kTrustedAnchorPath, root_ + kLinuxTrustedAnchorPath);
}

std::string LinuxLaptop::install(const std::string& program, const std::string& folder) {
  const std::string to = root_ + folder + "/" + fs::path(program).filename().string();
  installFile(program, to, 0755);
  // The program is copied first, so a missing "<program>.sig" throws with the program already
  // installed.
  installFile(program + ".sig", to + ".sig", 0644);
  return to;
}

std::vector<std::string> LinuxLaptop::environment() const {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return {"DRAVIK_LINUX_ROOT=" + root_, "DRAVIK_SYSFS_ROOT=" + root_,
          std::string("DBUS_SYSTEM_BUS_ADDRESS=") + (address != nullptr ? address : "")};
}

std::string LinuxLaptop::socketPath() const {
  return root_ + kLinuxSocketDirectory + "/" + kServiceSocketName;
}

std::string LinuxLaptop::journalPath() const {
  return root_ + kLinuxJournalDirectory + "/recovery.json";
}

bool LinuxLaptop::journalExists() const {
  struct stat info {};
  // lstat does not follow links, so a dangling symlink also counts as an existing journal.
  return ::lstat(journalPath().c_str(), &info) == 0;
}

bool LinuxLaptop::holdsLidLock(pid_t pid) const {
  SystemBus bus;
  // Opens a fresh bus connection per call. A failed listing counts as no locks, so the answer is
  // false.
  for (const Inhibitor& lock : bus.listInhibitors().value_or(std::vector<Inhibitor>{})) {
    if (lock.pid == static_cast<std::uint32_t>(pid) && lock.what == kSleepLockWhat &&
        lock.mode == "block") {
      return true;
    }
  }
  return false;
}

bool LinuxLaptop::holdsAnyLock(pid_t pid) const {
  SystemBus bus;
  for (const Inhibitor& lock : bus.listInhibitors().value_or(std::vector<Inhibitor>{}))
    if (lock.pid == static_cast<std::uint32_t>(pid)) return true;
  return false;
}

LinuxDaemon::LinuxDaemon(LinuxLaptop& laptop, const std::string& program)
    : LinuxDaemon(laptop, program, Options{}) {}

LinuxDaemon::LinuxDaemon(LinuxLaptop& laptop, const std::string& program, Options options)
    : laptop_(laptop), logPath_(laptop.root() + "/daemon.log") {
  // Wrapper arguments come first, so the wrapper receives the program as its command. execve does
  // not search PATH, so arguments[0] must be a full path.
  std::vector<std::string> arguments = options.wrapper;
  arguments.push_back(program);
  std::vector<std::string> environment = laptop.environment();
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child only redirects its output and execs. Exit 127 marks a failed exec in the wait
    // status that log() reports.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(arguments[0].c_str(), dravik::testsupport::execArray(arguments).data(),
             dravik::testsupport::execArray(environment).data());
    ::_exit(127);
  }
}

LinuxDaemon::~LinuxDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool LinuxDaemon::ready() {
  bool up = false;
  // Stops polling once the daemon has ended, so a daemon that dies at startup makes ready() return
  // false without waiting for a timeout.
  eventually([&] {
    up = acceptsConnections(laptop_.socketPath());
    return up || reaped();
  });
  return up;
}

bool LinuxDaemon::reaped() {
  if (pid_ <= 0) return true;
  int status = 0;
  // waitpid returns 0 while the process runs and -1 on error; both leave the daemon counted as not
  // reaped.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Clearing the pid keeps signal() and the destructor from targeting a reused pid.
  pid_ = -1;
  status_ = status;
  return true;
}

// Never kill(-1): a reaped daemon has no process to signal.
void LinuxDaemon::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int LinuxDaemon::wait(double seconds) {
  if (!waitUntil([&] { return reaped(); }, seconds)) return -1;
  return status_.value_or(-1);
}

std::string LinuxDaemon::log() const {
  std::string text = readFile(logPath_);
  // The note is added only after the process has been reaped, so a running daemon's log has no
  // status line.
  if (status_) text += "[the daemon ended, wait status " + std::to_string(*status_) + "]\n";
  return text;
}

bool acceptsConnections(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy copies. A path whose length
  // equals sizeof sun_path is therefore rejected.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // connect succeeds only while something is listening; a socket file left by an ended daemon
  // refuses the connection.
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

ConsoleClient::ConsoleClient(const std::string& program, const std::string& linuxRoot)
    : LineProtocolClient({program}, {"DRAVIK_LINUX_ROOT=" + linuxRoot}, kConsoleUid,
                         std::chrono::seconds(20)) {}

ConsoleProcess::ConsoleProcess(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
  char pattern[] = "/tmp/dravik-console-output-XXXXXX";
  // The file is opened here, as root, before the fork; the child writes to it through the
  // inherited descriptor.
  const int output = ::mkstemp(pattern);
  if (output < 0) throw std::runtime_error("mkstemp failed");
  outputPath_ = pattern;
  std::vector<std::string> argv = arguments;
  std::vector<std::string> envp = environment;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // Switching user after the dup2 calls keeps the root-opened descriptors usable by the console
    // user's program.
    dravik::testsupport::becomeUserInChild(kConsoleUid);
    ::execve(argv[0].c_str(), dravik::testsupport::execArray(argv).data(),
             dravik::testsupport::execArray(envp).data());
    ::_exit(127);
  }
  ::close(output);
}

ConsoleProcess::~ConsoleProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outputPath_.c_str());
}

int ConsoleProcess::wait(double seconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // A child killed by a signal yields -1 below, just like a time-out.
  if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds)) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ConsoleProcess::output() const { return readFile(outputPath_); }

void ConsoleProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

std::pair<int, std::string> runAsConsoleUser(const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment) {
  ConsoleProcess process(arguments, environment);
  // On a time-out the status is -1, and the destructor SIGKILLs the process before the output is
  // read.
  const int status = process.wait(60.0);
  return {status, process.output()};
}

}  // namespace dravik::platform::linuxhost::testing
