/*
 * Tests the daemon lock as root in a fresh temporary folder: path derivation, exclusive holding
 * and release, making a missing folder against a tight umask, and refusing every file that is not
 * private to root while leaving it as found.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "QuellanSleepService/DaemonLock.h"

namespace quellan {
namespace {

namespace fs = std::filesystem;

// The message of the std::runtime_error `action` throws; "" when it throws none.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

class DaemonLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock must be owned by root and the cases chown files, so other users skip.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/daemon-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    parent = pattern;
    // The journal directory itself is never made; the lock needs only its parent.
    path = DaemonLock::pathBeside(parent + "/dravik.compatibility");
  }
  void TearDown() override {
    // Empty when SetUp skipped, so nothing is removed.
    if (!parent.empty()) fs::remove_all(parent);
  }

  std::string parent;
  std::string path;
};

TEST_F(DaemonLockTest, SitsBesideTheJournalDirectory) {
  EXPECT_EQ(DaemonLock::pathBeside("/L/A S/dravik.compatibility"),
            "/L/A S/dravik.compatibility.lock");
  EXPECT_EQ(DaemonLock::pathBeside("/L/dravik.compatibility//"), "/L/dravik.compatibility.lock");
}

TEST_F(DaemonLockTest, OnlyOneHolderAtATime) {
  {
    // The inner scope ends the first holder, which releases the lock for "again".
    DaemonLock first(path);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);
    // flock belongs to the open file description, so a second open in this same process is still
    // refused.
    EXPECT_NE(errorOf([&] { DaemonLock second(path); }).find("another sleep service is running"),
              std::string::npos);
  }
  // Released with its holder.
  DaemonLock again(path);
}

// The Linux host's lock lies in the runtime directory, which a service manager makes; a
// daemon started by hand makes it itself, root's and 0755 whatever the umask.
TEST_F(DaemonLockTest, MakesItsFolderWhenMissing) {
  const std::string folder = parent + "/run-dravik";
  // Under umask 077 a bare mkdir would give 0700, so the 0755 check proves the explicit chmod.
  const mode_t umask = ::umask(077);
  {
    DaemonLock lock(folder + "/daemon.lock");
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_NE(errorOf([&] {
                DaemonLock second(folder + "/daemon.lock");
              }).find("another sleep service is running"),
              std::string::npos);
  }
  ::umask(umask);
  // Only the last folder is made.
  EXPECT_NE(errorOf([&] { DaemonLock lock(parent + "/a/b/daemon.lock"); }).find("cannot make"),
            std::string::npos);
}

TEST_F(DaemonLockTest, RefusesAFileThatIsNotPrivateToRoot) {
  const std::string target = parent + "/target";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const auto plain = [&](mode_t mode, uid_t uid) {
    // Each plain case is an empty file with the given mode and owner, group 0.
    std::ofstream(path) << "";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
  };
  const Case cases[] = {
      {"mode 0644", [&] { plain(0644, 0); }},
      {"owned by another user", [&] { plain(0600, 502); }},
      {"a second link",
       [&] {
         plain(0600, 0);
         // The hard link raises the link count to 2.
         ASSERT_EQ(::link(path.c_str(), target.c_str()), 0);
       }},
      {"a symbolic link",
       [&] {
         std::ofstream(target) << "";
         ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
         // The target is root's and 0600, so only the link itself causes the refusal.
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither path nor target present.
    fs::remove_all(path);
    fs::remove_all(target);
    c.arrange();
    struct stat before {};
    // lstat reads the link or FIFO itself, not what it points to.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    EXPECT_NE(errorOf([&] { DaemonLock lock(path); }), "");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "nothing is repaired";
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

}  // namespace
}  // namespace quellan
