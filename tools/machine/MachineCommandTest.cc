/*
 * Tests runMachineCommand, the command-line entry that reads and edits a simulated machine's
 * stored state under a root directory. The fixture puts "--root" and its TemporaryMachine's
 * directory before each argument list and captures the output and error streams as strings. After
 * each command, tests read the state back so they can check both the printed text and what the
 * command stored. The exit statuses checked here are 0 for success, 1 when a well-formed command
 * cannot be carried out, and 2 for malformed input, which also prints the usage line. The
 * permission test forks and drops to uid 501, so the real process credentials decide the outcome.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "MachineCommand.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimPrograms.h"

namespace dravik::platform::sim {
namespace {

// Every usage error ends with this exact line, and the tests compare the whole error text, so any
// change to the tool's usage wording must be made here too.
constexpr const char* kUsageLine =
    "usage: dravik-machine [--root DIR] <command> (dravik-machine help lists the commands)\n";

// Returns everything before the last '/', so "/build/tools/dravik-machine" gives "/build/tools".
// With no '/', rfind gives npos and substr(0, npos) returns the whole path. The result is the
// directory where create looks for pmset.
std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class MachineCommandTest : public ::testing::Test {
 protected:
  // Exit status and captured stdout and stderr of one runMachineCommand call.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // Takes args by value so it can put the root option first without touching the caller's vector.
  // The second argument to runMachineCommand is the directory searched for pmset.
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", machine_.root()});
    std::ostringstream out;
    std::ostringstream err;
    int status = runMachineCommand(args, directoryOf(kBuiltMachineProgram), out, err);
    return {status, out.str(), err.str()};
  }
  // Tests call this after each command, so every check sees the state that the latest command
  // left.
  Machine state() { return machine_.state().read(); }

  // The temporary machine that every run() targets.
  TemporaryMachine machine_;
};

// create copies pmset from the directory beside the built tool into <root>/usr/bin with mode 0755
// and writes the default state. A second create fails with status 1 unless --force is given. A
// missing pmset source also fails with status 1 and names the path it tried.
TEST_F(MachineCommandTest, CreateInstallsPmsetFromBesideTheTool) {
  // A subdirectory that does not exist yet, so create builds a machine from nothing instead of
  // reusing the fixture's.
  const std::string root = machine_.root() + "/new";
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(
      runMachineCommand({"--root", root, "create"}, directoryOf(kBuiltMachineProgram), out, err), 0)
      << err.str();
  EXPECT_EQ(out.str(), "created a machine at " + root + "\n");
  struct stat info {};
  ASSERT_EQ(::stat((root + "/usr/bin/pmset").c_str(), &info), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so this checks for exactly rwxr-xr-x.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(toJson(MachineState(root).read()), toJson(defaultMachine()));

  std::ostringstream again;
  EXPECT_EQ(runMachineCommand({"--root", root, "create"}, directoryOf(kBuiltMachineProgram), again,
                              again),
            1);
  // The refusal ends with the system error text for EEXIST.
  EXPECT_EQ(again.str(), "dravik-machine: a machine already exists at " + root + ": File exists\n");
  // --force builds over the existing machine and returns 0. The text that accumulates in `again`
  // is not checked after this point.
  EXPECT_EQ(runMachineCommand({"--root", root, "create", "--force"},
                              directoryOf(kBuiltMachineProgram), again, again),
            0);

  std::ostringstream missing;
  // root + "2" is a fresh directory, so the failure here can only come from the missing pmset
  // source, not from an existing machine.
  EXPECT_EQ(runMachineCommand({"--root", root + "2", "create"}, "/nonexistent", missing, missing),
            1);
  EXPECT_EQ(missing.str(),
            "dravik-machine: no pmset stand-in at /nonexistent/pmset; pass --pmset PATH\n");
}

// Runs each state-changing command and checks the stored state, not just the exit status.
TEST_F(MachineCommandTest, ReadingsChange) {
  // A charge of 9 with --on-battery sets the first source's "Current Capacity" to 9 and the
  // providing type to battery power.
  ASSERT_EQ(run({"battery", "9", "--on-battery"}).status, 0);
  EXPECT_EQ(state().powerSources.providingType, "Battery Power");
  EXPECT_EQ(state().powerSources.sources->at(0)->at("Current Capacity"),
            SourceValue(std::int64_t{9}));
  // With no flag, the providing type from the previous command is kept.
  ASSERT_EQ(run({"battery", "50"}).status, 0);
  EXPECT_EQ(state().powerSources.providingType, "Battery Power");
  // "none" removes every source, and the providing type falls back to AC power.
  ASSERT_EQ(run({"battery", "none"}).status, 0);
  EXPECT_EQ(state().powerSources.providingType, "AC Power");
  EXPECT_TRUE(state().powerSources.sources->empty());

  // The first add reports id 2 and the next reports id 3, so new ids follow the ones already
  // present.
  EXPECT_EQ(run({"display", "add"}).out, "display 2 added\n");
  EXPECT_EQ(run({"display", "add"}).out, "display 3 added\n");
  // remove without an ID takes the last display added: two displays remain and the second has id
  // 2, so id 3 was the one removed.
  ASSERT_EQ(run({"display", "remove"}).status, 0);
  ASSERT_EQ(state().displays.size(), 2u);
  EXPECT_EQ(state().displays[1].id, 2u);
  // "none" clears every display, so the remove that follows has nothing to take and fails with
  // status 1.
  ASSERT_EQ(run({"display", "none"}).status, 0);
  EXPECT_TRUE(state().displays.empty());
  Result none = run({"display", "remove"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "dravik-machine: no external display to remove\n");

  ASSERT_EQ(run({"thermal", "2"}).status, 0);
  ASSERT_EQ(run({"console", "0"}).status, 0);
  // "app run" adds the bundle id to runningApplications, and "app quit" at the later call removes
  // it again.
  ASSERT_EQ(run({"app", "run", "com.example.clamshell"}).status, 0);
  EXPECT_EQ(state().thermalState, 2);
  EXPECT_EQ(state().consoleUid, 0u);
  EXPECT_EQ(state().runningApplications, std::vector<std::string>{"com.example.clamshell"});
  ASSERT_EQ(run({"app", "quit", "com.example.clamshell"}).status, 0);
  EXPECT_TRUE(state().runningApplications.empty());

  // property NAME TYPE VALUE stores a typed root-domain property. The type "unset" deletes the key
  // instead of storing a value.
  ASSERT_EQ(run({"property", "SleepDisabled", "int", "1"}).status, 0);
  EXPECT_EQ(state().rootDomain.at("SleepDisabled"), PropertyValue(std::int64_t{1}));
  ASSERT_EQ(run({"property", "SleepDisabled", "unset"}).status, 0);
  EXPECT_FALSE(state().rootDomain.contains("SleepDisabled"));
  // sleep-disabled sets both the root-domain property and the setting that pmset reports.
  ASSERT_EQ(run({"sleep-disabled", "1"}).status, 0);
  EXPECT_TRUE(rootDomainSleepDisabled(state()));
  EXPECT_TRUE(state().pmsetSleepDisabled);
}

// Traces the awake/asleep line. With sleep disabled, closing the lid leaves the machine awake.
// Re-enabling sleep while the lid is still closed does not send it to sleep. Only sleep-now does
// that, and opening the lid wakes it.
TEST_F(MachineCommandTest, ShowTellsWhatTheMacDoes) {
  EXPECT_NE(run({"show"}).out.find("the Mac now: awake\n"), std::string::npos);
  run({"sleep-disabled", "1"});
  run({"lid", "close"});
  EXPECT_NE(run({"show"}).out.find("the Mac now: awake, lid closed\n"), std::string::npos);
  // Clearing the setting after the lid is already closed does not put the machine to sleep.
  run({"sleep-disabled", "0"});
  EXPECT_NE(run({"show"}).out.find("the Mac now: awake, lid closed\n"), std::string::npos);
  run({"sleep-now"});
  EXPECT_NE(run({"show"}).out.find("the Mac now: asleep\n"), std::string::npos);
  run({"lid", "open"});
  const std::string shown = run({"show"}).out;
  EXPECT_NE(shown.find("the Mac now: awake\n"), std::string::npos);
  // After the lid opens and the setting is cleared, both root-domain properties read false.
  EXPECT_NE(shown.find("root domain: AppleClamshellState = false, SleepDisabled = false\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("faults: none\n"), std::string::npos);
  // json prints the state as parseable JSON, and its "lid" field holds the string "open".
  EXPECT_EQ(nlohmann::json::parse(run({"json"}).out).at("lid"), "open");
}

TEST_F(MachineCommandTest, FaultsAreSetAndCleared) {
  // The code is read as a 32-bit value and stored signed: 0xe00002c1 is 3758096065, minus 2^32
  // gives -536870207, which the check below expects.
  ASSERT_EQ(run({"fault", "open-returns", "0xe00002c1"}).status, 0);
  // pmset-fork-child without a value stores 60 seconds, which show prints as "60 s".
  ASSERT_EQ(run({"fault", "pmset-fork-child"}).status, 0);
  ASSERT_EQ(run({"fault", "root-domain-lag", "0.3"}).status, 0);
  ASSERT_EQ(run({"fault", "pmset-hang"}).status, 0);
  Faults faults = state().faults;
  EXPECT_EQ(faults.openReturns, -536870207);
  EXPECT_EQ(faults.pmsetForkChild, 60.0);
  EXPECT_EQ(faults.rootDomainLag, 0.3);
  EXPECT_TRUE(faults.pmsetHang);
  // show lists faults in a fixed order (open-returns, root-domain-lag, pmset-hang,
  // pmset-fork-child), which differs from the order they were set in.
  EXPECT_NE(
      run({"show"}).out.find("faults: open-returns 0xe00002c1, root-domain-lag 0.3 s, pmset-hang, "
                             "pmset-fork-child 60 s\n"),
      std::string::npos);
  // clear with a name removes only that fault; open-returns is still set afterwards.
  ASSERT_EQ(run({"fault", "clear", "pmset-hang"}).status, 0);
  EXPECT_FALSE(state().faults.pmsetHang);
  EXPECT_EQ(state().faults.openReturns, -536870207);
  // clear with no name resets every fault to a default-constructed Faults.
  ASSERT_EQ(run({"fault", "clear"}).status, 0);
  EXPECT_EQ(state().faults, Faults{});
}

// freeze holds continuousNow fixed, so advancing by 30 gives exactly before + 30. After "run", the
// clock moves on from there and never reads less.
TEST_F(MachineCommandTest, ClockAdvances) {
  ASSERT_EQ(run({"clock", "freeze"}).status, 0);
  const double before = continuousNow(state());
  ASSERT_EQ(run({"clock", "advance", "30"}).status, 0);
  EXPECT_EQ(continuousNow(state()), before + 30);
  ASSERT_EQ(run({"clock", "run"}).status, 0);
  EXPECT_GE(continuousNow(state()), before + 30);
}

// Each case must exit 2, print nothing on stdout, and print "dravik-machine: <message>" followed
// by the usage line on stderr. None of the cases may change the stored state.
TEST_F(MachineCommandTest, BadInputIsRefusedWithTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages show each parser's limits: a charge from 0 to 1000, a thermal state across the
  // full int32 range, a uid across the full uint32 range, and an exit status from 0 to 255.
  // pmset-hang takes no value, while pmset-exit needs one.
  const std::vector<Case> cases = {
      {{}, "no command"},
      {{"fly"}, "unknown command \"fly\""},
      {{"lid"}, "expected: lid open|close"},
      {{"lid", "ajar"}, "expected: lid open|close"},
      {{"battery", "-1"}, "the charge must be a whole number from 0 to 1000, not \"-1\""},
      {{"battery", "eighty"}, "the charge must be a whole number from 0 to 1000, not \"eighty\""},
      {{"battery", "80", "--on-mains"},
       "expected: battery N [--on-battery|--on-ac], or battery none"},
      {{"display", "add", "--external"}, "expected: display add [--builtin] | remove [ID] | none"},
      {{"thermal", "1.5"},
       "the thermal state must be a whole number from -2147483648 to 2147483647, not \"1.5\""},
      {{"console", "-3"}, "the uid must be a whole number from 0 to 4294967295, not \"-3\""},
      {{"app", "launch", "x"}, "expected: app run|quit BUNDLE-ID"},
      {{"sleep-disabled", "yes"}, "the setting must be 0 or 1, not \"yes\""},
      {{"property", "X", "float", "1"},
       "unknown property type \"float\" (bool, int, double, string, unset)"},
      {{"property", "X", "bool", "maybe"}, "a bool must be true, false, 1 or 0, not \"maybe\""},
      {{"clock", "advance", "-5"},
       "the time to advance must be a number of seconds, 0 or more, not \"-5\""},
      {{"clock", "back", "5"}, "expected: clock advance SECONDS | freeze | run"},
      {{"fault", "gremlins"}, "unknown fault \"gremlins\""},
      {{"fault", "pmset-exit"}, "expected: fault pmset-exit STATUS"},
      {{"fault", "pmset-exit", "256"},
       "the exit status must be a whole number from 0 to 255, not \"256\""},
      {{"fault", "pmset-hang", "1"}, "fault pmset-hang takes no value"},
      {{"fault", "open-returns", "0xZZ"},
       "a code must be a 32-bit number (decimal or 0x...), not \"0xZZ\""},
      {{"show", "all"}, "expected: show"},
  };
  // A snapshot of the whole state as JSON text, taken before any case runs and compared after the
  // last one.
  const std::string before = nlohmann::json(toJson(state())).dump();
  for (const auto& c : cases) {
    Result result = run(c.args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(result.err, "dravik-machine: " + c.message + "\n" + kUsageLine);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(nlohmann::json(toJson(state())).dump(), before);
}

// Without --root and with DRAVIK_MACHINE unset, the command fails with status 2. With the variable
// set, it names the root. An explicit root that does not exist gives status 1.
TEST_F(MachineCommandTest, RootComesFromTheOptionOrTheEnvironment) {
  std::ostringstream out;
  std::ostringstream err;
  ::unsetenv("DRAVIK_MACHINE");
  EXPECT_EQ(runMachineCommand({"show"}, ".", out, err), 2);
  EXPECT_EQ(err.str(), std::string("dravik-machine: no machine root: pass --root DIR or set "
                                   "DRAVIK_MACHINE\n") +
                           kUsageLine);
  ::setenv("DRAVIK_MACHINE", machine_.root().c_str(), 1);
  // With --root absent, the root comes from DRAVIK_MACHINE. The variable is removed again right
  // after, so it cannot leak into later tests.
  EXPECT_EQ(runMachineCommand({"thermal", "1"}, ".", out, err), 0);
  ::unsetenv("DRAVIK_MACHINE");
  // state() reads machine_, so a thermal state of 1 here shows the command went to the root named
  // by the variable.
  EXPECT_EQ(state().thermalState, 1);

  std::ostringstream missing;
  // A missing machine is a runtime failure (status 1), not a usage error, and the message ends
  // with the system text for ENOENT.
  EXPECT_EQ(runMachineCommand({"--root", machine_.root() + "/none", "show"}, ".", missing, missing),
            1);
  EXPECT_EQ(missing.str(), "dravik-machine: no machine at " + machine_.root() +
                               "/none: No such file or directory\n");
}

// Every reading of the machine is trusted by root programs: a user may look, not change.
TEST_F(MachineCommandTest, OnlyRootChangesReadings) {
  // The list includes service approve of an unknown plist and install-app from a missing
  // directory. As root, those fail with their own messages, so getting the root message here shows
  // the privilege check runs before any command-specific work.
  const std::vector<std::vector<std::string>> changes = {{"lid", "close"},
                                                         {"battery", "5", "--on-battery"},
                                                         {"console", "502"},
                                                         {"thermal", "0"},
                                                         {"fault", "pmset-hang"},
                                                         {"clock", "advance", "60"},
                                                         {"sleep-disabled", "1"},
                                                         {"service", "approve", "x.plist"},
                                                         {"install-app", "--from", "/nonexistent"}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change[0]);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Each command runs in a forked child so the uid drop cannot touch the test process. setgroups
    // and setgid must come before setuid, because once the uid is 501 the process may no longer
    // change its groups. Exit code 120 marks a failed drop.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(501) != 0 || ::setuid(501) != 0) ::_exit(120);
      std::vector<std::string> args{"--root", machine_.root()};
      args.insert(args.end(), change.begin(), change.end());
      std::ostringstream out;
      std::ostringstream err;
      const int status = runMachineCommand(args, directoryOf(kBuiltMachineProgram), out, err);
      const std::string text = err.str();
      // The child's ostringstream is invisible to the parent, so the error text travels back
      // through the pipe. Exit code 121 marks a failed write.
      if (::write(pipeFds[1], text.data(), text.size()) < 0) ::_exit(121);
      ::_exit(status);
    }
    ::close(pipeFds[1]);
    std::string err;
    char buffer[512];
    // The parent has already closed its write end, so read returns 0 once the child exits and its
    // copy closes.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
      err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Each refusal must be a normal exit with status 1 and exactly the root message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(err, "dravik-machine: changing the simulated machine needs root\n");
  }
  // After every refused change, the state still equals the default machine.
  EXPECT_EQ(toJson(state()), toJson(defaultMachine()));
  // Looking is allowed.
  pid_t pid = ::fork();
  // A non-root "show" exits 0, because reading needs no privilege.
  if (pid == 0) {
    if (::setgid(501) != 0 || ::setuid(501) != 0) ::_exit(120);
    std::ostringstream out;
    ::_exit(runMachineCommand({"--root", machine_.root(), "show"},
                              directoryOf(kBuiltMachineProgram), out, out));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace dravik::platform::sim
