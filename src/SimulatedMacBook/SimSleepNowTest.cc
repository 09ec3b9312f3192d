// "Sleep now" runs the machine's own pmset, which the build installs into each machine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "SimulatedMacBook/Machine.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimPrograms.h"
#include "SimulatedMacBook/SimSleepNow.h"

namespace dravik::platform::sim {
namespace {

class SimSleepNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool, like the real one, asks only root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  static MachineOptions withPmset() {
    MachineOptions options;
    options.pmsetProgram = kBuiltPmsetProgram;
    return options;
  }
  // The lid closed while sleep was disabled, then sleep enabled again: the Mac stays awake
  // until something asks it to sleep.
  void awakeWithLidClosed() {
    machine_.state().update([](Machine& m) {
      setSleepDisabled(m, true);
      setLidClosed(m, true);
      setSleepDisabled(m, false);
    });
    ASSERT_EQ(macNow(machine_.state().read()), MacActivity::kAwakeLidClosed);
  }

  TemporaryMachine machine_{withPmset()};
};

TEST_F(SimSleepNowTest, PutsTheMacToSleep) {
  awakeWithLidClosed();
  SimSleepNow(machine_.root()).sleepNow();
  EXPECT_EQ(macNow(machine_.state().read()), MacActivity::kAsleep);
}

TEST_F(SimSleepNowTest, SleepDisabledKeepsTheMacAwake) {
  machine_.state().update([](Machine& m) {
    setSleepDisabled(m, true);
    setLidClosed(m, true);
  });
  SimSleepNow(machine_.root()).sleepNow();
  EXPECT_EQ(macNow(machine_.state().read()), MacActivity::kAwakeLidClosed);
}

TEST_F(SimSleepNowTest, ARefusingToolIsAFailure) {
  awakeWithLidClosed();
  machine_.state().update([](Machine& m) { m.faults.pmsetExitStatus = 3; });
  try {
    SimSleepNow(machine_.root()).sleepNow();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "pmset sleepnow exited with status 3");
  }
  EXPECT_EQ(macNow(machine_.state().read()), MacActivity::kAwakeLidClosed);
}

TEST_F(SimSleepNowTest, AMissingToolCannotBeStarted) {
  std::filesystem::remove(machine_.root() + "/usr/bin/pmset");
  EXPECT_THROW(SimSleepNow(machine_.root()).sleepNow(), std::system_error);
}

}  // namespace
}  // namespace dravik::platform::sim
