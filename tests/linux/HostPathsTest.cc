// The choice of machine and the paths that follow it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "LocalService/Frame.h"
#include "Platform/MachineRoot.h"

namespace dravik::platform {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HostPathsTest : public ::testing::Test {
 protected:
  void TearDown() override { useHostBackend(HostBackend::kSimulatedMacBook); }
};

TEST_F(HostPathsTest, TheMachineVariableChoosesTheSimulatorAndItsAbsenceTheLinuxHost) {
  struct Case {
    std::optional<std::string> machine;
    HostBackend expected;
  };
  for (const Case& c : {Case{std::nullopt, HostBackend::kLinux}, Case{"", HostBackend::kLinux},
                        Case{"/tmp/mac", HostBackend::kSimulatedMacBook}}) {
    ScopedVariable machine("DRAVIK_MACHINE", c.machine);
    EXPECT_EQ(chooseHostBackend(), c.expected) << c.machine.value_or("(unset)");
  }
}

TEST_F(HostPathsTest, LinuxPathsLieBelowTheLinuxRoot) {
  struct Case {
    std::optional<std::string> root;
    std::string expected;
  };
  for (const Case& c :
       {Case{std::nullopt, "/var/lib/dravik"}, Case{"/", "/var/lib/dravik"},
        Case{"/tmp/l", "/tmp/l/var/lib/dravik"}, Case{"/tmp/l//", "/tmp/l/var/lib/dravik"}}) {
    ScopedVariable root("DRAVIK_LINUX_ROOT", c.root);
    EXPECT_EQ(linuxPath(kLinuxJournalDirectory), c.expected) << c.root.value_or("(unset)");
  }
}

// The lock lies in the runtime directory beside the socket, which the unit lets the daemon
// write; the journal's parent (/var/lib) is read-only to it.
TEST_F(HostPathsTest, TheDaemonLockLiesInTheRuntimeDirectory) {
  ScopedVariable root("DRAVIK_LINUX_ROOT", "/tmp/l");
  EXPECT_EQ(linuxPath(kLinuxDaemonLockPath), "/tmp/l/run/dravik/daemon.lock");
  EXPECT_EQ(std::string(kLinuxDaemonLockPath), std::string(kLinuxSocketDirectory) + "/daemon.lock");
}

TEST_F(HostPathsTest, TheSocketFollowsTheChosenBackend) {
  ScopedVariable machine("DRAVIK_MACHINE", "/tmp/mac");
  ScopedVariable root("DRAVIK_LINUX_ROOT", "/tmp/l");
  // Until a program chooses, and on the simulator, the machine root's path; the Linux
  // root is not looked at.
  EXPECT_EQ(serviceSocketPath("a.b"), "/tmp/mac/var/run/a.b.sock");
  useHostBackend(HostBackend::kSimulatedMacBook);
  EXPECT_EQ(serviceSocketPath("a.b"), "/tmp/mac/var/run/a.b.sock");
  // On the Linux host the simulator's root is not looked at.
  useHostBackend(HostBackend::kLinux);
  EXPECT_EQ(serviceSocketPath("a.b"), "/tmp/l/run/dravik/a.b.sock");
  ScopedVariable noRoot("DRAVIK_LINUX_ROOT", std::nullopt);
  EXPECT_EQ(serviceSocketPath("a.b"), "/run/dravik/a.b.sock");
}

}  // namespace
}  // namespace dravik::platform
