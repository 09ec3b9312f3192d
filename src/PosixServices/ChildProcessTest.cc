/*
 * Exercises runChildProcess against real programs and small /bin/sh scripts written into a fresh
 * temporary directory for each test. The fixture makes and removes that directory, builds requests
 * with a fixed three-entry environment, and reads back process ids that scripts write to files.
 * Tests that kill processes confirm the end through /proc via running() and gone(), since a kill
 * lands asynchronously. The last test forks a caller that runs a tool, kills that caller, and
 * checks that the tool died with it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "PosixServices/ChildProcess.h"

namespace dravik::platform {
namespace {

namespace fs = std::filesystem;
using Ending = ChildProcessResult::Ending;

// True while `pid` runs (a zombie waiting for its reaper counts as gone).
bool running(pid_t pid) {
  // A missing stat file, for a process that is fully gone, yields no line and so counts as not
  // running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The line reads "pid (name) state ...", and the state letter sits two characters past the last
  // ')'. The last ')' is used because the name itself may contain ')' or spaces. For "42 (sleep) S
  // 1 ...", text[close + 2] is 'S', which counts as running.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Polls (with a generous bound) until `pid` is gone; the kill reaches it asynchronously.
bool gone(pid_t pid) {
  // 500 tries of 10 ms bound the wait at about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so afterwards `pattern` holds the path of the created
    // directory.
    char pattern[] = "/tmp/child-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp = pattern;
  }
  // This also removes the scripts and pid files the tests left there.
  void TearDown() override { fs::remove_all(temp); }

  // A /bin/sh script in the temporary directory.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = temp / name;
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change and before any run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all grants read, write and execute to the owner only, which is enough for execve to
    // start the script.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  ChildProcessRequest request(std::string path, std::vector<std::string> arguments = {}) {
    ChildProcessRequest r;
    r.path = std::move(path);
    r.arguments = std::move(arguments);
    // The env test compares against these entries in this exact order.
    r.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "LANG=C"};
    r.timeoutSeconds = 2.0;
    r.graceSeconds = 1.0;
    r.outputLimit = 16384;
    return r;
  }
  // Gives 0 when the file is missing or still empty; the polling loop in ToolDiesWithAKilledCaller
  // relies on that.
  pid_t pidFrom(const std::string& name) {
    std::ifstream in(temp / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  std::string pidFile(const std::string& name) { return (temp / name).string(); }

  fs::path temp;
};

TEST_F(ChildProcessTest, PassesArgumentsAndExactlyTheGivenEnvironment) {
  ::setenv("DRAVIK_CHILD_TEST_LEAK", "1", 1);
  // The variable is set only in this process, so its absence from env's output shows that nothing
  // is inherited.
  auto env = runChildProcess(request("/usr/bin/env"));
  ::unsetenv("DRAVIK_CHILD_TEST_LEAK");
  EXPECT_EQ(env.ending, Ending::kExited);
  EXPECT_EQ(env.exitStatus, 0);
  EXPECT_EQ(env.output, "PATH=/usr/bin:/bin\nLC_ALL=C\nLANG=C\n");

  // echo joins its arguments with single spaces, so the empty argument yields two spaces between
  // "a b" and "c".
  auto echo = runChildProcess(request("/bin/echo", {"a b", "", "c"}));
  EXPECT_EQ(echo.output, "a b  c\n");
  EXPECT_FALSE(echo.outputOverLimit);
  EXPECT_FALSE(echo.outputUnfinished);
}

TEST_F(ChildProcessTest, StandardErrorAndInputGoToTheNullDevice) {
  auto result =
      runChildProcess(request(script("tool", "echo out; echo err >&2; cat; echo \"$0\"\n")));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "out\n" + (temp / "tool").string() + "\n");
}

TEST_F(ChildProcessTest, OnlyStandardDescriptorsAreInherited) {
  auto result = runChildProcess(request("/bin/ls", {"/proc/self/fd"}));
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST_F(ChildProcessTest, ChildLeadsItsOwnProcessGroup) {
  // $$ is the shell's own pid, and that shell is the child itself, since the script is started
  // directly.
  auto result = runChildProcess(request(script("tool", "ps -o pid= -o pgid= -p $$\n")));
  std::istringstream fields(result.output);
  long pid = 0, group = 0;
  fields >> pid >> group;
  EXPECT_NE(pid, 0);
  EXPECT_EQ(pid, group);
  // The child's group must differ from the test process's group.
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST_F(ChildProcessTest, LaunchFailuresAreSystemErrors) {
  try {
    // execve fails in the child, and the report pipe carries ENOENT back as a system_error.
    runChildProcess(request((temp / "missing").string()));
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  const fs::path plain = temp / "plain";
  // The stream creates the file without execute permission, so execve reports EACCES.
  std::ofstream(plain) << "not a program";
  try {
    runChildProcess(request(plain.string()));
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
  }
}

TEST_F(ChildProcessTest, FailedOrSignalledChildIsReportedAndItsOutputNotRead) {
  // "report" is written to the pipe, but a nonzero status means it is never read.
  auto failed = runChildProcess(request(script("tool", "echo report; exit 3\n")));
  EXPECT_EQ(failed.ending, Ending::kExited);
  EXPECT_EQ(failed.exitStatus, 3);
  EXPECT_EQ(failed.output, "");

  // The shell sends SIGTERM to itself, so it ends by a signal rather than an exit.
  auto signalled = runChildProcess(request(script("tool2", "echo report; kill -TERM $$\n")));
  EXPECT_EQ(signalled.ending, Ending::kSignaled);
  EXPECT_EQ(signalled.signal, SIGTERM);
  EXPECT_EQ(signalled.output, "");
}

TEST_F(ChildProcessTest, OutputLimitIsExact) {
  auto r = request(script("tool", "printf %s \"$1\"\n"));
  // With a limit of 10, ten bytes fit exactly, and eleven bytes set outputOverLimit and keep the
  // first ten.
  r.outputLimit = 10;
  r.arguments = {"0123456789"};
  auto fits = runChildProcess(r);
  EXPECT_EQ(fits.output, "0123456789");
  EXPECT_FALSE(fits.outputOverLimit);
  r.arguments = {"0123456789A"};
  auto over = runChildProcess(r);
  EXPECT_TRUE(over.outputOverLimit);
  EXPECT_EQ(over.output, "0123456789");
}

TEST_F(ChildProcessTest, HangingToolIsKilledWithItsGroup) {
  // The tool and its helper both ignore the polite signals; SIGKILL takes them anyway.
  auto r = request(script("tool",
                          "trap '' TERM INT HUP\n"
                          "sleep 60 & echo $! > " +
                              pidFile("helper") +
                              "\n"
                              "echo $$ > " +
                              pidFile("tool") +
                              "\n"
                              "wait\n"));
  // With 0.5 s for the timeout and 0.5 s of grace, runChildProcess should return after about one
  // second.
  r.timeoutSeconds = 0.5;
  r.graceSeconds = 0.5;
  const auto start = std::chrono::steady_clock::now();
  auto result = runChildProcess(r);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.ending, Ending::kTimedOut);
  EXPECT_EQ(result.output, "");
  EXPECT_LT(took, 5.0);  // a hang bound, not a speed check
  // Both processes were in the tool's group, so a single group SIGKILL reaches both.
  EXPECT_TRUE(gone(pidFrom("tool")));
  EXPECT_TRUE(gone(pidFrom("helper")));
}

TEST_F(ChildProcessTest, HelperLeftHoldingThePipeIsKilledAndTheOutputRead) {
  // The background sleep keeps the pipe's writing end open after the tool exits. Only the group
  // kill lets the read see end of file, which outputUnfinished being false confirms.
  auto result = runChildProcess(request(
      script("tool", "sleep 60 & echo $! > " + pidFile("helper") + "\necho 'SleepDisabled 0'\n")));
  EXPECT_EQ(result.ending, Ending::kExited);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "SleepDisabled 0\n");
  EXPECT_FALSE(result.outputUnfinished);
  EXPECT_TRUE(gone(pidFrom("helper")));
}

TEST_F(ChildProcessTest, EscapedHelperHoldingThePipeDoesNotBlockTheReader) {
  // setsid takes the helper out of the group, beyond the kill: the read gives up after the
  // grace time with what came.
  auto r = request(script("tool", "setsid sh -c 'echo $$ > " + pidFile("helper") +
                                      "; exec sleep 60' &\n"
                                      "while [ ! -s " +
                                      pidFile("helper") +
                                      " ]; do sleep 0.01; done\n"
                                      "echo partial\n"));
  // This grace time is also how long the read waits for an end of file that never comes.
  r.graceSeconds = 0.3;
  auto result = runChildProcess(r);
  EXPECT_EQ(result.ending, Ending::kExited);
  EXPECT_EQ(result.output, "partial\n");
  EXPECT_TRUE(result.outputUnfinished);
  const pid_t helper = pidFrom("helper");
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
}

TEST_F(ChildProcessTest, ToolWritingMoreThanThePipeHoldsEndsAsATimeOut) {
  // A million bytes exceed what the pipe holds, so head blocks in write until the time-out kills
  // it.
  auto r =
      request(script("tool", "echo $$ > " + pidFile("tool") + "\nhead -c 1000000 /dev/zero\n"));
  r.timeoutSeconds = 0.5;
  r.graceSeconds = 0.5;
  auto result = runChildProcess(r);
  EXPECT_EQ(result.ending, Ending::kTimedOut);
  EXPECT_TRUE(gone(pidFrom("tool")));
}

}  // namespace
}  // namespace dravik::platform

namespace dravik::platform {
namespace {

// A tool must not outlive a caller that is killed while it runs: a late change by an
// orphaned tool could undo what the restarted caller has restored.
TEST_F(ChildProcessTest, ToolDiesWithAKilledCaller) {
  // The marker appears only if the tool survives its three-second sleep.
  const std::string marker = (temp / "changed").string();
  auto r =
      request(script("tool", "echo $$ > " + pidFile("tool") + "\nsleep 3\ntouch " + marker + "\n"));
  // A thirty-second limit means that only the caller's death can end the tool before it touches
  // the marker.
  r.timeoutSeconds = 30.0;
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // The forked caller runs the tool and leaves with _exit, so the test runner's cleanup does not
    // run twice.
    runChildProcess(r);
    ::_exit(0);
  }
  // Waits up to about five seconds for the tool to record its pid.
  for (int i = 0; i < 500 && pidFrom("tool") <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pidFrom("tool"), 0);
  // The tool's parent is the caller, so killing the caller must trigger the tool's parent-death
  // SIGKILL.
  const pid_t tool = pidFrom("tool");
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  EXPECT_TRUE(gone(tool)) << "the tool outlived its caller";
  EXPECT_FALSE(fs::exists(marker)) << "the orphaned tool finished its change";
}

}  // namespace
}  // namespace dravik::platform
