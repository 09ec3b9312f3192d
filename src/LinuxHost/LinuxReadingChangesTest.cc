// Notices of the Linux laptop's changes: UPower's and logind's property signals on a test
// bus, and the lid switch's evdev records through a pipe (the test machines have no input
// devices).

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LinuxHost/LinuxReadingChanges.h"
#include "LinuxHost/SystemBus.h"
#include "LinuxHost/TestSystemBus.h"
#include "gtest/gtest.h"

namespace dravik::platform::linuxhost {
namespace {

using testing::eventually;
using testing::TestSystemBus;

// Bus names of the services the test bus runs; the signal sender rules match these names.
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kUPower = "org.freedesktop.UPower";

// A zero-timeout poll that is true only when data is waiting now, so a test can check both that a
// notice arrived and that drain emptied it.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Lid switches that are pipes the test writes input_event records into.
class PipeLidSwitches : public LidSwitches {
 public:
  // Each pipe is nonblocking, so drain's read loop ends with EAGAIN instead of hanging.
  explicit PipeLidSwitches(int count) {
    for (int i = 0; i < count; ++i) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
      readEnds_.emplace_back(ends[0]);
      writeEnds_.emplace_back(ends[1]);
    }
  }
  // Hands the read ends to LinuxReadingChanges, which then owns them; with none it fills why,
  // which subscribe reports as unavailable.
  std::vector<UniqueFd> open(std::string& why) override {
    if (readEnds_.empty()) why = "no lid switch device in the test";
    return std::move(readEnds_);
  }
  // All records go in one write so they arrive together; a short write fails the test.
  void send(std::size_t device, std::vector<input_event> records) {
    ASSERT_EQ(
        ::write(writeEnds_[device].get(), records.data(), records.size() * sizeof(input_event)),
        static_cast<ssize_t>(records.size() * sizeof(input_event)));
  }
  // Closing the write end makes reads on the read end return 0, which drain treats as a device
  // that is gone.
  void unplug(std::size_t device) { writeEnds_[device].reset(); }

 private:
  std::vector<UniqueFd> readEnds_;
  std::vector<UniqueFd> writeEnds_;
};

input_event record(unsigned short type, unsigned short code, int value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

// Each case uses a fresh watcher and pipe; only SW_LID records or SYN_DROPPED must count as a
// change.
TEST(LinuxLidSwitchTest, OnlyLidRecordsOrLostOnesTellOfAChange) {
  struct Case {
    const char* name;
    std::vector<input_event> records;
    bool changed;
  };
  const input_event report = record(EV_SYN, SYN_REPORT, 0);
  const Case cases[] = {
      {"the lid opened", {record(EV_SW, SW_LID, 0), report}, true},
      {"the lid closed", {record(EV_SW, SW_LID, 1), report}, true},
      {"the tablet mode switch", {record(EV_SW, SW_TABLET_MODE, 1), report}, false},
      {"a key", {record(EV_KEY, KEY_POWER, 1), report}, false},
      {"records lost by the kernel", {record(EV_SYN, SYN_DROPPED, 0)}, true},
      {"a lid change among others",
       {record(EV_KEY, KEY_POWER, 1), report, record(EV_SW, SW_LID, 0), report},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto switches = std::make_unique<PipeLidSwitches>(1);
    PipeLidSwitches& pipes = *switches;
    LinuxReadingChanges changes(std::move(switches));
    changes.subscribe();
    ASSERT_GE(changes.descriptor(), 0);
    pipes.send(0, c.records);
    EXPECT_TRUE(readable(changes.descriptor()));
    EXPECT_EQ(changes.drain().changed, c.changed);
    // drain must read everything, leaving nothing that would wake the caller again.
    EXPECT_FALSE(readable(changes.descriptor()));
  }
}

TEST(LinuxLidSwitchTest, AnUnpluggedDeviceIsReportedLostAndTheOthersStay) {
  auto switches = std::make_unique<PipeLidSwitches>(2);
  PipeLidSwitches& pipes = *switches;
  LinuxReadingChanges changes(std::move(switches));
  changes.subscribe();
  // Only device 0 is closed; device 1 stays registered and must still give a change below.
  pipes.unplug(0);
  const DrainedNotices drained = changes.drain();
  EXPECT_EQ(drained.lost, std::vector<std::string>{"a lid switch device"});
  // The closed pipe is removed from epoll, so it no longer keeps the descriptor readable.
  EXPECT_FALSE(readable(changes.descriptor()));
  pipes.send(1, {record(EV_SW, SW_LID, 0)});
  EXPECT_TRUE(changes.drain().changed);
}

// What the machine's absent lid switch and absent bus say.
TEST(LinuxLidSwitchTest, WithNothingToWatchEverySourceIsNamed) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dravik-bus", 1);
  LinuxReadingChanges changes(std::make_unique<PipeLidSwitches>(0));
  const std::vector<std::string> unavailable = changes.subscribe();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // No source was registered, so the epoll descriptor was closed.
  EXPECT_EQ(changes.descriptor(), -1);
  // Both rules fail at watchSignals, then the device is missing; the plain system bus entry is
  // left out because the rule failures already name the bus.
  ASSERT_EQ(unavailable.size(), 3u);
  EXPECT_NE(unavailable.back().find("no lid switch device"), std::string::npos);
}

TEST(LinuxLidSwitchTest, TheRealDevicesAreFoundOnlyInARootOwnedFolder) {
  std::string why;
  // A missing folder and a folder anyone may write in both give no devices, each with its own
  // reason in why.
  EXPECT_TRUE(EvdevLidSwitches("/nonexistent/input").open(why).empty());
  EXPECT_NE(why.find("no lid switch device"), std::string::npos);
  // Anyone may write in /tmp: nothing there is taken for a device.
  why.clear();
  EXPECT_TRUE(EvdevLidSwitches("/tmp").open(why).empty());
  EXPECT_NE(why.find("is not root's"), std::string::npos);
}

class LinuxReadingChangesBusTest : public ::testing::Test {
 protected:
  // Skips when the bus tools are missing; otherwise starts logind and UPower services on a test
  // bus and gives logind a LidClosed property whose change can be signalled.
  void SetUp() override {
    if (auto missing = testing::missingBusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<TestSystemBus>();
    bus_->startLogind();
    bus_->startUPower();
    bus_->addProperty(kLogind, kLogindPath, kLogindManager, "LidClosed", true);
  }

  std::unique_ptr<TestSystemBus> bus_;
};

TEST_F(LinuxReadingChangesBusTest, UPowersAndLogindsPropertySignalsAreNotices) {
  struct Case {
    const char* name;
    std::function<void(TestSystemBus&)> change;
  };
  const Case cases[] = {
      {"UPower: the lid opened",
       [](TestSystemBus& bus) {
         bus.updateProperty(kUPower, kUPowerPath, kUPowerInterface, "LidIsClosed", false);
       }},
      {"UPower: on battery",
       [](TestSystemBus& bus) {
         bus.updateProperty(kUPower, kUPowerPath, kUPowerInterface, "OnBattery", true);
       }},
      {"logind: the lid opened",
       [](TestSystemBus& bus) {
         bus.updateProperty(kLogind, kLogindPath, kLogindManager, "LidClosed", false);
       }},
  };
  LinuxReadingChanges changes(std::make_unique<PipeLidSwitches>(0));
  const std::vector<std::string> unavailable = changes.subscribe();
  // The bus subscriptions succeed here, so the only unavailable source is the lid switch with no
  // pipes.
  ASSERT_EQ(unavailable, std::vector<std::string>{"no lid switch device in the test"});
  ASSERT_GE(changes.descriptor(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*bus_);
    bool changed = false;
    // Retries because the signal arrives asynchronously; it succeeds only once the descriptor is
    // readable and drain reports a change.
    EXPECT_TRUE(eventually(
        [&] { return readable(changes.descriptor()) && (changed = changes.drain().changed); }));
  }
}

// Another program on the bus sends the same signals from the same paths: only the owner of
// the service's name gives notices. The forger then pings the watcher, which answers only
// after taking everything sent before it, so "nothing came" is known without waiting.
TEST_F(LinuxReadingChangesBusTest, SignalsForgedByAnotherProgramAreNoNotices) {
  SystemBus watcher;
  // A bare SystemBus is used so the count from takeSignals can be read directly.
  ASSERT_TRUE(watcher.watchSignals(readingChangeRules()).empty());
  ASSERT_GE(watcher.descriptor(), 0);
  const std::string watcherName = watcher.uniqueName();
  ASSERT_FALSE(watcherName.empty());

  sd_bus* forger = nullptr;
  // The forger is a second connection with its own unique name, so it owns neither service name.
  ASSERT_GE(sd_bus_open_system(&forger), 0);
  struct Forged {
    const char* path;
    const char* interface;
  };
  for (const Forged& f :
       {Forged{kUPowerPath, kUPowerInterface}, Forged{kLogindPath, kLogindManager}}) {
    sd_bus_message* signal = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(forger, &signal, f.path, "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged"),
              0);
    // The same body as a real PropertiesChanged: the interface, one changed property LidIsClosed =
    // false, and an empty invalidated list.
    ASSERT_GE(sd_bus_message_append(signal, "sa{sv}as", f.interface, 1, "LidIsClosed", "b", 0, 0),
              0);
    ASSERT_GE(sd_bus_send(forger, signal, nullptr), 0);
    sd_bus_message_unref(signal);
  }
  std::atomic<bool> answered{false};
  // The ping runs on its own thread because the blocking call is answered only while the loop
  // below keeps the watcher's connection processed.
  std::thread ping([&] {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(forger, watcherName.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                           &error, &reply, "") >= 0) {
      answered = true;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  });
  int signals = 0;
  EXPECT_TRUE(eventually([&] {
    const int taken = watcher.takeSignals();
    if (taken > 0) signals += taken;
    // Stops once the ping is answered, by which time every forged signal has been taken and
    // counted.
    return answered.load();
  }));
  ping.join();
  sd_bus_flush_close_unref(forger);
  EXPECT_EQ(signals, 0);

  // The real service's signal still counts.
  bus_->updateProperty(kUPower, kUPowerPath, kUPowerInterface, "LidIsClosed", false);
  // The real UPower's change must still pass the same match rules on the same connection.
  EXPECT_TRUE(eventually([&] {
    const int taken = watcher.takeSignals();
    if (taken > 0) signals += taken;
    return signals > 0;
  }));
}

}  // namespace
}  // namespace dravik::platform::linuxhost
