// The desktop's lid actions through the desktops' real tools (xfconf-query with xfconfd,
// gsettings with dconf, kreadconfig5/kwriteconfig5) on a private session bus this test starts,
// with a temporary home. No power manager runs: the test owns its well-known name instead.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "DesktopLid.h"

namespace dravik::desktoplid {
namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0600)) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

bool installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The output of a shell command (standard error dropped), without its last newline.
std::string shell(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One desktop's settings as the test sets and reads them, through the tool directly.
struct DesktopCase {
  Desktop desktop;
  const char* busName;
  std::string needs;  // a program or schema that must be installed; skipped otherwise
  std::vector<Setting> originals;
  std::function<std::string(const std::string& name)> read;
  std::function<void(const Setting&)> write;
};

std::string xfconfRead(const std::string& name) {
  std::string value = shell("xfconf-query -c xfce4-power-manager -p " + name);
  return value.empty() ? "(unset)" : value;
}
void xfconfWrite(const Setting& s) {
  if (s.value) {
    shell("xfconf-query -c xfce4-power-manager -p " + s.name + " -n -t int -s " + *s.value);
  } else {
    shell("xfconf-query -c xfce4-power-manager -p " + s.name + " -r");
  }
}
std::function<std::string(const std::string&)> gsettingsRead(const std::string& schema) {
  return [schema](const std::string& key) { return shell("gsettings get " + schema + " " + key); };
}
std::function<void(const Setting&)> gsettingsWrite(const std::string& schema) {
  return [schema](const Setting& s) {
    shell("gsettings set " + schema + " " + s.name + " \"" + s.value.value_or("") + "\"");
  };
}
std::string kdeRead(const std::string& profile) {
  return shell("kreadconfig5 --file powermanagementprofilesrc --group " + profile +
               " --group HandleButtonEvents --key lidAction --default '(unset)'");
}
void kdeWrite(const Setting& s) {
  shell("kwriteconfig5 --file powermanagementprofilesrc --group " + s.name +
        " --group HandleButtonEvents --key lidAction " + (s.value ? *s.value : "--delete"));
}

std::vector<DesktopCase> desktopCases() {
  const std::string cinnamon = "org.cinnamon.settings-daemon.plugins.power";
  return {
      {Desktop::xfce,
       "org.xfce.PowerManager",
       "xfconf-query",
       // On battery: never set, the power manager's default.
       {{"/xfce4-power-manager/lid-action-on-ac", "1"},
        {"/xfce4-power-manager/lid-action-on-battery", std::nullopt}},
       xfconfRead,
       xfconfWrite},
      {Desktop::mate,
       "org.mate.PowerManager",
       "schema:org.mate.power-manager",
       {{"button-lid-ac", "'blank'"}, {"button-lid-battery", "'hibernate'"}},
       gsettingsRead("org.mate.power-manager"),
       gsettingsWrite("org.mate.power-manager")},
      {Desktop::cinnamon,
       "org.cinnamon.SettingsDaemon.Power",
       "schema:" + cinnamon,
       {{"lid-close-ac-action", "'blank'"}, {"lid-close-battery-action", "'hibernate'"}},
       gsettingsRead(cinnamon),
       gsettingsWrite(cinnamon)},
      {Desktop::kde5,
       "org.kde.Solid.PowerManagement",
       "kwriteconfig5",
       {{"AC", "32"}, {"Battery", "1"}, {"LowBattery", std::nullopt}},
       kdeRead,
       kdeWrite},
  };
}

std::string shown(const std::optional<std::string>& value) { return value.value_or("(unset)"); }

class DesktopLidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    char pattern[] = "/tmp/dravik-desktop-lid-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* sub : {"home", "config", "state", "bin"}) fs::create_directories(dir_ / sub);
    saved_ = {"HOME",
              "XDG_CONFIG_HOME",
              "XDG_STATE_HOME",
              "DBUS_SESSION_BUS_ADDRESS",
              "DBUS_SYSTEM_BUS_ADDRESS",
              "KDE_SESSION_VERSION",
              "PATH",
              "GSETTINGS_BACKEND"};
    for (const auto& name : saved_) {
      const char* value = std::getenv(name.c_str());
      savedValues_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("KDE_SESSION_VERSION", "5", 1);
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    // Wrappers in bin/ come before the real tools.
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // No UPower unless a test starts one: the machine's own lid is not the tests' business.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "nosystembus").string()).c_str(),
             1);

    // The bus activates xfconfd and dconf-service with this environment.
    busPid_ = startBus(address);
    ASSERT_TRUE(eventually([&] {
      sd_bus* bus = nullptr;
      if (sd_bus_open_user(&bus) < 0) return false;
      sd_bus_flush_close_unref(bus);
      return true;
    }));
    folder_ = (dir_ / "state" / "dravik").string();
  }

  void TearDown() override {
    if (owner_) sd_bus_flush_close_unref(owner_);
    for (const pid_t bus : {busPid_, systemBusPid_}) {
      if (bus <= 0) continue;
      ::kill(bus, SIGTERM);
      ::waitpid(bus, nullptr, 0);
    }
    for (std::size_t i = 0; i < savedValues_.size(); ++i) {
      if (savedValues_[i]) {
        ::setenv(saved_[i].c_str(), savedValues_[i]->c_str(), 1);
      } else {
        ::unsetenv(saved_[i].c_str());
      }
    }
    // The bus's activated services (xfconfd, dconf-service) may still write their files as
    // they go: clear the folder until nothing is left in it.
    std::error_code ignored;
    for (int i = 0; i < 40 && !dir_.empty() && fs::exists(dir_, ignored); ++i) {
      fs::remove_all(dir_, ignored);
      if (fs::exists(dir_, ignored)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A dbus-daemon of its own at `address`, with the environment as it is now.
  static pid_t startBus(const std::string& address) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--address=" + address).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // Owns `name` on the session bus, as the desktop's power manager would.
  void ownName(const char* name) {
    if (owner_) sd_bus_flush_close_unref(owner_);
    owner_ = nullptr;
    ASSERT_GE(sd_bus_open_user(&owner_), 0);
    ASSERT_GE(sd_bus_request_name(owner_, name, 0), 0) << name;
  }

  bool available(const DesktopCase& c) {
    const std::string needs = c.needs;
    if (needs.starts_with("schema:")) {
      return installed("gsettings") &&
             shell("gsettings list-schemas").find(needs.substr(7)) != std::string::npos;
    }
    return installed(needs);
  }

  // A wrapper named `tool` in bin/ that runs `script` (a shell fragment; "$@" are the
  // arguments) and then the real tool.
  void wrap(const std::string& tool, const std::string& script) {
    writeText(dir_ / "bin" / tool, "#!/bin/sh\n" + script + "\nexec /usr/bin/" + tool + " \"$@\"\n",
              fs::perms(0700));
  }

  fs::path journalPath() const { return fs::path(folder_) / kJournalName; }

  fs::path dir_;
  std::string folder_;
  pid_t busPid_ = -1;
  pid_t systemBusPid_ = -1;
  sd_bus* owner_ = nullptr;
  std::vector<std::string> saved_;
  std::vector<std::optional<std::string>> savedValues_;
};

TEST_F(DesktopLidTest, FindsThePowerManagerByItsNameOnTheSessionBus) {
  EXPECT_EQ(detectDesktop(), Desktop::none);
  const struct {
    const char* name;
    Desktop desktop;
  } cases[] = {
      {"org.kde.Solid.PowerManagement", Desktop::kde5},
      {"org.xfce.PowerManager", Desktop::xfce},
      {"org.cinnamon.SettingsDaemon.Power", Desktop::cinnamon},
      {"org.mate.PowerManager", Desktop::mate},
      {"org.gnome.SettingsDaemon.Power", Desktop::gnome},
  };
  for (const auto& c : cases) {
    ownName(c.name);
    EXPECT_EQ(detectDesktop(), c.desktop) << c.name;
  }
  ownName("org.kde.Solid.PowerManagement");
  ::setenv("KDE_SESSION_VERSION", "6", 1);
  EXPECT_EQ(detectDesktop(), Desktop::kde6);
  EXPECT_FALSE(actsOnLid(Desktop::gnome));
  EXPECT_TRUE(actsOnLid(Desktop::kde6));

  // No session bus at all: nothing to do.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "nobus").string()).c_str(), 1);
  EXPECT_EQ(detectDesktop(), Desktop::none);
}

// Each desktop's lid settings are journaled as found, set to "do nothing" and given back,
// through the desktop's own tool; the journal is on disk before the first change.
TEST_F(DesktopLidTest, TurnsEachDesktopsLidActionOffAndRestoresIt) {
  for (const DesktopCase& c : desktopCases()) {
    SCOPED_TRACE(desktopName(c.desktop));
    if (!available(c)) {
      std::cout << "[ skipped  ] " << desktopName(c.desktop) << ": " << c.needs
                << " is not installed\n";
      continue;
    }
    for (const Setting& s : c.originals) c.write(s);
    for (const Setting& s : c.originals) ASSERT_EQ(c.read(s.name), shown(s.value)) << s.name;

    // Every write of the tool first copies the journal as it is then.
    const fs::path witness = dir_ / "journal-at-first-write";
    fs::remove(witness);
    const std::string tool = c.desktop == Desktop::xfce   ? "xfconf-query"
                             : c.desktop == Desktop::kde5 ? "kwriteconfig5"
                                                          : "gsettings";
    const std::string writes = c.desktop == Desktop::xfce   ? "*' -s '*|*' -r'"
                               : c.desktop == Desktop::kde5 ? "*"
                                                            : "set*|reset*";
    wrap(tool, "case \"$*\" in " + writes + ") [ -e '" + witness.string() + "' ] || cp '" +
                   journalPath().string() + "' '" + witness.string() + "' 2>/dev/null || : > '" +
                   witness.string() + "';; esac");

    ownName(c.busName);
    ASSERT_EQ(detectDesktop(), c.desktop);
    const Outcome off = turnOff(folder_, c.desktop);
    ASSERT_TRUE(off.ok) << off.problem;

    EXPECT_EQ(parseJournal(slurp(witness)), (Journal{c.desktop, c.originals}));
    struct stat info {};
    ASSERT_EQ(::lstat(journalPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(parseJournal(slurp(journalPath())), (Journal{c.desktop, c.originals}));
    for (const Setting& s : c.originals) {
      EXPECT_EQ(c.read(s.name), inactiveValue(c.desktop)) << s.name;
    }

    const Outcome back = restore(folder_);
    EXPECT_TRUE(back.ok) << back.problem;
    for (const Setting& s : c.originals) EXPECT_EQ(c.read(s.name), shown(s.value)) << s.name;
    EXPECT_FALSE(journalPresent(folder_));
    fs::remove(dir_ / "bin" / tool);
  }
}

// A stand-in for PowerDevil (its two reload calls, counted) on the session bus and for
// UPower (its lid) on a system bus of the test's own, served by a thread of their own.
class KdeAndLid {
 public:
  explicit KdeAndLid(bool closed) : closed_(closed) {
    thread_ = std::thread([this] { serve(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~KdeAndLid() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int reloads() const { return reloads_; }
  void setClosed(bool closed) { closed_ = closed; }

 private:
  static int reload(sd_bus_message* m, void* data, sd_bus_error*) {
    ++static_cast<KdeAndLid*>(data)->reloads_;
    return sd_bus_reply_method_return(m, "");
  }
  static int lid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                 void* data, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<KdeAndLid*>(data)->closed_));
  }

  void serve() {
    static const sd_bus_vtable kde[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("reparseConfiguration", "", "", reload, 0),
        SD_BUS_METHOD("refreshStatus", "", "", reload, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable upower[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LidIsClosed", "b", lid, 0, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* session = nullptr;
    sd_bus* system = nullptr;
    ok_ = sd_bus_open_user(&session) >= 0 && sd_bus_open_system(&system) >= 0 &&
          sd_bus_add_object_vtable(session, nullptr, "/org/kde/Solid/PowerManagement",
                                   "org.kde.Solid.PowerManagement", kde, this) >= 0 &&
          sd_bus_request_name(session, "org.kde.Solid.PowerManagement", 0) >= 0 &&
          sd_bus_add_object_vtable(system, nullptr, "/org/freedesktop/UPower",
                                   "org.freedesktop.UPower", upower, this) >= 0 &&
          sd_bus_request_name(system, "org.freedesktop.UPower", 0) >= 0;
    ready_ = true;
    while (ok_ && !stop_) {
      while (sd_bus_process(session, nullptr) > 0 || sd_bus_process(system, nullptr) > 0) {
      }
      sd_bus_wait(session, 20'000);
      sd_bus_wait(system, 20'000);
    }
    sd_bus_flush_close_unref(session);
    sd_bus_flush_close_unref(system);
  }

  std::atomic<bool> closed_;
  std::atomic<int> reloads_{0};
  std::atomic<bool> ok_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// PowerDevil acts on the lid as it is whenever it reloads: told of the restored lid action
// with the lid still closed, it would suspend a laptop the session's end has just put to
// sleep. The settings come back at once; the reload only once UPower says the lid is open.
TEST_F(DesktopLidTest, KdeIsToldOfTheRestoredLidActionOnlyOnceTheLidIsOpen) {
  if (!installed("kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
  const std::string system = "unix:path=" + (dir_ / "system").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.c_str(), 1);
  systemBusPid_ = startBus(system);
  ASSERT_TRUE(eventually([] {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_flush_close_unref(bus);
    return true;
  }));
  const Setting original{"Battery", "1"};
  kdeWrite(original);

  KdeAndLid desktop(/*closed=*/false);
  ASSERT_TRUE(desktop.ok());
  ASSERT_EQ(detectDesktop(), Desktop::kde5);
  const Outcome off = turnOff(folder_, Desktop::kde5);
  ASSERT_TRUE(off.ok) << off.problem;
  ASSERT_TRUE(eventually([&] { return desktop.reloads() == 2; }));

  desktop.setClosed(true);
  const Outcome back = restore(folder_);
  ASSERT_TRUE(back.ok) << back.problem;
  EXPECT_EQ(kdeRead("Battery"), "1");
  EXPECT_FALSE(journalPresent(folder_));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(desktop.reloads(), 2) << "PowerDevil was told while the lid was closed";

  desktop.setClosed(false);
  EXPECT_TRUE(eventually([&] { return desktop.reloads() == 4; }));
}

// A tool that fails on the second setting: the first is put back, the journal goes, and the
// failure is reported (the caller then refuses to begin). A tool that cannot even read
// changes nothing.
TEST_F(DesktopLidTest, AFailingToolLeavesTheOriginalsAndFails) {
  if (!installed("xfconf-query")) GTEST_SKIP() << "xfconf-query is not installed";
  const std::string ac = "/xfce4-power-manager/lid-action-on-ac";
  const std::string battery = "/xfce4-power-manager/lid-action-on-battery";
  xfconfWrite({ac, "1"});
  xfconfWrite({battery, "2"});

  wrap("xfconf-query",
       "case \"$*\" in *lid-action-on-battery*-s\\ 0) echo 'refused' >&2; exit 3;; esac");
  Outcome off = turnOff(folder_, Desktop::xfce);
  EXPECT_FALSE(off.ok);
  EXPECT_NE(off.problem.find("exited 3 (refused)"), std::string::npos) << off.problem;
  EXPECT_EQ(xfconfRead(ac), "1");
  EXPECT_EQ(xfconfRead(battery), "2");
  EXPECT_FALSE(journalPresent(folder_));

  wrap("xfconf-query", "exit 1");
  off = turnOff(folder_, Desktop::xfce);
  EXPECT_FALSE(off.ok);
  EXPECT_FALSE(journalPresent(folder_));

  // A restoration that cannot be confirmed keeps the journal for the next try.
  fs::remove(dir_ / "bin" / "xfconf-query");
  ASSERT_TRUE(turnOff(folder_, Desktop::xfce).ok);
  wrap("xfconf-query", "case \"$*\" in *-s*) exit 4;; esac");
  EXPECT_FALSE(restore(folder_).ok);
  EXPECT_TRUE(journalPresent(folder_));
  fs::remove(dir_ / "bin" / "xfconf-query");
  EXPECT_TRUE(restore(folder_).ok);
  EXPECT_EQ(xfconfRead(ac), "1");
  EXPECT_FALSE(journalPresent(folder_));
}

// The tool killed outright during a session: its guard sees the pipe close and restores.
TEST_F(DesktopLidTest, TheGuardRestoresWhenTheToolIsKilled) {
  if (!installed("xfconf-query")) GTEST_SKIP() << "xfconf-query is not installed";
  const std::string ac = "/xfce4-power-manager/lid-action-on-ac";
  xfconfWrite({ac, "1"});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t tool = ::fork();
  if (tool == 0) {
    ::close(ready[0]);
    std::string problem;
    if (holdSession(folder_, &problem) < 0) ::_exit(1);
    if (startGuard(folder_) < 0) ::_exit(2);
    if (!turnOff(folder_, Desktop::xfce).ok) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(xfconfRead(ac), "0");
  // The stop signals reach the whole group of a terminal; the guard is in a group of its
  // own, and ignores them anyway.
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !journalPresent(folder_); }));
  EXPECT_EQ(xfconfRead(ac), "1");
}

// A journal left by a session that ended uncleanly is restored by the next run, unless a
// running session holds it (then it is that session's own).
TEST_F(DesktopLidTest, ALeftoverJournalIsRestoredUnlessASessionHoldsIt) {
  if (!installed("kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
  kdeWrite({"AC", "1"});
  kdeWrite({"Battery", "1"});
  kdeWrite({"LowBattery", "1"});
  ASSERT_TRUE(turnOff(folder_, Desktop::kde5).ok);
  ASSERT_EQ(kdeRead("AC"), "0");

  std::string problem;
  const int held = holdSession(folder_, &problem);
  ASSERT_GE(held, 0) << problem;
  EXPECT_LT(holdSession(folder_, &problem), 0);
  EXPECT_EQ(problem, "another dravik-session of this user is running a session");
  bool running = false;
  EXPECT_TRUE(restoreLeftover(folder_, &running).ok);
  EXPECT_TRUE(running);
  EXPECT_EQ(kdeRead("AC"), "0");
  ::close(held);

  EXPECT_TRUE(restoreLeftover(folder_, &running).ok);
  EXPECT_FALSE(running);
  EXPECT_EQ(kdeRead("AC"), "1");
  EXPECT_EQ(kdeRead("LowBattery"), "1");
  EXPECT_FALSE(journalPresent(folder_));
}

// The journal decides what is written into the user's settings: one that is a link, too big,
// or names a setting this tool never changes is refused and nothing is written.
TEST_F(DesktopLidTest, AJournalThatIsNotOursIsRefused) {
  if (!installed("kwriteconfig5")) GTEST_SKIP() << "kwriteconfig5 is not installed";
  kdeWrite({"AC", "0"});
  const std::string valid = formatJournal({Desktop::kde5, {{"AC", "8"}}});
  ASSERT_TRUE(parseJournal(valid));
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms(0700));
  const fs::path elsewhere = dir_ / "elsewhere";
  writeText(elsewhere, valid);

  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(elsewhere, journalPath()); }},
      {"too big",
       [&] {
         std::string big = valid;
         while (big.size() <= static_cast<std::size_t>(kJournalLimit))
           big += "setting AC value 8\n";
         ASSERT_TRUE(parseJournal(big));
         writeText(journalPath(), big);
       }},
      {"a folder", [&] { fs::create_directory(journalPath()); }},
      {"another setting",
       [&] {
         writeText(journalPath(), "dravik-desktop-lid 1\ndesktop kde5\nsetting Extra value 8\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(journalPath());
    c.make();
    bool running = false;
    EXPECT_FALSE(restoreLeftover(folder_, &running).ok);
    EXPECT_EQ(kdeRead("AC"), "0");
    EXPECT_TRUE(journalPresent(folder_));
  }
  fs::remove_all(journalPath());
  writeText(journalPath(), valid);
  bool running = false;
  EXPECT_TRUE(restoreLeftover(folder_, &running).ok);
  EXPECT_EQ(kdeRead("AC"), "8");
}

// The journal's temporary file is never written through a link planted in its place, and a
// state folder that others may write is not used at all.
TEST_F(DesktopLidTest, TheJournalIsNeverWrittenThroughALinkNorIntoAFolderOthersMayWrite) {
  if (!installed("xfconf-query")) GTEST_SKIP() << "xfconf-query is not installed";
  const std::string ac = "/xfce4-power-manager/lid-action-on-ac";
  xfconfWrite({ac, "1"});
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms(0700));
  const fs::path victim = dir_ / "victim";
  writeText(victim, "untouched");
  fs::create_symlink(victim, fs::path(folder_) / (std::string(kJournalName) + ".new"));
  ASSERT_TRUE(turnOff(folder_, Desktop::xfce).ok);
  EXPECT_EQ(slurp(victim), "untouched");
  ASSERT_TRUE(restore(folder_).ok);

  fs::permissions(folder_, fs::perms(0777));
  const Outcome off = turnOff(folder_, Desktop::xfce);
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.problem, folder_ + " is not a folder of this user alone");
  EXPECT_EQ(xfconfRead(ac), "1");
}

TEST(DesktopLidJournalTest, FormatAndParse) {
  const Journal journal{Desktop::xfce,
                        {{"/xfce4-power-manager/lid-action-on-ac", "1"},
                         {"/xfce4-power-manager/lid-action-on-battery", std::nullopt}}};
  EXPECT_EQ(formatJournal(journal),
            "dravik-desktop-lid 1\n"
            "desktop xfce\n"
            "setting /xfce4-power-manager/lid-action-on-ac value 1\n"
            "setting /xfce4-power-manager/lid-action-on-battery unset\n");
  EXPECT_EQ(parseJournal(formatJournal(journal)), journal);
  for (const char* bad : {"", "dravik-desktop-lid 2\ndesktop xfce\n",
                          "dravik-desktop-lid 1\ndesktop gnome\nsetting x unset\n",
                          "dravik-desktop-lid 1\ndesktop xfce\n",
                          "dravik-desktop-lid 1\ndesktop mate\nsetting button-lid-ac maybe\n"}) {
    EXPECT_FALSE(parseJournal(bad)) << bad;
  }
}

}  // namespace
}  // namespace dravik::desktoplid
