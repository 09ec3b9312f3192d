/*
 * Tests ensureDevelopmentIdentity and the error messages of the identity-file functions, each test
 * working under the directory a fresh TestIdentities provides. The first test starts six threads
 * that all ask for the same development identity at once. It then checks that every thread got the
 * same certificate directory, that the certificate was issued by the anchor left on disk, that no
 * temporary entries remain beside them, and that the anchor's secret key has mode 0600. The second
 * test compares each failure's what() text exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/TestIdentity.h"

namespace dravik::platform {
namespace {

class IdentityFilesTest : public ::testing::Test {
 protected:
  TestIdentities ids;
};

TEST_F(IdentityFilesTest, DevelopmentIdentityIsMadeOnceUnderConcurrentRequests) {
  const std::string dir = ids.dir() + "/dev";
  std::vector<std::string> certDirs(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < certDirs.size(); ++i)
    threads.emplace_back([&, i] { certDirs[i] = ensureDevelopmentIdentity(dir, "Q7TX2KM9RZ"); });
  for (auto& thread : threads) thread.join();
  // A set of size one means every concurrent caller was handed the same directory.
  EXPECT_EQ(std::set<std::string>(certDirs.begin(), certDirs.end()).size(), 1u);
  EXPECT_EQ(certDirs[0], dir + "/team-Q7TX2KM9RZ");

  const PublicKey anchor = readAnchorPublicKeyFile(dir + "/anchor/anchor.pub");
  const Certificate certificate = readCertificateFile(certDirs[0] + "/certificate.json");
  // The certificate must name the anchor that actually stayed in place, not one made by a thread
  // whose rename lost.
  EXPECT_EQ(certificate.anchorKey, anchor);
  // Nothing half-made is left beside them.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Any other name here would be a piece made aside and never renamed into place or removed.
    EXPECT_TRUE(name == "anchor" || name == "team-Q7TX2KM9RZ") << name;
  }
  struct stat st;
  ASSERT_EQ(::stat((dir + "/anchor/anchor.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityFilesTest, ClearErrorsForBadInput) {
  // Turns a call into its exception text, or "no error" when it returns normally, so EXPECT_EQ
  // shows the exact message.
  auto message = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { createAnchorDirectory(ids.anchorDir()); }),
            ids.anchorDir() + " already holds an anchor");
  // A directory is passed as the program path, so the regular-file check must be what fails.
  EXPECT_EQ(message([&] { signProgramFile(ids.certificate({}), "dravik", ids.dir()); }),
            ids.dir() + " is not a regular file");
  EXPECT_EQ(message([&] { readAnchorPublicKeyFile(ids.anchorDir() + "/anchor.key"); }),
            ids.anchorDir() + "/anchor.key is not an anchor public key");
  EXPECT_EQ(message([&] { ensureDevelopmentIdentity(ids.dir() + "/dev", "a b"); }),
            "invalid team \"a b\"");
  EXPECT_EQ(message([&] { installAnchorPublicKey(ids.anchorDir(), ""); }), "no machine root given");
}

}  // namespace
}  // namespace dravik::platform
