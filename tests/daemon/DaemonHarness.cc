/*
 * Runs the daemon and its clients as real processes inside a temporary simulated machine, and
 * measures processes through /proc. TestMachine wraps the simulated machine: its constructor
 * installs the signing anchors, and install copies built programs and their signatures to
 * <root>/usr/local/bin. DaemonProcess and ClientProcess both start their program from that
 * installed copy, with DRAVIK_MACHINE set to the root. DaemonProcess appends the daemon's output
 * to var/db/daemon.log, ready polls its socket, and wait reaps it; the destructor kills whatever
 * is still running. waitUntil is the polling loop under ready and wait.
 */
#include "tests/daemon/DaemonHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SimulatedMacBook/Machine.h"
#include "SimulatedMacBook/SimPrograms.h"

namespace quellan::e2e {

namespace sim = dravik::platform::sim;

ProcessUsage processUsage(pid_t pid) {
  ProcessUsage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:" is six characters, so stol gets the padded number and stops at the unit: "VmRSS:
    // 1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::stol(line.substr(6));
  }
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // The command name can contain ')' or spaces, so the last ')' marks where the fixed fields
  // begin; end + 2 skips ") ".
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return usage;
  // Fields after the command's closing parenthesis, numbered from 3: utime is 14, stime 15.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the first field read is the third field of the line.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  // The sum is in clock ticks: utime 250 plus stime 50 at 100 ticks per second gives 3.0 seconds.
  usage.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return usage;
}

ThreadsUsage threadsUsage(pid_t pid) {
  ThreadsUsage total;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  // A process that is gone has no task directory, so both totals stay zero.
  if (dir == nullptr) return total;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; every other entry is one thread id.
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    // Only the first number of schedstat is read: that thread's time on the CPU, in nanoseconds.
    if (schedstat >> ns) total.nanoseconds += ns;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total.voluntarySwitches += std::atof(line.c_str() + line.find(':') + 1);
    }
  }
  ::closedir(dir);
  return total;
}

bool waitUntil(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    // The condition is checked before the deadline, so a condition that already holds returns true
    // even when seconds is 0.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A time-out can run past the deadline by up to one sleep plus one call of the condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string probeProgram() { return DRAVIK_PROBE_PROGRAM; }
std::string codesignProgram() { return DRAVIK_CODESIGN_PROGRAM; }
std::string devIdentityDirectory() { return DRAVIK_DEV_IDENTITY; }

namespace {

sim::MachineOptions machineOptions() {
  sim::MachineOptions options;
  options.pmsetProgram = sim::kBuiltPmsetProgram;
  return options;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  std::vector<std::string> copy = arguments;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only stdout goes to /dev/null; stderr stays the test's. Exit code 127 means execv failed.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(copy[0].c_str(), dravik::testsupport::execArray(copy).data());
    ::_exit(127);
  }
  int status = 0;
  // A child ended by a signal, or a failed waitpid, gives -1; otherwise the exit code.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TestMachine::TestMachine() : machine_(machineOptions()) {
  // The development anchor signs the programs under test; the test anchor, which only
  // machines made by tests trust, signs the programs built only for tests.
  if (run({codesignProgram(), "install-anchor", "--anchor", devIdentityDirectory() + "/anchor",
           "--anchor", std::string(DRAVIK_TEST_IDENTITY) + "/anchor", "--root", root()}) != 0) {
    throw std::runtime_error("cannot install the development anchor");
  }
}

bool TestMachine::sleepDisabled() {
  sim::Machine machine = state().read();
  bool domain = sim::rootDomainSleepDisabled(machine);
  // Throws instead of picking one view when they differ, so a test cannot pass on a half-applied
  // setting.
  if (domain != machine.pmsetSleepDisabled) throw std::runtime_error("pmset and domain disagree");
  return domain;
}

std::string TestMachine::journalPath() const {
  return root() + "/Library/Application Support/dravik.compatibility/recovery.json";
}

bool TestMachine::journalExists() const {
  struct stat info {};
  // lstat also counts a symlink at the journal path, without following it.
  return ::lstat(journalPath().c_str(), &info) == 0;
}

int TestMachine::temporaryFiles() const {
  int count = 0;
  DIR* directory =
      ::opendir((root() + "/Library/Application Support/dravik.compatibility").c_str());
  if (directory == nullptr) return 0;
  while (dirent* entry = ::readdir(directory)) {
    // 10 is the length of ".recovery-", so only names with that prefix count.
    if (std::strncmp(entry->d_name, ".recovery-", 10) == 0) ++count;
  }
  ::closedir(directory);
  return count;
}

void TestMachine::armCrash(const std::string& point) {
  // Truncates, so writing "" leaves an empty file.
  std::ofstream(root() + "/var/db/dravik-daemon-crash-at", std::ios::trunc) << point;
}

namespace {

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from);
  // The data is written to a sibling file and renamed into place, so the final path only ever
  // holds a complete copy with its mode set.
  const std::string temporary = to + ".installing";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // The inner scope closes the stream before chmod and rename.
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (::chmod(temporary.c_str(), mode) != 0 || ::rename(temporary.c_str(), to.c_str()) != 0) {
    throw std::runtime_error("cannot install " + to);
  }
}

}  // namespace

std::string TestMachine::install(const std::string& program) {
  if (program.starts_with(root() + "/")) return program;
  const std::string directory = root() + "/usr/local/bin";
  // mkdir failures are ignored, for example when the folder already exists.
  for (const std::string& folder : {root() + "/usr", root() + "/usr/local", directory}) {
    ::mkdir(folder.c_str(), 0755);
  }
  // The name keeps its leading slash: "/build/bin/probe" becomes "<root>/usr/local/bin/probe".
  const std::string installed = directory + program.substr(program.rfind('/'));
  struct stat info {};
  // The first install on a machine wins; later calls return that copy without copying anything
  // again, including the signature.
  if (::stat(installed.c_str(), &info) == 0) return installed;
  copyFile(program, installed, 0755);
  // A signature is copied only when the build made one.
  if (::stat((program + ".sig").c_str(), &info) == 0) {
    copyFile(program + ".sig", installed + ".sig", 0644);
  }
  return installed;
}

DaemonProcess::DaemonProcess(TestMachine& machine, DaemonBuild build,
                             std::vector<std::string> environment)
    : DaemonProcess(
          machine,
          build == DaemonBuild::kCrashPoints ? DRAVIK_CRASH_DAEMON_PROGRAM : DRAVIK_DAEMON_PROGRAM,
          std::move(environment)) {}

DaemonProcess::DaemonProcess(TestMachine& machine, const std::string& program,
                             std::vector<std::string> environment)
    : machine_(machine), logPath_(machine.root() + "/var/db/daemon.log") {
  // From inside the machine, as installed: clients (uid 501) read the daemon's program to
  // check who they talk to, and may not be allowed into the build tree.
  std::vector<std::string> arguments{machine.install(program)};
  // DRAVIK_MACHINE comes first. execve passes only this list, none of the test's own environment.
  environment.insert(environment.begin(), "DRAVIK_MACHINE=" + machine.root());
  // Installation happens before the fork, so the child only opens its log and execs.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Appending lets several daemons in one test share a single log.
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(arguments[0].c_str(), dravik::testsupport::execArray(arguments).data(),
             dravik::testsupport::execArray(environment).data());
    ::_exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  // wait sets pid_ to -1 after reaping, so a finished daemon is not signalled again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Ready once the socket takes connections: a daemon killed before leaves its socket file
// behind, so the file alone says nothing about the new one.
bool DaemonProcess::ready() {
  std::string socket = machine_.root() + "/var/run/Q7TX2KM9RZ.dravik.sleep-service.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminator must fit sun_path; a path that is too long returns false at once.
  if (socket.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  return waitUntil([&] {
    // Each attempt uses a fresh socket and closes it, whether or not connect succeeded.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  });
}

// Never kill(-1): a reaped or unstarted daemon has no process to signal.
void DaemonProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int DaemonProcess::wait(double seconds) {
  int status = -1;
  // WNOHANG makes each poll return at once, so waitUntil controls the time-out.
  bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
  if (!ended) return -1;
  // Forgetting the reaped pid keeps signal and the destructor from reaching a process that no
  // longer exists.
  pid_ = -1;
  return status;
}

std::string DaemonProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty program means the probe client. It runs as uid 501 unless told otherwise, with a
// 15-second limit per call.
ClientProcess::ClientProcess(TestMachine& machine, const std::string& program, unsigned uid)
    // Every call ends within the client's 6-second limit; allow it plus margin.
    : LineProtocolClient({machine.install(program.empty() ? probeProgram() : program)},
                         {"DRAVIK_MACHINE=" + machine.root()}, uid, std::chrono::seconds(15)) {}

}  // namespace quellan::e2e
