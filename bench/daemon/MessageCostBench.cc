// The daemon's own CPU time per message on an established connection: a signed client of
// the console user (non-dumpable, several threads) sends `status` N times over one
// connection; the daemon's threads' run time (schedstat, nanoseconds) is read before and
// after. Run as root. Usage: message_cost_bench [MESSAGES=5000]. Reports only.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/daemon/DaemonHarness.h"

namespace {

namespace e2e = quellan::e2e;

// Run time of every thread of `pid`, in nanoseconds.
double runNanoseconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    schedstat >> ns;
    total += ns;
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
  e2e::TestMachine machine;
  e2e::DaemonProcess daemon(machine);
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
  const double before = runNanoseconds(daemon.pid());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    if (client.send("status").rfind("status", 0) != 0) {
      std::cerr << "call " << i << " failed\n" << daemon.log();
      return 1;
    }
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const double cpu = (runNanoseconds(daemon.pid()) - before) / 1000.0;
  std::cout << "messages " << messages << "\n"
            << "daemon CPU per message: " << cpu / messages << " us\n"
            << "client round trip (probe, through its pipes): " << wall / messages << " us\n";
  return 0;
}
