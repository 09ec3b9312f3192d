/*
 * Exercises the fake: judging registered programs through a pinned requirement while its process
 * execs and ends, and the status switches, yield-nothing and call log.
 */
#include <gtest/gtest.h>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/FakeCodeSigning.h"

namespace dravik::platform {
namespace {

TEST(FakeCodeSigningTest, JudgesRegisteredProgramsAndFollowsExec) {
  FakeCodeSigning signing;
  // Cdhash{1} is byte 1 followed by nineteen zeros, which is the value the requirement below pins;
  // /b's Cdhash{2} is not.
  signing.addProgram("/a", FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", Cdhash{1}));
  signing.addProgram("/b", FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", Cdhash{2}));
  signing.addProcess(42, "/a");
  signing.addPidfd(7, 42);

  std::shared_ptr<const Requirement> pinned;
  ASSERT_EQ(signing.createRequirement(
                "identifier \"dravik\" and cdhash H\"0100000000000000000000000000000000000000\"",
                &pinned),
            kCodeSigningOk);
  std::shared_ptr<Code> code;
  ASSERT_EQ(signing.copyGuestWithPidfd(7, &code), kCodeSigningOk);
  // The pidfd 7 resolves to pid 42, which runs /a, and /a satisfies the pinned requirement.
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningOk);
  signing.execProcess(42, "/b");
  // The same Code now sees /b, whose cdhash fails the pin.
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningRequirementFailed);
  signing.endProcess(42);
  EXPECT_EQ(signing.checkValidity(*code, 0, pinned.get()), kCodeSigningProcessGone);
  // The ended pid is no longer a process at all when a new Code is asked for.
  EXPECT_EQ(signing.copyGuestWithPid(42, &code), kCodeSigningNoSuchProcess);
}

TEST(FakeCodeSigningTest, SwitchesAndRecords) {
  FakeCodeSigning signing;
  signing.addProgram("/a", FakeCodeSigning::signedProgram("dravik", "Q7TX2KM9RZ", Cdhash{}));
  signing.setStatus(FakeCodeSigning::Operation::kCheckStaticValidity, -1);
  std::shared_ptr<StaticCode> code;
  ASSERT_EQ(signing.createStaticCodeWithPath("/a", &code), kCodeSigningOk);
  // The switched status -1 comes back as it is, even though the program is valid.
  EXPECT_EQ(signing.checkStaticValidity(*code, 16, nullptr), -1);
  signing.setStatus(FakeCodeSigning::Operation::kCheckStaticValidity, 0);
  EXPECT_EQ(signing.checkStaticValidity(*code, 16, nullptr), kCodeSigningOk);
  signing.setYieldsNothing(FakeCodeSigning::Operation::kCreateStaticCodeWithPath, true);
  EXPECT_EQ(signing.createStaticCodeWithPath("/a", &code), kCodeSigningOk);
  // The earlier Code was cleared before the switch applied, so nothing remains.
  EXPECT_EQ(code, nullptr);
  // createRequirement was never called, and with null requirements no text follows the flags,
  // which are recorded exactly as passed.
  EXPECT_EQ(signing.calls(),
            (std::vector<std::string>{
                "createStaticCodeWithPath flags=0", "checkStaticValidity flags=16",
                "checkStaticValidity flags=16", "createStaticCodeWithPath flags=0"}));
}

}  // namespace
}  // namespace dravik::platform
