// The supervisor with real processes: a shell script stands in for the daemon. Every wait
// polls with a generous bound.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "SimulatedMacBook/ServiceSupervisor.h"
#include "SimulatedMacBook/SharedRecords.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimServiceManagement.h"

namespace dravik::platform::sim {
namespace {

// Exercises ServiceSupervisor as root against a TemporaryMachine. Each test installs Test.app with
// a small shell script as its daemon, registers it through SimServiceManagement and sets approval
// in the machine state. It then calls poll() in a loop and checks the daemon's log, log_,
// running() and the recorded pid and exit. SetUp shortens back-off and stop timeouts to keep
// rounds quick. Later tests alter the bundle or the registration and check that <root>/build/evil
// never runs and that the supervisor logs that it cannot start the daemon.
constexpr const char* kPlist = "test.daemon.plist";
constexpr const char* kBundle = "/Applications/Test.app";

// Reports its start, uid and machine once it handles SIGTERM, then waits for it.
constexpr const char* kPoliteDaemon =
    "#!/bin/sh\n"
    "trap 'echo stopped; exit 0' TERM\n"
    "echo \"started $$ uid=$(id -u) machine=$DRAVIK_MACHINE args=$*\"\n"
    "while :; do sleep 0.05; done\n";
// Ignores SIGTERM.
constexpr const char* kStubbornDaemon =
    "#!/bin/sh\n"
    "trap '' TERM\n"
    "echo started\n"
    "while :; do sleep 0.05; done\n";

// A missing file gives an empty string, which lets tests tell that a daemon never wrote its log.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Signal 0 only checks that the pid exists; it also succeeds for an unreaped zombie, so it proves
// an end only once the process was reaped.
bool processRuns(pid_t pid) { return ::kill(pid, 0) == 0; }

class ServiceSupervisorTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Daemons start as uid 0, and several tests chown files or switch to other users, so any other
    // user stops the test at once.
    ASSERT_EQ(::geteuid(), 0u) << "the supervisor starts daemons as root";
    options_.log = &log_;
    // Back-offs of 0.05 to 0.2 s and a 5 s stop timeout keep restarts and stops well inside
    // pollUntil's 10 s bound.
    options_.minBackoffSeconds = 0.05;
    options_.maxBackoffSeconds = 0.2;
    options_.stopTimeoutSeconds = 5;
  }

  // Installs Test.app with `script` as its daemon, registers and (optionally) approves it.
  void registerDaemon(const char* script, bool approved = true) {
    // The script and a daemon.sig holding {} are written in <root>/build, and installApp installs
    // Test.app from them with the property list kPlist.
    const std::string built = machine_.root() + "/build";
    ::mkdir(built.c_str(), 0755);
    std::ofstream(built + "/daemon") << script;
    ::chmod((built + "/daemon").c_str(), 0755);
    std::ofstream(built + "/daemon.sig") << "{}";
    installApp(machine_.root(), {"Test.app", {built + "/daemon"}, {{kPlist, "daemon", ""}}});
    // registerService leaves the registration unapproved; approval is a separate write to the
    // machine state.
    services_.daemon(kPlist)->registerService();
    if (approved) setApproved(true);
  }
  void setApproved(bool approved) {
    machine_.state().update([&](Machine& m) { sim::setApproved(m, kPlist, approved); });
  }
  void unregister() {
    services_.daemon(kPlist)->unregister(
        [](std::optional<std::string> error) { EXPECT_EQ(error, std::nullopt); });
  }
  std::optional<ServiceRegistration> registration() {
    return findRegistration(machine_.state().read(), kPlist);
  }
  std::string daemonLog() { return readFile(machine_.root() + "/var/log/test.daemon.log"); }

  // Polls the supervisor until `done` holds; false after 10 seconds.
  bool pollUntil(ServiceSupervisor& supervisor, const std::function<bool()>& done) {
    // Each round is one poll() and then a 10 ms pause, so a condition that waits on a back-off or
    // stop timeout gets many rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      supervisor.poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Gives 0 when the daemon is not running, which callers test with > 0.
  pid_t daemonPid(ServiceSupervisor& supervisor) {
    auto running = supervisor.running();
    auto it = running.find(kPlist);
    return it == running.end() ? 0 : it->second;
  }

  TemporaryMachine machine_;
  SimServiceManagement services_{machine_.root(), kBundle, nullptr};
  std::ostringstream log_;
  ServiceSupervisor::Options options_;
};

TEST_F(ServiceSupervisorTest, RunsAnApprovedDaemonAsRootAndStopsItWhenUnregistered) {
  // The daemon is registered but not approved, so the first poll must start nothing.
  registerDaemon(kPoliteDaemon, false);
  ServiceSupervisor supervisor(machine_.root(), options_);
  supervisor.poll();
  EXPECT_TRUE(supervisor.running().empty()) << "started before the user approved it";

  setApproved(true);
  ASSERT_TRUE(pollUntil(supervisor, [&] {
    return daemonLog().find("started") != std::string::npos;
  })) << log_.str();
  const pid_t pid = daemonPid(supervisor);
  ASSERT_GT(pid, 0);
  // The exact line shows uid 0, DRAVIK_MACHINE set to the machine root, and no arguments after
  // argv[0].
  EXPECT_EQ(daemonLog(),
            "started " + std::to_string(pid) + " uid=0 machine=" + machine_.root() + " args=\n");
  EXPECT_EQ(registration()->pid, pid);
  EXPECT_EQ(::getsid(pid), pid) << "the daemon runs in a session of its own";

  // Unregistering removes the registration, so the next poll sends SIGTERM; the script's trap
  // prints stopped and exits 0, which the recorded exit shows.
  unregister();
  ASSERT_TRUE(pollUntil(supervisor, [&] { return supervisor.running().empty(); })) << log_.str();
  EXPECT_FALSE(processRuns(pid));
  EXPECT_EQ(daemonLog(), "started " + std::to_string(pid) + " uid=0 machine=" + machine_.root() +
                             " args=\nstopped\n");
  auto exit = lastExit(machine_.state().read(), kPlist);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->pid, pid);
  EXPECT_EQ(exit->status, "exited with status 0");
  EXPECT_NE(log_.str().find("stopping test.daemon.plist (pid " + std::to_string(pid) + ")"),
            std::string::npos)
      << log_.str();
}

TEST_F(ServiceSupervisorTest, RevokingTheApprovalStopsTheDaemonAndKeepsTheRegistration) {
  registerDaemon(kPoliteDaemon);
  ServiceSupervisor supervisor(machine_.root(), options_);
  ASSERT_TRUE(pollUntil(supervisor, [&] { return daemonPid(supervisor) > 0; }));
  // Revoking approval alone removes the daemon from the wanted set; the registration stays, with
  // its pid cleared by reap.
  setApproved(false);
  ASSERT_TRUE(pollUntil(supervisor, [&] { return supervisor.running().empty(); }));
  ASSERT_TRUE(registration());
  EXPECT_FALSE(registration()->pid);
}

TEST_F(ServiceSupervisorTest, RestartsADaemonThatDiedWhileEnabled) {
  registerDaemon(kPoliteDaemon);
  ServiceSupervisor supervisor(machine_.root(), options_);
  ASSERT_TRUE(pollUntil(supervisor, [&] { return daemonPid(supervisor) > 0; }));
  const pid_t first = daemonPid(supervisor);
  // A kill from outside soon after start is a quick unwanted end: reap applies the first back-off
  // of 0.05 s, and then a new pid appears.
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(pollUntil(supervisor, [&] {
    return daemonPid(supervisor) > 0 && daemonPid(supervisor) != first;
  })) << log_.str();
  auto exit = lastExit(machine_.state().read(), kPlist);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->pid, first);
  EXPECT_EQ(exit->status, "killed by signal 9");
  EXPECT_EQ(registration()->pid, daemonPid(supervisor));
}

TEST_F(ServiceSupervisorTest, ADaemonThatIgnoresSigtermIsKilledAfterTheTimeout) {
  // The script ignores SIGTERM, so a round after 0.3 s sends SIGKILL, and the exit reads killed by
  // signal 9.
  options_.stopTimeoutSeconds = 0.3;
  registerDaemon(kStubbornDaemon);
  ServiceSupervisor supervisor(machine_.root(), options_);
  ASSERT_TRUE(pollUntil(supervisor, [&] { return daemonLog() == "started\n"; }));
  const pid_t pid = daemonPid(supervisor);
  unregister();
  ASSERT_TRUE(pollUntil(supervisor, [&] { return supervisor.running().empty(); })) << log_.str();
  EXPECT_FALSE(processRuns(pid));
  EXPECT_EQ(lastExit(machine_.state().read(), kPlist)->status, "killed by signal 9");
}

TEST_F(ServiceSupervisorTest, StoppingTheSupervisorStopsItsDaemons) {
  registerDaemon(kPoliteDaemon);
  pid_t pid = 0;
  {
    // Leaving this scope runs the destructor, whose stopAll stops the daemon and records its exit
    // before the checks below.
    ServiceSupervisor supervisor(machine_.root(), options_);
    ASSERT_TRUE(pollUntil(supervisor, [&] { return !daemonLog().empty(); }));
    pid = daemonPid(supervisor);
  }
  EXPECT_FALSE(processRuns(pid));
  EXPECT_FALSE(registration()->pid);
  EXPECT_EQ(lastExit(machine_.state().read(), kPlist)->status, "exited with status 0");
  EXPECT_NE(daemonLog().find("stopped"), std::string::npos);
}

TEST_F(ServiceSupervisorTest, OneSupervisorPerMachine) {
  // first keeps supervisor.lock locked, so the second constructor's non-blocking flock fails and
  // it throws.
  ServiceSupervisor first(machine_.root(), options_);
  try {
    ServiceSupervisor second(machine_.root(), options_);
    ADD_FAILURE() << "two supervisors for one machine";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "another supervisor already runs the machine at " + machine_.root());
  }
}

TEST_F(ServiceSupervisorTest, ADaemonLeftByAnEarlierSupervisorIsStoppedBeforeANewOneStarts) {
  // The daemon is a copy of sleep, so that the process runs the registered file itself.
  const std::string built = machine_.root() + "/build";
  ::mkdir(built.c_str(), 0755);
  // A script would show /bin/sh in /proc/<pid>/exe; a copied binary makes the orphan's exe equal
  // to the bundle's program, which stopOrphans requires.
  std::filesystem::copy_file("/bin/sleep", built + "/daemon");
  std::ofstream(built + "/daemon.sig") << "{}";
  installApp(machine_.root(), {"Test.app", {built + "/daemon"}, {{kPlist, "daemon", ""}}});
  const std::string program = machine_.root() + kBundle + "/Contents/MacOS/daemon";
  // The property list is rewritten so the shipped program is the sleep copy with argument 600,
  // long enough to outlive the test.
  std::ofstream(machine_.root() + kBundle + "/Contents/Library/LaunchDaemons/" + kPlist)
      << R"({"BundleProgram": "Contents/MacOS/daemon", "ProgramArguments": ["600"]})";
  services_.daemon(kPlist)->registerService();
  setApproved(true);

  // The test forks the orphan itself, so the test, not the supervisor, is its parent and reaps it
  // below.
  const pid_t orphan = ::fork();
  ASSERT_GE(orphan, 0);
  if (orphan == 0) {
    ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until it runs the program (not the test binary any more) and record it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code error;
  // exe still shows the test binary until execl completes; the loop waits for the switch, for at
  // most 10 s, before the pid is recorded.
  while (std::filesystem::read_symlink("/proc/" + std::to_string(orphan) + "/exe", error) !=
             std::filesystem::weakly_canonical(program) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Recording the orphan's pid stands for an earlier supervisor that ended without stopping its
  // daemon.
  machine_.state().update([&](Machine& m) {
    auto r = findRegistration(m, kPlist);
    r->pid = orphan;
    putRegistration(m, *r);
  });

  ServiceSupervisor supervisor(machine_.root(), options_);
  supervisor.poll();  // stops the orphan first, then starts its own
  int status = 0;
  ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
  // sleep has no SIGTERM handler, so death by SIGTERM shows that stopOrphans sent it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ASSERT_TRUE(pollUntil(supervisor, [&] { return daemonPid(supervisor) > 0; }));
  EXPECT_NE(daemonPid(supervisor), orphan);
  EXPECT_EQ(registration()->pid, daemonPid(supervisor));
}

// Another program, outside the bundle, that must never run as root: it leaves a mark.
std::string writeEvilProgram(const std::string& root) {
  // The script touches <root>/pwned, so the presence of that mark shows that it ran.
  const std::string evil = root + "/build/evil";
  ::mkdir((root + "/build").c_str(), 0755);
  std::ofstream(evil) << "#!/bin/sh\ntouch " << root << "/pwned\nsleep 600\n";
  ::chmod(evil.c_str(), 0755);
  return evil;
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat counts even a dangling link as present.
  return ::lstat(path.c_str(), &info) == 0;
}

// What runs as root is what the root-owned bundle ships, whatever a registration says.
TEST_F(ServiceSupervisorTest, OnlyTheBundlesOwnCheckedProgramRunsAsRoot) {
  const struct {
    const char* name;
    // Arranges the attack after the app was installed and registered; true when the
    // bundle's own daemon may still run (the registration alone was forged).
    std::function<bool(ServiceSupervisorTest&, const std::string& evil)> arrange;
  } attacks[] = {
      {"a registration naming a program outside the bundle",
       [](ServiceSupervisorTest& t, const std::string&) {
         // The registration's program is pointed outside the bundle and its token and owner
         // cleared; start never reads that field, so the bundle's own daemon still starts.
         t.machine_.state().update([](Machine& m) {
           auto r = findRegistration(m, kPlist);
           r->program = std::string(kBundle) + "/../../build/evil";
           r->token.clear();  // now root's own record
           r->owner.reset();
           putRegistration(m, *r);
         });
         return true;
       }},
      {"the bundle's program is a link out of it",
       [](ServiceSupervisorTest& t, const std::string& evil) {
         // A symlink in place of the program is refused by openCheckedFile's O_NOFOLLOW open.
         const std::string program = t.machine_.root() + kBundle + "/Contents/MacOS/daemon";
         ::unlink(program.c_str());
         ::symlink(evil.c_str(), program.c_str());
         return false;
       }},
      {"a bundle folder is a link out of it",
       [](ServiceSupervisorTest& t, const std::string& evil) {
         // Contents/MacOS replaced by a link to a folder elsewhere is refused by the directory
         // walk, which never follows links.
         const std::string folder = t.machine_.root() + kBundle + "/Contents/MacOS";
         std::filesystem::remove_all(folder);
         const std::string elsewhere = t.machine_.root() + "/build/MacOS";
         ::mkdir(elsewhere.c_str(), 0755);
         std::filesystem::copy_file(evil, elsewhere + "/daemon");
         ::symlink(elsewhere.c_str(), folder.c_str());
         return false;
       }},
      {"a bundle folder another user may write",
       [](ServiceSupervisorTest& t, const std::string& evil) {
         // Mode 0777 lets group and others write the folder, which openTrustedDirectory refuses.
         const std::string folder = t.machine_.root() + kBundle + "/Contents/MacOS";
         ::chmod(folder.c_str(), 0777);
         std::filesystem::copy_file(evil, folder + "/daemon",
                                    std::filesystem::copy_options::overwrite_existing);
         return false;
       }},
      {"the program belongs to a user",
       [](ServiceSupervisorTest& t, const std::string& evil) {
         // The planted program is in place but owned by uid 501, not root, so the file check
         // refuses it.
         const std::string program = t.machine_.root() + kBundle + "/Contents/MacOS/daemon";
         std::filesystem::copy_file(evil, program,
                                    std::filesystem::copy_options::overwrite_existing);
         ::chown(program.c_str(), 501, 501);
         return false;
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // Each case starts from a freshly installed and approved app.
    const std::string evil = writeEvilProgram(machine_.root());
    registerDaemon(kPoliteDaemon);
    const bool ownDaemonRuns = attack.arrange(*this, evil);
    {
      // A supervisor per case: its destructor stops the daemon and releases the lock before the
      // next case builds another.
      ServiceSupervisor supervisor(machine_.root(), options_);
      if (ownDaemonRuns) {
        ASSERT_TRUE(pollUntil(supervisor, [&] {
          return daemonLog().find("started") != std::string::npos;
        })) << log_.str();
      } else {
        // For the refused cases, the cannot start line in log_ ends the wait, and running() must
        // stay empty.
        ASSERT_TRUE(pollUntil(supervisor, [&] {
          return log_.str().find("cannot start " + std::string(kPlist)) != std::string::npos;
        })) << log_.str();
        EXPECT_TRUE(supervisor.running().empty());
      }
    }
    // Checked after the supervisor is destroyed, so every round it ran is covered.
    EXPECT_FALSE(exists(machine_.root() + "/pwned")) << "the planted program ran as root";
    // A fresh app for the next case.
    machine_.state().update([](Machine& m) { removeRegistration(m, kPlist); });
    std::filesystem::remove(machine_.state().registrationsPath() + "/" + kPlist);
    std::filesystem::remove_all(machine_.root() + kBundle);
    std::filesystem::remove_all(machine_.root() + "/build");
    std::filesystem::remove(machine_.root() + "/var/log/test.daemon.log");
    // log_ is emptied so the next case cannot match a cannot start line left by this one.
    log_.str("");
  }
}

// A user's registration is a file of that user's; no user can reach root's records.
TEST_F(ServiceSupervisorTest, UsersRegisterOnlyThroughTheirOwnFile) {
  writeEvilProgram(machine_.root());
  registerDaemon(kPoliteDaemon, false);
  const std::string file = machine_.state().registrationsPath() + "/" + kPlist;
  // The forked child acts as uid and gid 502; its exit status names the first step that wrongly
  // succeeded, or 120 when it could not switch users.
  pid_t pid = ::fork();
  if (pid == 0) {
    // setgroups must come before setuid, while the process still may change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(502) != 0 || ::setuid(502) != 0) ::_exit(120);
    // Neither replacing root's registration file nor approving anything works.
    std::ofstream(file + ".mine") << R"({"bundle": "/Applications/Test.app", "token": "x",)"
                                  << R"( "program": "/build/evil"})";
    // Replacing root's registration file by rename must fail for this user.
    if (::rename((file + ".mine").c_str(), file.c_str()) == 0) ::_exit(1);
    if (::unlink(file.c_str()) == 0) ::_exit(2);
    try {
      // A MachineState write as this user must throw; returning normally means the approval went
      // through.
      MachineState(machine_.root()).update([](Machine& m) { sim::setApproved(m, kPlist, true); });
      ::_exit(3);
    } catch (const std::system_error&) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(registration());
  EXPECT_FALSE(registration()->approved);
  // The registration still belongs to root (owner 0) and is still unapproved.
  EXPECT_EQ(registration()->owner, 0u);

  // Root's approval belongs to that registration only: a new file starts unapproved.
  setApproved(true);
  EXPECT_TRUE(registration()->approved);
  unregister();
  // Unregistering and registering again creates a new registration, which must start unapproved.
  services_.daemon(kPlist)->registerService();
  EXPECT_FALSE(registration()->approved) << "a new registration inherited the old approval";
  EXPECT_FALSE(exists(machine_.root() + "/pwned"));
}

// dravik-launchd's identity check: a program it refuses never runs.
TEST_F(ServiceSupervisorTest, AProgramThatFailsTheIdentityCheckNeverRuns) {
  std::vector<std::string> checked;
  // The check records each path it is asked about and refuses every one.
  options_.checkProgram = [&](const std::string& program) {
    checked.push_back(program);
    return std::string("not the daemon");
  };
  registerDaemon(kPoliteDaemon);
  ServiceSupervisor supervisor(machine_.root(), options_);
  ASSERT_TRUE(pollUntil(supervisor, [&] {
    return log_.str().find("is refused: not the daemon") != std::string::npos;
  })) << log_.str();
  EXPECT_TRUE(supervisor.running().empty());
  // start calls checkProgram before it opens the log, so a refused daemon leaves no log file at
  // all.
  EXPECT_EQ(daemonLog(), "");
  ASSERT_FALSE(checked.empty());
  // The checked path is absolute in this process's file system: the machine root followed by the
  // bundle's program.
  EXPECT_EQ(checked[0], machine_.root() + kBundle + "/Contents/MacOS/daemon");
}

}  // namespace
}  // namespace dravik::platform::sim
