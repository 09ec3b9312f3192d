// Running processes that their own user could have changed are refused: dumpable ones,
// traced ones, and ones running code from files others may write. The hostile user is
// played by a child switched to another uid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "CodeIdentity/TestIdentity.h"

namespace dravik::platform {
namespace {

constexpr uid_t kUser = 501;
constexpr const char* kTeamRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7TX2KM9RZ\"";

class GuestIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The user runs programs from here.
    ASSERT_EQ(::chmod(ids.dir().c_str(), 0755), 0);
    program = ids.signedProgram("client", "dravik");
    ASSERT_EQ(signing.createRequirement(kTeamRequirement, &requirement), kCodeSigningOk);
  }

  // A copy of the preload library owned by `owner` with `mode`.
  std::string preloadLibrary(const std::string& name, uid_t owner, mode_t mode) {
    const std::string path = ids.dir() + "/" + name;
    std::filesystem::copy_file(DRAVIK_IDENTITY_TEST_PRELOAD, path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  OSStatus check(const RunningProgram& running) {
    std::shared_ptr<Code> code;
    if (OSStatus status = signing.copyGuestWithPid(running.pid(), &code)) return status;
    return signing.checkValidity(*code, 0, requirement.get());
  }

  TestIdentities ids;
  SodiumCodeSigning signing{ids.anchorPublicKey()};
  std::shared_ptr<const Requirement> requirement;
  std::string program;
};

TEST_F(GuestIntegrityTest, ProcessesTheirUserCouldHaveChangedAreRefused) {
  // A sanitizer runtime must not insist on coming first: the preloaded library does.
  const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
  const std::string usersLibrary = preloadLibrary("users.so", kUser, 0755);
  const std::string rootsLibrary = preloadLibrary("roots.so", 0, 0755);
  const std::string looseLibrary = preloadLibrary("loose.so", 0, 0777);
  struct Case {
    const char* name;
    uid_t uid;
    const char* mode;
    std::vector<std::string> environment;
    OSStatus expected;
  };
  const std::vector<Case> cases = {
      {"protected client", kUser, "protected-wait", {}, kCodeSigningOk},
      {"dumpable client", kUser, "dumpable-wait", {}, kCodeSigningGuestUnprotected},
      {"library of the user preloaded",
       kUser,
       "protected-wait",
       {"LD_PRELOAD=" + usersLibrary, asan},
       kCodeSigningGuestUnprotected},
      {"library others may write preloaded",
       kUser,
       "protected-wait",
       {"LD_PRELOAD=" + looseLibrary, asan},
       kCodeSigningGuestUnprotected},
      {"root's library preloaded",
       kUser,
       "protected-wait",
       {"LD_PRELOAD=" + rootsLibrary, asan},
       kCodeSigningOk},
      {"executable memory of its own", kUser, "code-in-memory", {}, kCodeSigningGuestUnprotected},
      {"code written after it was mapped", kUser, "patched-code", {}, kCodeSigningGuestUnprotected},
      // No user can change a process that runs as root.
      {"dumpable root process", 0, "dumpable-wait", {}, kCodeSigningOk},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.uid = c.uid;
    options.environment = c.environment;
    options.awaitReady = true;
    RunningProgram running(program, {c.mode}, options);
    EXPECT_EQ(check(running), c.expected) << c.name;
  }
}

// Checked again at every check of the same process, as the service does before each message.
TEST_F(GuestIntegrityTest, AProcessTracedAfterItWasAcceptedIsRefusedFromThenOn) {
  RunOptions options;
  options.uid = kUser;
  options.awaitReady = true;
  RunningProgram running(program, {"protected-wait"}, options);
  std::shared_ptr<Code> code;
  ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
  ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);

  // Attached without stopping it; the process is killed (and so let go) at the end.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, running.pid(), nullptr, nullptr), 0);
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningGuestUnprotected);
}

// Why a client makes itself non-dumpable: its own user can then no longer open its memory.
TEST_F(GuestIntegrityTest, AProtectedProcessesMemoryIsClosedToItsUser) {
  auto userOpensMemory = [](pid_t pid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
      const std::string path = "/proc/" + std::to_string(pid) + "/mem";
      ::_exit(::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  RunOptions options;
  options.uid = kUser;
  options.awaitReady = true;
  RunningProgram dumpable(program, {"dumpable-wait"}, options);
  RunningProgram protectedProgram(program, {"protected-wait"}, options);
  EXPECT_EQ(userOpensMemory(dumpable.pid()), 0);
  EXPECT_EQ(userOpensMemory(protectedProgram.pid()), 1);
}

}  // namespace
}  // namespace dravik::platform
