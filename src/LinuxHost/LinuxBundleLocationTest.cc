/*
 * Checks that linuxBundlePathForProgram reports the packaged bundle only for a root-owned regular
 * file at the packaged path below a temporary root that neither group nor others may write. It
 * also checks that a running test binary reports its own folder. Before each test the fixture
 * makes that root with mkdtemp and points DRAVIK_LINUX_ROOT at it; afterwards it unsets the
 * variable and deletes the tree. program() lays out files under the root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "LinuxHost/LinuxBundleLocation.h"
#include "QuellanCompatibility/ComponentModel.h"
#include "gtest/gtest.h"

namespace dravik::platform::linuxhost {
namespace {

namespace fs = std::filesystem;

// A temporary Linux root (DRAVIK_LINUX_ROOT) holding programs.
class LinuxBundleLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dravik-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The root is made canonical so built paths and expected parent folders match the canonical
    // folder the code compares, even when /tmp is itself a link.
    root_ = fs::canonical(pattern).string();
    ::setenv("DRAVIK_LINUX_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DRAVIK_LINUX_ROOT");
    fs::remove_all(root_);
  }

  // A program at `path` below the root, with `mode` and owner `uid`; its absolute path.
  std::string program(const std::string& path, mode_t mode, uid_t uid) {
    const fs::path file = root_ + path;
    fs::create_directories(file.parent_path());
    // Removing first lets a case replace an earlier file or link with a fresh file. chmod
    // afterwards sets the exact mode whatever the umask.
    fs::remove(file);
    std::ofstream(file) << "#!/bin/sh\n";
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(::chown(file.c_str(), uid, uid), 0);
    return file.string();
  }

  std::string root_;
};

TEST_F(LinuxBundleLocationTest, OnlyThePackagesOwnFileCountsAsInstalled) {
  // chown to uid 0 and to uid 1000 needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay out root's and another user's files";
  const std::string packaged = kPackagedCompanionPath;
  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    uid_t uid;
    bool installed;
  };
  for (const Case& c : {
           Case{"the package's file", packaged, 0755, 0, true},
           Case{"writable by others", packaged, 0757, 0, false},
           Case{"writable by the group", packaged, 0775, 0, false},
           Case{"owned by a user", packaged, 0755, 1000, false},
           Case{"elsewhere", "/opt/dravik/QuellanCompatibility", 0755, 0, false},
           Case{"another name in /usr/bin", "/usr/bin/QuellanCompatibility2", 0755, 0, false},
       }) {
    const std::string file = program(c.path, c.mode, c.uid);
    // Without a RunningFile, only the path, type, owner and mode decide. 0757 sets S_IWOTH, 0775
    // sets S_IWGRP and uid 1000 fails the owner check; the last two cases fail the path
    // comparison.
    const std::string bundle = linuxBundlePathForProgram(file, packaged, std::nullopt);
    EXPECT_EQ(bundle, c.installed ? kPackagedBundlePath : fs::path(file).parent_path().string())
        << c.name;
    EXPECT_EQ(quellan::isDirectlyInApplications(bundle), c.installed) << c.name;
  }

  // The file that runs must be the one at the packaged path.
  const std::string file = program(packaged, 0755, 0);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(linuxBundlePathForProgram(file, packaged, RunningFile{status.st_dev, status.st_ino}),
            kPackagedBundlePath);
  // Same path and file, but an inode one off names another running file, so the folder is
  // reported.
  EXPECT_EQ(linuxBundlePathForProgram(file, packaged, RunningFile{status.st_dev, status.st_ino + 1}),
            root_ + "/usr/bin");

  // A link at the packaged path is not the package's file, whatever it points to.
  const std::string target = program("/opt/QuellanCompatibility", 0755, 0);
  fs::remove(file);
  fs::create_symlink(target, file);
  // The check opens with O_PATH|O_NOFOLLOW, so it sees the link itself, which is not a regular
  // file.
  EXPECT_EQ(linuxBundlePathForProgram(file, packaged, std::nullopt), root_ + "/usr/bin");
}

TEST_F(LinuxBundleLocationTest, ATestProgramIsNotInstalled) {
  const std::string bundle = LinuxBundleLocation().bundlePath();
  EXPECT_FALSE(quellan::isDirectlyInApplications(bundle)) << bundle;
  // The test binary does not lie at the packaged path below the temporary root, so it reports its
  // own canonical folder.
  EXPECT_EQ(bundle, fs::canonical("/proc/self/exe").parent_path().string());
}

}  // namespace
}  // namespace dravik::platform::linuxhost
