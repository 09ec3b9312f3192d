// Code injected into a signed client, end to end against the real daemon: a client traced
// after it was accepted is cut off at its next message (and its session ends), and a signed
// client running a library its user preloaded, or whose connecting thread alone is held by a
// tracer of its user's, is refused at once, with a line in the daemon's log.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/daemon/DaemonHarness.h"

namespace quellan::e2e {
namespace {

constexpr const char* kNotReachable = "请先安装并授权Quellan兼容组件";

// The one child of this test running as the console user: the client.
pid_t consoleUserChild() {
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool child = false, user = false;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string name;
      long value = -1;
      fields >> name >> value;
      if (name == "PPid:") child = value == ::getpid();
      if (name == "Uid:") user = value == kConsoleUid;
    }
    if (child && user) found = pid;
  }
  ::closedir(proc);
  return found;
}

class DaemonInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    machine = std::make_unique<TestMachine>();
    daemon = std::make_unique<DaemonProcess>(*machine);
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }

  std::unique_ptr<TestMachine> machine;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonInjectionTest, ClientTracedAfterItWasAcceptedIsCutOffAndItsSessionEnds) {
  ClientProcess client(*machine);
  ASSERT_EQ(client.send("begin 0"), "ok") << daemon->log();
  ASSERT_TRUE(machine->sleepDisabled());
  const pid_t pid = consoleUserChild();
  ASSERT_GT(pid, 0);

  // Attached as its user would (the test is root, which the user is not; a user cannot
  // attach to a non-dumpable client at all).
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
  EXPECT_EQ(client.send("renew"), std::string("fail ") + kNotReachable);
  EXPECT_TRUE(waitUntil([&] { return !machine->sleepDisabled() && !machine->journalExists(); }))
      << daemon->log();
}

TEST_F(DaemonInjectionTest, ClientRunningALibraryItsUserPreloadedIsRefused) {
  // A directory of the user's, holding the library and a launcher that preloads it.
  const std::string dir = machine->root() + "/Users/attacker";
  std::filesystem::create_directories(dir);
  const std::string library = dir + "/inject.so";
  std::filesystem::copy_file(DRAVIK_INJECTION_LIBRARY, library);
  const std::string launcher = dir + "/launch";
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\n"
        << "export LD_PRELOAD=" << library << "\n"
        << "export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0\n"
        << "exec " << machine->install(probeProgram()) << "\n";
  }
  for (const std::string& path : {dir, library, launcher}) {
    ASSERT_EQ(::chown(path.c_str(), kConsoleUid, kConsoleUid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  ClientProcess injected(*machine, launcher);
  EXPECT_EQ(injected.send("begin 0"), std::string("fail ") + kNotReachable);
  EXPECT_FALSE(machine->sleepDisabled());
  // One line in the daemon's log says who was refused and why.
  EXPECT_NE(daemon->log().find("refused a connection: uid 501, pid "), std::string::npos)
      << daemon->log();
  EXPECT_NE(daemon->log().find(": unprotected process (foreign code)"), std::string::npos)
      << daemon->log();

  // The same program without the library is accepted.
  ClientProcess plain(*machine);
  EXPECT_EQ(plain.send("status"), "status 0 0") << daemon->log();
}

// The user's unsigned program starts the signed client under ptrace and, when a thread other
// than the main one calls connect(), lets go of every other thread: the process as a whole
// (its main thread's status) shows no tracer while the thread that talks to the daemon is held.
TEST_F(DaemonInjectionTest, ClientWhoseConnectingThreadAloneIsTracedIsRefused) {
  const std::string dir = machine->root() + "/Users/attacker";
  std::filesystem::create_directories(dir);
  const std::string attacker = dir + "/attacker";
  std::filesystem::copy_file(DRAVIK_GUEST_ATTACK_PROGRAM, attacker);
  const std::string launcher = dir + "/launch";
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\n"
        << "exec " << attacker << " trace-connect " << machine->install(probeProgram()) << "\n";
  }
  for (const std::string& path : {dir, attacker, launcher}) {
    ASSERT_EQ(::chown(path.c_str(), kConsoleUid, kConsoleUid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  ClientProcess held(*machine, launcher);
  EXPECT_EQ(held.send("begin 0"), std::string("fail ") + kNotReachable);
  EXPECT_FALSE(machine->sleepDisabled());
  EXPECT_NE(daemon->log().find(": unprotected process (traced thread)"), std::string::npos)
      << daemon->log();
}

}  // namespace
}  // namespace quellan::e2e
