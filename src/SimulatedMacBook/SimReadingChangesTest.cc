// Notices of the simulated MacBook's changes: any write of its state, by rename or in place,
// and nothing a user can do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "SimulatedMacBook/AsUser.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimPowerAssertions.h"
#include "SimulatedMacBook/SimReadingChanges.h"

namespace dravik::platform::sim {
namespace {

// Whether a notice is pending now. The watched writes are finished before this is asked, and
// inotify queues an event before the write returns, so no waiting is needed.
bool pending(const SimReadingChanges& changes) {
  pollfd entry{changes.descriptor(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

class SimReadingChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(changes.subscribe().empty());
    ASSERT_GE(changes.descriptor(), 0);
    ASSERT_FALSE(pending(changes));
  }

  TemporaryMachine machine;
  SimReadingChanges changes{machine.root()};
};

TEST_F(SimReadingChangesTest, EveryWayOfWritingTheStateGivesOneDrainableNotice) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"the lid opened (the state replaced by a rename)",
       [&] { machine.state().update([](Machine& m) { m.lidClosed = false; }); }},
      {"the lid closed, several times",
       [&] {
         for (int i = 0; i < 50; ++i) {
           machine.state().update([i](Machine& m) { m.lidClosed = i % 2 == 0; });
         }
       }},
      {"the state rewritten in place",
       [&] {
         const std::string path = machine.state().statePath();
         const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         char first = 0;
         ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
         ASSERT_EQ(::pwrite(fd, &first, 1, 0), 1);
         ::close(fd);
       }},
      {"a file renamed into the folder",
       [&] {
         const std::string folder = machine.state().directory();
         const std::string outside = machine.root() + "/var/db/slot";
         const int fd = ::open(outside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ::close(fd);
         ASSERT_EQ(::rename(outside.c_str(), (folder + "/slot").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_TRUE(pending(changes));
    const DrainedNotices drained = changes.drain();
    EXPECT_TRUE(drained.changed);
    EXPECT_TRUE(drained.lost.empty());
    EXPECT_FALSE(pending(changes));
  }
}

// Users write only their own records, in sticky folders below the state's: none of that,
// nor an attempt on the state folder itself, makes a notice.
TEST_F(SimReadingChangesTest, NoUserCanMakeANotice) {
  constexpr uid_t kUser = 501;
  const std::string folder = machine.state().directory();
  EXPECT_EQ(
      asUser(kUser,
             [&] {
               std::uint32_t id = 0;
               for (int i = 0; i < 20; ++i) {
                 if (SimPowerAssertions(machine.root())
                         .create({{"AssertType", std::string("NoIdleSleepAssertion")}}, &id) != 0) {
                   return 1;
                 }
               }
               const int fd = ::open((folder + "/state.json").c_str(), O_WRONLY | O_CLOEXEC);
               if (fd >= 0) return 2;
               const int made =
                   ::open((folder + "/planted").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
               return made >= 0 ? 3 : 0;
             }),
      0);
  EXPECT_FALSE(pending(changes));
}

TEST(SimReadingChangesNoMachineTest, WithoutAMachineNothingIsWatchedAndThatIsSaid) {
  SimReadingChanges changes("/nonexistent/dravik-machine");
  const std::vector<std::string> unavailable = changes.subscribe();
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_NE(unavailable[0].find("state folder"), std::string::npos);
  EXPECT_EQ(changes.descriptor(), -1);
}

}  // namespace
}  // namespace dravik::platform::sim
