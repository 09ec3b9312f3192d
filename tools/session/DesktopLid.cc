#include "DesktopLid.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace dravik::desktoplid {

namespace {

// A desktop tool that has not answered in this time is treated as failed (and killed).
constexpr int kToolSeconds = 15;
// What kreadconfig prints for a key that is not set; no lid action is spelled like this.
constexpr const char* kUnsetMark = "<dravik: not set>";
constexpr const char* kJournalHeader = "dravik-desktop-lid 1";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct ToolRun {
  int exitStatus = -1;  // -1: did not exit normally, could not start, or timed out
  std::string out;
  std::string err;
};

// Runs `argv` (found on PATH) as a child with the user's environment plus `extra`
// ("NAME=value"), standard input from /dev/null and every other descriptor closed.
ToolRun runTool(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
  ToolRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) {
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // The tool runs with the user's own group. This program is installed set-group-ID (so
    // that the kernel keeps its memory closed to its user from its start), and a desktop's
    // tools must not run so: GLib and libsystemd then ignore the session bus's address.
    const gid_t group = ::getgid();
    if (::setresgid(group, group, group) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Fd outRead(out[0]), errRead(err[0]);
  if (pid < 0) return run;

  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool outOpen = true, errOpen = true, timedOut = false;
  while (outOpen || errOpen) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsedMs =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    const long leftMs = kToolSeconds * 1000L - elapsedMs;
    if (leftMs <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                     {errOpen ? errRead.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(leftMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      char chunk[1024];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
        if (run.out.size() + run.err.size() > 65536) timedOut = true;  // not a setting's answer
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (timedOut) break;
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timedOut && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

std::string describe(const std::vector<std::string>& argv, const ToolRun& run) {
  std::string line = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  line += run.exitStatus < 0 ? " did not finish" : " exited " + std::to_string(run.exitStatus);
  if (!trimmed(run.err).empty()) line += " (" + trimmed(run.err) + ")";
  return line;
}

bool isKde(Desktop desktop) { return desktop == Desktop::kde5 || desktop == Desktop::kde6; }
bool isGsettings(Desktop desktop) {
  return desktop == Desktop::cinnamon || desktop == Desktop::mate;
}

std::string gsettingsSchema(Desktop desktop) {
  return desktop == Desktop::cinnamon ? "org.cinnamon.settings-daemon.plugins.power"
                                      : "org.mate.power-manager";
}

// kreadconfig/kwriteconfig arguments naming one profile's lid action.
std::vector<std::string> kdeArguments(Desktop desktop, const std::string& tool,
                                      const std::string& profile) {
  const bool six = desktop == Desktop::kde6;
  return {tool + (six ? "6" : "5"),
          "--file",
          six ? "powerdevilrc" : "powermanagementprofilesrc",
          "--group",
          profile,
          "--group",
          six ? "SuspendAndShutdown" : "HandleButtonEvents",
          "--key",
          six ? "LidAction" : "lidAction"};
}

constexpr const char* kXfceChannel = "xfce4-power-manager";

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The user's session bus, found as sd_bus_open_user() finds it, but through getenv: in a
// set-group-ID process (as this program is installed) libsystemd reads the environment with
// secure_getenv, which answers nothing there. The group grants nothing, so the user's own
// choice of bus is the right one.
sd_bus* openSessionBus() {
  std::string address;
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && *given) {
    address = given;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    // D-Bus address escaping: anything but a few safe characters as %XX.
    address = "unix:path=";
    for (const char c : std::string(runtime) + "/bus") {
      if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_/.\\", c) != nullptr) {
        address += c;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        address += '%';
        address += kHex[static_cast<unsigned char>(c) >> 4];
        address += kHex[static_cast<unsigned char>(c) & 0xf];
      }
    }
  } else {
    return nullptr;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// ---- the state folder, the journal and the lock ----

// Makes `path` and its missing parents (0700) and opens it without following a link. The
// folder must be a directory of this user that no one else may write.
Fd openFolder(const std::string& path, std::string* problem) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = errnoText("cannot make " + partial);
      return Fd();
    }
  }
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    *problem = errnoText("cannot open " + path);
    return Fd();
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH))) {
    *problem = path + " is not a folder of this user alone";
    return Fd();
  }
  return folder;
}

// Opens `name` in the folder (never through a link) and locks it exclusively; with `wait`
// false, a lock someone else holds fails at once (*busy set).
Fd lockFile(int folder, const char* name, bool wait, std::string* problem, bool* busy = nullptr) {
  Fd lock(::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat info {};
  if (lock.get() < 0 || ::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *problem = errnoText(std::string("cannot open the lock file ") + name);
    return Fd();
  }
  while (::flock(lock.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EWOULDBLOCK && busy) *busy = true;
    if (errno != EINTR) {
      *problem = errnoText(std::string("cannot lock ") + name);
      return Fd();
    }
  }
  return lock;
}

Fd lockFolder(int folder, std::string* problem) {
  return lockFile(folder, kLockName, true, problem);
}

enum class JournalRead { absent, read, refused };

// The journal, opened without following a link, as a regular file of this user of at most
// kJournalLimit bytes.
JournalRead readJournal(int folder, Journal* journal, std::string* problem) {
  Fd file(::openat(folder, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return JournalRead::absent;
    *problem = errnoText(std::string("cannot open the journal ") + kJournalName);
    return JournalRead::refused;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size > kJournalLimit) {
    *problem = "the journal is not a small regular file of this user";
    return JournalRead::refused;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto parsed = parseJournal(text);
  if (!parsed) {
    *problem = "the journal cannot be read";
    return JournalRead::refused;
  }
  *journal = *parsed;
  return JournalRead::read;
}

// Temporary file, write, fsync, rename, fsync of the folder; the temporary file is removed on
// every failure.
Outcome writeJournal(int folder, const Journal& journal) {
  const std::string temporary = std::string(kJournalName) + ".new";
  ::unlinkat(folder, temporary.c_str(), 0);
  Fd file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (file.get() < 0) return Outcome::failed(errnoText("cannot write the journal"));
  const std::string text = formatJournal(journal);
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      written += static_cast<std::size_t>(n);
  }
  if (!ok || ::fsync(file.get()) != 0 ||
      ::renameat(folder, temporary.c_str(), folder, kJournalName) != 0) {
    const Outcome failed = Outcome::failed(errnoText("cannot write the journal"));
    ::unlinkat(folder, temporary.c_str(), 0);
    return failed;
  }
  if (::fsync(folder) != 0) return Outcome::failed(errnoText("cannot sync the state folder"));
  return {};
}

Outcome removeJournal(int folder) {
  if (::unlinkat(folder, kJournalName, 0) != 0 && errno != ENOENT) {
    return Outcome::failed(errnoText("cannot remove the journal"));
  }
  if (::fsync(folder) != 0) return Outcome::failed(errnoText("cannot sync the state folder"));
  return {};
}

// Puts every original back (all are tried), reads each back and removes the journal when all
// match. The caller holds the lock.
// Whether UPower says the lid is closed; false when it cannot be read.
bool lidClosed() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int closed = 0;
  const bool read =
      sd_bus_message_new_method_call(bus, &call, "org.freedesktop.UPower",
                                     "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties",
                                     "Get") >= 0 &&
      sd_bus_message_append(call, "ss", "org.freedesktop.UPower", "LidIsClosed") >= 0 &&
      sd_bus_call(bus, call, 2'000'000, &error, &reply) >= 0 &&
      sd_bus_message_enter_container(reply, 'v', "b") >= 0 &&
      sd_bus_message_read(reply, "b", &closed) >= 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return read && closed != 0;
}

// PowerDevil applies its lid action to the lid as it is whenever it reloads its settings: told
// of the restored action while the lid is still closed, it suspends the laptop a second time,
// right after the one sleep the daemon asked for when the session ended. So while the lid is
// closed the reload is left to a process of its own (its own session, none of the tool's
// descriptors, the daemon's connection among them) that sends it once the lid opens. The
// settings themselves are restored, and read back, at once.
void reloadWhenTheLidIsOpen(Desktop desktop) {
  if (!isKde(desktop)) return;  // xfconf and dconf tell their listeners themselves
  if (!lidClosed()) {
    reloadDesktop(desktop);
    return;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    reloadDesktop(desktop);
    return;
  }
  if (child == 0) {
    ::setsid();
    ::signal(SIGHUP, SIG_IGN);
    if (::fork() != 0) ::_exit(0);
    ::close_range(0, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null == STDIN_FILENO) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    while (lidClosed()) ::sleep(1);
    reloadDesktop(desktop);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

Outcome restoreLocked(int folder, const Journal& journal) {
  std::string problems;
  for (const Setting& original : journal.originals) {
    Outcome written = writeSetting(journal.desktop, original);
    if (!written.ok) problems += (problems.empty() ? "" : "; ") + written.problem;
  }
  reloadWhenTheLidIsOpen(journal.desktop);
  for (const Setting& original : journal.originals) {
    std::string problem;
    auto now = readSetting(journal.desktop, original.name, &problem);
    if (!now) {
      problems += (problems.empty() ? "" : "; ") + problem;
    } else if (now->value != original.value) {
      problems += (problems.empty() ? "" : "; ") + original.name + " reads " +
                  now->value.value_or("(not set)") + " after the restoration";
    }
  }
  if (!problems.empty()) return Outcome::failed(problems);
  return removeJournal(folder);
}

}  // namespace

std::string desktopName(Desktop desktop) {
  switch (desktop) {
    case Desktop::none:
      return "none";
    case Desktop::gnome:
      return "gnome";
    case Desktop::kde5:
      return "kde5";
    case Desktop::kde6:
      return "kde6";
    case Desktop::xfce:
      return "xfce";
    case Desktop::cinnamon:
      return "cinnamon";
    case Desktop::mate:
      return "mate";
  }
  return "none";
}

std::optional<Desktop> desktopFromName(const std::string& name) {
  for (Desktop d : {Desktop::none, Desktop::gnome, Desktop::kde5, Desktop::kde6, Desktop::xfce,
                    Desktop::cinnamon, Desktop::mate}) {
    if (desktopName(d) == name) return d;
  }
  return std::nullopt;
}

bool actsOnLid(Desktop desktop) { return desktop != Desktop::none && desktop != Desktop::gnome; }

Desktop detectDesktop() {
  sd_bus* bus = openSessionBus();
  if (!bus) return Desktop::none;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::vector<std::string> names;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", &error, &reply, "") >= 0) {
    if (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(reply, "s", &name) > 0) names.emplace_back(name);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);

  auto has = [&](const char* name) {
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  };
  // Those that act on the lid first: a session never runs two power managers on purpose, and
  // when one that acts is there, it is the one that matters.
  if (has("org.kde.Solid.PowerManagement")) {
    const char* version = std::getenv("KDE_SESSION_VERSION");
    if (version) return std::string(version) == "6" ? Desktop::kde6 : Desktop::kde5;
    return onPath("kwriteconfig6") ? Desktop::kde6 : Desktop::kde5;
  }
  if (has("org.xfce.PowerManager")) return Desktop::xfce;
  if (has("org.cinnamon.SettingsDaemon.Power")) return Desktop::cinnamon;
  if (has("org.mate.PowerManager")) return Desktop::mate;
  if (has("org.gnome.SettingsDaemon.Power")) return Desktop::gnome;
  return Desktop::none;
}

std::string formatJournal(const Journal& journal) {
  std::string text = std::string(kJournalHeader) + "\n";
  text += "desktop " + desktopName(journal.desktop) + "\n";
  for (const Setting& s : journal.originals) {
    text += "setting " + s.name + (s.value ? " value " + *s.value : " unset") + "\n";
  }
  return text;
}

std::optional<Journal> parseJournal(const std::string& text) {
  std::stringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kJournalHeader) return std::nullopt;
  if (!std::getline(lines, line) || !line.starts_with("desktop ")) return std::nullopt;
  auto desktop = desktopFromName(line.substr(8));
  if (!desktop || !actsOnLid(*desktop)) return std::nullopt;
  Journal journal{*desktop, {}};
  const auto known = lidSettings(*desktop);
  while (std::getline(lines, line)) {
    if (!line.starts_with("setting ")) return std::nullopt;
    const std::string rest = line.substr(8);
    const auto space = rest.find(' ');
    if (space == std::string::npos) return std::nullopt;
    Setting setting{rest.substr(0, space), std::nullopt};
    const std::string what = rest.substr(space + 1);
    if (what.starts_with("value ")) {
      setting.value = what.substr(6);
    } else if (what != "unset") {
      return std::nullopt;
    }
    // Only the settings this tool changes are ever written back.
    bool isKnown = false;
    for (const auto& k : known) isKnown = isKnown || k == setting.name;
    if (!isKnown) return std::nullopt;
    journal.originals.push_back(std::move(setting));
  }
  if (journal.originals.empty() || !lines.eof()) return std::nullopt;
  return journal;
}

std::string stateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/dravik";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/dravik";
  return "";
}

std::vector<std::string> lidSettings(Desktop desktop) {
  switch (desktop) {
    case Desktop::xfce:
      return {"/xfce4-power-manager/lid-action-on-ac",
              "/xfce4-power-manager/lid-action-on-battery"};
    case Desktop::cinnamon:
      return {"lid-close-ac-action", "lid-close-battery-action"};
    case Desktop::mate:
      return {"button-lid-ac", "button-lid-battery"};
    case Desktop::kde5:
    case Desktop::kde6:
      return {"AC", "Battery", "LowBattery"};
    case Desktop::none:
    case Desktop::gnome:
      break;
  }
  return {};
}

std::string inactiveValue(Desktop desktop) {
  switch (desktop) {
    // XFCE has no "nothing": 0 only switches the display off; the power manager then never
    // suspends (nor falls back to pm-suspend) on a lid closing.
    case Desktop::xfce:
      return "0";
    case Desktop::cinnamon:
    case Desktop::mate:
      return "'nothing'";
    // PowerDevil's "do nothing" in both versions.
    case Desktop::kde5:
    case Desktop::kde6:
      return "0";
    case Desktop::none:
    case Desktop::gnome:
      break;
  }
  return "";
}

std::optional<Setting> readSetting(Desktop desktop, const std::string& name, std::string* problem) {
  std::vector<std::string> argv;
  if (desktop == Desktop::xfce) {
    argv = {"xfconf-query", "-c", kXfceChannel, "-p", name};
  } else if (isGsettings(desktop)) {
    argv = {"gsettings", "get", gsettingsSchema(desktop), name};
  } else if (isKde(desktop)) {
    argv = kdeArguments(desktop, "kreadconfig", name);
    argv.insert(argv.end(), {"--default", kUnsetMark});
  } else {
    if (problem) *problem = "no lid setting on " + desktopName(desktop);
    return std::nullopt;
  }
  // The tools' own messages in English, to tell a missing property from a failure.
  const ToolRun run = runTool(argv, {"LC_ALL=C"});
  if (run.exitStatus == 0) {
    const std::string value = trimmed(run.out);
    if (isKde(desktop) && value == kUnsetMark) return Setting{name, std::nullopt};
    if (value.empty() || value.find('\n') != std::string::npos) {
      if (problem) *problem = describe(argv, run) + " but gave no single value";
      return std::nullopt;
    }
    return Setting{name, value};
  }
  if (desktop == Desktop::xfce && run.exitStatus == 1 &&
      run.err.find("does not exist") != std::string::npos) {
    return Setting{name, std::nullopt};
  }
  if (problem) *problem = describe(argv, run);
  return std::nullopt;
}

Outcome writeSetting(Desktop desktop, const Setting& setting) {
  std::vector<std::string> argv;
  if (desktop == Desktop::xfce) {
    argv = {"xfconf-query", "-c", kXfceChannel, "-p", setting.name};
    if (setting.value) {
      argv.insert(argv.end(), {"-n", "-t", "int", "-s", *setting.value});
    } else {
      argv.push_back("-r");
    }
  } else if (isGsettings(desktop)) {
    argv = {"gsettings", setting.value ? "set" : "reset", gsettingsSchema(desktop), setting.name};
    if (setting.value) argv.push_back(*setting.value);
  } else if (isKde(desktop)) {
    argv = kdeArguments(desktop, "kwriteconfig", setting.name);
    if (setting.value) {
      argv.push_back(*setting.value);
    } else {
      argv.push_back("--delete");
    }
  } else {
    return Outcome::failed("no lid setting on " + desktopName(desktop));
  }
  const ToolRun run = runTool(argv, {"LC_ALL=C"});
  if (run.exitStatus != 0) return Outcome::failed(describe(argv, run));
  return {};
}

void reloadDesktop(Desktop desktop) {
  if (!isKde(desktop)) return;  // xfconf and dconf tell their listeners themselves
  sd_bus* bus = openSessionBus();
  if (!bus) return;
  // Sent without waiting for an answer: a power manager that hangs must not hold up the
  // session or its restoration. The bus delivers the two in this order.
  for (const char* method : {"reparseConfiguration", "refreshStatus"}) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, "org.kde.Solid.PowerManagement",
                                       "/org/kde/Solid/PowerManagement",
                                       "org.kde.Solid.PowerManagement", method) >= 0) {
      sd_bus_message_set_expect_reply(call, 0);
      sd_bus_send(bus, call, nullptr);
    }
    sd_bus_message_unref(call);
  }
  sd_bus_flush_close_unref(bus);
}

int startGuard(const std::string& folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Nothing of the tool's but the read end: no write end (or the pipe never closes), no
    // connection, no terminal input or output.
    if (ends[0] != 3) {
      ::dup3(ends[0], 3, O_CLOEXEC);
    }
    ::close_range(4, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (null > 3) ::close(null);
    char byte;
    for (;;) {
      const ssize_t n = ::read(3, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(3);
    // The tool's hold on the session is gone with it; a newer session of the user that holds
    // it has restored what was left before changing anything, and restores its own.
    std::string problem;
    Fd dir = openFolder(folder, &problem);
    if (dir.get() < 0) ::_exit(1);
    Fd session = lockFile(dir.get(), kSessionName, true, &problem);
    if (session.get() < 0) ::_exit(1);
    ::_exit(restore(folder).ok ? 0 : 1);
  }
  ::close(ends[0]);
  return ends[1];
}

Outcome turnOff(const std::string& folder, Desktop desktop) {
  if (!actsOnLid(desktop)) return {};
  std::string problem;
  Fd dir = openFolder(folder, &problem);
  if (dir.get() < 0) return Outcome::failed(problem);
  Fd lock = lockFolder(dir.get(), &problem);
  if (lock.get() < 0) return Outcome::failed(problem);
  Journal leftover;
  if (readJournal(dir.get(), &leftover, &problem) != JournalRead::absent) {
    return Outcome::failed(problem.empty() ? "a journal from before is still there" : problem);
  }

  Journal journal{desktop, {}};
  for (const std::string& name : lidSettings(desktop)) {
    auto setting = readSetting(desktop, name, &problem);
    if (!setting) return Outcome::failed(problem);
    journal.originals.push_back(*setting);
  }
  if (Outcome written = writeJournal(dir.get(), journal); !written.ok) {
    // A journal that may have reached the disk half-way is removed: nothing was changed yet.
    removeJournal(dir.get());
    return written;
  }

  std::string problems;
  const std::string target = inactiveValue(desktop);
  for (const std::string& name : lidSettings(desktop)) {
    Outcome written = writeSetting(desktop, Setting{name, target});
    if (!written.ok) {
      problems = written.problem;
      break;
    }
  }
  if (problems.empty()) {
    reloadDesktop(desktop);
    for (const std::string& name : lidSettings(desktop)) {
      auto now = readSetting(desktop, name, &problem);
      if (!now || now->value != target) {
        problems =
            now ? name + " reads " + now->value.value_or("(not set)") + ", not " + target : problem;
        break;
      }
    }
  }
  if (problems.empty()) return {};
  Outcome restored = restoreLocked(dir.get(), journal);
  if (!restored.ok) problems += "; restoring failed too: " + restored.problem;
  return Outcome::failed(problems);
}

Outcome restore(const std::string& folder) {
  std::string problem;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return {};  // never changed
  Fd dir = openFolder(folder, &problem);
  if (dir.get() < 0) return Outcome::failed(problem);
  Fd lock = lockFolder(dir.get(), &problem);
  if (lock.get() < 0) return Outcome::failed(problem);
  Journal journal;
  switch (readJournal(dir.get(), &journal, &problem)) {
    case JournalRead::absent:
      return {};
    case JournalRead::refused:
      return Outcome::failed(problem);
    case JournalRead::read:
      break;
  }
  return restoreLocked(dir.get(), journal);
}

int holdSession(const std::string& folder, std::string* problem) {
  Fd dir = openFolder(folder, problem);
  if (dir.get() < 0) return -1;
  bool busy = false;
  Fd session = lockFile(dir.get(), kSessionName, false, problem, &busy);
  if (busy) *problem = "another dravik-session of this user is running a session";
  return session.release();
}

Outcome restoreLeftover(const std::string& folder, bool* running) {
  *running = false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) return {};
  std::string problem;
  Fd dir = openFolder(folder, &problem);
  if (dir.get() < 0) return Outcome::failed(problem);
  Fd session = lockFile(dir.get(), kSessionName, false, &problem, running);
  if (*running) return {};
  if (session.get() < 0) return Outcome::failed(problem);
  return restore(folder);
}

bool journalPresent(const std::string& folder) {
  struct stat info {};
  return ::lstat((folder + "/" + kJournalName).c_str(), &info) == 0;
}

}  // namespace dravik::desktoplid
