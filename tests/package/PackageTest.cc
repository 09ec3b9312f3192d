// The Debian package as a packager and an administrator meet it, made from this build tree
// by the PackageBuild fixture (package_fixture.sh) with a throwaway release identity:
// exactly the shipped files with their modes, no key material, release signatures, its
// control fields and maintainer scripts, its unit verified offline, and its programs run
// from the unpacked package (a temporary root owned by root, as an installation leaves it)
// against mocked logind and UPower (tests/linux/LinuxLaptop.h). Needs root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/MachineRoot.h"
#include "tests/linux/LinuxLaptop.h"

namespace dravik::packaging {
namespace {

namespace fs = std::filesystem;
using platform::linuxhost::testing::ConsoleProcess;
using platform::linuxhost::testing::eventually;
using platform::linuxhost::testing::LinuxDaemon;
using platform::linuxhost::testing::LinuxLaptop;
using platform::linuxhost::testing::missingBusTools;
using platform::linuxhost::testing::runAsConsoleUser;

constexpr const char* kUnit = "dravik-sleep-service.service";
constexpr const char* kUnitPath = "/usr/lib/systemd/system/dravik-sleep-service.service";
constexpr const char* kDaemonPath = "/usr/libexec/dravik/QuellanSleepService";
constexpr const char* kSessionPath = "/usr/bin/dravik-session";
constexpr const char* kCompanionPath = "/usr/bin/QuellanCompatibility";
constexpr const char* kAnchorPath = "/usr/share/dravik/anchor.pub";
constexpr const char* kTeam = "Q7TX2KM9RZ";
constexpr const char* kNotReachable = "Install and approve Quellan Compatibility first";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Result {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string output;
};

// The status of a program that was still running when its bound passed (then killed).
constexpr int kDidNotEnd = -2;

// Kills every process of session `session` (a bounded program and whatever it started, in
// whatever process group) and waits until none is left.
void killSession(pid_t session) {
  for (bool found = true; found;) {
    found = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // "pid (comm) state ppid pgrp session ...": comm may hold anything but the last ')'.
      const std::string stat = readFile(entry.path() / "stat");
      const std::string::size_type end = stat.rfind(") ");
      if (end == std::string::npos) continue;
      std::istringstream fields(stat.substr(end + 2));
      std::string state;
      pid_t parent = 0, group = 0, itsSession = 0;
      fields >> state >> parent >> group >> itsSession;
      if (itsSession != session || state == "Z") continue;
      found = true;
      ::kill(std::stoi(name), SIGKILL);
    }
    if (found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs a program as root to completion, its standard output and error together into the
// result, or appended to `appendTo` when given. `environment` replaces the test's own. With
// a `bound`, the program runs in a session of its own and, should it still run when the
// bound passes, it and everything it started are killed: its status is then kDidNotEnd. (A
// guard against a hang, far above any normal run; nothing here measures how long one takes.)
Result run(const std::vector<std::string>& arguments,
           const std::optional<std::vector<std::string>>& environment = std::nullopt,
           const std::string& appendTo = "",
           std::optional<std::chrono::seconds> bound = std::nullopt) {
  char pattern[] = "/tmp/dravik-package-output-XXXXXX";
  const int capture = ::mkstemp(pattern);
  if (capture < 0) throw std::runtime_error("mkstemp failed");
  const int output =
      appendTo.empty() ? capture : ::open(appendTo.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> argv = arguments;
  std::vector<std::string> envp = environment.value_or(std::vector<std::string>{});
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (bound) ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    std::vector<char*> args, env;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : envp) env.push_back(e.data());
    env.push_back(nullptr);
    if (environment) {
      ::execve(args[0], args.data(), env.data());
    } else {
      ::execvp(args[0], args.data());
    }
    ::_exit(127);
  }
  if (output != capture) ::close(output);
  ::close(capture);
  int status = 0;
  bool ended = true;
  if (bound) {
    const auto deadline = std::chrono::steady_clock::now() + *bound;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ended = false;
        killSession(pid);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  Result result{!ended ? kDidNotEnd : WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                readFile(pattern)};
  ::unlink(pattern);
  return result;
}

std::string pathVariable() { return std::getenv("PATH") != nullptr ? std::getenv("PATH") : ""; }

// The test's environment with `additions` ("NAME=value") in place of its own values.
std::vector<std::string> environmentWith(const std::vector<std::string>& additions) {
  std::vector<std::string> environment = additions;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('=') + 1);
    bool replaced = false;
    for (const std::string& addition : additions) replaced |= addition.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(variable);
  }
  return environment;
}

// What the PackageBuild fixture made.
struct BuiltPackage {
  std::string deb;       // the .deb
  std::string identity;  // the throwaway release identity
};

std::optional<std::string> missingPackageTools() {
  for (const char* tool : {"dpkg-deb", "cpack", "dpkg-shlibdeps"}) {
    if (run({"sh", "-c", std::string("command -v ") + tool}).status != 0)
      return std::string(tool) + " is not installed (scripts/setup.sh installs it)";
  }
  return std::nullopt;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (auto missing = missingPackageTools()) GTEST_SKIP() << *missing;
    const std::string work = DRAVIK_PACKAGE_WORK;
    for (const auto& entry : fs::directory_iterator(work + "/out", ignored_)) {
      if (entry.path().extension() == ".deb") debs_.push_back(entry.path());
    }
    ASSERT_EQ(debs_.size(), 1u) << "the PackageBuild test makes exactly one package in " << work
                                << "/out";
    std::string identity = readFile(work + "/identity-path");
    ASSERT_FALSE(identity.empty()) << "the PackageBuild test names its identity";
    identity.pop_back();  // the newline
    package_ = {debs_.front(), identity};
    char pattern[] = "/tmp/dravik-package-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
  }

  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored_);
  }

  // The package's files below `root`, as dpkg leaves them (owners and modes from the
  // archive).
  void unpack(const std::string& root) {
    const Result result = run({"dpkg-deb", "-x", package_.deb, root});
    ASSERT_EQ(result.status, 0) << result.output;
  }

  // The control archive's files (control, md5sums, maintainer scripts) in a new folder.
  std::string control() {
    const std::string dir = scratch_ + "/control";
    const Result result = run({"dpkg-deb", "-e", package_.deb, dir});
    EXPECT_EQ(result.status, 0) << result.output;
    return dir;
  }

  std::error_code ignored_;
  std::vector<std::string> debs_;
  BuiltPackage package_;
  std::string scratch_;
};

TEST_F(PackageTest, HoldsExactlyTheShippedFilesOwnedByRootWithTheirModes) {
  const Result listing = run({"dpkg-deb", "--contents", package_.deb});
  ASSERT_EQ(listing.status, 0) << listing.output;
  // "-rwxr-xr-x root/root 123 2026-12-12 22:00 ./usr/bin/dravik-session"
  std::map<std::string, std::string> entries;
  for (const std::string& line : linesOf(listing.output)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    entries[path] = mode;
  }
  const std::string dir = "drwxr-xr-x", program = "-rwxr-xr-x", file = "-rw-r--r--";
  const std::map<std::string, std::string> expected{
      {"./usr/", dir},
      {"./usr/bin/", dir},
      {"./usr/bin/QuellanCompatibility", program},
      {"./usr/bin/QuellanCompatibility.sig", file},
      {"./usr/bin/dravik-session", program},
      {"./usr/bin/dravik-session.sig", file},
      {"./usr/bin/quellan-compat-cli", program},
      {"./usr/bin/quellan-compat-cli.sig", file},
      {"./usr/lib/", dir},
      {"./usr/lib/systemd/", dir},
      {"./usr/lib/systemd/system/", dir},
      {"./usr/lib/systemd/system/dravik-sleep-service.service", file},
      {"./usr/lib/systemd/user/", dir},
      {"./usr/lib/systemd/user/default.target.wants/", dir},
      {"./usr/lib/systemd/user/default.target.wants/dravik-desktop-lid.service", "lrwxrwxrwx"},
      {"./usr/lib/systemd/user/dravik-desktop-lid.service", file},
      {"./usr/libexec/", dir},
      {"./usr/libexec/dravik/", dir},
      {"./usr/libexec/dravik/QuellanSleepService", program},
      {"./usr/libexec/dravik/QuellanSleepService.sig", file},
      {"./usr/share/", dir},
      {"./usr/share/applications/", dir},
      {"./usr/share/applications/dravik.compatibility.desktop", file},
      {"./usr/share/doc/", dir},
      {"./usr/share/doc/dravik/", dir},
      {"./usr/share/doc/dravik/changelog.Debian.gz", file},
      {"./usr/share/doc/dravik/copyright", file},
      {"./usr/share/dravik/", dir},
      {"./usr/share/dravik/anchor.pub", file},
      {"./usr/share/icons/", dir},
      {"./usr/share/icons/hicolor/", dir},
      {"./usr/share/icons/hicolor/scalable/", dir},
      {"./usr/share/icons/hicolor/scalable/apps/", dir},
      {"./usr/share/icons/hicolor/scalable/apps/dravik.compatibility.svg", file},
      {"./usr/share/lintian/", dir},
      {"./usr/share/lintian/overrides/", dir},
      {"./usr/share/lintian/overrides/dravik", file},
      {"./usr/share/man/", dir},
      {"./usr/share/man/man1/", dir},
      {"./usr/share/man/man1/QuellanCompatibility.1.gz", file},
      {"./usr/share/man/man1/dravik-session.1.gz", file},
      {"./usr/share/man/man1/quellan-compat-cli.1.gz", file},
  };
  EXPECT_EQ(entries, expected) << listing.output;
}

// Programs built for tests and developer tools are never shipped, whatever the list above
// says: the build's own names (every test binary's ends in "Test" or "Tests"; the session
// tool's process test is also the stand-in daemon).
TEST_F(PackageTest, ShipsNoProgramBuiltForTests) {
  const std::string listing = run({"dpkg-deb", "--contents", package_.deb}).output;
  for (const char* name : {"dravik-probe-client", "dravik-raw-client", "identity_test",
                           "QuellanSleepServiceCrashTest", "Test", "pmset", "dravik-machine",
                           "dravik-launchd", "dravik-codesign", "lease-demo",
                           "Screenshots", "bench", "test-identity", "dev-identity"}) {
    EXPECT_FALSE(contains(listing, name)) << name << " in\n" << listing;
  }
}

// The release identity's secret keys, as files or as key material in any file of the data
// or the control archive.
TEST_F(PackageTest, HoldsNoSecretKey) {
  const std::string root = scratch_ + "/root";
  unpack(root);
  const std::string controlDir = control();
  std::vector<std::string> secrets;
  for (const std::string& file :
       {package_.identity + "/anchor/anchor.key",
        package_.identity + "/team-" + std::string(kTeam) + "/leaf.key"}) {
    // {"format": ..., "publicKey": "<hex>", "secretKey": "<hex>"}
    const std::string text = readFile(file);
    const std::string::size_type at = text.find("\"secretKey\": \"");
    ASSERT_NE(at, std::string::npos) << file;
    const std::string hex = text.substr(at + 14, 128);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The whole key, its seed (the first half) in every form.
    secrets.insert(secrets.end(),
                   {hex, hex.substr(0, 64), upper.substr(0, 64), bytes, bytes.substr(0, 32)});
  }
  int files = 0;
  for (const std::string& dir : {root, controlDir}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      EXPECT_NE(name, "anchor.key");
      EXPECT_NE(name, "leaf.key");
      if (!entry.is_regular_file()) continue;
      ++files;
      const std::string contents = readFile(entry.path());
      for (const std::string& secret : secrets)
        EXPECT_FALSE(contains(contents, secret)) << entry.path() << " holds key material";
    }
  }
  // 20 installed files (the user unit and its link in default.target.wants, read through it);
  // control, md5sums and three scripts.
  EXPECT_EQ(files, 25);
}

// Each shipped program is signed, as installed, by the release identity under its own
// identifier, and the package's anchor is that identity's: the development anchor (which
// signed the build tree's copies) accepts none of them.
TEST_F(PackageTest, ProgramsAreSignedByTheReleaseIdentityWhoseAnchorItInstalls) {
  const std::string root = scratch_ + "/root";
  unpack(root);
  EXPECT_EQ(readFile(root + kAnchorPath), readFile(package_.identity + "/anchor/anchor.pub"));
  EXPECT_NE(readFile(root + kAnchorPath),
            readFile(std::string(DRAVIK_DEV_ANCHOR_DIR) + "/anchor.pub"));
  const std::map<std::string, std::string> identifiers{{kDaemonPath, "dravik.sleep-service"},
                                                       {kSessionPath, "dravik"},
                                                       {kCompanionPath, "dravik.compatibility"},
                                                       {"/usr/bin/quellan-compat-cli",
                                                        "dravik.compatibility"}};
  for (const auto& [path, identifier] : identifiers) {
    const std::string requirement = "anchor apple generic and identifier \"" + identifier +
                                    "\" and certificate leaf[subject.OU] = \"" + kTeam + "\"";
    const Result release = run({DRAVIK_CODESIGN_PROGRAM, "verify", "--anchor-pub",
                                root + kAnchorPath, "--requirement", requirement, root + path});
    EXPECT_EQ(release.status, 0) << path << ": " << release.output;
    const Result development = run({DRAVIK_CODESIGN_PROGRAM, "verify", "--anchor-pub",
                                    std::string(DRAVIK_DEV_ANCHOR_DIR) + "/anchor.pub",
                                    "--requirement", requirement, root + path});
    EXPECT_EQ(development.status, 1) << path << ": " << development.output;
  }
}

TEST_F(PackageTest, ControlNamesThePackageItsDependenciesAndItsScripts) {
  const Result fields =
      run({"dpkg-deb", "--field", package_.deb, "Package", "Architecture", "Section", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.output;
  EXPECT_TRUE(contains(fields.output, "Package: dravik\n")) << fields.output;
  EXPECT_TRUE(contains(fields.output, "Section: admin\n")) << fields.output;
  const Result architecture = run({"dpkg", "--print-architecture"});
  EXPECT_TRUE(contains(fields.output, "Architecture: " + architecture.output)) << fields.output;
  // dpkg-shlibdeps' libraries, and systemd for logind and systemctl.
  for (const char* dependency :
       {"libc6", "libsystemd0", "libsodium23", "libqt6widgets6", "systemd"})
    EXPECT_TRUE(contains(fields.output, dependency)) << dependency << " in " << fields.output;

  const std::string dir = control();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"control", "md5sums", "postinst", "postrm", "prerm"}));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = dir + "/" + script;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755)) << script;
    EXPECT_EQ(readFile(path),
              readFile(std::string(DRAVIK_SOURCE_DIR) + "/packaging/debian/" + script));
    const Result parsed = run({"sh", "-n", path});
    EXPECT_EQ(parsed.status, 0) << script << ": " << parsed.output;
  }
}

// What Debian asks of every package: a changelog whose latest entry is the package's version,
// a machine-readable copyright file, a maintainer one can write to, and compressed files
// that are the same bytes every build (gzip -n: no name, no time in the header).
TEST_F(PackageTest, CarriesDebiansChangelogCopyrightAndMaintainer) {
  const std::string root = scratch_ + "/root";
  unpack(root);
  const Result version = run({"dpkg-deb", "--field", package_.deb, "Version"});
  ASSERT_EQ(version.status, 0) << version.output;
  const std::string changelog = root + "/usr/share/doc/dravik/changelog.Debian.gz";
  const Result entries = run({"sh", "-c", "gzip -dc \"$0\"", changelog});
  ASSERT_EQ(entries.status, 0) << entries.output;
  EXPECT_EQ(linesOf(entries.output).front(),
            "dravik (" + linesOf(version.output).front() + ") unstable; urgency=medium");
  const std::string copyright = readFile(root + "/usr/share/doc/dravik/copyright");
  EXPECT_EQ(linesOf(copyright).front(),
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  const Result maintainer = run({"dpkg-deb", "--field", package_.deb, "Maintainer"});
  EXPECT_EQ(maintainer.output, "Dravik Maintainers <maintainers@dravik.invalid>\n");

  for (const std::string& file :
       {changelog, root + "/usr/share/man/man1/dravik-session.1.gz",
        root + "/usr/share/man/man1/QuellanCompatibility.1.gz",
        root + "/usr/share/man/man1/quellan-compat-cli.1.gz"}) {
    // RFC 1952: ID1 ID2 CM FLG MTIME(4); FNAME is bit 3 of FLG.
    const std::string header = readFile(file).substr(0, 8);
    ASSERT_EQ(header.size(), 8u) << file;
    EXPECT_EQ(header.substr(0, 2), "\x1f\x8b") << file;
    EXPECT_EQ(header[3] & 0x08, 0) << file << " names its source";
    EXPECT_EQ(header.substr(4, 4), std::string(4, '\0')) << file << " holds a time";
  }
}

// lintian, Debian's package checker, reports no error and no warning that the package's own
// overrides (/usr/share/lintian/overrides/dravik, each with its reason) do not name.
TEST_F(PackageTest, LintianReportsNoErrorAndNoUnexplainedWarning) {
  if (run({"sh", "-c", "command -v lintian"}).status != 0)
    GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
  const Result lintian =
      run({"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", package_.deb});
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  for (const std::string& line : linesOf(lintian.output)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << lintian.output;
    EXPECT_NE(line.rfind("W: ", 0), 0u) << lintian.output;
  }
}

TEST_F(PackageTest, ManualPageDesktopEntryAndIconAreWellFormed) {
  const std::string root = scratch_ + "/root";
  unpack(root);
  for (const auto& [name, title] :
       std::map<std::string, std::string>{{"dravik-session", "DRAVIK\\-SESSION"},
                                          {"QuellanCompatibility", "QUELLANCOMPATIBILITY"},
                                          {"quellan-compat-cli", "QUELLAN\\-COMPAT\\-CLI"}}) {
    const std::string page = root + "/usr/share/man/man1/" + name + ".1.gz";
    const Result manual =
        run({"sh", "-c", "gzip -dc \"$0\" | groff -man -ww -z -Tutf8", page});
    EXPECT_EQ(manual.status, 0) << name << ": " << manual.output;
    EXPECT_EQ(manual.output, "") << name << ": groff warns";
    EXPECT_TRUE(contains(run({"sh", "-c", "gzip -dc \"$0\"", page}).output,
                         ".TH " + title + " 1 "))
        << name;
  }

  const std::string entry = root + "/usr/share/applications/dravik.compatibility.desktop";
  const std::string text = readFile(entry);
  EXPECT_TRUE(contains(text, std::string("\nExec=") + kCompanionPath + "\n")) << text;
  EXPECT_TRUE(contains(text, "\nIcon=dravik.compatibility\n")) << text;
  const Result icon =
      run({"python3", "-c",
           "import sys, xml.dom.minidom as m; "
           "assert m.parse(sys.argv[1]).documentElement.tagName == 'svg'",
           root + "/usr/share/icons/hicolor/scalable/apps/dravik.compatibility.svg"});
  EXPECT_EQ(icon.status, 0) << icon.output;
  if (run({"sh", "-c", "command -v desktop-file-validate"}).status != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup.sh installs it)";
  const Result valid = run({"desktop-file-validate", entry});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
}

// The unit as the package installs it, its paths and the daemon's own, and systemd's offline
// verification with its ExecStart pointed at the unpacked daemon (no systemd runs here).
TEST_F(PackageTest, UnitMatchesTheDaemonsPathsAndVerifiesOffline) {
  const std::string root = scratch_ + "/root";
  unpack(root);
  const std::string unit = readFile(root + kUnitPath);
  for (const std::string& line :
       {std::string("ExecStart=") + kDaemonPath, std::string("Type=notify"),
        std::string("StateDirectory=") +
            fs::path(platform::kLinuxJournalDirectory).filename().string(),
        std::string("StateDirectoryMode=0700"),
        std::string("RuntimeDirectory=") +
            fs::path(platform::kLinuxSocketDirectory).filename().string(),
        std::string("RuntimeDirectoryMode=0755"), std::string("ProtectSystem=strict"),
        std::string("NoNewPrivileges=yes"), std::string("RestrictAddressFamilies=AF_UNIX")}) {
    EXPECT_TRUE(contains(unit, "\n" + line + "\n")) << line;
  }
  // The lock, the socket and the journal lie where the unit lets the daemon write.
  EXPECT_EQ(std::string(platform::kLinuxJournalDirectory), "/var/lib/dravik");
  EXPECT_EQ(std::string(platform::kLinuxSocketDirectory), "/run/dravik");
  EXPECT_EQ(fs::path(platform::kLinuxDaemonLockPath).parent_path(),
            platform::kLinuxSocketDirectory);

  if (run({"sh", "-c", "command -v systemd-analyze"}).status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs systemd)";
  const std::string units = scratch_ + "/units";
  fs::create_directories(units);
  std::string copy = unit;
  copy.replace(copy.find(kDaemonPath), std::string(kDaemonPath).size(), root + kDaemonPath);
  writeFile(units + "/" + kUnit, copy);
  // Documentation=man:dravik-session(1) is looked up among the package's manual pages.
  const Result verify = run({"/usr/bin/systemd-analyze", "verify", units + "/" + kUnit},
                            environmentWith({"MANPATH=" + root + "/usr/share/man"}));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "") << "systemd-analyze warns";
  // systemd's own measure of what the unit leaves open: 1.2 of 10 ("OK") when written.
  const Result security =
      run({"systemd-analyze", "security", "--offline=yes", "--threshold=12", units + "/" + kUnit});
  EXPECT_EQ(security.status, 0) << security.output;
}

// The console user's unit that restores the desktop's lid actions at login: enabled through
// the package's own link, running the installed session tool, and clean in systemd's offline
// verification as a user unit.
TEST_F(PackageTest, UserUnitRestoresTheDesktopAtLoginAndVerifiesOffline) {
  const std::string root = scratch_ + "/root";
  unpack(root);
  const std::string name = "dravik-desktop-lid.service";
  const std::string units = root + "/usr/lib/systemd/user";
  const std::string unit = readFile(units + "/" + name);
  EXPECT_TRUE(contains(unit, "\nExecStart=/usr/bin/dravik-session restore-desktop\n")) << unit;
  EXPECT_TRUE(contains(unit, "\nWantedBy=default.target\n")) << unit;
  EXPECT_EQ(fs::read_symlink(units + "/default.target.wants/" + name), "../" + name);

  if (run({"sh", "-c", "command -v systemd-analyze"}).status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup.sh installs systemd)";
  const std::string copies = scratch_ + "/user-units";
  const std::string runtime = scratch_ + "/user-runtime";
  fs::create_directories(copies);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::string copy = unit;
  const std::string program = "/usr/bin/dravik-session";
  copy.replace(copy.find(program), program.size(), root + program);
  writeFile(copies + "/" + name, copy);
  // A user manager's verification needs a runtime folder of its own.
  const Result verify = run({"/usr/bin/systemd-analyze", "--user", "verify", copies + "/" + name},
                            environmentWith({"MANPATH=" + root + "/usr/share/man",
                                             "XDG_RUNTIME_DIR=" + runtime}));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "") << "systemd-analyze warns";
}

// Stand-ins for systemctl, deb-systemd-helper and deb-systemd-invoke that append their
// command line to one log (which the maintainer scripts' own output is appended to as well,
// so the log keeps their order) and exit with `status`.
class ServiceManagerStubs {
 public:
  ServiceManagerStubs(const std::string& dir, const std::vector<std::string>& names, int status = 0)
      : dir_(dir), log_(dir + "/calls.log") {
    fs::create_directories(dir);
    for (const std::string& name : names) answer(name, "exit " + std::to_string(status));
    writeFile(log_, "");
  }

  // Makes `name` a stand-in that logs its command line, then runs the shell code `body`.
  void answer(const std::string& name, const std::string& body) {
    writeFile(dir_ + "/" + name,
              "#!/bin/sh\necho \"" + name + " $*\" >>'" + log_ + "'\n" + body + "\n", 0755);
  }

  // Runs a maintainer script with the stubs first on PATH; `environment` adds to it. A script
  // still running after a minute (a normal run takes a fraction of a second) is killed with
  // everything it started, and its status is kDidNotEnd.
  Result script(const std::string& path, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment, const std::string& searchPath) {
    std::vector<std::string> command{"/bin/sh", path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env{"PATH=" + dir_ + ":" + searchPath};
    env.insert(env.end(), environment.begin(), environment.end());
    const std::string before = readFile(log_);
    const Result result = run(command, env, log_, std::chrono::seconds(60));
    return {result.status, readFile(log_).substr(before.size())};
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string log_;
};

// The service manager's tools, and those that make dravik-session set-group-ID.
const std::vector<std::string> kServiceManagerTools{"systemctl",          "deb-systemd-helper",
                                                    "deb-systemd-invoke", "getent",
                                                    "groupadd",           "dpkg-statoverride"};
// What postinst asks first when the group and an override for dravik-session exist.
const std::string kGroupKnown =
    "getent group dravik\ndpkg-statoverride --list /usr/bin/dravik-session\n";

// postinst adds the system group when it is missing and makes dravik-session set-group-ID
// to it through dpkg's statoverride (so upgrades keep it), unless an administrator set an
// override of their own, which it keeps; a purge removes only the override postinst made.
TEST_F(PackageTest, TheSessionToolIsMadeSetGroupIdAndAnAdministratorsOverrideKept) {
  const std::string dir = control();
  const std::vector<std::string> environment{"DRAVIK_LINUX_ROOT=" + scratch_ + "/root"};
  const std::string unit = kUnit;
  const std::string systemd = "deb-systemd-helper unmask " + unit +
                              "\ndeb-systemd-helper --quiet was-enabled " + unit +
                              "\ndeb-systemd-helper enable " + unit + "\n";
  const std::string purged = "deb-systemd-helper purge " + unit + "\ndeb-systemd-helper unmask " +
                             unit + "\ndpkg-statoverride --list /usr/bin/dravik-session\n";
  {
    SCOPED_TRACE("first installation");
    ServiceManagerStubs stubs(scratch_ + "/first", kServiceManagerTools);
    stubs.answer("getent", "exit 2");
    stubs.answer("dpkg-statoverride", "[ \"$1\" != --list ]");
    const Result postinst =
        stubs.script(dir + "/postinst", {"configure", ""}, environment, pathVariable());
    EXPECT_EQ(postinst.status, 0);
    EXPECT_EQ(postinst.output,
              "getent group dravik\ngroupadd --system dravik\ndpkg-statoverride --list "
              "/usr/bin/dravik-session\ndpkg-statoverride --update --add root dravik 2755 "
              "/usr/bin/dravik-session\n" +
                  systemd);
  }
  {
    SCOPED_TRACE("purged after postinst's override");
    ServiceManagerStubs stubs(scratch_ + "/ours", kServiceManagerTools);
    stubs.answer("dpkg-statoverride",
                 "[ \"$1\" = --list ] && echo 'root dravik 2755 /usr/bin/dravik-session'; exit 0");
    const Result purge = stubs.script(dir + "/postrm", {"purge"}, environment, pathVariable());
    EXPECT_EQ(purge.status, 0);
    EXPECT_EQ(purge.output, purged + "dpkg-statoverride --remove /usr/bin/dravik-session\n");
  }
  {
    SCOPED_TRACE("an administrator's override");
    ServiceManagerStubs stubs(scratch_ + "/theirs", kServiceManagerTools);
    stubs.answer("dpkg-statoverride",
                 "[ \"$1\" = --list ] && echo 'root root 0755 /usr/bin/dravik-session'; exit 0");
    const Result postinst =
        stubs.script(dir + "/postinst", {"configure", "0.0.9"}, environment, pathVariable());
    EXPECT_EQ(postinst.status, 0);
    EXPECT_EQ(postinst.output, kGroupKnown + systemd);
    const Result purge = stubs.script(dir + "/postrm", {"purge"}, environment, pathVariable());
    EXPECT_EQ(purge.status, 0);
    EXPECT_EQ(purge.output, purged);
  }
}

// Without a daemon, without systemd, with service tools that fail, with systemctl alone:
// the scripts never fail and call what each case needs.
TEST_F(PackageTest, MaintainerScriptsNeverFailWithoutADaemon) {
  const std::string dir = control();
  const std::string root = scratch_ + "/root";
  fs::create_directories(root + "/var/lib/dravik");
  const std::vector<std::string> environment{"DRAVIK_LINUX_ROOT=" + root};
  const std::string searchPath = pathVariable();
  const std::string unit = kUnit;
  {
    SCOPED_TRACE("no systemd running");
    ServiceManagerStubs stubs(scratch_ + "/stubs", kServiceManagerTools);
    auto postinst = stubs.script(dir + "/postinst", {"configure", ""}, environment, searchPath);
    EXPECT_EQ(postinst.status, 0);
    EXPECT_EQ(postinst.output, kGroupKnown + "deb-systemd-helper unmask " + unit +
                                   "\ndeb-systemd-helper --quiet was-enabled " + unit +
                                   "\ndeb-systemd-helper enable " + unit + "\n");
    auto prerm = stubs.script(dir + "/prerm", {"remove"}, environment, searchPath);
    EXPECT_EQ(prerm.status, 0);
    EXPECT_EQ(prerm.output, "dravik: the sleep service is not running; nothing to restore\n");
    auto postrm = stubs.script(dir + "/postrm", {"remove"}, environment, searchPath);
    EXPECT_EQ(postrm.status, 0);
    EXPECT_EQ(postrm.output, "deb-systemd-helper mask " + unit + "\n");
    auto purge = stubs.script(dir + "/postrm", {"purge"}, environment, searchPath);
    EXPECT_EQ(purge.status, 0);
    EXPECT_EQ(purge.output, "deb-systemd-helper purge " + unit + "\ndeb-systemd-helper unmask " +
                                unit + "\ndpkg-statoverride --list /usr/bin/dravik-session\n");
    EXPECT_FALSE(fs::exists(root + "/var/lib/dravik"));
    // Purged twice, or after the folder went by hand.
    EXPECT_EQ(stubs.script(dir + "/postrm", {"purge"}, environment, searchPath).status, 0);
  }
  fs::create_directories(root + "/run/systemd/system");
  {
    SCOPED_TRACE("systemd running, every service tool failing, the daemon absent");
    ServiceManagerStubs stubs(scratch_ + "/failing", kServiceManagerTools, 1);
    auto postinst =
        stubs.script(dir + "/postinst", {"configure", "0.0.9"}, environment, searchPath);
    EXPECT_EQ(postinst.status, 0);
    EXPECT_EQ(postinst.output,
              "getent group dravik\ngroupadd --system dravik\ndravik: could not add the system "
              "group dravik; /usr/bin/dravik-session runs with its user's group\n"
              "deb-systemd-helper unmask " +
                  unit + "\ndeb-systemd-helper --quiet was-enabled " + unit +
                  "\ndeb-systemd-helper update-state " + unit +
                  "\nsystemctl --system daemon-reload\ndeb-systemd-invoke restart " + unit +
                  "\ndravik: " + unit + " did not start; see journalctl -u " + unit + "\n");
    for (const char* argument : {"remove", "upgrade", "deconfigure"}) {
      auto prerm = stubs.script(dir + "/prerm", {argument, "0.2.0"}, environment, searchPath);
      EXPECT_EQ(prerm.status, 0) << argument;
      EXPECT_EQ(prerm.output, "systemctl is-active " + unit + "\ndeb-systemd-invoke stop " + unit +
                                  "\ndravik: the sleep service is not running; nothing to "
                                  "restore\n")
          << argument;
    }
    EXPECT_EQ(
        stubs.script(dir + "/prerm", {"failed-upgrade", "0.0.9"}, environment, searchPath).output,
        "");
    auto postrm = stubs.script(dir + "/postrm", {"remove"}, environment, searchPath);
    EXPECT_EQ(postrm.status, 0);
    EXPECT_EQ(postrm.output,
              "systemctl --system daemon-reload\ndeb-systemd-helper mask " + unit + "\n");
  }
  {
    SCOPED_TRACE("systemctl alone");
    ServiceManagerStubs stubs(scratch_ + "/systemctl", {"systemctl"});
    // Only the stubs and what the scripts need besides: no deb-systemd-* on this PATH.
    fs::create_symlink("/bin/rm", stubs.dir() + "/rm");
    const std::string onlyStubs = stubs.dir();
    auto postinst = stubs.script(dir + "/postinst", {"configure", ""}, environment, onlyStubs);
    EXPECT_EQ(postinst.status, 0);
    EXPECT_EQ(postinst.output, "systemctl enable " + unit +
                                   "\nsystemctl --system daemon-reload\nsystemctl --quiet "
                                   "is-enabled " +
                                   unit + "\nsystemctl restart " + unit + "\n");
    auto prerm = stubs.script(dir + "/prerm", {"remove"}, environment, onlyStubs);
    EXPECT_EQ(prerm.status, 0);
    EXPECT_EQ(prerm.output, "systemctl is-active " + unit + "\nsystemctl stop " + unit +
                                "\ndravik: the sleep service is not running; nothing to "
                                "restore\nsystemctl disable " +
                                unit + "\n");
    auto purge = stubs.script(dir + "/postrm", {"purge"}, environment, onlyStubs);
    EXPECT_EQ(purge.status, 0);
    EXPECT_EQ(purge.output, "");
  }
}

// A Unix socket file at `path`, as a listening daemon leaves it.
void makeSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
  ::close(fd);
}

// A systemctl that says the service runs and how its main process ended (`shown`, the
// lines of `systemctl show`).
std::string systemctlAnswering(const std::string& state, const std::string& shown) {
  return "case \"$1\" in\n"
         "is-active) echo '" + state + "' ;;\n"
         "show) printf '" + shown + "' ;;\n"
         "esac";
}

// Whatever a program run as the console user does is up to that user, who may attach to it
// and act in its name: run from root's prerm with root's terminal it could type into the
// administrator's shell, and held stopped it would hold dpkg's lock. So with a console user
// at the seat (the stand-in busctl answers as logind does), the daemon's socket and the
// session tool in place, and that tool stopping itself and ignoring SIGTERM for ever, prerm
// runs nothing as another user, ends, and stops the service.
TEST_F(PackageTest, PrermRunsNothingAsTheConsoleUserAndEnds) {
  const std::string dir = control();
  // The console user can reach the tool below (their program, were it run).
  ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
  const std::string root = scratch_ + "/root";
  for (const char* folder : {"/run/systemd/system", "/run/dravik", "/usr/bin"})
    fs::create_directories(root + folder);
  makeSocketFile(root + "/run/dravik/Q7TX2KM9RZ.dravik.sleep-service.sock");
  const std::string ran = scratch_ + "/ran";
  writeFile(ran, "", 0666);
  writeFile(root + kSessionPath,
            "#!/bin/sh\n"
            "echo \"uid $(id -u): $0 $*\" >>'" + ran + "'\n"
            "trap '' TERM INT HUP\n"
            "kill -STOP $$\n"
            "while :; do sleep 1; done\n",
            0755);

  ServiceManagerStubs stubs(scratch_ + "/stubs", kServiceManagerTools);
  stubs.answer("systemctl",
               systemctlAnswering("active", "ExecMainCode=1\\nExecMainStatus=0\\n"));
  // seat0's active session, local, of class "user", of uid 501.
  stubs.answer("busctl",
               "case \"$*\" in\n"
               "*seat0*) echo '(so) \"2\" \"/org/freedesktop/login1/session/_32\"' ;;\n"
               "*session/_32*) printf '(uo) 501 \"/org/freedesktop/login1/user/_501\"\\n"
               "b false\\ns \"user\"\\n' ;;\n"
               "*) exit 1 ;;\n"
               "esac");
  // Every way a script might run a program as another user: logged, then done for real
  // where the tool exists.
  for (const char* tool : {"setpriv", "runuser", "su", "sudo", "setuidgid", "chpst"}) {
    stubs.answer(tool, std::string("for d in /usr/bin /bin /usr/sbin /sbin; do\n"
                                   "  [ -x \"$d/") + tool + "\" ] && exec \"$d/" + tool +
                           "\" \"$@\"\n"
                           "done\nexit 127");
  }

  const std::string unit = kUnit;
  for (const char* argument : {"remove", "upgrade"}) {
    SCOPED_TRACE(argument);
    const Result prerm = stubs.script(dir + "/prerm", {argument, "0.2.0"},
                                      {"DRAVIK_LINUX_ROOT=" + root}, pathVariable());
    EXPECT_NE(prerm.status, kDidNotEnd) << "prerm never ended:\n" << prerm.output;
    EXPECT_EQ(prerm.status, 0) << prerm.output;
    EXPECT_EQ(prerm.output,
              "systemctl is-active " + unit + "\ndeb-systemd-invoke stop " + unit +
                  "\nsystemctl show --property=ExecMainCode --property=ExecMainStatus " + unit +
                  "\ndravik: the sleep service stopped and gave sleep back\n");
    EXPECT_EQ(readFile(ran), "") << "run as another user";
  }
}

// What prerm tells the administrator after the stop, from systemd's record of the daemon's
// main process (in either order of its lines): a clean stop, a stop whose restoration was not
// confirmed (the daemon's exit status 1), a daemon killed after TimeoutStopSec, a record
// that cannot be read; and nothing of the record when the service was not running.
TEST_F(PackageTest, PrermSaysHowTheStopEnded) {
  const std::string dir = control();
  const std::string root = scratch_ + "/root";
  fs::create_directories(root + "/run/systemd/system");
  const std::string unit = kUnit;
  const std::string show =
      "systemctl show --property=ExecMainCode --property=ExecMainStatus " + unit + "\n";
  struct Case {
    const char* state;
    const char* shown;  // printf's format
    bool asked;         // whether prerm reads the record
    std::string message;
  };
  const std::vector<Case> cases{
      {"active", "ExecMainCode=1\\nExecMainStatus=0\\n", true,
       "dravik: the sleep service stopped and gave sleep back\n"},
      {"active", "ExecMainStatus=1\\nExecMainCode=1\\n", true,
       "dravik: warning: the sleep service stopped with status 1: it could not confirm that "
       "sleep is back. Its own logind lock ended with it; see `systemd-inhibit --list` for "
       "anything else keeping the laptop awake, and `journalctl -u " +
           unit + "`\n"},
      {"deactivating", "ExecMainCode=2\\nExecMainStatus=9\\n", true,
       "dravik: warning: the sleep service was killed (signal 9) before it confirmed the "
       "restoration. Its logind lock ended with its process; see `systemd-inhibit --list` "
       "and `journalctl -u " +
           unit + "`\n"},
      {"activating", "ExecMainCode=0\\nExecMainStatus=\\n", true,
       "dravik: warning: how the sleep service stopped is unknown; its logind lock ends with "
       "its process; see `journalctl -u " +
           unit + "`\n"},
      {"inactive", "ExecMainCode=1\\nExecMainStatus=1\\n", false,
       "dravik: the sleep service is not running; nothing to restore\n"},
      {"failed", "ExecMainCode=1\\nExecMainStatus=1\\n", false,
       "dravik: the sleep service is not running; nothing to restore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.shown);
    ServiceManagerStubs stubs(scratch_ + "/stubs", kServiceManagerTools);
    stubs.answer("systemctl", systemctlAnswering(c.state, c.shown));
    const Result prerm =
        stubs.script(dir + "/prerm", {"remove"}, {"DRAVIK_LINUX_ROOT=" + root}, pathVariable());
    EXPECT_EQ(prerm.status, 0);
    EXPECT_EQ(prerm.output, "systemctl is-active " + unit + "\ndeb-systemd-invoke stop " + unit +
                                "\n" + (c.asked ? show : "") + c.message);
  }
}

TEST_F(PackageTest, PackagingWithoutAReleaseIdentityFailsSayingWhy) {
  const std::vector<std::string> environment{"PATH=" + pathVariable()};
  const Result result = run({"/bin/bash", std::string(DRAVIK_SOURCE_DIR) + "/scripts/package.sh",
                             "--out", scratch_ + "/out"},
                            environment);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.output, "package: no release identity: give --identity DIR"))
      << result.output;
  EXPECT_FALSE(fs::exists(scratch_ + "/out"));
}

// The package's programs on a laptop: the daemon from the unpacked package, started as its
// unit would (capabilities cut to the unit's bounding set, no new privileges), and the
// package's dravik-session as the console user.
class PackageEndToEndTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto missing = missingBusTools()) GTEST_SKIP() << *missing;
    laptop_ = std::make_unique<LinuxLaptop>();
    unpack(laptop_->root());
  }

  std::string root() const { return laptop_->root(); }

  // setpriv doing for the daemon what the unit's CapabilityBoundingSet= and
  // NoNewPrivileges= do: `--bounding-set -all,+sys_ptrace,...`.
  std::vector<std::string> asTheUnitStartsIt() const {
    std::string bounding = "-all";
    std::istringstream unit(readFile(root() + kUnitPath));
    bool noNewPrivileges = false;
    for (std::string line; std::getline(unit, line);) {
      if (line.rfind("CapabilityBoundingSet=", 0) == 0) {
        std::istringstream names(line.substr(line.find('=') + 1));
        for (std::string name; names >> name;) {
          std::string lower = name.substr(4);  // CAP_
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          bounding += ",+" + lower;
        }
      }
      if (line == "NoNewPrivileges=yes") noNewPrivileges = true;
    }
    std::vector<std::string> wrapper{"/usr/bin/setpriv", "--bounding-set", bounding, "--inh-caps",
                                     "-all"};
    if (noNewPrivileges) wrapper.push_back("--no-new-privs");
    wrapper.push_back("--");
    return wrapper;
  }

  void startDaemon(const std::string& program) {
    daemon_ = std::make_unique<LinuxDaemon>(*laptop_, program,
                                            LinuxDaemon::Options{asTheUnitStartsIt(), {}});
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }

  bool locked() const { return daemon_->holdsLidLock(); }

  std::vector<std::string> consoleEnvironment() const { return {"DRAVIK_LINUX_ROOT=" + root()}; }

  std::pair<int, std::string> session(const std::string& program, const std::string& command) {
    return runAsConsoleUser({program, "--language", "en", command}, consoleEnvironment());
  }

  std::unique_ptr<LinuxLaptop> laptop_;
  std::unique_ptr<LinuxDaemon> daemon_;
};

// Long enough for the daemon to tick at least twice.
void letTwoTicksPass() { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); }

TEST_F(PackageEndToEndTest, KeepsTheLaptopAwakeThroughOneClosingAndRemovalGivesSleepBack) {
  const std::string scripts = control();
  fs::create_directories(root() + "/run/systemd/system");
  ServiceManagerStubs stubs(scratch_ + "/stubs", kServiceManagerTools);
  std::vector<std::string> environment = laptop_->environment();
  const std::string unit = kUnit;

  // Installed: the unit is enabled and started.
  auto postinst =
      stubs.script(scripts + "/postinst", {"configure", ""}, environment, pathVariable());
  ASSERT_EQ(postinst.status, 0) << postinst.output;
  EXPECT_EQ(postinst.output, kGroupKnown + "deb-systemd-helper unmask " + unit +
                                 "\ndeb-systemd-helper --quiet was-enabled " + unit +
                                 "\ndeb-systemd-helper enable " + unit +
                                 "\nsystemctl --system daemon-reload\ndeb-systemd-invoke restart " +
                                 unit + "\n");
  startDaemon(root() + kDaemonPath);

  // A session through one closing of the lid; reopening it ends the session.
  const std::string tool = root() + kSessionPath;
  {
    ConsoleProcess begin({tool, "--language", "en", "begin", "--quiet-renewals"},
                         consoleEnvironment());
    ASSERT_TRUE(eventually([&] { return locked() && laptop_->journalExists(); }))
        << begin.output() << daemon_->log();
    laptop_->setLid(true);
    letTwoTicksPass();
    EXPECT_TRUE(locked()) << daemon_->log();
    EXPECT_TRUE(laptop_->journalExists());
    laptop_->setLid(false);
    EXPECT_TRUE(eventually([&] { return !locked() && !laptop_->journalExists(); }))
        << daemon_->log();
    // Its next renewal is refused: the tool says so and exits 1.
    EXPECT_EQ(begin.wait(), 1) << begin.output();
    EXPECT_TRUE(contains(begin.output(), "Closed-lid session began. Time limit: "))
        << begin.output();
    EXPECT_TRUE(contains(daemon_->log(), "Session ended: lid reopened")) << daemon_->log();
  }

  // Removed during a session: prerm stops the unit, which systemd does with SIGTERM (the
  // stand-ins below do the same to this daemon, and read how it ended from its zombie's
  // /proc/<pid>/stat, as systemd records it); the daemon ends the session, gives its lock
  // back, confirms and exits 0, and prerm says so.
  ConsoleProcess again({tool, "--language", "en", "begin", "--quiet-renewals"},
                       consoleEnvironment());
  ASSERT_TRUE(eventually([&] { return locked() && laptop_->journalExists(); }))
      << again.output() << daemon_->log();
  const std::string pid = std::to_string(daemon_->pid());
  const std::string running = "[ -e /proc/" + pid +
                              " ] && ! grep -q '^State:[[:space:]]*Z' /proc/" + pid +
                              "/status";
  stubs.answer("deb-systemd-invoke",
               "[ \"$1\" = stop ] || exit 0\nkill -TERM " + pid + "\nwhile " + running +
                   "; do sleep 0.1; done");
  // exit_code, the 52nd field of /proc/<pid>/stat: a wait status.
  stubs.answer("systemctl",
               "case \"$1\" in\n"
               "is-active) if " + running + "; then echo active; else echo inactive; fi ;;\n"
               "show)\n"
               "  status=$(sed 's/.*) //' /proc/" + pid + "/stat | cut -d' ' -f50)\n"
               "  if [ $((status & 127)) -eq 0 ]; then\n"
               "    printf 'ExecMainCode=1\\nExecMainStatus=%d\\n' $((status >> 8))\n"
               "  else\n"
               "    printf 'ExecMainCode=2\\nExecMainStatus=%d\\n' $((status & 127))\n"
               "  fi ;;\n"
               "esac");
  auto prerm = stubs.script(scripts + "/prerm", {"remove"}, environment, pathVariable());
  EXPECT_EQ(prerm.status, 0);
  EXPECT_EQ(prerm.output,
            "systemctl is-active " + unit + "\ndeb-systemd-invoke stop " + unit +
                "\nsystemctl show --property=ExecMainCode --property=ExecMainStatus " + unit +
                "\ndravik: the sleep service stopped and gave sleep back\n")
      << daemon_->log();
  const int status = daemon_->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon_->log();
  EXPECT_FALSE(locked());
  EXPECT_FALSE(laptop_->journalExists());
  EXPECT_TRUE(contains(daemon_->log(), "Session ended: shutdown")) << daemon_->log();
  EXPECT_EQ(again.wait(), 1) << again.output();

  auto postrm = stubs.script(scripts + "/postrm", {"remove"}, environment, pathVariable());
  EXPECT_EQ(postrm.status, 0);
  EXPECT_EQ(postrm.output,
            "systemctl --system daemon-reload\ndeb-systemd-helper mask " + unit + "\n");
  ASSERT_TRUE(fs::exists(root() + "/var/lib/dravik"));
  auto purge = stubs.script(scripts + "/postrm", {"purge"}, environment, pathVariable());
  EXPECT_EQ(purge.status, 0);
  EXPECT_FALSE(fs::exists(root() + "/var/lib/dravik"));
}

// The installed anchor is the release one: the package's programs accept each other, and
// neither side accepts a program the development identity signed (the build tree's).
TEST_F(PackageEndToEndTest, TheReleaseAnchorAcceptsOnlyReleaseSignedPrograms) {
  startDaemon(root() + kDaemonPath);
  const auto [released, releasedOutput] = session(root() + kSessionPath, "status");
  EXPECT_EQ(released, 0) << releasedOutput << daemon_->log();
  EXPECT_TRUE(contains(releasedOutput, "Closed-lid session: none")) << releasedOutput;

  const std::string developmentSession = laptop_->install(DRAVIK_DEV_SESSION_PROGRAM);
  const auto [refused, refusedOutput] = session(developmentSession, "status");
  EXPECT_EQ(refused, 1) << refusedOutput;
  EXPECT_TRUE(contains(refusedOutput, kNotReachable)) << refusedOutput;

  daemon_.reset();
  startDaemon(laptop_->install(DRAVIK_DEV_DAEMON_PROGRAM));
  const auto [unsure, unsureOutput] = session(root() + kSessionPath, "status");
  EXPECT_EQ(unsure, 1) << unsureOutput;
  EXPECT_TRUE(contains(unsureOutput, kNotReachable)) << unsureOutput;
}

}  // namespace
}  // namespace dravik::packaging
