// Running processes that their own user could have changed are refused: dumpable ones,
// traced ones, and ones running code from files others may write. The hostile user is
// played by a child switched to another uid.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/GuestIntegrity.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "CodeIdentity/TestIdentity.h"

namespace dravik::platform {
namespace {

constexpr uid_t kUser = 501;
constexpr const char* kTeamRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7TX2KM9RZ\"";

// The child of `parent` (the process it started), or -1.
pid_t childOf(pid_t parent) {
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0 && std::atol(line.c_str() + 5) == parent) found = pid;
    }
  }
  ::closedir(proc);
  return found;
}

std::string statusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return line;
  }
  return "";
}

std::string readStatus(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::stringstream all;
  all << status.rdbuf();
  return all.str();
}

// 0 when uid 501 can open the memory of `pid` for writing, 1 when it cannot.
int userOpensMemory(pid_t pid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    ::_exit(::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `uid` may make a user namespace here; when not, why.
bool userNamespacesAllowed(uid_t uid, std::string* why) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    int error = 0;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      error = errno;
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      error = errno;
    }
    [[maybe_unused]] auto n = ::write(pipeFds[1], &error, sizeof error);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int error = -1;
  if (::read(pipeFds[0], &error, sizeof error) != sizeof error) error = -1;
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  if (error == 0) return true;
  std::ifstream limit("/proc/sys/user/max_user_namespaces");
  std::string max = "?";
  limit >> max;
  *why = "the kernel refuses user and pid namespaces to uid " + std::to_string(uid) + " (" +
         (error > 0 ? std::strerror(error) : "no answer") + "; user.max_user_namespaces=" + max +
         ")";
  return false;
}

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

  OSStatus check(const RunningProgram& running) { return check(running.pid()); }
  OSStatus check(pid_t pid) {
    std::shared_ptr<Code> code;
    if (OSStatus status = signing.copyGuestWithPid(pid, &code)) return status;
    return signing.checkValidity(*code, 0, requirement.get());
  }

  // The attack program, where the user may run it, holding `mode` of the signed client.
  std::unique_ptr<RunningProgram> heldClient(const std::string& how, const std::string& mode) {
    const std::string attacker = ids.dir() + "/attacker";
    if (!std::filesystem::exists(attacker)) {
      std::filesystem::copy_file(DRAVIK_GUEST_ATTACK_PROGRAM, attacker);
      EXPECT_EQ(::chmod(attacker.c_str(), 0755), 0);
    }
    RunOptions options;
    options.uid = kUser;
    options.awaitReady = true;
    return std::make_unique<RunningProgram>(attacker, std::vector<std::string>{how, program, mode},
                                            options);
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

// The small signature is read before the process: a program that is not signed, or whose
// signing cannot meet the requirement whatever its hash, is refused for that, before its
// threads and mappings (which its user may multiply to make each judgement costly) are read.
// Each of these runs dumpable, which a judgement of the process would refuse first.
TEST_F(GuestIntegrityTest, CodeThatCannotMeetTheRequirementIsRefusedBeforeItsProcessIsRead) {
  const struct {
    const char* name;
    std::string program;
    OSStatus expected;
  } cases[] = {
      {"not signed", ids.copyProgram("unsigned-client"), kCodeSigningUnsigned},
      {"signed by another team",
       ids.signedProgram("other-team-client", "dravik",
                         TestIdentities::Signer::ofTeam("OTHERTEAM1")),
       kCodeSigningRequirementFailed},
  };
  RunOptions protectedClient;
  protectedClient.uid = kUser;
  protectedClient.awaitReady = true;
  RunningProgram judged(program, {"protected-wait"}, protectedClient);
  ASSERT_EQ(check(judged), kCodeSigningOk);  // the last judgement on this thread held
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(c.program.c_str(), 0755), 0) << c.name;
    RunOptions options;
    options.uid = kUser;
    options.awaitReady = true;
    RunningProgram running(c.program, {"dumpable-wait"}, options);
    EXPECT_EQ(check(running), c.expected) << c.name;
    EXPECT_EQ(lastGuestProblem(), GuestProblem::kNone) << c.name << ": the process was read";
  }
}

// Checked again at every check of the same process, as the service does before each message:
// through the kernel's ptrace events where the checks use them, and by reading every
// thread's tracer where they do not.
TEST_F(GuestIntegrityTest, AProcessTracedAfterItWasAcceptedIsRefusedFromThenOn) {
  for (const bool events : {true, false}) {
    useTracerEvents(events);
    RunOptions options;
    options.uid = kUser;
    options.awaitReady = true;
    RunningProgram running(program, {"protected-wait"}, options);
    std::shared_ptr<Code> code;
    ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);

    // Attached without stopping it; the process is killed (and so let go) at the end.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, running.pid(), nullptr, nullptr), 0);
    EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningGuestUnprotected)
        << (events ? "with" : "without") << " ptrace events";
    EXPECT_EQ(lastGuestProblem(), GuestProblem::kTracedThread);
  }
  useTracerEvents(true);
}

// Why the checks after acceptance need to see root's tracers only: the client is not
// dumpable and lives in the daemon's user namespace, so its own user's attach fails on
// every thread (while the same user attaches to a dumpable program of theirs at once).
TEST_F(GuestIntegrityTest, AfterAcceptanceItsUserCannotAttachToAClient) {
  // The errno of the first failed PTRACE_SEIZE of the user's on a thread of `pid`, or 0.
  auto userAttaches = [](pid_t pid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(100);
      const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
      DIR* dir = ::opendir(tasks.c_str());
      if (dir == nullptr) ::_exit(101);
      int threads = 0;
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++threads;
        if (::ptrace(PTRACE_SEIZE, std::atoi(entry->d_name), nullptr, nullptr) != 0) ::_exit(errno);
      }
      ::_exit(threads == 2 ? 0 : 102);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  RunOptions options;
  options.uid = kUser;
  options.awaitReady = true;

  RunningProgram dumpable(program, {"dumpable-thread-wait"}, options);
  EXPECT_EQ(userAttaches(dumpable.pid()), 0) << "the user's tracer could not attach at all";

  RunningProgram running(program, {"protected-thread-wait"}, options);
  std::shared_ptr<Code> code;
  ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
  ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
  EXPECT_EQ(userAttaches(running.pid()), EPERM);
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
}

// After a process was judged whole, later checks read only what can change it; each of
// these changes, made after acceptance, still brings a refusal at the next check.
TEST_F(GuestIntegrityTest, ChangesAfterAcceptanceAreSeenAtTheNextCheck) {
  RunOptions options;
  options.uid = kUser;
  options.awaitReady = true;
  std::shared_ptr<Code> code;

  // Code written through a descriptor of /proc/<pid>/mem (one its user kept from before the
  // process made itself non-dumpable; written here by root): the same byte, so only the
  // page's new anonymous copy tells.
  {
    RunningProgram running(program, {"protected-wait"}, options);
    ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    std::ifstream maps("/proc/" + std::to_string(running.pid()) + "/maps");
    std::string line;
    unsigned long start = 0;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      if (perms.size() == 4 && perms[2] == 'x' && line.find(program) != std::string::npos) {
        start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        break;
      }
    }
    ASSERT_NE(start, 0u);
    const int memory =
        ::open(("/proc/" + std::to_string(running.pid()) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(memory, 0);
    unsigned char byte = 0;
    ASSERT_EQ(::pread(memory, &byte, 1, static_cast<off_t>(start)), 1);
    ASSERT_EQ(::pwrite(memory, &byte, 1, static_cast<off_t>(start)), 1);
    ::close(memory);
    EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningGuestUnprotected);
    EXPECT_EQ(lastGuestProblem(), GuestProblem::kPatchedCode);
  }

  // The same program exec'ed again, its new code written before it made itself non-dumpable
  // (as its user could through a descriptor opened in that moment): same file, same sizes,
  // same threads, non-dumpable again; only the address space differs from the judged one.
  {
    RunningProgram running(program, {"exec-on-input", "patched-code"}, options);
    ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    running.send('x');
    const std::string proc = "/proc/" + std::to_string(running.pid());
    ASSERT_TRUE(waitUntil([&] {
      std::ifstream cmdline(proc + "/cmdline");
      std::stringstream all;
      all << cmdline.rdbuf();
      struct stat status;
      return all.str().find("patched-code") != std::string::npos &&
             ::stat((proc + "/status").c_str(), &status) == 0 && status.st_uid == 0 &&
             statusLine(running.pid(), "State").find("S (sleeping)") != std::string::npos;
    }));
    EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningGuestUnprotected);
    EXPECT_EQ(lastGuestProblem(), GuestProblem::kPatchedCode);
  }

  // The process made dumpable again after acceptance (by itself: nothing else can), which
  // would let its user attach to it and open its memory.
  {
    RunningProgram running(program, {"dumpable-on-input"}, options);
    ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    running.send('x');
    ASSERT_TRUE(waitUntil([&] {
      struct stat status;
      return ::stat(("/proc/" + std::to_string(running.pid()) + "/status").c_str(), &status) == 0 &&
             status.st_uid == kUser;
    }));
    EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningGuestUnprotected);
    EXPECT_EQ(lastGuestProblem(), GuestProblem::kDumpable);
  }

  // A library of the user's loaded after acceptance (by the program itself, as a library
  // named by its environment would be).
  {
    const std::string library = preloadLibrary("late.so", kUser, 0755);
    RunningProgram running(program, {"dlopen-on-input", library}, options);
    ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    running.send('x');
    ASSERT_TRUE(waitUntil([&] {
      std::ifstream maps("/proc/" + std::to_string(running.pid()) + "/maps");
      std::stringstream all;
      all << maps.rdbuf();
      return all.str().find(library) != std::string::npos;
    }));
    EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningGuestUnprotected);
    EXPECT_EQ(lastGuestProblem(), GuestProblem::kForeignCode);
  }

  // The program's file changed after acceptance (its modification time moved, as its owner
  // may move it and as a write would on a file system that lets a running program be
  // written): the next check judges the process whole and reads and hashes the file again.
  {
    RunningProgram running(program, {"protected-wait"}, options);
    ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    ASSERT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    const std::uint64_t hashed = SodiumCodeSigning::programsHashed();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
    EXPECT_EQ(SodiumCodeSigning::programsHashed(), hashed + 1) << "the changed file was not read";
  }
}

// A tracer that lets go of the main thread and holds another: the process as a whole shows
// no tracer, one of its threads does.
TEST_F(GuestIntegrityTest, AClientWithOneThreadTracedIsRefused) {
  auto attacker = heldClient("trace-thread", "protected-thread-wait");
  const pid_t client = childOf(attacker->pid());
  ASSERT_GT(client, 0);
  EXPECT_EQ(statusLine(client, "TracerPid"), "TracerPid:\t0");
  EXPECT_EQ(check(client), kCodeSigningGuestUnprotected);
  EXPECT_EQ(lastGuestProblem(), GuestProblem::kTracedThread);
}

// A client started in a user namespace of its user's own (mapping only the user's ids) and
// a pid namespace: non-dumpable, its /proc files show root as their owner, yet the
// namespace's owner may trace it.
TEST_F(GuestIntegrityTest, AClientInAUserNamespaceOfItsUsersIsRefused) {
  std::string why;
  if (!userNamespacesAllowed(kUser, &why)) GTEST_SKIP() << why;
  auto attacker = heldClient("namespaces", "protected-wait");
  const pid_t client = childOf(attacker->pid());
  ASSERT_GT(client, 0);
  struct stat status;
  ASSERT_EQ(::stat(("/proc/" + std::to_string(client) + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(check(client), kCodeSigningGuestUnprotected);
  EXPECT_EQ(lastGuestProblem(), GuestProblem::kOtherNamespace);
}

// Why a client makes itself non-dumpable: its own user can then no longer open its memory.
TEST_F(GuestIntegrityTest, AProtectedProcessesMemoryIsClosedToItsUser) {
  RunOptions options;
  options.uid = kUser;
  options.awaitReady = true;
  RunningProgram dumpable(program, {"dumpable-wait"}, options);
  RunningProgram protectedProgram(program, {"protected-wait"}, options);
  EXPECT_EQ(userOpensMemory(dumpable.pid()), 0);
  EXPECT_EQ(userOpensMemory(protectedProgram.pid()), 1);
  EXPECT_FALSE(closedSinceExec(readStatus(protectedProgram.pid()), 0));
}

// A copy installed set-group-ID is closed from its exec on, before any code of its own runs:
// this one never makes itself non-dumpable, and its user could not open its memory at any
// moment, so its checks after acceptance need not look for written code.
TEST_F(GuestIntegrityTest, ASetGroupIdClientIsClosedToItsUserFromItsStart) {
  struct statvfs mount {};
  ASSERT_EQ(::statvfs(ids.dir().c_str(), &mount), 0);
  if (mount.f_flag & ST_NOSUID) GTEST_SKIP() << ids.dir() << " is on a nosuid mount";
  std::ifstream setting("/proc/sys/fs/suid_dumpable");
  int suidDumpable = -1;
  setting >> suidDumpable;
  if (suidDumpable == 1)
    GTEST_SKIP() << "fs.suid_dumpable is 1: the kernel leaves such processes dumpable";
  RunOptions options;
  options.uid = kUser;
  options.awaitReady = true;
  const std::string setGroupId = ids.dir() + "/client-setgid";
  std::filesystem::copy_file(program, setGroupId);
  std::filesystem::copy_file(program + ".sig", setGroupId + ".sig");
  ASSERT_EQ(::chown(setGroupId.c_str(), 0, kUser + 1), 0);
  ASSERT_EQ(::chmod(setGroupId.c_str(), 02755), 0);
  RunningProgram closed(setGroupId, {"dumpable-wait"}, options);
  EXPECT_EQ(userOpensMemory(closed.pid()), 1);
  EXPECT_TRUE(closedSinceExec(readStatus(closed.pid()), suidDumpable));
  std::shared_ptr<Code> code;
  ASSERT_EQ(signing.copyGuestWithPid(closed.pid(), &code), kCodeSigningOk);
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement.get()), kCodeSigningOk);
}

// Only an exec that changed the process's ids, on a machine that does not make such
// processes dumpable, and a process without capabilities (with which it could have changed
// its ids later, after its user opened its memory) count as closed since the exec.
TEST(ClosedSinceExecTest, OnlyAnIdChangingExecWithoutCapabilitiesCounts) {
  const std::string none =
      "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
      "CapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n"
      "CapAmb:\t0000000000000000\n";
  auto status = [](const char* uids, const char* gids, const std::string& caps) {
    return std::string("Name:\tclient\nUid:\t") + uids + "\nGid:\t" + gids + "\n" + caps;
  };
  struct Case {
    const char* name;
    std::string status;
    int suidDumpable;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"set-group-ID exec", status("501\t501\t501\t501", "501\t502\t502\t502", none), 0, true},
      {"set-user-ID exec", status("501\t0\t0\t0", "501\t501\t501\t501", none), 0, true},
      {"fs.suid_dumpable 2 (root only)", status("501\t501\t501\t501", "501\t502\t502\t502", none),
       2, true},
      {"plain exec", status("501\t501\t501\t501", "501\t501\t501\t501", none), 0, false},
      {"ids changed back to the real ones",
       status("501\t501\t501\t501", "501\t501\t501\t502", none), 0, false},
      {"fs.suid_dumpable 1 (every process dumpable)",
       status("501\t501\t501\t501", "501\t502\t502\t502", none), 1, false},
      {"fs.suid_dumpable unread", status("501\t501\t501\t501", "501\t502\t502\t502", none), -1,
       false},
      {"permitted capability",
       status("501\t501\t501\t501", "501\t502\t502\t502",
              "CapPrm:\t0000000000000040\nCapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n"),
       0, false},
      {"ambient capability",
       status("501\t501\t501\t501", "501\t502\t502\t502",
              "CapPrm:\t0000000000000040\nCapEff:\t0000000000000040\nCapAmb:\t0000000000000040\n"),
       0, false},
      {"capabilities not shown", status("501\t501\t501\t501", "501\t502\t502\t502", ""), 0, false},
      {"ids not shown", "Name:\tclient\n" + none, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(closedSinceExec(c.status, c.suidDumpable), c.closed) << c.name;
}

}  // namespace
}  // namespace dravik::platform
