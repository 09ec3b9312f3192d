// Runs the real pmset stand-in, installed in a temporary machine, the way the daemon does:
// by absolute path, with exactly three environment variables, in its own process group.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimPrograms.h"

namespace dravik::platform::sim {
namespace {

constexpr const char* kUsage =
    "usage: pmset -g\n"
    "       pmset -a disablesleep 0|1\n"
    "       pmset sleepnow\n";
// Deadline for every wait in these tests, so a broken pmset fails the test instead of hanging it.
constexpr double kBound = 20.0;  // seconds; generous, only ever reached by a failure

double monotonic() { return realUptimeSeconds(); }

// Poll interval used while waiting on a child.
void pause20ms() {
  timespec pause{0, 20'000'000};
  nanosleep(&pause, nullptr);
}

// pid plus the read ends of the child's stdout and stderr pipes; each stays -1 until start() fills
// it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// The pipes are close-on-exec, so only the copies dup2 places on stdout and stderr survive exec.
// setpgid(0, 0) makes the child lead its own group, so kill(-pid) also reaches anything it forks.
// Exit code 126 marks a failed uid drop, and 127 a failed exec.
Child start(const std::string& program, const std::vector<std::string>& args, uid_t uid = 0) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The gid is set to the same number as the uid, and before setuid, because an unprivileged
    // process cannot change its gid.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char lcAll[] = "LC_ALL=C";
    char lang[] = "LANG=C";
    // Only these three variables reach pmset.
    char* envp[] = {path, lcAll, lang, nullptr};
    ::execve(program.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes its write ends, so reads see end of file once the child and any process it
  // forked have closed theirs.
  return Child{pid, out[0], err[0]};
}

// The exit status (or 1000 + signal), polling with a generous bound.
int waitFor(pid_t pid) {
  // Polls with WNOHANG every 20 ms. On timeout it kills the whole process group, reaps the child
  // and returns -1. A signal death returns 1000 plus the signal, so SIGKILL (9) gives 1009.
  const double end = monotonic() + kBound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (monotonic() > end) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "pmset did not finish";
      return -1;
    }
    pause20ms();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Reads `fd` to its end (bounded) and closes it.
std::string drain(int fd) {
  std::string text;
  const double end = monotonic() + kBound;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A 100 ms poll timeout lets the deadline be checked. A read of 0 (end of file) or an error
    // ends the loop.
    if (::poll(&p, 1, 100) == 0) {
      if (monotonic() > end) {
        ADD_FAILURE() << "output never ended";
        break;
      }
      continue;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class PmsetTest : public ::testing::Test {
 protected:
  // machine_ needs its options in the initializer, which is why they come from a static function.
  PmsetTest() : machine_(options()) {}

  static MachineOptions options() {
    MachineOptions options;
    // The built pmset is installed into the machine's usr/bin.
    options.pmsetProgram = kBuiltPmsetProgram;
    return options;
  }
  std::string pmset() const { return machine_.root() + "/usr/bin/pmset"; }
  Machine state() { return machine_.state().read(); }
  void change(const std::function<void(Machine&)>& edit) { machine_.state().update(edit); }

  Result run(const std::vector<std::string>& args, uid_t uid = 0) {
    return runProgram(pmset(), args, uid);
  }
  // Static so tests can run pmset from other places: another machine, or the build directory
  // itself.
  static Result runProgram(const std::string& program, const std::vector<std::string>& args,
                           uid_t uid = 0) {
    Child child = start(program, args, uid);
    Result result;
    // Both pipes are drained together before waiting, so a large report cannot block the
    // child.
    std::string* texts[2] = {&result.out, &result.err};
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    const double end = monotonic() + kBound;
    char buffer[4096];
    // Each pipe is closed and marked -1 when its read returns 0 or fails. The loop stops once both
    // are closed or the deadline passes.
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && monotonic() < end) {
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          texts[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    EXPECT_TRUE(fds[0].fd < 0 && fds[1].fd < 0) << "output never ended";
    for (const auto& fd : fds) {
      if (fd.fd >= 0) ::close(fd.fd);
    }
    // The child is reaped only after both pipes reach end of file.
    result.status = waitFor(child.pid);
    return result;
  }

  TemporaryMachine machine_;
};

// The lines whose first word is "SleepDisabled".
std::vector<std::string> sleepDisabledLines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  // Compares the first whitespace-separated word, so the leading space and the tabs after the key
  // do not matter.
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    if (words >> first && first == "SleepDisabled") lines.push_back(line);
  }
  return lines;
}

TEST_F(PmsetTest, ReportHasTheRealToolsLayout) {
  Result result = run({"-g"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("System-wide power settings:\n SleepDisabled\t\t0\n"))
      << result.out;
  // The padding puts each value in the same column, as settingLine computes.
  EXPECT_NE(result.out.find("\nCurrently in use:\n standby              1\n"), std::string::npos);
  EXPECT_NE(result.out.find("\n Sleep On Power Button 1\n"), std::string::npos);
  EXPECT_NE(result.out.find("\n hibernatefile        /var/vm/sleepimage\n"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with(" womp                 0\n"));
  // Exactly one SleepDisabled line, so a caller that looks it up finds a single answer.
  EXPECT_EQ(sleepDisabledLines(result.out).size(), 1u);

  change([](Machine& m) { setSleepDisabled(m, true); });
  EXPECT_TRUE(run({"-g"}).out.starts_with("System-wide power settings:\n SleepDisabled\t\t1\n"));
}

// With a frozen clock and a 0.3 s lag, the pmset setting changes at once. The root domain still
// reads false after 0.29 s and turns true at exactly 0.30 s. Switching back off lags the same way.
TEST_F(PmsetTest, DisableSleepReachesTheRootDomainAfterTheLag) {
  change([](Machine& m) {
    freezeClock(m);
    m.faults.rootDomainLag = 0.3;
  });
  Result result = run({"-a", "disablesleep", "1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(state().pmsetSleepDisabled);
  EXPECT_EQ(sleepDisabledLines(run({"-g"}).out), std::vector<std::string>{" SleepDisabled\t\t1"});
  EXPECT_FALSE(rootDomainSleepDisabled(state()));
  change([](Machine& m) { advanceClock(m, 0.29); });
  EXPECT_FALSE(rootDomainSleepDisabled(state()));
  change([](Machine& m) { advanceClock(m, 0.01); });
  EXPECT_TRUE(rootDomainSleepDisabled(state()));

  EXPECT_EQ(run({"-a", "disablesleep", "0"}).status, 0);
  EXPECT_FALSE(state().pmsetSleepDisabled);
  EXPECT_TRUE(rootDomainSleepDisabled(state()));
  change([](Machine& m) { advanceClock(m, 0.3); });
  EXPECT_FALSE(rootDomainSleepDisabled(state()));
}

// A restoration retried every second under a 1.5 s lag: the repeats do not postpone it.
TEST_F(PmsetTest, RepeatedRequestDoesNotRestartTheLag) {
  // Trace: the lag starts at t0 and ends at t0+1.5. The retry at t0+1 asks for the same value, and
  // at t0+1.5 the change has landed; if the retry had restarted the lag, it would land only at
  // t0+2.5.
  change([](Machine& m) {
    freezeClock(m);
    setSleepDisabled(m, true);
    m.faults.rootDomainLag = 1.5;
  });
  EXPECT_EQ(run({"-a", "disablesleep", "0"}).status, 0);
  change([](Machine& m) { advanceClock(m, 1.0); });
  EXPECT_TRUE(rootDomainSleepDisabled(state()));
  EXPECT_EQ(run({"-a", "disablesleep", "0"}).status, 0);
  change([](Machine& m) { advanceClock(m, 0.5); });
  EXPECT_FALSE(rootDomainSleepDisabled(state())) << "the retry postponed the change";

  // Asking for the other value does start a new lag.
  EXPECT_EQ(run({"-a", "disablesleep", "1"}).status, 0);
  change([](Machine& m) { advanceClock(m, 1.0); });
  // "1" was asked for a second earlier and has not landed yet. Asking for "0" now means the root
  // domain, already false, still reads false a second later.
  EXPECT_EQ(run({"-a", "disablesleep", "0"}).status, 0);
  change([](Machine& m) { advanceClock(m, 1.0); });
  EXPECT_FALSE(rootDomainSleepDisabled(state()));
  EXPECT_FALSE(state().pmsetSleepDisabled);
}

// With no lag fault, the root domain follows the pmset setting immediately.
TEST_F(PmsetTest, WithoutLagTheRootDomainFollowsAtOnce) {
  EXPECT_EQ(run({"-a", "disablesleep", "1"}).status, 0);
  EXPECT_TRUE(rootDomainSleepDisabled(state()));
  // Turning it off with the lid closed does not put the Mac to sleep.
  change([](Machine& m) { setLidClosed(m, true); });
  EXPECT_EQ(run({"-a", "disablesleep", "0"}).status, 0);
  // Re-enabling sleep while the lid is closed leaves the machine awake with the lid closed.
  EXPECT_EQ(macNow(state()), MacActivity::kAwakeLidClosed);
  Result sleep = run({"sleepnow"});
  EXPECT_EQ(sleep.status, 0);
  EXPECT_EQ(sleep.out, "Sleeping now...\n");
  EXPECT_EQ(macNow(state()), MacActivity::kAsleep);
}

// Every rejected list prints the whole usage to stderr, exits 1, writes nothing to stdout and
// changes nothing.
TEST_F(PmsetTest, BadArgumentsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-g", "custom"},
      {"-a"},
      {"-a", "disablesleep"},
      {"-a", "disablesleep", "2"},
      {"-a", "disablesleep", "1", "extra"},
      {"-a", "sleep", "1"},
      {"-c", "disablesleep", "1"},
      {"--help"},
  };
  for (const auto& args : cases) {
    Result result = run(args);
    EXPECT_EQ(result.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(result.err, kUsage) << testing::PrintToString(args);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(state().pmsetSleepDisabled);
}

TEST_F(PmsetTest, OnlyRootChangesTheSetting) {
  // uid 65534, used as an unprivileged user: disablesleep and sleepnow are refused with status 1,
  // while -g still works.
  constexpr uid_t kNobody = 65534;
  Result result = run({"-a", "disablesleep", "1"}, kNobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "pmset: must be run as root\n");
  EXPECT_FALSE(state().pmsetSleepDisabled);
  EXPECT_EQ(run({"sleepnow"}, kNobody).status, 1);
  Result report = run({"-g"}, kNobody);
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(sleepDisabledLines(report.out).size(), 1u);
}

// The same build, installed in two machines, reads each machine's own state. The build copy, which
// sits outside any machine root, refuses to run.
TEST_F(PmsetTest, FindsItsMachineFromItsOwnLocation) {
  TemporaryMachine other(options());
  other.state().update([](Machine& m) { setSleepDisabled(m, true); });
  EXPECT_EQ(sleepDisabledLines(run({"-g"}).out), std::vector<std::string>{" SleepDisabled\t\t0"});
  EXPECT_EQ(sleepDisabledLines(runProgram(other.root() + "/usr/bin/pmset", {"-g"}).out),
            std::vector<std::string>{" SleepDisabled\t\t1"});

  Result outside = runProgram(kBuiltPmsetProgram, {"-g"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(outside.err.starts_with("pmset: not installed at <machine root>/usr/bin/pmset"))
      << outside.err;
}

// Under the exit-status fault, both the change and the report return that status. The change is
// not applied, but -g still prints a full report.
TEST_F(PmsetTest, ExitStatusFaultChangesNothing) {
  change([](Machine& m) { m.faults.pmsetExitStatus = 3; });
  EXPECT_EQ(run({"-a", "disablesleep", "1"}).status, 3);
  EXPECT_FALSE(state().pmsetSleepDisabled);
  EXPECT_FALSE(rootDomainSleepDisabled(state()));
  Result report = run({"-g"});
  EXPECT_EQ(report.status, 3);
  EXPECT_EQ(sleepDisabledLines(report.out).size(), 1u);
}

TEST_F(PmsetTest, OutputSizeFaultWritesExactlyThatMuch) {
  // Sizes on either side of 16384 and one far larger. Filler lines start with '#', so each output
  // still holds exactly one SleepDisabled line.
  for (std::uint64_t bytes : {16384u, 16385u, 100000u}) {
    change([bytes](Machine& m) { m.faults.pmsetOutputBytes = bytes; });
    Result report = run({"-g"});
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out.size(), bytes);
    EXPECT_EQ(sleepDisabledLines(report.out).size(), 1u) << bytes;
  }
  // At 10 bytes, the report is cut to its first 10 bytes and the SleepDisabled line is lost.
  change([](Machine& m) { m.faults.pmsetOutputBytes = 10; });
  EXPECT_EQ(run({"-g"}).out, "System-wid");
  EXPECT_EQ(run({"-g"}).out.size(), 10u);
  change([](Machine& m) { m.faults.pmsetOutputBytes = 20000; });
  // disablesleep under the size fault prints 20000 bytes of filler and still stores the change.
  Result write = run({"-a", "disablesleep", "1"});
  EXPECT_EQ(write.status, 0);
  EXPECT_EQ(write.out.size(), 20000u);
  EXPECT_TRUE(state().pmsetSleepDisabled);
}

TEST_F(PmsetTest, InvalidUtf8FaultKeepsTheSettingLine) {
  change([](Machine& m) { m.faults.pmsetInvalidUtf8 = true; });
  Result report = run({"-g"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find('\xff'), std::string::npos);
  EXPECT_EQ(sleepDisabledLines(report.out), std::vector<std::string>{" SleepDisabled\t\t0"});
}

// With rootDomainNeverFollows, the root domain stays false even 1e6 simulated seconds later.
TEST_F(PmsetTest, RootDomainNeverFollowsFault) {
  change([](Machine& m) {
    freezeClock(m);
    m.faults.rootDomainNeverFollows = true;
  });
  EXPECT_EQ(run({"-a", "disablesleep", "1"}).status, 0);
  change([](Machine& m) { advanceClock(m, 1e6); });
  EXPECT_TRUE(state().pmsetSleepDisabled);
  EXPECT_FALSE(rootDomainSleepDisabled(state()));
}

// SigIgn in /proc/<pid>/status is a hex mask in which signal n is bit n-1. If the process is gone
// there are no lines to read, and the result is false.
bool ignoresSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

// Waits until pmset has actually ignored SIGTERM; sending it earlier could kill pmset before the
// fault takes effect. The ten checks over about 200 ms confirm SIGTERM did not end it. Stdout
// stays empty because the hang comes before any output.
TEST_F(PmsetTest, HangFaultIgnoresSigtermUntilKilled) {
  change([](Machine& m) { m.faults.pmsetHang = true; });
  Child child = start(pmset(), {"-g"});
  const double end = monotonic() + kBound;
  while (!ignoresSigterm(child.pid) && monotonic() < end) pause20ms();
  ASSERT_TRUE(ignoresSigterm(child.pid));
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  int status = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "pmset ended on SIGTERM";
    pause20ms();
  }
  ASSERT_EQ(::kill(-child.pid, SIGKILL), 0);
  EXPECT_EQ(waitFor(child.pid), 1000 + SIGKILL);
  EXPECT_EQ(drain(child.out), "");
  drain(child.err);
}

// With a 600 s fork-child fault, pmset exits 0 at once, but its child keeps stdout open. The
// report is read up to its known last line, because no end of file arrives.
TEST_F(PmsetTest, ForkChildFaultKeepsStdoutOpenAfterPmsetExits) {
  change([](Machine& m) { m.faults.pmsetForkChild = 600; });
  Child child = start(pmset(), {"-g"});
  EXPECT_EQ(waitFor(child.pid), 0);
  drain(child.err);
  std::string report;
  char buffer[4096];
  while (!report.ends_with(" womp                 0\n")) {
    pollfd p{child.out, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kBound * 1000)), 1);
    ssize_t n = ::read(child.out, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    report.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(sleepDisabledLines(report).size(), 1u);
  // pmset is gone, yet its child still holds the pipe: no end of file.
  pollfd p{child.out, POLLIN, 0};
  // A zero-timeout poll returns 0: no data and no hangup, because the forked child still holds the
  // write end.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The child is in pmset's process group, as a timed-out caller would find it.
  ASSERT_EQ(::kill(-child.pid, SIGKILL), 0);
  EXPECT_EQ(drain(child.out), "");
}

}  // namespace
}  // namespace dravik::platform::sim
