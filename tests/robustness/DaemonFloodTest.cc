// Floods and stalled peers against the live daemon: real processes as root on a temporary
// simulated MacBook, the misbehaving peers running as the console user. Each bound is a
// named constant below; waits poll with generous limits because the machine may be loaded.
//
// What a legitimate client must still see: the probe client (running as the console user,
// like the companion) gets its status answer within its own 6-second limit; a late answer
// would come back as a time-out failure, not as "status 0 0".

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "tests/daemon/DaemonHarness.h"
#include "tests/robustness/RobustnessSupport.h"

namespace quellan::e2e {
namespace {

using Seconds = std::chrono::duration<double>;

// The transport's defaults, which the daemon uses (ServiceListener::Options).
constexpr std::size_t kConnectionsPerUser = 16;
constexpr double kStallSeconds = 10.0;
// Sockets the daemon may hold beyond the console user's connections: its listening socket
// and a little slack for what the process itself opens (none today).
constexpr std::size_t kDaemonOwnSockets = 3;
// More idle connections than the per-uid cap allows.
constexpr std::size_t kIdleConnections = 40;
// Threads of one unsigned program connecting again and again, and for how long.
constexpr std::size_t kStormThreads = 8;
constexpr double kStormSeconds = 3.0;
// How long a refused or over-cap connection may take to be closed on a loaded machine.
constexpr double kCloseBoundSeconds = 10.0;
// A stalled peer is closed no earlier than the stall limit and, on a loaded machine, within
// this much after it.
constexpr double kStallMarginSeconds = 10.0;
// Calls written by each flooding connection, without reading a single reply.
constexpr std::size_t kFloodCalls = 20000;
// Flooding connections at once (the probe keeps a slot of its own).
constexpr std::size_t kFloodConnections = 8;
// The daemon's resident memory may grow by at most this much while flooded.
constexpr std::size_t kFloodGrowthKiB = 32 * 1024;
// How long a connection whose replies are never taken may live: the stall limit on the
// reply being written, plus margin for a loaded machine.
constexpr double kFloodCutOffSeconds = kStallSeconds + 15.0;

constexpr const char* kNotReachable = "请先安装并授权Quellan兼容组件";

// What the daemon holds is measured by its resident memory. AddressSanitizer keeps freed
// blocks in a quarantine of up to 256 MiB before reusing them, and a flood of checked
// messages frees a great deal, so under it the daemon gets a quarantine small enough that
// the bound still measures the daemon.
#if defined(__SANITIZE_ADDRESS__)
const std::vector<std::string> kDaemonEnvironment{"ASAN_OPTIONS=quarantine_size_mb=1"};
#else
const std::vector<std::string> kDaemonEnvironment{};
#endif

class DaemonFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    machine = std::make_unique<TestMachine>();
    daemon = std::make_unique<DaemonProcess>(*machine, DaemonBuild::kShipped, kDaemonEnvironment);
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    probe = std::make_unique<ClientProcess>(*machine);
  }

  void TearDown() override {
    if (daemon) {
      EXPECT_TRUE(running(daemon->pid())) << daemon->log();
    }
  }

  // The console user's legitimate client is answered, within its own limit.
  void expectProbeServed() { EXPECT_EQ(probe->send("status"), "status 0 0") << daemon->log(); }

  std::size_t daemonSockets() {
    auto count = socketCount(daemon->pid());
    EXPECT_TRUE(count.has_value()) << "the daemon is gone\n" << daemon->log();
    return count.value_or(0);
  }

  // A copy of the raw client without its signature (signatures are kept beside the program).
  std::string unsignedRawClient() {
    std::string directory = machine->root() + "/clients";
    std::filesystem::create_directories(directory);
    std::string path = directory + "/raw-client";
    std::filesystem::copy_file(rawClientProgram(), path,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }

  // Polls the raw client's "closed" answer until `done` holds of its flags.
  static std::string waitForClosed(ClientProcess& peer,
                                   const std::function<bool(const std::string&)>& done,
                                   double seconds) {
    std::string flags;
    waitUntil(
        [&] {
          std::string answer = peer.send("closed");
          flags = answer.rfind("closed ", 0) == 0 ? answer.substr(7) : "?" + answer;
          return done(flags);
        },
        seconds);
    return flags;
  }
  static bool allClosed(const std::string& flags) {
    return !flags.empty() && flags.find_first_not_of('1') == std::string::npos;
  }

  std::unique_ptr<TestMachine> machine;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<ClientProcess> probe;
};

// A raw connect needs no signature, but the daemon judges every connection the moment the
// transport accepts it: a program that is not signed is refused and closed at once, so its
// connections never hold the console user's slots.
TEST_F(DaemonFloodTest, UnsignedIdleConnectionsAreClosedAtOnceAndHoldNoSlots) {
  ClientProcess flood(*machine, unsignedRawClient());
  ASSERT_EQ(flood.send("open " + std::to_string(kIdleConnections)),
            "open " + std::to_string(kIdleConnections));
  std::string flags = waitForClosed(flood, allClosed, kCloseBoundSeconds);
  EXPECT_TRUE(allClosed(flags)) << flags;
  EXPECT_LE(daemonSockets(), kDaemonOwnSockets + 1);  // + the probe's, once it has called
  expectProbeServed();

  // Connecting again and again from several threads while the probe calls: every storm
  // connection is closed by the daemon and the probe is still answered each time.
  ASSERT_EQ(flood.send("storm " + std::to_string(kStormThreads)), "ok");
  auto stormStarted = std::chrono::steady_clock::now();
  while (Seconds(std::chrono::steady_clock::now() - stormStarted).count() < kStormSeconds) {
    expectProbeServed();
    EXPECT_LE(daemonSockets(), kDaemonOwnSockets + 1 + kConnectionsPerUser);
  }
  std::string storm = flood.send("calm");
  unsigned long made = 0, leftOpen = 0;
  ASSERT_EQ(std::sscanf(storm.c_str(), "storm %lu %lu", &made, &leftOpen), 2) << storm;
  std::cout << "storm: " << made << " connections made" << std::endl;
  EXPECT_GT(made, 0u);
  EXPECT_EQ(leftOpen, 0u) << "every refused connection is closed within 5 s";
}

// Signed code of the console user is accepted; its idle connections are kept (a session
// client holds one between calls), so the cap is what bounds them. The cap holds; the
// connections beyond it are closed at once. This is also the documented limit of a
// per-uid cap: while the console user's own signed programs hold every slot, a further
// client of that user is refused until one of them lets go.
TEST_F(DaemonFloodTest, SignedIdleConnectionsAreHeldAtTheCap) {
  constexpr std::size_t kOverCap = kConnectionsPerUser + 4;
  ClientProcess flood(*machine, rawClientProgram());
  ASSERT_EQ(flood.send("open " + std::to_string(kOverCap)), "open " + std::to_string(kOverCap));
  auto capHeld = [](const std::string& flags) {
    return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), '1')) >= 4;
  };
  std::string flags = waitForClosed(flood, capHeld, kCloseBoundSeconds);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), '0'), std::ptrdiff_t(kConnectionsPerUser))
      << flags;
  EXPECT_LE(daemonSockets(), kDaemonOwnSockets + kConnectionsPerUser);
  EXPECT_EQ(probe->send("status"), std::string("fail ") + kNotReachable);
  EXPECT_TRUE(running(daemon->pid()));

  // Once the flood lets go, its slots are free again.
  ASSERT_EQ(flood.send("close-all"), "ok");
  EXPECT_TRUE(waitUntil([&] { return daemonSockets() <= kDaemonOwnSockets; }, kCloseBoundSeconds));
  expectProbeServed();
}

// Peers that stop mid-frame or send a frame more slowly than the stall limit are closed
// once it has passed, an idle peer and a slow but timely one are not, and the probe is
// answered meanwhile.
TEST_F(DaemonFloodTest, StalledPeersAreCutOffWhileOthersAreServed) {
  ClientProcess peers(*machine, rawClientProgram());
  ASSERT_EQ(peers.send("open 6"), "open 6");
  // 0: idle; 1: only two bytes of the length; 2: the length alone; 3: cut inside the body;
  // 4: a byte a second (13 bytes: longer than the limit); 5: a byte every 100 ms (timely).
  const std::string expectedFlags = "011110";
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(peers.send("partial 1 2"), "ok");
  ASSERT_EQ(peers.send("partial 2 4"), "ok");
  ASSERT_EQ(peers.send("partial 3 9"), "ok");
  ASSERT_EQ(peers.send("trickle 4 1000"), "ok");
  ASSERT_EQ(peers.send("trickle 5 100"), "ok");

  expectProbeServed();
  EXPECT_EQ(peers.send("reply 5 10000"), "reply 1") << "a slow but whole frame is served";
  std::string early = peers.send("closed");
  if (Seconds(std::chrono::steady_clock::now() - started).count() < kStallSeconds - 1) {
    EXPECT_EQ(early, "closed 000000") << "nobody is cut off before the stall limit";
  }
  expectProbeServed();

  std::string flags = waitForClosed(
      peers, [&](const std::string& f) { return f == expectedFlags; },
      kStallSeconds + kStallMarginSeconds);
  EXPECT_EQ(flags, expectedFlags);
  EXPECT_GE(Seconds(std::chrono::steady_clock::now() - started).count(), kStallSeconds);
  expectProbeServed();
}

// Clients that write calls and never read a reply: the transport stops reading a
// connection at its outstanding-call cap and cuts it off once a reply has waited the stall
// limit, so the daemon's memory stays bounded and the probe is answered throughout.
TEST_F(DaemonFloodTest, CallsNeverReadKeepMemoryBoundedAndAreCutOff) {
  expectProbeServed();  // the daemon has served a call: its lazy start-up is behind it
  auto baseline = residentKiB(daemon->pid());
  ASSERT_TRUE(baseline.has_value());

  ClientProcess flood(*machine, rawClientProgram());
  ASSERT_EQ(flood.send("open " + std::to_string(kFloodConnections)),
            "open " + std::to_string(kFloodConnections));
  for (std::size_t i = 0; i < kFloodConnections; ++i) {
    ASSERT_EQ(flood.send("flood " + std::to_string(i) + " " + std::to_string(kFloodCalls)), "ok");
  }

  std::size_t peak = *baseline;
  auto sample = [&] {
    if (auto now = residentKiB(daemon->pid())) peak = std::max(peak, *now);
  };
  expectProbeServed();
  sample();
  // Whether a flooding client's own writes fail depends on how much the socket buffers
  // hold; that the daemon hung up on it does not.
  std::string flags = waitForClosed(
      flood,
      [&](const std::string& f) {
        sample();
        return allClosed(f);
      },
      kFloodCutOffSeconds);
  EXPECT_TRUE(allClosed(flags)) << "every flooding connection is cut off: " << flags << ", "
                                << flood.send("flooded");
  expectProbeServed();
  sample();
  std::cout << "flood: " << flood.send("flooded") << ", resident " << *baseline << " KiB, peak "
            << peak << " KiB" << std::endl;
  EXPECT_LT(peak - *baseline, kFloodGrowthKiB)
      << "baseline " << *baseline << " KiB, peak " << peak << " KiB";
  EXPECT_LE(daemonSockets(), kDaemonOwnSockets + 1);
}

}  // namespace
}  // namespace quellan::e2e
