/*
 * Exercises SodiumCodeSigning end to end on programs that TestIdentities signs in a scratch
 * directory, trusted through the anchor key it supplies. Programs on disk go through
 * createStaticCodeWithPath and then checkStaticValidity. Running ones are started with
 * RunningProgram, looked up by pid or pidfd and judged with checkValidity; a byte sent to a
 * "wait-exec" child makes it exec its second argument, and closing its input lets it end. Each
 * test expects one exact status, so reordering the checks (size before signature, strict file
 * checks before parsing) shows up as a different status. Two tests need root and skip otherwise.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "CodeIdentity/TestIdentity.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

// Needs both an anchored certificate and the team that TestSigner uses by default. Programs signed
// under another anchor or another team fail it, while identifier-only requirements still hold for
// them.
constexpr const char* kTeamRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7TX2KM9RZ\"";

// ids is declared before signing, so it is constructed first and its anchor key exists when
// signing is built from ids.anchorPublicKey().
class SodiumCodeSigningTest : public ::testing::Test {
 protected:
  // A compile failure is recorded together with the requirement text but does not stop the test.
  // The pointer handed back is whatever createRequirement left, which is null in the syntax-error
  // case shown in BadArgumentsAreRefused.
  std::shared_ptr<const Requirement> requirement(const std::string& text) {
    std::shared_ptr<const Requirement> compiled;
    EXPECT_EQ(signing.createRequirement(text, &compiled), kCodeSigningOk) << text;
    return compiled;
  }
  // Strict validation is the default here; pass 0 to test the loose path. A failure from
  // createStaticCodeWithPath, such as kCodeSigningIoError for a missing path, is returned
  // unchanged, so callers see which stage refused.
  OSStatus checkPath(const std::string& path, const std::string& text,
                     std::uint32_t flags = CodeSigning::kStrictValidate) {
    std::shared_ptr<StaticCode> code;
    if (OSStatus status = signing.createStaticCodeWithPath(path, &code)) return status;
    return signing.checkStaticValidity(*code, flags, requirement(text).get());
  }
  // On failure this records the error and returns null, which is why callers ASSERT_TRUE the
  // result before dereferencing it.
  std::shared_ptr<Code> guest(pid_t pid) {
    std::shared_ptr<Code> code;
    EXPECT_EQ(signing.copyGuestWithPid(pid, &code), kCodeSigningOk);
    return code;
  }
  // Gives the text placed inside cdhash H"..." requirements that pin one exact program.
  static std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    return toHex(bytes.data(), bytes.size());
  }

  TestIdentities ids;
  SodiumCodeSigning signing{ids.anchorPublicKey()};
};

TEST_F(SodiumCodeSigningTest, SignedProgramSatisfiesItsRequirements) {
  const std::string program = ids.signedProgram("client", "dravik");
  EXPECT_EQ(checkPath(program, kTeamRequirement), kCodeSigningOk);
  EXPECT_EQ(checkPath(program, "identifier \"dravik\""), kCodeSigningOk);
  EXPECT_EQ(checkPath(program, "identifier \"dravik.agent\""), kCodeSigningRequirementFailed);
  // A requirement on a leaf field that the test signer does not set evaluates to a failed
  // requirement, not a syntax error.
  EXPECT_EQ(checkPath(program, "certificate leaf[field.1.2.840.113635.100.6.1.9] exists"),
            kCodeSigningRequirementFailed);

  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(signing.createStaticCodeWithPath(program, &code), kCodeSigningOk);
  SigningInformation info;
  ASSERT_EQ(signing.copySigningInformation(*code, CodeSigning::kSigningInformation, &info),
            kCodeSigningOk);
  EXPECT_EQ(info.identifier, "dravik");
  EXPECT_EQ(info.teamIdentifier, "Q7TX2KM9RZ");
  // The unique hash is 20 bytes, and it is the value that the pinning requirement below is built
  // from.
  ASSERT_TRUE(info.unique);
  ASSERT_EQ(info.unique->size(), 20u);
  // The pinning requirement built from the hash holds for exactly this program.
  EXPECT_EQ(checkPath(program, "cdhash H\"" + hexOf(*info.unique) + "\"", 0), kCodeSigningOk);
}

TEST_F(SodiumCodeSigningTest, RefusalsOfProgramsOnDisk) {
  const std::string unsignedProgram = ids.copyProgram("unsigned");
  // A plain copy has no .sig beside it, so it is reported as unsigned rather than invalid.
  EXPECT_EQ(checkPath(unsignedProgram, kTeamRequirement), kCodeSigningUnsigned);

  const std::string otherAnchor =
      ids.signedProgram("other-anchor", "dravik", TestSigner::ofOtherAnchor());
  // The signature still verifies: only the anchor clause fails, as the identifier-only check on
  // the next line shows.
  EXPECT_EQ(checkPath(otherAnchor, kTeamRequirement), kCodeSigningRequirementFailed);
  EXPECT_EQ(checkPath(otherAnchor, "identifier \"dravik\""), kCodeSigningOk);

  const std::string otherTeam =
      ids.signedProgram("other-team", "dravik", TestSigner::ofTeam("OTHERTEAM1"));
  EXPECT_EQ(checkPath(otherTeam, kTeamRequirement), kCodeSigningRequirementFailed);

  const std::string changed = ids.signedProgram("changed", "dravik");
  // Appending bytes changes the program's hash, so the signature no longer matches it.
  std::ofstream(changed, std::ios::app) << "patched";
  EXPECT_EQ(checkPath(changed, kTeamRequirement), kCodeSigningCodeModified);
  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(signing.createStaticCodeWithPath(changed, &code), kCodeSigningOk);
  SigningInformation info;
  // Signing information is refused for a mismatched file, and no identifier is filled in.
  EXPECT_EQ(signing.copySigningInformation(*code, 0, &info), kCodeSigningCodeModified);
  EXPECT_FALSE(info.identifier);

  const std::string garbled = ids.signedProgram("garbled", "dravik");
  // Truncated JSON is refused as an invalid signature, not as an I/O error.
  std::ofstream(garbled + ".sig", std::ios::trunc) << "{\"format\":";
  EXPECT_EQ(checkPath(garbled, kTeamRequirement), kCodeSigningSignatureInvalid);

  // A signature moved to another program names the wrong hash.
  const std::string first = ids.signedProgram("first", "dravik", {}, "1");
  const std::string second = ids.signedProgram("second", "dravik", {}, "2");
  std::filesystem::copy_file(first + ".sig", second + ".sig",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(checkPath(second, kTeamRequirement), kCodeSigningCodeModified);

  // A missing path fails as soon as static code is created.
  EXPECT_EQ(signing.createStaticCodeWithPath(ids.dir() + "/missing", &code), kCodeSigningIoError);
  // A directory given as the program is also refused with the I/O status, at whichever stage
  // checkPath reaches.
  EXPECT_EQ(checkPath(ids.dir(), kTeamRequirement), kCodeSigningIoError);
}

TEST_F(SodiumCodeSigningTest, StrictValidationRefusesLooseFiles) {
  const std::string program = ids.signedProgram("loose", "dravik");
  // Mode 0777 is refused only under strict validation; the loose check on the next line passes.
  // The mode is restored afterwards because the next case links to this program's signature.
  ASSERT_EQ(::chmod(program.c_str(), 0777), 0);
  EXPECT_EQ(checkPath(program, kTeamRequirement), kCodeSigningStrictValidationFailed);
  EXPECT_EQ(checkPath(program, kTeamRequirement, 0), kCodeSigningOk);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  const std::string linked = ids.copyProgram("linked");
  // The link points to a signature that is valid for another file; strict validation refuses the
  // link itself.
  std::filesystem::create_symlink(program + ".sig", linked + ".sig");
  EXPECT_EQ(checkPath(linked, kTeamRequirement), kCodeSigningStrictValidationFailed);
}

TEST_F(SodiumCodeSigningTest, AnchorComesFromTheMachineRoot) {
  const std::string program = ids.signedProgram("client", "dravik");
  // Construction succeeds even though the key file does not exist, because the anchor is read only
  // when first needed. Only anchored requirements then fail, with kCodeSigningAnchorUnavailable.
  SodiumCodeSigning missing(ids.dir() + "/no-anchor.pub");
  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(missing.createStaticCodeWithPath(program, &code), kCodeSigningOk);
  // Compiled by the fixture's instance but used with others, so a Requirement is not tied to the
  // instance that made it.
  std::shared_ptr<const Requirement> anchored = requirement(kTeamRequirement);
  EXPECT_EQ(missing.checkStaticValidity(*code, 0, anchored.get()), kCodeSigningAnchorUnavailable);
  EXPECT_EQ(missing.checkStaticValidity(*code, 0, requirement("identifier \"dravik\"").get()),
            kCodeSigningOk);

  const std::string root = ids.dir() + "/machine";
  installAnchorPublicKey(ids.anchorDir(), root);
  EXPECT_TRUE(std::filesystem::exists(root + "/System/Library/Security/dravik-anchor.pub"));
  ::setenv("DRAVIK_MACHINE", root.c_str(), 1);
  SodiumCodeSigning fromRoot;
  ::unsetenv("DRAVIK_MACHINE");
  EXPECT_EQ(fromRoot.anchorPublicKeyPath(), root + "/System/Library/Security/dravik-anchor.pub");
  // Static code created by the missing-anchor instance is accepted by an instance that has the
  // anchor.
  EXPECT_EQ(fromRoot.checkStaticValidity(*code, 0, anchored.get()), kCodeSigningOk);
}

TEST_F(SodiumCodeSigningTest, BadArgumentsAreRefused) {
  const std::string program = ids.signedProgram("client", "dravik");
  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(signing.createStaticCodeWithPath(program, &code), kCodeSigningOk);
  // A flags value of 1 is not among those accepted, even with no requirement given.
  EXPECT_EQ(signing.checkStaticValidity(*code, 1, nullptr), kCodeSigningInvalidFlags);
  SigningInformation info;
  EXPECT_EQ(signing.copySigningInformation(*code, 16, &info), kCodeSigningInvalidFlags);
  std::shared_ptr<const Requirement> compiled;
  // Incomplete requirement text is a syntax error and leaves compiled null.
  EXPECT_EQ(signing.createRequirement("anchor apple", &compiled), kCodeSigningRequirementSyntax);
  EXPECT_EQ(compiled, nullptr);
  std::shared_ptr<Code> running;
  // A pid of zero or a negative pid is refused as no such process.
  EXPECT_EQ(signing.copyGuestWithPid(0, &running), kCodeSigningNoSuchProcess);
  EXPECT_EQ(signing.copyGuestWithPid(-5, &running), kCodeSigningNoSuchProcess);
  // A descriptor that is not a pidfd, whether invalid or an open file, is refused as an invalid
  // object, and running stays null.
  EXPECT_EQ(signing.copyGuestWithPidfd(-1, &running), kCodeSigningInvalidObject);
  UniqueFd notPidfd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(signing.copyGuestWithPidfd(notPidfd.get(), &running), kCodeSigningInvalidObject);
  EXPECT_EQ(running, nullptr);
}

TEST_F(SodiumCodeSigningTest, RunningProcessIsJudgedByItsExecutable) {
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait"});
  auto code = guest(running.pid());
  ASSERT_TRUE(code);
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement(kTeamRequirement).get()), kCodeSigningOk);
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement("identifier \"x\"").get()),
            kCodeSigningRequirementFailed);
  // Unknown flags are refused even for a valid process.
  EXPECT_EQ(signing.checkValidity(*code, 16, nullptr), kCodeSigningInvalidFlags);

  std::shared_ptr<StaticCode> onDisk;
  // The static code reads the file the process runs, so a strict check of it passes like the path
  // check.
  ASSERT_EQ(signing.copyStaticCode(*code, 0, &onDisk), kCodeSigningOk);
  EXPECT_EQ(signing.checkStaticValidity(*onDisk, CodeSigning::kStrictValidate,
                                        requirement(kTeamRequirement).get()),
            kCodeSigningOk);
}

TEST_F(SodiumCodeSigningTest, PidfdFindsTheSameProcess) {
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait"});
  // The pidfd is opened through the raw syscall; the test only borrows it to build the Code.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, running.pid(), 0)));
  ASSERT_TRUE(pidfd.valid());
  std::shared_ptr<Code> code;
  ASSERT_EQ(signing.copyGuestWithPidfd(pidfd.get(), &code), kCodeSigningOk);
  pidfd.reset();  // borrowed: the Code keeps its own
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement(kTeamRequirement).get()), kCodeSigningOk);
}

TEST_F(SodiumCodeSigningTest, ProcessThatExecsAnotherProgramNoLongerHolds) {
  // Its distinct contents give it a hash different from the client's, although its team and
  // identifier are the same.
  const std::string other = ids.signedProgram("other", "dravik", {}, "other");
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait-exec", other});
  auto code = guest(running.pid());
  ASSERT_TRUE(code);
  std::shared_ptr<StaticCode> onDisk;
  ASSERT_EQ(signing.copyStaticCode(*code, 0, &onDisk), kCodeSigningOk);
  SigningInformation info;
  ASSERT_EQ(signing.copySigningInformation(*onDisk, 0, &info), kCodeSigningOk);
  // Pins the hash of the file the process ran before it execs.
  auto pinned = requirement("anchor apple generic and identifier \"dravik\" and cdhash H\"" +
                            hexOf(*info.unique) + "\"");
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningOk);

  running.send('x');
  const std::string link = "/proc/" + std::to_string(running.pid()) + "/exe";
  // Polls until the exec has happened. A failed readlink yields an empty path, so the loop keeps
  // waiting instead of throwing.
  ASSERT_TRUE(waitUntil([&] {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string() == other;
  }));
  // Same team, same identifier, validly signed: only the pinned hash tells them apart.
  EXPECT_EQ(signing.checkValidity(*code, 0, requirement(kTeamRequirement).get()), kCodeSigningOk);
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningRequirementFailed);
}

TEST_F(SodiumCodeSigningTest, ProcessThatExecsAnUnsignedProgramIsRefused) {
  const std::string other = ids.copyProgram("unsigned-other", "other");
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait-exec", other});
  auto code = guest(running.pid());
  ASSERT_TRUE(code);
  // With no requirement, only the signature's validity is judged.
  EXPECT_EQ(signing.checkValidity(*code, 0, nullptr), kCodeSigningOk);
  running.send('x');
  const std::string link = "/proc/" + std::to_string(running.pid()) + "/exe";
  ASSERT_TRUE(waitUntil([&] {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string() == other;
  }));
  // The exec is noticed: the new executable has no signature.
  EXPECT_EQ(signing.checkValidity(*code, 0, nullptr), kCodeSigningUnsigned);
}

TEST_F(SodiumCodeSigningTest, ReplacingTheFileOnDiskDoesNotChangeTheRunningCode) {
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait"});
  auto code = guest(running.pid());
  ASSERT_TRUE(code);
  auto team = requirement(kTeamRequirement);
  ASSERT_EQ(signing.checkValidity(*code, 0, team.get()), kCodeSigningOk);
  const std::string replacement = ids.copyProgram("replacement", "new");
  // Renaming replaces only the directory entry. The process keeps running the old file, which the
  // Code still judges as signed on the next line.
  std::filesystem::rename(replacement, program);
  EXPECT_EQ(signing.checkValidity(*code, 0, team.get()), kCodeSigningOk);
  // Looked up afresh, the process runs a file that is no longer on disk: no signature.
  std::shared_ptr<Code> fresh = guest(running.pid());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(signing.checkValidity(*fresh, 0, team.get()), kCodeSigningUnsigned);
}

// A program's hash is kept only for files no one but root can change, and only while the
// file is the same (device, inode, size, modification and change time).
TEST_F(SodiumCodeSigningTest, HashesAreKeptOnlyForUnchangedFilesOnlyRootCanChange) {
  // Ownership by uid 501 needs chown, which only root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Hashes are kept once the clock tick in which the file last changed has passed.
  auto settled = [](const std::string& path) {
    return waitUntil([&] {
      struct stat st;
      struct timespec now;
      return ::stat(path.c_str(), &st) == 0 && ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
             std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) <
                 std::make_pair(now.tv_sec, now.tv_nsec);
    });
  };
  // Returns how many programs were read and hashed during one loose check, using the process-wide
  // counter.
  auto hashesFor = [&](const std::string& path, OSStatus expected = kCodeSigningOk) {
    const std::uint64_t before = SodiumCodeSigning::programsHashed();
    EXPECT_EQ(checkPath(path, kTeamRequirement, 0), expected) << path;
    return SodiumCodeSigning::programsHashed() - before;
  };
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::uint64_t secondCheckHashes;
  };
  // Only a root-owned file writable by no one else is cached, so only it needs no hashing on the
  // second check. Group write access or another owner forces a rehash each time.
  const Case cases[] = {
      {"root-only", 0, 0755, 0},
      {"root-group-writable", 0, 0775, 1},
      {"users", 501, 0755, 1},
  };
  for (const Case& c : cases) {
    const std::string program = ids.signedProgram(c.name, "dravik", {}, c.name);
    // Sets both the owner and the group to the case's uid.
    ASSERT_EQ(::chown(program.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
    ASSERT_TRUE(settled(program));
    // The first check always hashes, because nothing is cached yet.
    EXPECT_EQ(hashesFor(program), 1u) << c.name;
    EXPECT_EQ(hashesFor(program), c.secondCheckHashes) << c.name;
  }

  // Root's file changed: its change time moves, and it is read again.
  const std::string program = ids.signedProgram("changed", "dravik", {}, "changed");
  ASSERT_TRUE(settled(program));
  EXPECT_EQ(hashesFor(program), 1u);
  EXPECT_EQ(hashesFor(program), 0u);
  // A chmod to the same mode still moves the change time, which changes the cache key, so the file
  // is read again.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  EXPECT_EQ(hashesFor(program), 1u);
  {
    std::ofstream append(program, std::ios::app | std::ios::binary);
    append << "patched";
  }
  // Appending changes the size and times, so the file is rehashed and found modified.
  EXPECT_EQ(hashesFor(program, kCodeSigningCodeModified), 1u);
}

// Signatures that verified are kept by their text, never by file: the same file rewritten
// with one digit of its signature changed is verified afresh and refused.
TEST_F(SodiumCodeSigningTest, ASignatureRewrittenAfterItVerifiedIsVerifiedAgain) {
  const std::string program = ids.signedProgram("resigned", "dravik");
  ASSERT_EQ(checkPath(program, kTeamRequirement, 0), kCodeSigningOk);
  // Reads at most 64 KiB, enough for a detached signature.
  std::string text = readSmallFile(program + ".sig", 64 * 1024);
  const std::string field = "\"signature\": \"";
  const std::size_t at = text.rfind(field);
  ASSERT_NE(at, std::string::npos);
  char& digit = text[at + field.size()];
  // Flips one digit of the last signature field, keeping the text well-formed, so only
  // verification can catch it.
  digit = digit == '0' ? '1' : '0';
  std::ofstream(program + ".sig", std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(checkPath(program, kTeamRequirement, 0), kCodeSigningSignatureInvalid);
}

TEST_F(SodiumCodeSigningTest, EndedProcessesAreRefused) {
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait"});
  const pid_t pid = running.pid();
  auto code = guest(pid);
  ASSERT_TRUE(code);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(pidfd.valid());
  // Closing the child's input lets it exit.
  running.closeInput();
  // Ended but not yet reaped (a zombie): its pidfd says it has ended.
  struct pollfd ended = {pidfd.get(), POLLIN, 0};
  // A pidfd becomes readable once its process has exited; waits up to 20 seconds.
  ASSERT_EQ(::poll(&ended, 1, 20000), 1);
  EXPECT_EQ(signing.checkValidity(*code, 0, nullptr), kCodeSigningProcessGone);
  std::shared_ptr<Code> zombie;
  // Looking up the zombie by pid is refused as well, and zombie stays null.
  EXPECT_EQ(signing.copyGuestWithPid(pid, &zombie), kCodeSigningProcessGone);
  EXPECT_EQ(zombie, nullptr);

  // After reaping, the pid may be free or reused, which is why the pid lookup on this path is only
  // required not to succeed.
  running.reap();
  EXPECT_EQ(signing.checkValidity(*code, 0, nullptr), kCodeSigningProcessGone);
  std::shared_ptr<Code> reaped;
  EXPECT_EQ(signing.copyGuestWithPidfd(pidfd.get(), &reaped), kCodeSigningProcessGone);
  EXPECT_NE(signing.copyGuestWithPid(pid, &reaped), kCodeSigningOk);
  EXPECT_EQ(reaped, nullptr);
}

// A signature file a user pointed elsewhere: a link, a FIFO that would block the reader, a
// terminal that would become the reader's controlling terminal, a directory. Each is refused
// without being read, and the checking process gains no terminal. Runs in a child that leads
// a session of its own without a terminal, as the supervised daemon does.
TEST_F(SodiumCodeSigningTest, SignatureFilesOfOtherKindsAreRefusedUnread) {
  // Also needed for the bind mount and the mount namespace.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const std::string good = ids.signedProgram("good", "dravik");
  // O_NOCTTY keeps the test process from taking the pseudo-terminal as its controlling terminal;
  // grantpt and unlockpt make ptsname openable.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);

  struct Case {
    const char* name;
    std::function<void(const std::string& sig)> make;
    OSStatus strict;
    OSStatus loose;
    bool terminalMountedOver = false;  // the terminal itself, bound over the file
  };
  // Links fail strict validation, and loose validation refuses them as invalid signatures. A FIFO,
  // a terminal or a directory is refused as invalid in both modes.
  const std::vector<Case> cases = {
      {"link to a good signature",
       [&](const std::string& sig) { std::filesystem::create_symlink(good + ".sig", sig); },
       kCodeSigningStrictValidationFailed, kCodeSigningSignatureInvalid},
      {"link to a terminal",
       [&](const std::string& sig) { std::filesystem::create_symlink(::ptsname(master), sig); },
       kCodeSigningStrictValidationFailed, kCodeSigningSignatureInvalid},
      {"terminal", [&](const std::string& sig) { std::ofstream{sig}; },
       kCodeSigningSignatureInvalid, kCodeSigningSignatureInvalid, true},
      {"FIFO", [&](const std::string& sig) { ASSERT_EQ(::mkfifo(sig.c_str(), 0644), 0); },
       kCodeSigningSignatureInvalid, kCodeSigningSignatureInvalid},
      {"directory", [&](const std::string& sig) { std::filesystem::create_directory(sig); },
       kCodeSigningSignatureInvalid, kCodeSigningSignatureInvalid},
  };
  // Gives each case its own program copy.
  int index = 0;
  for (const Case& c : cases) {
    const std::string program = ids.copyProgram("case" + std::to_string(index++));
    c.make(program + ".sig");
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(60);  // a reader blocked on the FIFO must not hang the test
      // The child leads a new session with no controlling terminal, so opening a terminal without
      // O_NOCTTY would make it controlling; the /dev/tty probe catches that.
      if (::setsid() < 0) ::_exit(10);
      // The terminal case creates an empty regular file first, then binds the pseudo-terminal over
      // it.
      if (c.terminalMountedOver) {
        // In a mount namespace of its own, so nothing outside the child sees the mount.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(::ptsname(master), (program + ".sig").c_str(), nullptr, MS_BIND, nullptr) !=
                0) {
          ::_exit(20);
        }
      }
      // Each stage has its own exit code, so a failure shows which check went wrong.
      if (checkPath(program, kTeamRequirement) != c.strict) ::_exit(11);
      if (checkPath(program, kTeamRequirement, 0) != c.loose) ::_exit(12);
      // No controlling terminal was acquired on the way.
      if (::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC) >= 0) ::_exit(13);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 20 means the mount namespace could not be set up; the case is reported and skipped
    // rather than failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 20) {
      std::printf("note: %s skipped, no mount namespace to be had\n", c.name);
      continue;
    }
    // A child killed by its alarm most likely blocked reading the signature.
    EXPECT_TRUE(WIFEXITED(status)) << c.name << ": killed (blocked?)";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
  }
  ::close(master);
}

// A huge (here sparse) program is refused by its size, before any of it is hashed, whether
// it lies on disk or runs.
TEST_F(SodiumCodeSigningTest, ProgramsAboveTheSizeLimitAreRefusedBeforeHashing) {
  const std::string huge = ids.signedProgram("huge", "dravik");
  // Extends the file sparsely to one byte past the limit, so its signature is still beside it but
  // no longer matches.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxProgramBytes) + 1), 0);
  EXPECT_EQ(checkPath(huge, kTeamRequirement), kCodeSigningProgramTooLarge);
  EXPECT_EQ(checkPath(huge, kTeamRequirement, 0), kCodeSigningProgramTooLarge);
  // Its size is the first thing looked at, before even the signature.
  const std::string hugeUnsigned = ids.copyProgram("huge-unsigned");
  ASSERT_EQ(::truncate(hugeUnsigned.c_str(), static_cast<off_t>(kMaxProgramBytes) + 1), 0);
  // An unsigned huge file also gets the size status, showing that size is checked before the
  // signature is looked for.
  EXPECT_EQ(checkPath(hugeUnsigned, kTeamRequirement), kCodeSigningProgramTooLarge);

  RunningProgram running(huge, {"wait"});
  std::shared_ptr<Code> code;
  const OSStatus looked = signing.copyGuestWithPid(running.pid(), &code);
  // The refusal may come at lookup or at the first check; either way the status must be
  // kCodeSigningProgramTooLarge.
  const OSStatus status = looked ? looked : signing.checkValidity(*code, 0, nullptr);
  EXPECT_EQ(status, kCodeSigningProgramTooLarge);

  Cdhash hash;
  UniqueFd fd(::open(huge.c_str(), O_RDONLY | O_CLOEXEC));
  // hashProgram itself refuses the oversized file, failing with errno set to EFBIG.
  EXPECT_FALSE(hashProgram(fd.get(), &hash));
  EXPECT_EQ(errno, EFBIG);
}

}  // namespace
}  // namespace dravik::platform
