// The signed client path beside D-Bus and a bare Unix socket, and the lid, in one table
// (run as root; bench/signed-path/run.sh builds, strips, signs and runs it):
//   - `status` round trip on one established connection: the real daemon and a real signed
//     client (the probe client, which times each call itself) beside a method call through
//     a private dbus-daemon to a tiny sd-bus echo service, and a Unix socket ping-pong;
//   - a whole `dravik-session status` process beside a whole `dbus-send` to that bus;
//   - the daemon's CPU per `status` message and its idle resident memory;
//   - lid opened → original setting back, on the simulated MacBook and on the Linux backend
//     (test bus; logind's signal, UPower's, the lid switch's event through a FIFO, and no
//     notice at all, where only the one-second tick sees it).
// Usage: signed_path_bench --daemon D --session S --test-daemon T [--probe P] [--messages N]
//        [--lids N]
// where D and S are the (stripped, re-signed) programs to install, P the probe client to time
// `status` with (the build's by default), and T the daemon's test build (for the lid switch
// FIFO). A set-group-ID S or P is installed so. Reports only; asserts nothing.

#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LinuxHost/SystemBus.h"
#include "LinuxHost/TestSystemBus.h"
#include "Platform/UniqueFd.h"
#include "SimulatedMacBook/Machine.h"
#include "tests/daemon/DaemonHarness.h"
#include "tests/linux/LinuxLaptop.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace e2e = quellan::e2e;
namespace sim = dravik::platform::sim;
namespace lt = dravik::platform::linuxhost::testing;
namespace host = dravik::platform::linuxhost;

// Every timing in this benchmark is kept in microseconds as a double; ms() converts to
// milliseconds only when a row is formatted.
double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The value below which `fraction` of the samples lie (nearest rank).
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank by truncation: with 10 samples, fraction 0.5 gives rank 5 (the sixth smallest)
  // and 0.99 gives 9.9 → 9 (the largest); the min() keeps a fraction of 1.0 on the last index. An
  // empty vector gives 0.
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

// One line of the printed markdown table; every cell is already formatted, and p99 stays empty for
// rows that hold a single value.
struct Row {
  std::string what;
  std::string median;
  std::string p99;
  std::string note;
};
// Rows in the order the three parts of main add them; the table is printed only after all three
// finish without throwing.
std::vector<Row> table;

std::string us(double value) {
  std::ostringstream text;
  // One decimal below 100 and none from 100 up: 42.345 prints as "42.3 µs", 250.7 as "251 µs".
  text << std::fixed << std::setprecision(value < 100 ? 1 : 0) << value << " µs";
  return text.str();
}
std::string ms(double microseconds) {
  std::ostringstream text;
  // Takes microseconds, like every sample here: 1534 becomes "1.5 ms".
  text << std::fixed << std::setprecision(1) << microseconds / 1000 << " ms";
  return text.str();
}

// The note gets the sample count in front, so 30 samples with a note read "30 samples; note"; an
// empty sample list yields 0 for median and p99 with "0 samples".
void addTimes(const std::string& what, const std::vector<double>& samples, bool inMs,
              const std::string& note = "") {
  const auto show = [&](double v) { return inMs ? ms(v) : us(v); };
  table.push_back(
      {what, show(percentile(samples, 0.5)), show(percentile(samples, 0.99)),
       std::to_string(samples.size()) + " samples" + (note.empty() ? "" : "; " + note)});
}

// The pointers aim into the strings' own buffers, so the vector must outlive their use and stay
// unchanged; the trailing null ends the list as execve requires.
std::vector<char*> argvOf(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs a program to its end (as `uid` unless 0), output discarded; microseconds from fork
// to reaping, or -1 when it failed.
double timeProcess(std::vector<std::string> arguments, std::vector<std::string> environment,
                   uid_t uid = 0) {
  // The clock starts before fork, so each figure covers fork, exec, the whole run and the reaping.
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // All three standard streams go to /dev/null so the child's output does not mix into the
    // report.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // Supplementary groups and the group go first and the user last, since after setuid drops root
    // the other two calls would fail; the group id is set to the same number as the user id. A
    // failure exits with 126.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    ::execve(arguments[0].c_str(), argvOf(arguments).data(), argvOf(environment).data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = microsecondsSince(start);
  // Any nonzero exit or death by signal gives -1, and the callers drop such runs, so a row can
  // show fewer samples than runs.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// Expects the probe's reply "times 12.5 13 ..." and returns {12.5, 13, ...}, stopping at the first
// word that is not a number; any other first word throws with the whole reply.
std::vector<double> parseTimes(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  if (word != "times") throw std::runtime_error("probe client: " + line);
  std::vector<double> values;
  for (double v; words >> v;) values.push_back(v);
  return values;
}

// ---- the signed path on the simulated MacBook -------------------------------------------

// `program` installed into the machine; a set-group-ID one keeps its group and mode, as the
// package installs dravik-session.
std::string installAsGiven(e2e::TestMachine& machine, const std::string& program) {
  const std::string installed = machine.install(program);
  struct stat given {};
  // Only a set-group-ID source gets its group and mode copied. chown runs before chmod because
  // changing a file's group can clear its set-group-ID bit, and the 07777 mask keeps that bit with
  // the permission bits.
  if (::stat(program.c_str(), &given) == 0 && (given.st_mode & S_ISGID) != 0 &&
      (::chown(installed.c_str(), 0, given.st_gid) != 0 ||
       ::chmod(installed.c_str(), given.st_mode & 07777) != 0)) {
    throw std::runtime_error("cannot install " + program + " set-group-ID");
  }
  return installed;
}

void simulatedMacBook(const std::string& daemonProgram, const std::string& sessionProgram,
                      const std::string& probeProgram, int messages, int lids) {
  e2e::TestMachine machine;
  e2e::DaemonProcess daemon(machine, daemonProgram);
  if (!daemon.ready()) throw std::runtime_error("the daemon did not start:\n" + daemon.log());
  const std::string session = installAsGiven(machine, sessionProgram);
  const std::string probe = installAsGiven(machine, probeProgram);

  // Resident memory is read after two idle seconds and before any client connects, as the row's
  // note says.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idleRss = e2e::processUsage(daemon.pid()).residentKb;

  e2e::ClientProcess client(machine, probe);
  // A fresh machine must answer exactly "status 0 0" before anything is timed.
  if (client.send("status") != "status 0 0") throw std::runtime_error("status failed");
  (void)parseTimes(client.send("time-status 200"));  // warm up
  // The daemon's run time is read just around the timed batch, so the row is (after − before) /
  // 1e3 / messages: 40,000,000 ns over 2000 messages shows "20.0 µs".
  const double cpuBefore = e2e::threadsUsage(daemon.pid()).nanoseconds;
  const std::vector<double> roundTrips =
      parseTimes(client.send("time-status " + std::to_string(messages)));
  const double cpuAfter = e2e::threadsUsage(daemon.pid()).nanoseconds;
  addTimes("`status` round trip, signed client ↔ daemon (one connection)", roundTrips, false);
  table.push_back({"daemon CPU per `status` message",
                   us((cpuAfter - cpuBefore) / 1e3 / static_cast<double>(messages)), "",
                   "its threads' run time (schedstat) over " + std::to_string(messages) +
                       " messages"});
  table.push_back({"daemon idle resident memory (VmRSS)", std::to_string(idleRss) + " kB", "",
                   "2 s after start, no client yet"});

  std::vector<double> processes;
  // Thirty whole runs as the console user, with DRAVIK_MACHINE as the child's only environment
  // variable.
  for (int i = 0; i < 30; ++i) {
    const double took =
        timeProcess({session, "status"}, {"DRAVIK_MACHINE=" + machine.root()}, e2e::kConsoleUid);
    if (took >= 0) processes.push_back(took);
  }
  addTimes("whole `dravik-session status` process (as the console user)", processes, true);

  std::vector<double> reopenings;
  for (int i = 0; i < lids; ++i) {
    if (client.send("begin 0") != "ok") throw std::runtime_error("begin failed");
    machine.change([](sim::Machine& m) { sim::setLidClosed(m, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // seen closed, surely
    // The timer starts before the lid opens, so each figure includes the state change itself;
    // polling is every 0.5 ms.
    const auto start = Clock::now();
    machine.change([](sim::Machine& m) { sim::setLidClosed(m, false); });
    // The wait is capped at five seconds, so a setting that never comes back shows as about 5000
    // ms instead of blocking the run.
    while (sim::rootDomainSleepDisabled(machine.state().read()) && microsecondsSince(start) < 5e6) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    reopenings.push_back(microsecondsSince(start));
  }
  addTimes("lid opened → setting restored, simulated MacBook", reopenings, true,
           "the state folder's inotify");
  daemon.signal(SIGTERM);
  daemon.wait();
}

// ---- D-Bus and a bare socket --------------------------------------------------------------

int echo(sd_bus_message* call, void*, sd_bus_error*) {
  const char* text = nullptr;
  // A call whose argument cannot be read as a string gets -EINVAL, which sd-bus returns as an
  // error reply; otherwise the same string goes back.
  if (sd_bus_message_read(call, "s", &text) < 0) return -EINVAL;
  return sd_bus_reply_method_return(call, "s", text);
}

// One method, Echo, string in and string out; SD_BUS_VTABLE_UNPRIVILEGED lets any bus peer call
// it.
const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A child serving dravik.bench.Echo.Echo at /dravik/bench on the (test) system bus; its
// unique name through `name`.
pid_t startEchoService(std::string& name) {
  // The pipe is a start-up handshake: the child writes its unique name, NUL included, only after
  // the object is registered, so the caller returns only once the service can answer.
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    sd_bus* bus = nullptr;
    const char* unique = nullptr;
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/dravik/bench", "dravik.bench.Echo", kEchoVtable,
                                 nullptr) < 0 ||
        sd_bus_get_unique_name(bus, &unique) < 0) {
      ::_exit(1);
    }
    (void)!::write(ends[1], unique, std::strlen(unique) + 1);
    ::close(ends[1]);
    // Handle messages until none are pending, then block on the bus with no timeout; the loop ends
    // only on a bus error or the SIGKILL sent by dbusAndSocket.
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) ::_exit(1);
      if (r == 0) sd_bus_wait(bus, UINT64_MAX);
    }
  }
  ::close(ends[1]);
  char buffer[256] = {};
  // Reading at most 255 bytes into a zeroed 256-byte buffer keeps the name NUL-terminated. A child
  // that failed exits without writing, so the read returns 0 and the call throws.
  const ssize_t n = ::read(ends[0], buffer, sizeof buffer - 1);
  ::close(ends[0]);
  if (n <= 0) throw std::runtime_error("the echo service did not start");
  name = buffer;
  return pid;
}

void dbusAndSocket(int messages) {
  lt::TestSystemBus bus;  // points DBUS_SYSTEM_BUS_ADDRESS at a private dbus-daemon
  std::string name;
  const pid_t service = startEchoService(name);
  sd_bus* client = nullptr;
  if (sd_bus_open_system(&client) < 0) throw std::runtime_error("no bus");
  std::vector<double> calls;
  // messages + 200 calls, the first 200 being warm-up: with 2000 messages, 2200 calls give 2000
  // samples.
  for (int i = 0; i < messages + 200; ++i) {
    const auto start = Clock::now();
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(client, name.c_str(), "/dravik/bench", "dravik.bench.Echo",
                                     "Echo", &error, &reply, "s", "status");
    // The time is taken before the reply is freed, so unref and error cleanup stay out of the
    // sample; a failed call throws only after that cleanup.
    const double took = microsecondsSince(start);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) throw std::runtime_error("echo call failed");
    if (i >= 200) calls.push_back(took);  // after a warm-up
  }
  sd_bus_flush_close_unref(client);
  addTimes("D-Bus method call via dbus-daemon, sd-bus ↔ sd-bus echo", calls, false);

  std::vector<double> sends;
  // The dbus-send child gets only the bus address in its environment, and an empty one when the
  // variable is unset.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  for (int i = 0; i < 30; ++i) {
    const double took =
        timeProcess({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=" + name,
                     "/dravik/bench", "dravik.bench.Echo.Echo", "string:status"},
                    {std::string("DBUS_SYSTEM_BUS_ADDRESS=") + (address ? address : "")});
    if (took >= 0) sends.push_back(took);
  }
  addTimes("whole `dbus-send --print-reply` process to that echo", sends, true);
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair");
  }
  const pid_t echoer = ::fork();
  if (echoer == 0) {
    ::close(pair[0]);
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(pair[1], buffer, sizeof buffer);
      // The echoer returns each chunk it reads and exits on end of file, on error or on a short
      // write.
      if (n <= 0 || ::write(pair[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(0);
    }
  }
  ::close(pair[1]);
  std::vector<double> pings;
  // "status" zero-padded to 32 bytes; the whole buffer goes each way, and the read loop gathers
  // all 32 because a stream socket may return them in pieces.
  char message[32] = "status";
  for (int i = 0; i < messages + 200; ++i) {
    const auto start = Clock::now();
    // A failed write ends the loop early, leaving fewer samples.
    if (::write(pair[0], message, sizeof message) != sizeof message) break;
    std::size_t got = 0;
    while (got < sizeof message) {
      const ssize_t n = ::read(pair[0], message + got, sizeof message - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (i >= 200) pings.push_back(microsecondsSince(start));
  }
  ::close(pair[0]);
  ::waitpid(echoer, nullptr, 0);
  // The echoer has exited by now, since closing pair[0] above gave it end of file.
  addTimes("Unix stream socket ping-pong, 32 bytes, process ↔ process", pings, false);
}

// ---- the lid on the Linux backend ----------------------------------------------------------

void linuxLid(const std::string& testDaemonProgram, const std::string& probeProgram, int lids) {
  using host::kLogindManager;
  using host::kLogindPath;
  using host::kLogindService;
  lt::LinuxLaptop laptop;
  laptop.trustAnchors({DRAVIK_DEV_ANCHOR_DIR, DRAVIK_TEST_ANCHOR_DIR});
  const std::string daemonProgram = laptop.install(testDaemonProgram);
  const std::string probe = laptop.install(probeProgram);
  // Adds a logind method that sets the LidClosed property by assignment in the mock's script;
  // every variant but the first moves logind's lid through it, while the first uses laptop.setLid.
  laptop.bus().addMethod(kLogindService, kLogindPath, kLogindManager, "SetLidClosedQuietly", "b",
                         "", "self.props['org.freedesktop.login1.Manager']['LidClosed'] = args[0]");
  const std::string fifo = laptop.root() + "/lid-switch";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  // The test daemon build is told where the lid switch FIFO is through DRAVIK_TEST_LID_SWITCH.
  lt::LinuxDaemon daemon(laptop, daemonProgram,
                         lt::LinuxDaemon::Options{{}, {"DRAVIK_TEST_LID_SWITCH=" + fifo}});
  if (!daemon.ready()) throw std::runtime_error("the Linux daemon did not start:\n" + daemon.log());
  lt::ConsoleClient client(probe, laptop.root());

  const auto quietly = [&](bool closed) {
    laptop.bus().callMethod(kLogindService, kLogindPath, kLogindManager, "SetLidClosedQuietly", "b",
                            {closed});
  };
  // A row label and the way that variant closes or opens the lid.
  struct Variant {
    const char* name;
    std::function<void(bool)> setLid;
  };
  const Variant variants[] = {
      {"logind's PropertiesChanged (systemd ≥ 256)", [&](bool closed) { laptop.setLid(closed); }},
      {"UPower's PropertiesChanged, logind quiet (systemd 252)",
       [&](bool closed) {
         quietly(closed);
         laptop.bus().updateProperty(host::kUPowerService, host::kUPowerPath,
                                     host::kUPowerInterface, "LidIsClosed", closed);
       }},
      {"the lid switch's SW_LID event (a FIFO), logind quiet",
       [&](bool closed) {
         quietly(closed);
         // Two evdev records, SW_LID with 1 for closed and 0 for open, then EV_SYN/SYN_REPORT,
         // sent in one write. The FIFO is opened non-blocking so this never waits for a reader,
         // and the write's result is ignored.
         input_event records[2] = {};
         records[0].type = EV_SW;
         records[0].code = SW_LID;
         records[0].value = closed ? 1 : 0;
         records[1].type = EV_SYN;
         records[1].code = SYN_REPORT;
         dravik::platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
         (void)!::write(writer.get(), records, sizeof records);
       }},
      {"no notice at all (logind quiet): the one-second tick", quietly},
  };
  // Each variant runs `lids` cycles on the same daemon and client and adds one row, in the order
  // of the array.
  for (const Variant& variant : variants) {
    std::vector<double> reopenings;
    for (int i = 0; i < lids; ++i) {
      if (client.send("begin 0") != "ok")
        throw std::runtime_error("begin failed:\n" + daemon.log());
      variant.setLid(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // seen closed, surely
      // Not in step with the tick: the tick-only row shows its spread.
      std::this_thread::sleep_for(std::chrono::milliseconds(97 * i % 1000));
      const auto start = Clock::now();
      variant.setLid(false);
      // Polls every 0.5 ms whether the daemon still holds the lid lock, up to five seconds.
      while (daemon.holdsLidLock() && microsecondsSince(start) < 5e6) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      reopenings.push_back(microsecondsSince(start));
      // A short pause before the next cycle's begin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    addTimes(std::string("lid opened → lock released, Linux: ") + variant.name, reopenings, true);
  }
  daemon.signal(SIGTERM);
  daemon.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::cerr << "signed_path_bench: run as root (the daemon must run as root)\n";
    return 1;
  }
  // Defaults for the optional flags; --probe falls back to the build's probe client.
  std::map<std::string, std::string> options{
      {"--messages", "2000"}, {"--lids", "10"}, {"--probe", DRAVIK_PROBE_PROGRAM}};
  // Arguments are read as flag-value pairs: a lone last flag is dropped, unknown flags are kept
  // but unused, and a repeated flag keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* required : {"--daemon", "--session", "--test-daemon"}) {
    if (options.count(required) == 0) {
      std::cerr << "usage: signed_path_bench --daemon D --session S --test-daemon T "
                   "[--probe P] [--messages N] [--lids N]\n";
      return 2;
    }
  }
  const int messages = std::stoi(options["--messages"]);
  const int lids = std::stoi(options["--lids"]);
  // The parts run in this order and fill the table in it; the Linux lid part uses the build's
  // probe client, not --probe.
  try {
    simulatedMacBook(options["--daemon"], options["--session"], options["--probe"], messages,
                     lids);
    dbusAndSocket(messages);
    linuxLid(options["--test-daemon"], DRAVIK_PROBE_PROGRAM, lids);
  } catch (const std::exception& error) {
    std::cerr << "signed_path_bench: " << error.what() << "\n";
    return 1;
  }

  // Markdown table header and divider, then one line per Row.
  std::cout << "| measure | median | p99 | note |\n|---|---|---|---|\n";
  for (const Row& row : table) {
    std::cout << "| " << row.what << " | " << row.median << " | " << row.p99 << " | " << row.note
              << " |\n";
  }
  return 0;
}
