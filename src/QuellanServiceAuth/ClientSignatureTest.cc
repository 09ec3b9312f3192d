/*
 * Tests SleepServiceClientAuthentication against FakeCodeSigning. The fake holds programs by path
 * and processes by pid, can fail or yield nothing for a chosen operation, and records each call
 * with its flags and requirement text. The fixture registers one signed program at kPath under
 * kPid, so a plain authenticate() is accepted, and each test changes one thing to reach one
 * refusal. Beyond outcomes, the tests fix the exact order of calls, the provenance text, which
 * check on the signing information decides first, and the error descriptions.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/FakeCodeSigning.h"
#include "QuellanServiceAuth/ClientSignature.h"

namespace quellan {
namespace {

using dravik::platform::Cdhash;
using dravik::platform::FakeCodeSigning;
using dravik::platform::SigningInformation;
using Operation = FakeCodeSigning::Operation;
using Kind = ClientSignatureError::Kind;

// Must match provenance() character for character; both the provenance test and the recorded call
// list compare against it.
constexpr const char* kProvenance =
    "anchor apple generic and (\n"
    "  certificate leaf[subject.OU] = \"Q7TX2KM9RZ\" or\n"
    "  certificate leaf[field.1.2.840.113635.100.6.1.9] exists or\n"
    "  certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists\n"
    ")";
// kHash as lower-case hex, two digits per byte: 0x0a gives 0a and the last byte 0xff gives ff, so
// a byte above 0x7f must print unsigned.
constexpr const char* kHashHex = "0a0b0c0d0e0f101112131415161718191a1b1cff";
constexpr Cdhash kHash = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13,
                          0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0xff};
constexpr std::int32_t kPid = 4242;
constexpr const char* kPath = "/Applications/Dravik.app/Contents/MacOS/Dravik";

// What authenticate() yielded: a signature or the refusal.
struct Outcome {
  std::optional<ClientSignature> signature;
  std::optional<Kind> kind;
  dravik::platform::OSStatus status = 0;
};

// Catches only ClientSignatureError, so any other exception escapes and fails the test.
template <typename Call>
Outcome outcomeOf(Call call) {
  Outcome outcome;
  try {
    outcome.signature = call();
  } catch (const ClientSignatureError& e) {
    outcome.kind = e.kind();
    outcome.status = e.status();
  }
  return outcome;
}

class ClientSignatureTest : public ::testing::Test {
 protected:
  // Registers the accepted program and a process running it by path. Tests that put another
  // program at kPath reach it through the same kPid.
  ClientSignatureTest() {
    signing.addProgram(kPath, FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", kHash));
    signing.addProcess(kPid, kPath);
  }
  Outcome authenticate(std::int32_t pid = kPid) {
    return outcomeOf([&] { return authentication.authenticate(pid); });
  }
  // Makes the program report `information` while its requirements still hold.
  void reportInformation(SigningInformation information) {
    auto program = FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", kHash);
    program.information = std::move(information);
    signing.addProgram(kPath, program);
  }

  FakeCodeSigning signing;
  SleepServiceClientAuthentication authentication{signing};
};

TEST_F(ClientSignatureTest, AcceptedClientFollowsEveryStepWithItsFlags) {
  const Outcome outcome = authenticate();
  ASSERT_TRUE(outcome.signature);
  EXPECT_EQ(*outcome.signature, (ClientSignature{"dravik", "Q7TX2KM9RZ", kHashHex}));
  const std::string pinned = std::string("anchor apple generic and identifier \"dravik\" and ") +
                             "cdhash H\"" + kHashHex + "\"";
  EXPECT_EQ(outcome.signature->connectionRequirement(), pinned);
  // Nine calls in order: lookup and provenance check of the running code, static code copy, strict
  // provenance check, signing information, then compiling and checking the pin. Provenance is
  // compiled twice, once for each check. The fake records kStrictValidate as flags=16 and
  // kSigningInformation as flags=2.
  EXPECT_EQ(signing.calls(), (std::vector<std::string>{
                                 "copyGuestWithPid flags=0",
                                 std::string("createRequirement ") + kProvenance,
                                 std::string("checkValidity flags=0 ") + kProvenance,
                                 "copyStaticCode flags=0",
                                 std::string("createRequirement ") + kProvenance,
                                 std::string("checkStaticValidity flags=16 ") + kProvenance,
                                 "copySigningInformation flags=2",
                                 "createRequirement " + pinned,
                                 "checkStaticValidity flags=0 " + pinned,
                             }));
}

TEST_F(ClientSignatureTest, ProvenanceIsTheFiveLineText) {
  EXPECT_EQ(SleepServiceClientAuthentication::provenance(), kProvenance);
  // Four threads record the address provenance() returns; a single distinct address shows that one
  // static string is built and shared.
  std::set<const std::string*> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const std::string* text = &SleepServiceClientAuthentication::provenance();
      std::lock_guard lock(mutex);
      seen.insert(text);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ClientSignatureTest, ProcessIdentifiersBelowOneAreRefusedUnlooked) {
  for (std::int32_t pid : {0, -1, INT32_MIN}) {
    const Outcome outcome = authenticate(pid);
    EXPECT_EQ(outcome.kind, Kind::identity) << pid;
  }
  // No recorded call proves these pids are refused before any lookup. The pidfd variant likewise
  // refuses -1 as identity.
  EXPECT_TRUE(signing.calls().empty());
  EXPECT_EQ(outcomeOf([&] { return authentication.authenticatePidfd(-1); }).kind, Kind::identity);
}

// Each operation fails in a fresh fake with the same status, and that status must reach the
// refusal unchanged whichever step failed.
TEST_F(ClientSignatureTest, FailedCallsAreSecurityRefusals) {
  for (Operation operation :
       {Operation::kCopyGuest, Operation::kCreateRequirement, Operation::kCheckValidity,
        Operation::kCopyStaticCode, Operation::kCheckStaticValidity,
        Operation::kCopySigningInformation}) {
    FakeCodeSigning failing;
    failing.addProgram(kPath, FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", kHash));
    failing.addProcess(kPid, kPath);
    failing.setStatus(operation, -67050);
    SleepServiceClientAuthentication refusing(failing);
    const Outcome outcome = outcomeOf([&] { return refusing.authenticate(kPid); });
    EXPECT_EQ(outcome.kind, Kind::security) << static_cast<int>(operation);
    EXPECT_EQ(outcome.status, -67050) << static_cast<int>(operation);
  }
}

// A zero status with no object counts as identity, not security, for the lookup, the requirement
// compile and the static code copy.
TEST_F(ClientSignatureTest, MissingObjectsAreIdentityRefusals) {
  for (Operation operation :
       {Operation::kCopyGuest, Operation::kCreateRequirement, Operation::kCopyStaticCode}) {
    FakeCodeSigning empty;
    empty.addProgram(kPath, FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", kHash));
    empty.addProcess(kPid, kPath);
    empty.setYieldsNothing(operation, true);
    SleepServiceClientAuthentication refusing(empty);
    const Outcome outcome = outcomeOf([&] { return refusing.authenticate(kPid); });
    EXPECT_EQ(outcome.kind, Kind::identity) << static_cast<int>(operation);
  }
}

// Pid 999 is unknown to the fake, so the lookup call itself fails. The result is a security
// refusal with the no-such-process status, not identity.
TEST_F(ClientSignatureTest, UnknownProcessIsASecurityRefusal) {
  const Outcome outcome = authenticate(999);
  EXPECT_EQ(outcome.kind, Kind::security);
  EXPECT_EQ(outcome.status, dravik::platform::kCodeSigningNoSuchProcess);
}

// Each case replaces the program at kPath before authenticating. Another team passes provenance
// through either distribution field and is then refused by validate()'s team comparison as
// identity; without such a field it fails the requirement as security.
TEST_F(ClientSignatureTest, RequirementsDecideProvenance) {
  struct Case {
    const char* what;
    FakeCodeSigning::Program program;
    std::optional<Kind> kind;
  } cases[] = {
      {"companion app", FakeCodeSigning::signedProgram("dravik.compatibility", "Q7TX2KM9RZ", kHash),
       std::nullopt},
      {"agent", FakeCodeSigning::signedProgram("dravik.agent", "Q7TX2KM9RZ", kHash), std::nullopt},
      {"the daemon's own identifier",
       FakeCodeSigning::signedProgram("dravik.sleep-service", "Q7TX2KM9RZ", kHash), Kind::identity},
      {"untrusted anchor",
       FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", kHash, /*anchorTrusted=*/false),
       Kind::security},
      {"another team", FakeCodeSigning::signedProgram("dravik", "OTHERTEAM1", kHash),
       Kind::security},
      {"another team with the distribution field",
       FakeCodeSigning::signedProgram("dravik", "OTHERTEAM1", kHash, true,
                                      {"1.2.840.113635.100.6.1.9"}),
       Kind::identity},
      {"another team with the other distribution field",
       FakeCodeSigning::signedProgram("dravik", "OTHERTEAM1", kHash, true,
                                      {"1.2.840.113635.100.6.1.25.1"}),
       Kind::identity},
      {"our team with a distribution field",
       FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", kHash, true,
                                      {"1.2.840.113635.100.6.1.9"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    signing.addProgram(kPath, c.program);
    const Outcome outcome = authenticate();
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    // Only security refusals carry a status to compare; identity refusals carry 0.
    if (c.kind == Kind::security) {
      EXPECT_EQ(outcome.status, dravik::platform::kCodeSigningRequirementFailed) << c.what;
    }
  }
}

TEST_F(ClientSignatureTest, SigningInformationIsCheckedInOrder) {
  auto info = [](std::optional<std::string> identifier, std::optional<std::string> team,
                 std::optional<std::vector<std::uint8_t>> unique) {
    // Fields in declaration order: identifier, team, then the hash bytes.
    return SigningInformation{std::move(identifier), std::move(team), std::move(unique)};
  };
  const std::vector<std::uint8_t> good(kHash.begin(), kHash.end());
  struct Case {
    const char* what;
    SigningInformation information;
    Kind kind;
  } cases[] = {
      {"no identifier", info(std::nullopt, "Q7TX2KM9RZ", good), Kind::identity},
      {"identifier not a client", info("dravik.sleep-service", "Q7TX2KM9RZ", good), Kind::identity},
      {"identifier differing in case", info("Dravik", "Q7TX2KM9RZ", good), Kind::identity},
      {"no team", info("dravik", std::nullopt, good), Kind::identity},
      {"another team", info("dravik", "OTHERTEAM1", good), Kind::identity},
      {"team with a trailing space", info("dravik", "Q7TX2KM9RZ ", good), Kind::identity},
      {"no hash", info("dravik", "Q7TX2KM9RZ", std::nullopt), Kind::hash},
      {"empty hash", info("dravik", "Q7TX2KM9RZ", std::vector<std::uint8_t>{}), Kind::hash},
      {"19-byte hash", info("dravik", "Q7TX2KM9RZ", std::vector<std::uint8_t>(19, 1)), Kind::hash},
      {"32-byte hash", info("dravik", "Q7TX2KM9RZ", std::vector<std::uint8_t>(32, 1)), Kind::hash},
      // The identifier is judged before the hash.
      {"bad identifier and hash", info("nobody", "Q7TX2KM9RZ", std::nullopt), Kind::identity},
  };
  // Identifiers and teams are matched exactly, and any hash length but 20, empty included, is a
  // hash refusal.
  for (const auto& c : cases) {
    reportInformation(c.information);
    EXPECT_EQ(authenticate().kind, c.kind) << c.what;
  }
}

TEST_F(ClientSignatureTest, PinningRequirementMustHoldForTheReportedHash) {
  // The signature reports a hash that the code's own requirement facts do not have.
  std::vector<std::uint8_t> other(kHash.begin(), kHash.end());
  // Flipping the lowest bit of the first byte keeps 20 bytes, so the length check passes. Only the
  // final pinned requirement, which names this reported hash, catches it as a requirement failure.
  other[0] ^= 1;
  reportInformation(SigningInformation{"dravik", "Q7TX2KM9RZ", other});
  const Outcome outcome = authenticate();
  EXPECT_EQ(outcome.kind, Kind::security);
  EXPECT_EQ(outcome.status, dravik::platform::kCodeSigningRequirementFailed);
}

TEST_F(ClientSignatureTest, PidfdVariantLooksUpByPidfd) {
  // Pidfd 17 stands for kPid in the fake. The first recorded call shows that the pidfd lookup was
  // used, not the pid lookup.
  signing.addPidfd(17, kPid);
  const Outcome outcome = outcomeOf([&] { return authentication.authenticatePidfd(17); });
  ASSERT_TRUE(outcome.signature);
  EXPECT_EQ(outcome.signature->cdhash, kHashHex);
  EXPECT_EQ(signing.calls().front(), "copyGuestWithPidfd flags=0");
}

TEST_F(ClientSignatureTest, InspectExecutableValidatesTheFile) {
  const Outcome accepted = outcomeOf([&] { return authentication.inspectExecutable(kPath); });
  ASSERT_TRUE(accepted.signature);
  EXPECT_EQ(accepted.signature->identifier, "dravik");
  // The file path skips the running-code steps, so creating the static code is the first call.
  EXPECT_EQ(signing.calls().front(), "createStaticCodeWithPath flags=0");

  signing.setStatus(Operation::kCreateStaticCodeWithPath, -70008);
  Outcome refused = outcomeOf([&] { return authentication.inspectExecutable(kPath); });
  EXPECT_EQ(refused.kind, Kind::security);
  EXPECT_EQ(refused.status, -70008);

  // The status is reset to 0 so that only the empty result is tested.
  signing.setStatus(Operation::kCreateStaticCodeWithPath, 0);
  signing.setYieldsNothing(Operation::kCreateStaticCodeWithPath, true);
  refused = outcomeOf([&] { return authentication.inspectExecutable(kPath); });
  EXPECT_EQ(refused.kind, Kind::identity);
}

// validate() compares against the team it is given, not CompatibilityService::team; a
// one-character-short prefix of the team is refused as identity.
TEST_F(ClientSignatureTest, ValidateComparesTheExpectedTeam) {
  std::shared_ptr<dravik::platform::StaticCode> code;
  ASSERT_EQ(signing.createStaticCodeWithPath(kPath, &code), 0);
  EXPECT_EQ(authentication.validate(*code, "Q7TX2KM9RZ").team, "Q7TX2KM9RZ");
  EXPECT_EQ(outcomeOf([&] { return authentication.validate(*code, "Q7TX2KM9R"); }).kind,
            Kind::identity);
}

TEST(ClientSignatureErrorTest, DescriptionsNameTheKind) {
  // security() puts its status into the text and keeps it; identity() and hash() carry status 0.
  EXPECT_STREQ(ClientSignatureError::security(-70005).what(),
               "client signature: security (-70005)");
  EXPECT_EQ(ClientSignatureError::security(-70005).status(), -70005);
  EXPECT_STREQ(ClientSignatureError::identity().what(), "client signature: identity");
  EXPECT_STREQ(ClientSignatureError::hash().what(), "client signature: hash");
  EXPECT_EQ(ClientSignatureError::hash().status(), 0);
}

}  // namespace
}  // namespace quellan
