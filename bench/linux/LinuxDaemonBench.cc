// Measures the daemon on the Linux host backend against mock logind and UPower on a private
// system bus (run as root):
//   - begin→reply and end→reply latency as the client sees it (median of N sessions);
//   - the bus calls the daemon makes while idle (target: none) and while a session runs
//     (per tick), counted by a bus monitor.
// Usage: linux_daemon_bench [SESSIONS=20] [WINDOW_SECONDS=10]. Reports only; asserts nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linux/LinuxLaptop.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace lt = dravik::platform::linuxhost::testing;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Every method call on the bus during `seconds`, as "destination interface.member" → count,
// seen by `dbus-monitor --profile` (the bus runs as root, so root may monitor it).
std::map<std::string, int> callsDuring(double seconds) {
  char path[] = "/tmp/dravik-bench-monitor-XXXXXX";
  const int file = ::mkstemp(path);
  if (file < 0) return {};
  const pid_t monitor = ::fork();
  if (monitor == 0) {
    ::dup2(file, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::execlp("dbus-monitor", "dbus-monitor", "--address", address, "--profile",
             "type='method_call'", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitor attaches
  std::ifstream before(path);
  const std::size_t skip = std::count(std::istreambuf_iterator<char>(before), {}, '\n');
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ::kill(monitor, SIGTERM);
  ::waitpid(monitor, nullptr, 0);

  std::map<std::string, int> calls;
  std::ifstream in(path);
  std::size_t index = 0;
  for (std::string line; std::getline(in, line); ++index) {
    if (index < skip || line.rfind("mc", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // mc, time, serial, sender, destination, path, interface, member
    if (fields.size() < 8) continue;
    ++calls[fields[4] + " " + fields[6] + "." + fields[7]];
  }
  ::unlink(path);
  return calls;
}

void report(const std::string& what, const std::map<std::string, int>& calls, double seconds) {
  int total = 0;
  for (const auto& [name, count] : calls) total += count;
  std::cout << what << ": " << total << " bus calls in " << seconds << " s ("
            << total / seconds << " per second)\n";
  for (const auto& [name, count] : calls) std::cout << "    " << count << "  " << name << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::cerr << "linux_daemon_bench: run as root (the daemon must run as root)\n";
    return 1;
  }
  if (auto missing = lt::missingBusTools()) {
    std::cerr << "linux_daemon_bench: " << *missing << "\n";
    return 1;
  }
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 20;
  const double window = argc > 2 ? std::stod(argv[2]) : 10.0;

  lt::LinuxLaptop laptop;
  laptop.trustAnchors({DRAVIK_DEV_ANCHOR_DIR, DRAVIK_TEST_ANCHOR_DIR});
  const std::string daemonProgram = laptop.install(DRAVIK_DAEMON_PROGRAM);
  const std::string probeProgram = laptop.install(DRAVIK_PROBE_PROGRAM);
  lt::LinuxDaemon daemon(laptop, daemonProgram);
  if (!daemon.ready()) {
    std::cerr << "linux_daemon_bench: the daemon did not start\n" << daemon.log();
    return 1;
  }
  lt::ConsoleClient client(probeProgram, laptop.root());
  client.send("status");  // connect once, as a session client does

  std::vector<double> begins, ends;
  for (int i = 0; i < sessions; ++i) {
    auto start = Clock::now();
    if (client.send("begin 0") != "ok") return std::cerr << "begin failed\n" << daemon.log(), 1;
    begins.push_back(millisecondsSince(start));
    start = Clock::now();
    if (client.send("end") != "ok") return std::cerr << "end failed\n" << daemon.log(), 1;
    ends.push_back(millisecondsSince(start));
  }
  std::cout << "begin -> reply: median " << median(begins) << " ms over " << sessions << "\n";
  std::cout << "end -> reply:   median " << median(ends) << " ms over " << sessions << "\n";

  report("idle daemon", callsDuring(window), window);
  if (client.send("begin 0") != "ok") return std::cerr << "begin failed\n", 1;
  report("session running (one tick a second, no renewals)", callsDuring(window), window);
  client.send("end");

  daemon.signal(SIGTERM);
  daemon.wait();
  return 0;
}
