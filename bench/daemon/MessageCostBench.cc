// The daemon's own CPU time per message on an established connection: a signed client of
// the console user (non-dumpable, several threads) sends `status` N times over one
// connection; the daemon's threads' run time (schedstat, nanoseconds) is read before and
// after, and so are their voluntary context switches (each time a daemon thread went to sleep:
// the hand-offs between its threads and the waits for the next message), and the client's.
// Run as root.
// Usage: message_cost_bench [MESSAGES=5000 [DAEMON_PROGRAM]] (another build of the daemon,
// to compare two side by side; the signed shipped build by default). Reports only.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "tests/daemon/DaemonHarness.h"

namespace e2e = quellan::e2e;

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
  e2e::TestMachine machine;
  std::optional<e2e::DaemonProcess> started;
  if (argc > 2) {
    started.emplace(machine, std::string(argv[2]));
  } else {
    started.emplace(machine);
  }
  e2e::DaemonProcess& daemon = *started;
  if (!daemon.ready()) {
    std::cerr << "daemon did not start\n" << daemon.log();
    return 1;
  }
  e2e::ClientProcess client(machine);
  // The first call connects and is judged whole; the rest are the per-message path.
  if (client.send("status").rfind("status", 0) != 0) {
    std::cerr << "client refused\n" << daemon.log();
    return 1;
  }
  const e2e::ThreadsUsage before = e2e::threadsUsage(daemon.pid());
  const e2e::ThreadsUsage clientBefore = e2e::threadsUsage(client.pid());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    if (client.send("status").rfind("status", 0) != 0) {
      std::cerr << "call " << i << " failed\n" << daemon.log();
      return 1;
    }
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const e2e::ThreadsUsage after = e2e::threadsUsage(daemon.pid());
  const e2e::ThreadsUsage clientAfter = e2e::threadsUsage(client.pid());
  const double cpu = (after.nanoseconds - before.nanoseconds) / 1000.0;
  std::cout << "messages " << messages << "\n"
            << "daemon CPU per message: " << cpu / messages << " us\n"
            << "daemon threads put to sleep per message: "
            << (after.voluntarySwitches - before.voluntarySwitches) / messages << "\n"
            << "client threads put to sleep per message (its command's line read included): "
            << (clientAfter.voluntarySwitches - clientBefore.voluntarySwitches) / messages << "\n"
            << "client round trip (probe, through its pipes): " << wall / messages << " us\n";
  return 0;
}
