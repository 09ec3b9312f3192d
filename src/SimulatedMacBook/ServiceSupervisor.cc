/*
 * Runs daemons as child processes of this one, driven by the machine state. poll() reaps ended
 * children, reads the approved registrations, sends SIGTERM and later SIGKILL to children no
 * longer wanted, and starts wanted ones that are neither running nor held back. Each child is kept
 * in children_ by property-list name with a pidfd, so signals and waits reach that process and not
 * a later one given the same pid number. backoff_ keeps per-name restart delays across rounds, and
 * every change is written back through record(). The first poll also stops daemons a previous
 * supervisor left running; the destructor and run() end with stopAll().
 */
#include "SimulatedMacBook/ServiceSupervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include "SimulatedMacBook/SecureFiles.h"
#include "SimulatedMacBook/SimServiceManagement.h"

namespace dravik::platform::sim {
namespace {

// A -1 result (for example, no such process) is what callers test for before using the descriptor.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signals go through the pidfd rather than the pid, so they can only reach the process the
// descriptor was opened for.
int sendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits until the process behind `pidfd` has ended or `timeout` has passed.
bool waitEnded(int pidfd, std::chrono::milliseconds timeout) {
  // A pidfd polls readable once its process has terminated, so POLLIN alone means the process
  // ended.
  pollfd entry{pidfd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so an EINTR retry does not restart the full
    // timeout; a deadline already past becomes 0, a check that does not block.
    int n = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    // Any other poll failure is reported as not ended, which callers treat like a timeout.
    if (errno != EINTR) return false;
  }
}

// test.daemon.plist becomes test.daemon, which names the daemon's log file; a name without the
// suffix is kept whole.
std::string labelOf(const std::string& plist) {
  return plist.ends_with(".plist") ? plist.substr(0, plist.size() - 6) : plist;
}

// Rounds up so a short positive setting never becomes zero: 0.25 gives 250 ms, 0.0001 gives 1 ms.
std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace

// A status that is neither, such as that of a stopped child, is shown as the raw number.
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

ServiceSupervisor::ServiceSupervisor(std::string root)
    : ServiceSupervisor(std::move(root), Options{}) {}

// state_ is built from root_, which is already filled because root_ is declared before state_ in
// the class.
ServiceSupervisor::ServiceSupervisor(std::string root, Options options)
    : root_(std::move(root)), options_(options), state_(root_) {
  const std::string lockPath = state_.directory() + "/supervisor.lock";
  UniqueFd directory = state_.openDirectory();
  lock_ = openLockFile(directory.get(), "supervisor.lock", true);
  // LOCK_NB turns a lock held elsewhere into an immediate EWOULDBLOCK instead of a wait; the lock
  // is held for as long as lock_ stays open.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("another supervisor already runs the machine at " + root_);
    }
    throwPosixError("flock " + lockPath);
  }
}

// Destruction signals and reaps every child, so daemons do not outlive their supervisor.
ServiceSupervisor::~ServiceSupervisor() { stopAll(); }

std::map<std::string, pid_t> ServiceSupervisor::running() const {
  std::map<std::string, pid_t> result;
  for (const auto& [plist, child] : children_) result.emplace(plist, child.pid);
  return result;
}

void ServiceSupervisor::say(const std::string& line) {
  if (options_.log != nullptr) *options_.log << "dravik-launchd: " << line << std::endl;
}

// Write failures are logged and dropped, so a state error never interrupts reaping, stopping or
// starting.
void ServiceSupervisor::record(const std::function<void(Machine&)>& change) {
  try {
    state_.update(change);
  } catch (const std::exception& error) {
    say(std::string("cannot record in the machine state: ") + error.what());
  }
}

void ServiceSupervisor::stopOrphans() {
  // This runs from the first poll only; a registration whose daemon is already one of our children
  // is skipped.
  orphansChecked_ = true;
  Machine machine = state_.read();
  for (const auto& registration : registrations(machine)) {
    if (!registration.pid || children_.contains(registration.plist)) continue;
    const auto pid = static_cast<pid_t>(*registration.pid);
    // A pid of 0 or below is never passed to pidfd_open, since it would not name one process.
    UniqueFd pidfd(pid > 0 ? openPidfd(pid) : -1);
    if (pidfd) {
      // Only the registered program is ours to stop; a reused pid belongs to someone else.
      std::error_code error;
      // /proc/<pid>/exe gives the running program's real path; comparing it with the canonical
      // shipped path tells a leftover daemon from an unrelated process that now has the pid.
      auto running = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      // The program comes from the bundle's property list, never from the registration.
      std::optional<ShippedDaemon> shipped;
      try {
        shipped = readShippedDaemon(root_, registration.bundle, registration.plist);
      } catch (const std::exception&) {
      }
      // weakly_canonical resolves links in root_ and the bundle path, so both sides of the
      // comparison are real paths.
      auto registered =
          shipped ? std::filesystem::weakly_canonical(root_ + shipped->program, error).string()
                  : std::string();
      if (!error && shipped && running.string() == registered) {
        say("stopping " + registration.plist + " (pid " + std::to_string(pid) +
            ") left running by an earlier supervisor");
        // SIGTERM comes first; SIGKILL is sent only if the process outlives stopTimeoutSeconds,
        // followed by up to 5 more seconds for it to die.
        sendSignal(pidfd.get(), SIGTERM);
        if (!waitEnded(pidfd.get(), millisecondsOf(options_.stopTimeoutSeconds))) {
          sendSignal(pidfd.get(), SIGKILL);
          waitEnded(pidfd.get(), std::chrono::seconds(5));
        }
      }
    }
    // The stale pid is cleared whether or not a process was stopped, but only while the record
    // still holds that pid, so a pid recorded meanwhile is kept.
    record([&](Machine& m) {
      if (auto current = findRegistration(m, registration.plist); current && current->pid == pid) {
        current->pid.reset();
        putRegistration(m, *current);
      }
    });
  }
}

// Collects every child whose process has ended, without blocking. stopping comes from stopAll()
// and marks those ends as requested, so they do not count toward back-off.
void ServiceSupervisor::reap(bool stopping) {
  for (auto it = children_.begin(); it != children_.end();) {
    // plist and, below, pid are copied out because erase destroys the entry before the record
    // lambda reads them.
    const std::string plist = it->first;
    Child& child = it->second;
    int status = 0;
    // WNOHANG returns 0 for a child still running; EINTR also leaves the entry for the next round.
    pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
      ++it;
      continue;
    }
    // A waitpid error other than EINTR, such as ECHILD, means the child can no longer be waited
    // for, so it is dropped as vanished.
    const std::string how = done < 0 ? "vanished" : describeWaitStatus(status);
    say(plist + " (pid " + std::to_string(child.pid) + ") " + how);
    const pid_t pid = child.pid;
    const bool wasStopped = child.killAt.has_value();
    Backoff& backoff = backoff_[plist];
    // Back-off resets when the end was requested (SIGTERM sent, or stopping) or the child ran at
    // least stableSeconds; with stableSeconds 10, a daemon that ran 12 s restarts at once.
    if (wasStopped || stopping ||
        Clock::now() - child.startedAt >= millisecondsOf(options_.stableSeconds)) {
      backoff.failures = 0;
      backoff.notBefore = Clock::now();
    } else {
      // It ended on its own while still wanted: start it again, but not in a tight loop.
      const double delay = std::min(options_.maxBackoffSeconds,
                                    options_.minBackoffSeconds * std::pow(2.0, backoff.failures));
      // The delay doubles with each quick end and is capped: with min 0.25 and max 10, the waits
      // are 0.25, 0.5, 1, 2, 4, 8, then 10 s.
      ++backoff.failures;
      backoff.notBefore = Clock::now() + millisecondsOf(delay);
    }
    it = children_.erase(it);
    // The exit is recorded by name; the registration's pid is cleared only when it still names
    // this child, which keeps a newer pid intact.
    record([&](Machine& m) {
      putLastExit(m, plist, ServiceExit{pid, how});
      if (auto registration = findRegistration(m, plist);
          registration && registration->pid == pid) {
        registration->pid.reset();
        putRegistration(m, *registration);
      }
    });
  }
}

void ServiceSupervisor::poll() {
  // Reaping comes first so a daemon that just ended is not counted as running, and it can start
  // again this same round when its back-off allows.
  reap(false);
  Machine machine;
  try {
    // A failure to read leaves every child untouched; lastProblem_ keeps the same message from
    // being logged every round.
    if (!orphansChecked_) stopOrphans();
    machine = state_.read();
  } catch (const std::exception& error) {
    // Everything stays as it is until the machine can be read again.
    if (error.what() != lastProblem_) say(std::string("cannot read the machine: ") + error.what());
    lastProblem_ = error.what();
    return;
  }
  lastProblem_.clear();
  std::map<std::string, ServiceRegistration> wanted;
  try {
    for (auto& registration : registrations(machine)) {
      // Only approved registrations are wanted; the daemon of an unapproved or removed one is
      // stopped below.
      if (registration.approved) wanted.emplace(registration.plist, std::move(registration));
    }
  } catch (const std::exception& error) {
    say(std::string("the services section is malformed: ") + error.what());
    return;
  }

  const auto now = Clock::now();
  for (auto& [plist, child] : children_) {
    if (wanted.contains(plist)) continue;
    // Stopping spans rounds: the first sends SIGTERM and sets killAt; a later round past killAt
    // sends SIGKILL and moves killAt to the far future, so SIGKILL goes out once. The child leaves
    // children_ only when reap sees it end.
    if (!child.killAt) {
      say("stopping " + plist + " (pid " + std::to_string(child.pid) + ")");
      sendSignal(child.pidfd.get(), SIGTERM);
      child.killAt = now + millisecondsOf(options_.stopTimeoutSeconds);
    } else if (now >= *child.killAt) {
      say(plist + " (pid " + std::to_string(child.pid) + ") ignored SIGTERM; killing it");
      sendSignal(child.pidfd.get(), SIGKILL);
      child.killAt = Clock::time_point::max();
    }
  }
  for (const auto& [plist, registration] : wanted) {
    if (children_.contains(plist)) continue;
    // A name under back-off is skipped until notBefore; a name with no back-off entry starts at
    // once.
    if (auto it = backoff_.find(plist); it != backoff_.end() && now < it->second.notBefore) {
      continue;
    }
    start(plist, registration.bundle);
  }
}

// Starts one daemon as a child or reports a failure through fail. fail logs it and applies the
// same doubling back-off as reap, so a broken daemon is retried at a bounded rate.
void ServiceSupervisor::start(const std::string& plist, const std::string& bundle) {
  const std::string logDirectory = root_ + "/var/log";
  const std::string logPath = logDirectory + "/" + labelOf(plist) + ".log";
  auto fail = [&](const std::string& why) {
    say("cannot start " + plist + ": " + why);
    Backoff& backoff = backoff_[plist];
    const double delay = std::min(options_.maxBackoffSeconds,
                                  options_.minBackoffSeconds * std::pow(2.0, backoff.failures));
    ++backoff.failures;
    backoff.notBefore = Clock::now() + millisecondsOf(delay);
  };

  // What runs as root is what the root-owned bundle ships, checked file by file.
  std::string program;
  std::vector<std::string> arguments;
  UniqueFd programFd;
  try {
    // readShippedDaemon reads the program from the bundle's own property list; the registration's
    // program field plays no part.
    auto shipped = readShippedDaemon(root_, bundle, plist);
    if (!shipped) return fail("no property list " + plist + " ships in " + bundle);
    program = shipped->program;
    arguments = shipped->arguments;
    // Splits at the last slash: /Applications/Test.app/Contents/MacOS/daemon gives the folder,
    // opened with openTrustedDirectory's checks, and the name daemon, opened inside it with
    // openCheckedFile's checks and no size limit.
    const std::size_t slash = program.rfind('/');
    UniqueFd folder = openTrustedDirectory(root_ + program.substr(0, slash));
    auto file = openCheckedFile(folder.get(), program.substr(slash + 1),
                                std::numeric_limits<std::size_t>::max());
    if (!file) return fail("its program " + program + " does not exist");
    // This descriptor is what gets executed, so the file checked here is the file that runs even
    // if the path is changed afterwards.
    programFd = std::move(file->fd);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  const std::string path = root_ + program;
  // checkProgram sees only the path and runs after the descriptor checks; a non-empty answer
  // refuses. It comes before the log is opened, so a refused daemon leaves no log.
  if (options_.checkProgram) {
    const std::string refused = options_.checkProgram(path);
    if (!refused.empty()) return fail("its program " + program + " is refused: " + refused);
  }

  std::error_code error;
  // Errors are ignored here: a missing directory makes the open below fail, and that failure is
  // reported.
  std::filesystem::create_directories(logDirectory, error);
  // O_NOFOLLOW refuses a link placed at the log path, O_APPEND keeps earlier runs' output, and
  // O_NONBLOCK keeps a FIFO there from blocking the open.
  UniqueFd log(
      ::open(logPath.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644));
  UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!log || !input) return fail("cannot open " + logPath + " or /dev/null");

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argumentStrings{path};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  // The environment is built from scratch, so only these variables and the sanitizer options reach
  // a daemon running as root.
  std::vector<std::string> environment{"DRAVIK_MACHINE=" + root_, "PATH=/usr/bin:/bin",
                                       "HOME=/var/root"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // This message is static and written with write(2) because after fork the child may make only
  // async-signal-safe calls.
  static const char kExecFailed[] = "dravik-launchd: cannot execute the daemon's program\n";

  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // run() blocks SIGTERM and SIGINT, and a signal mask survives fork and exec, so the mask is
    // cleared for the daemon to receive SIGTERM.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored dispositions would survive exec, so each of these signals is set back to its
    // default.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(signal, SIG_DFL);
    ::setsid();
    ::dup2(input.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    // Exit status 127 marks every setup failure in the child.
    if (::chdir("/") != 0) ::_exit(127);
    // Executes the checked file itself, never the path again.
    if (::dup2(programFd.get(), 3) != 3) ::_exit(127);
    ::syscall(SYS_close_range, 4, UINT_MAX, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_execveat, 3, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    // A script's interpreter opens the program through /dev/fd/3: keep it open for that.
    ::fcntl(3, F_SETFD, 0);
    ::syscall(SYS_execveat, 3, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    // The first execveat, with fd 3 close-on-exec, runs a binary without leaking the descriptor;
    // Linux refuses a script that way with ENOENT, since its interpreter could not reopen it,
    // hence the second try with fd 3 open. Reaching here means both failed; the message goes to
    // the daemon's log on descriptor 2.
    ssize_t ignored = ::write(2, kExecFailed, sizeof kExecFailed - 1);
    (void)ignored;
    ::_exit(127);
  }
  Child child;
  child.pid = pid;
  child.pidfd = UniqueFd(openPidfd(pid));  // the child is not reaped yet: the pid is its own
  child.program = program;
  // startedAt feeds reap's stableSeconds test.
  child.startedAt = Clock::now();
  children_.emplace(plist, std::move(child));
  say("started " + plist + " (pid " + std::to_string(pid) + ")");
  // The pid is recorded only if the registration still exists; a registration removed meanwhile is
  // not recreated.
  record([&](Machine& m) {
    if (auto registration = findRegistration(m, plist)) {
      registration->pid = pid;
      putRegistration(m, *registration);
    }
  });
}

// Every child gets SIGTERM before any wait, and all share one deadline, so stopping three daemons
// with a 20 s timeout takes about 20 s, not 60.
void ServiceSupervisor::stopAll() {
  if (children_.empty()) return;
  for (auto& [plist, child] : children_) {
    say("stopping " + plist + " (pid " + std::to_string(child.pid) + ")");
    sendSignal(child.pidfd.get(), SIGTERM);
  }
  const auto deadline = Clock::now() + millisecondsOf(options_.stopTimeoutSeconds);
  for (auto& [plist, child] : children_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A child reached after the deadline gets a zero wait, a check that does not block, then
    // SIGKILL if it is still alive.
    if (!waitEnded(child.pidfd.get(), std::max(left, std::chrono::milliseconds(0)))) {
      say(plist + " (pid " + std::to_string(child.pid) + ") ignored SIGTERM; killing it");
      sendSignal(child.pidfd.get(), SIGKILL);
      waitEnded(child.pidfd.get(), std::chrono::seconds(5));
    }
  }
  // reap(true) records each exit and resets back-off instead of counting a failure.
  reap(true);
  // A child that survived even SIGKILL's wait is waited for without bound: never leave a
  // zombie or a daemon without its supervisor behind.
  for (auto& [plist, child] : children_) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

int ServiceSupervisor::run(double intervalSeconds) {
  // The signals are blocked so they stay pending instead of ending the process; sigtimedwait then
  // both sleeps between rounds and collects them, and a timeout returns -1, which loops.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(intervalSeconds * 1e9));
  for (;;) {
    poll();
    // 0.5 s becomes 500,000,000 ns, split into 0 seconds and 500000000 nanoseconds.
    timespec wait{static_cast<time_t>(interval.count() / 1'000'000'000),
                  static_cast<long>(interval.count() % 1'000'000'000)};
    int signal = ::sigtimedwait(&stop, nullptr, &wait);
    if (signal == SIGTERM || signal == SIGINT) {
      say(std::string("received ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
          "; stopping every daemon");
      stopAll();
      return 0;
    }
  }
}

}  // namespace dravik::platform::sim
