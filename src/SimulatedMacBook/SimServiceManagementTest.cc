// Registration states, the approval step, the shipped property list and installing an app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/SimServiceManagement.h"

namespace dravik::platform::sim {
namespace {

// The bundle path is the machine's, the same string installApp returns for "Test.app".
constexpr const char* kPlist = "test.daemon.plist";
constexpr const char* kBundle = "/Applications/Test.app";

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement, before the chmod
  // below.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits so results compare directly with 0755 or
  // 0644.
  return info.st_mode & 07777;
}

class SimServiceManagementTest : public ::testing::Test {
 protected:
  // Builds a program and its signature in the machine's /tmp and installs them as Test.app.
  void installTestApp() {
    // The built files sit under the root but outside the bundle, so installApp really copies them.
    const std::string built = machine_.root() + "/build";
    ::mkdir(built.c_str(), 0755);
    writeFile(built + "/daemon", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(built + "/daemon.sig", "{}", 0644);
    // Brace order follows AppBundle and AppDaemon: app name, programs to copy, then property list,
    // program file name and mach service.
    EXPECT_EQ(installApp(machine_.root(),
                         {"Test.app", {built + "/daemon"}, {{kPlist, "daemon", "test.daemon"}}}),
              kBundle);
  }
  std::string plistPath() {
    return machine_.root() + kBundle + "/Contents/Library/LaunchDaemons/" + kPlist;
  }
  std::unique_ptr<DaemonService> daemon() { return services_.daemon(kPlist); }
  std::optional<std::string> unregister() {
    // Starts with a sentinel and counts calls, so a completion that never ran or ran twice is
    // caught; it is expected to run before unregister returns.
    std::optional<std::string> outcome = "not called";
    int calls = 0;
    daemon()->unregister([&](std::optional<std::string> error) {
      outcome = std::move(error);
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return outcome;
  }
  void approve(bool approved = true) {
    // Approval goes through a state update, the only way besides editing the file that sets
    // approved.
    machine_.state().update([&](Machine& m) { setApproved(m, kPlist, approved); });
  }

  TemporaryMachine machine_;
  std::ostringstream settings_;
  // Declared after machine_ and settings_, so it is built from a root that already exists and a
  // stream that outlives it.
  SimServiceManagement services_{machine_.root(), kBundle, &settings_};
};

TEST_F(SimServiceManagementTest, WalksThroughTheFourStates) {
  // Before installing nothing ships, hence notFound rather than notRegistered.
  EXPECT_EQ(daemon()->status(), ServiceStatus::notFound);
  installTestApp();
  EXPECT_EQ(daemon()->status(), ServiceStatus::notRegistered);

  daemon()->registerService();
  EXPECT_EQ(daemon()->status(), ServiceStatus::requiresApproval);
  auto registration = findRegistration(machine_.state().read(), kPlist);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->bundle, kBundle);
  EXPECT_EQ(registration->program, "/Applications/Test.app/Contents/MacOS/daemon");
  EXPECT_FALSE(registration->approved);
  EXPECT_FALSE(registration->pid);

  // Registering again before the user has decided is refused, and changes nothing.
  try {
    daemon()->registerService();
    ADD_FAILURE() << "registered twice while awaiting approval";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Operation not permitted: \"test.daemon.plist\" awaits the user's approval in "
                 "Login Items.");
  }
  EXPECT_EQ(daemon()->status(), ServiceStatus::requiresApproval);

  approve();
  EXPECT_EQ(daemon()->status(), ServiceStatus::enabled);
  // Registering an approved daemon returns without touching its record.
  daemon()->registerService();  // once approved, registering again keeps it enabled
  EXPECT_EQ(daemon()->status(), ServiceStatus::enabled);

  approve(false);  // the user switches it off again
  EXPECT_EQ(daemon()->status(), ServiceStatus::requiresApproval);

  // Unregistering works from either approval state; the second call finds nothing and reports it
  // through the completion instead of throwing.
  EXPECT_EQ(unregister(), std::nullopt);
  EXPECT_EQ(daemon()->status(), ServiceStatus::notRegistered);
  EXPECT_FALSE(findRegistration(machine_.state().read(), kPlist));
  EXPECT_EQ(unregister(), "The launch daemon \"test.daemon.plist\" is not registered.");

  // A new registration needs a new approval.
  daemon()->registerService();
  EXPECT_EQ(daemon()->status(), ServiceStatus::requiresApproval);
}

TEST_F(SimServiceManagementTest, RegisteringWhatCannotBeRegisteredFailsWithADescription) {
  try {
    daemon()->registerService();
    ADD_FAILURE() << "registered a daemon that does not ship";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "No launch daemon named \"test.daemon.plist\" ships in "
                 "/Applications/Test.app/Contents/Library/LaunchDaemons.");
  }

  installTestApp();
  const std::string invalid =
      "The launch daemon property list "
      "/Applications/Test.app/Contents/Library/LaunchDaemons/test.daemon.plist is invalid: ";
  // Each case is a property list content paired with the exact message registerService must give.
  const struct {
    const char* content;
    std::string expected;
  } cases[] = {
      {"<plist/>", invalid + "not a JSON object."},
      {"[]", invalid + "not a JSON object."},
      {"{}", invalid + "\"BundleProgram\" must name a file inside the bundle."},
      {R"({"BundleProgram": "/bin/sh"})",
       invalid + "\"BundleProgram\" must name a file inside the bundle."},
      {R"({"BundleProgram": "Contents/../../../bin/sh"})",
       invalid + "\"BundleProgram\" must name a file inside the bundle."},
      {R"({"BundleProgram": "Contents//MacOS/daemon"})",
       invalid + "\"BundleProgram\" must name a file inside the bundle."},
      {R"({"BundleProgram": 7})",
       invalid + "\"BundleProgram\" must name a file inside the bundle."},
      {R"({"BundleProgram": "Contents/MacOS/daemon", "ProgramArguments": [1]})",
       invalid + "\"ProgramArguments\" must be a list of strings."},
      {R"({"BundleProgram": "Contents/MacOS/missing"})",
       "The program /Applications/Test.app/Contents/MacOS/missing that \"test.daemon.plist\" "
       "names does not exist."},
  };
  // Each case rewrites the file; status must stay notRegistered because a shipped but invalid list
  // is caught and reported that way.
  for (const auto& c : cases) {
    writeFile(plistPath(), c.content, 0644);
    try {
      daemon()->registerService();
      ADD_FAILURE() << "registered with " << c.content;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.expected) << c.content;
    }
    EXPECT_EQ(daemon()->status(), ServiceStatus::notRegistered) << c.content;
  }

  writeFile(plistPath(),
            R"({"BundleProgram": "Contents/MacOS/daemon", "ProgramArguments": ["--a", "b"]})",
            0644);
  // Only a fully valid list registers, and its arguments are carried into the record in order.
  daemon()->registerService();
  auto registration = findRegistration(machine_.state().read(), kPlist);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->arguments, (std::vector<std::string>{"--a", "b"}));
}

TEST_F(SimServiceManagementTest, AnotherBundleOrANameWithAPathFindsNothing) {
  installTestApp();
  SimServiceManagement elsewhere(machine_.root(), "/Users/me/Downloads/Test.app", nullptr);
  // The same property-list name under another bundle path finds no file, and names with a slash or
  // empty are refused before any read.
  EXPECT_EQ(elsewhere.daemon(kPlist)->status(), ServiceStatus::notFound);
  EXPECT_EQ(services_.daemon("../LaunchDaemons/test.daemon.plist")->status(),
            ServiceStatus::notFound);
  EXPECT_EQ(services_.daemon("")->status(), ServiceStatus::notFound);
}

TEST_F(SimServiceManagementTest, ApprovingNeedsARegistration) {
  try {
    // setApproved throws inside the update, so the state is left unchanged and the message reaches
    // the test.
    approve();
    ADD_FAILURE() << "approved nothing";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "nothing is registered under \"test.daemon.plist\"");
  }
}

TEST_F(SimServiceManagementTest, TheSettingsPageNamesTheApprovalStep) {
  installTestApp();
  // Called before registering to get the placeholder line, then after to get the approve command
  // with the root.
  services_.openSystemSettingsLoginItems();
  daemon()->registerService();
  services_.openSystemSettingsLoginItems();
  EXPECT_EQ(settings_.str(),
            "System Settings > General > Login Items: on this machine, approve with\n"
            "  (nothing awaits approval)\n"
            "System Settings > General > Login Items: on this machine, approve with\n"
            "  dravik-machine --root " +
                machine_.root() + " service approve test.daemon.plist\n");
}

TEST_F(SimServiceManagementTest, OtherSectionsAndRecordsAreKept) {
  machine_.state().update([](Machine& m) { m.sections["elsewhere"] = {{"kept", true}}; });
  installTestApp();
  daemon()->registerService();
  // The exit record is written after registering, to show unregistering removes only the
  // registration and leaves exits and other sections alone.
  machine_.state().update([](Machine& m) { putLastExit(m, kPlist, {42, "exited with status 0"}); });
  EXPECT_EQ(unregister(), std::nullopt);
  Machine m = machine_.state().read();
  EXPECT_EQ(m.sections["elsewhere"]["kept"], true);
  auto exit = lastExit(m, kPlist);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->pid, 42);
  EXPECT_EQ(exit->status, "exited with status 0");
}

TEST_F(SimServiceManagementTest, InstallingAnAppCopiesSignedProgramsAndWritesThePropertyList) {
  installTestApp();
  const std::string programs = machine_.root() + kBundle + "/Contents/MacOS/";
  EXPECT_EQ(readFile(programs + "daemon"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(modeOf(programs + "daemon"), 0755u);
  EXPECT_EQ(readFile(programs + "daemon.sig"), "{}");
  EXPECT_EQ(modeOf(programs + "daemon.sig"), 0644u);
  // The bundle folder gets 0755 from makeDirectory's chmod, whatever the umask.
  EXPECT_EQ(modeOf(machine_.root() + kBundle), 0755u);
  EXPECT_EQ(nlohmann::json::parse(readFile(plistPath())),
            nlohmann::json::parse(R"({"Label": "test.daemon",
                                      "BundleProgram": "Contents/MacOS/daemon",
                                      "MachServices": {"test.daemon": true}})"));
  auto shipped = readShippedDaemon(machine_.root(), kBundle, kPlist);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->program, "/Applications/Test.app/Contents/MacOS/daemon");

  // A program without its signature is refused.
  const std::string unsigned_ = machine_.root() + "/build/unsigned";
  // A program with no ".sig" beside it; installApp must refuse it before copying.
  writeFile(unsigned_, "x", 0755);
  try {
    installApp(machine_.root(), {"Test.app", {unsigned_}, {}});
    ADD_FAILURE() << "installed an unsigned program";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), unsigned_ + " is not signed: " + unsigned_ + ".sig is missing");
  }
}

}  // namespace
}  // namespace dravik::platform::sim
