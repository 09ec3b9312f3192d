// Client authentication of real, signed, running programs through SodiumCodeSigning.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "CodeIdentity/TestIdentity.h"
#include "Platform/UniqueFd.h"
#include "QuellanServiceAuth/ClientSignature.h"

namespace quellan {
namespace {

using namespace dravik::platform;
using Kind = ClientSignatureError::Kind;

// Uses the real code signing service with programs signed by test identities, so refusals carry
// the statuses that service really returns.
class ClientSignatureProcessTest : public ::testing::Test {
 protected:
  // The refusal of authenticating `program` while it runs, or nothing when accepted.
  struct Refusal {
    Kind kind;
    OSStatus status;
    bool operator==(const Refusal&) const = default;
  };
  // Returns nothing when the call succeeds, else the refusal's kind and status. Any other
  // exception escapes and fails the test.
  std::optional<Refusal> refusalOf(const std::function<ClientSignature()>& call) {
    try {
      call();
      return std::nullopt;
    } catch (const ClientSignatureError& e) {
      return Refusal{e.kind(), e.status()};
    }
  }
  // The RunningProgram lives for the whole call, so the pid still names this program while it is
  // authenticated.
  std::optional<Refusal> refusalRunning(const std::string& program) {
    RunningProgram running(program, {"wait"});
    return refusalOf([&] { return authentication.authenticate(running.pid()); });
  }

  TestIdentities ids;
  // The service is built over the anchor key of ids. Programs signed under another anchor
  // therefore fail the provenance requirement.
  SodiumCodeSigning signing{ids.anchorPublicKey()};
  SleepServiceClientAuthentication authentication{signing};
};

TEST_F(ClientSignatureProcessTest, AcceptedClientIsPinnedToItsHash) {
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait"});
  const ClientSignature signature = authentication.authenticate(running.pid());
  EXPECT_EQ(signature.identifier, "dravik");
  EXPECT_EQ(signature.team, "Q7TX2KM9RZ");
  ASSERT_EQ(signature.cdhash.size(), 40u);
  EXPECT_EQ(signature.cdhash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The pin must name exactly the hash that was returned.
  EXPECT_NE(signature.connectionRequirement().find("cdhash H\"" + signature.cdhash + "\""),
            std::string::npos);

  // A second authentication of the same program (another run of it) agrees.
  RunningProgram second(program, {"wait"});
  // Another run of the same file and the file itself give an equal signature: the hash belongs to
  // the signed program, not to the process.
  EXPECT_EQ(authentication.authenticate(second.pid()), signature);
  EXPECT_EQ(authentication.inspectExecutable(program), signature);

  // Through the peer's pidfd, as the socket transport does.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, running.pid(), 0)));
  ASSERT_TRUE(pidfd.valid());
  EXPECT_EQ(authentication.authenticatePidfd(pidfd.get()), signature);
}

TEST_F(ClientSignatureProcessTest, EachClientIdentifierIsAccepted) {
  // Each identifier is used both as the program's name and as its signing identifier, all under
  // the test team.
  for (const char* identifier : {"dravik", "dravik.agent", "dravik.compatibility"}) {
    const std::string program = ids.signedProgram(identifier, identifier);
    EXPECT_EQ(refusalRunning(program), std::nullopt) << identifier;
  }
}

TEST_F(ClientSignatureProcessTest, RefusedPrograms) {
  const std::string modified = ids.signedProgram("modified", "dravik");
  // Appending bytes after signing makes the file differ from its signature, which the service
  // reports as modified code.
  std::ofstream(modified, std::ios::app) << "patched";
  // Another team fails provenance unless its leaf carries a distribution field. Then it passes and
  // is refused by the later team comparison as identity. The daemon's identifier passes provenance
  // but is not a client identifier.
  struct Case {
    const char* what;
    std::string program;
    Refusal refusal;
  } cases[] = {
      {"unsigned", ids.copyProgram("unsigned"), {Kind::security, kCodeSigningUnsigned}},
      {"signed under another anchor",
       ids.signedProgram("other-anchor", "dravik", TestSigner::ofOtherAnchor()),
       {Kind::security, kCodeSigningRequirementFailed}},
      {"signed by another team",
       ids.signedProgram("other-team", "dravik", TestSigner::ofTeam("OTHERTEAM1")),
       {Kind::security, kCodeSigningRequirementFailed}},
      {"another team with the distribution field",
       ids.signedProgram("distribution", "dravik",
                         TestSigner::ofTeam("OTHERTEAM1", {kAppleDistributionField})),
       {Kind::identity, 0}},
      {"the daemon's identifier",
       ids.signedProgram("daemon", "dravik.sleep-service"),
       {Kind::identity, 0}},
      {"changed after signing", modified, {Kind::security, kCodeSigningCodeModified}},
  };
  // Each case is judged both as a running process and as a file, and both paths must give the same
  // kind and status.
  for (const auto& c : cases) {
    EXPECT_EQ(refusalRunning(c.program), c.refusal) << c.what;
    EXPECT_EQ(refusalOf([&] { return authentication.inspectExecutable(c.program); }), c.refusal)
        << c.what;
  }
}

TEST_F(ClientSignatureProcessTest, EndedProcessIsRefused) {
  const std::string program = ids.signedProgram("client", "dravik");
  RunningProgram running(program, {"wait"});
  const pid_t pid = running.pid();
  // Closing the input lets the program end, and reap() collects it, so the pid no longer names a
  // live process. Only the kind is checked, not the status.
  running.closeInput();
  running.reap();
  const auto refusal = refusalOf([&] { return authentication.authenticate(pid); });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, Kind::security);
}

TEST_F(ClientSignatureProcessTest, ClientThatExecsAnotherProgramLosesItsPin) {
  const std::string other = ids.signedProgram("other", "dravik", {}, "other");
  const std::string program = ids.signedProgram("client", "dravik");
  // Started with wait-exec and the path of other, so that after it receives a byte the process
  // replaces its image with that program.
  RunningProgram running(program, {"wait-exec", other});
  const ClientSignature signature = authentication.authenticate(running.pid());

  // What the transport does for every message of a pinned connection.
  std::shared_ptr<Code> code;
  // The Code object is taken before the exec and then checked against the pin, as a pinned
  // connection keeps it.
  ASSERT_EQ(signing.copyGuestWithPid(running.pid(), &code), kCodeSigningOk);
  std::shared_ptr<const Requirement> pinned;
  ASSERT_EQ(signing.createRequirement(signature.connectionRequirement(), &pinned), kCodeSigningOk);
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningOk);

  running.send('x');
  const std::string link = "/proc/" + std::to_string(running.pid()) + "/exe";
  // The exec happens asynchronously, so the test polls /proc/<pid>/exe until it names the other
  // program.
  ASSERT_TRUE(waitUntil([&] {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string() == other;
  }));
  // The same Code object now fails the pin, because the process runs other's code, whose hash
  // differs.
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningRequirementFailed);
  // Judged afresh, the new program is a client in its own right, with another hash.
  EXPECT_NE(authentication.authenticate(running.pid()).cdhash, signature.cdhash);
}

}  // namespace
}  // namespace quellan
