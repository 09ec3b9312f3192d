#include "CodeIdentity/ProgramHashRecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "CodeIdentity/CodeIdentity.h"
#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/SodiumCodeSigning.h"
#include "CodeIdentity/TestIdentity.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

namespace fs = std::filesystem;

// A folder under /tmp (root's and sticky on every machine), root's and 0755 like a daemon's
// runtime folder, wherever TMPDIR points.
class RootFolder {
 public:
  RootFolder() {
    std::string pattern = "/tmp/program-hash-record.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~RootFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

Cdhash hashOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Cdhash hash{};
  EXPECT_TRUE(fd.valid() && hashProgram(fd.get(), &hash)) << path;
  return hash;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The daemon writes the record of the very file it runs; a client reads back its hash.
TEST(ProgramHashRecordTest, WrittenRecordGivesTheProgramsHash) {
  if (::geteuid() != 0) GTEST_SKIP() << "records are root's";
  RootFolder root;
  TestIdentities ids;
  const std::string program = root.path() + "/daemon";
  fs::copy_file(ids.signedProgram("daemon", "dravik.sleep-service"), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string record = root.path() + "/daemon.program";
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(writeProgramHashRecord(record, fd.get()));
  const struct stat written = statOf(record);
  EXPECT_EQ(written.st_mode & 07777, 0644u);
  EXPECT_EQ(written.st_uid, 0u);
  EXPECT_FALSE(fs::exists(record + ".new"));
  EXPECT_EQ(recordedProgramHash(record, statOf(program)), hashOf(program));
}

// A record that claims the signed hash for a program whose contents no longer have it: used,
// the check passes without reading the program; ignored, the program is hashed and found
// modified. Each case breaks one condition of trust (ProgramHashRecord.h).
TEST(ProgramHashRecordTest, OnlyARecordRootAloneCouldHaveWrittenOfTheFileAsItIsIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  RootFolder root;
  TestIdentities ids;
  SodiumCodeSigning signing(ids.anchorPublicKey());
  std::shared_ptr<const Requirement> requirement;
  ASSERT_EQ(signing.createRequirement("anchor apple generic and identifier \"dravik.sleep-service\"",
                                      &requirement),
            kCodeSigningOk);

  // Set up in `dir` (root's, 0755): the program `daemon` with its signature, changed after
  // signing, and beside it in `run/` its record `daemon.program` claiming the signed hash.
  struct Layout {
    std::string dir, program, runDir, record;
  };
  struct Case {
    const char* name;
    std::function<void(const Layout&)> spoil;  // what breaks trust; nothing for the control
    OSStatus expected;
    // The record written after `spoil` (of the program as it is then), so that only what
    // `spoil` did to the program itself is wrong.
    bool recordAfter = false;
  };
  auto elsewhere = [&](const Layout& at) {
    // A good record of the same file in another root-only folder.
    const std::string other = at.dir + "/other";
    fs::create_directory(other);
    ::chmod(other.c_str(), 0755);
    fs::copy_file(at.record, other + "/daemon.program");
    return other;
  };
  const Case cases[] = {
      {"trusted", nullptr, kCodeSigningOk},
      {"record of another user", [](const Layout& at) { ::chown(at.record.c_str(), 501, 501); },
       kCodeSigningCodeModified},
      {"record writable by its group", [](const Layout& at) { ::chmod(at.record.c_str(), 0664); },
       kCodeSigningCodeModified},
      {"folder others may write", [](const Layout& at) { ::chmod(at.runDir.c_str(), 0777); },
       kCodeSigningCodeModified},
      {"sticky folder others may write", [](const Layout& at) { ::chmod(at.runDir.c_str(), 01777); },
       kCodeSigningCodeModified},
      {"folder of another user", [](const Layout& at) { ::chown(at.runDir.c_str(), 501, 501); },
       kCodeSigningCodeModified},
      {"folder above writable by others",
       [](const Layout& at) { ::chmod(at.dir.c_str(), 0777); }, kCodeSigningCodeModified},
      {"record is a link",
       [&](const Layout& at) {
         const std::string other = elsewhere(at);
         fs::remove(at.record);
         fs::create_symlink(other + "/daemon.program", at.record);
       },
       kCodeSigningCodeModified},
      {"folder is a link",
       [&](const Layout& at) {
         const std::string other = elsewhere(at);
         fs::remove_all(at.runDir);
         fs::create_directory_symlink(other, at.runDir);
       },
       kCodeSigningCodeModified},
      {"record with a second link",
       [](const Layout& at) { fs::create_hard_link(at.record, at.dir + "/second-link"); },
       kCodeSigningCodeModified},
      {"record larger than its bound",
       [](const Layout& at) {
         std::ofstream(at.record, std::ios::app) << std::string(kMaxProgramHashRecordBytes, ' ');
       },
       kCodeSigningCodeModified},
      {"program changed after the record",
       [](const Layout& at) { std::ofstream(at.program, std::ios::app) << "again"; },
       kCodeSigningCodeModified},
      {"program's mode changed after the record (its change time moved)",
       [](const Layout& at) { ::chmod(at.program.c_str(), 0750); }, kCodeSigningCodeModified},
      {"program replaced by another file",
       [](const Layout& at) {
         fs::copy_file(at.program, at.program + ".copy");
         fs::rename(at.program + ".copy", at.program);
       },
       kCodeSigningCodeModified},
      {"program of another user", [](const Layout& at) { ::chown(at.program.c_str(), 501, 501); },
       kCodeSigningCodeModified, true},
      {"program writable by others",
       [](const Layout& at) { ::chmod(at.program.c_str(), 0757); }, kCodeSigningCodeModified,
       true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout at;
    at.dir = root.path() + "/case" + std::to_string(index++);
    at.program = at.dir + "/daemon";
    at.runDir = at.dir + "/run";
    at.record = at.runDir + "/daemon.program";
    fs::create_directories(at.runDir);
    ::chmod(at.dir.c_str(), 0755);
    ::chmod(at.runDir.c_str(), 0755);
    const std::string signedCopy =
        ids.signedProgram("daemon" + std::to_string(index), "dravik.sleep-service");
    fs::copy_file(signedCopy, at.program);
    fs::copy_file(signedCopy + ".sig", at.program + ".sig");
    const Cdhash signedHash = hashOf(at.program);
    std::ofstream(at.program, std::ios::app) << "changed after signing";
    ASSERT_EQ(::chmod(at.program.c_str(), 0755), 0);
    // The record a root daemon would write, but naming the hash its signature claims.
    auto record = [&] { writeFile(at.record, formatProgramHashRecord(statOf(at.program), signedHash)); };
    if (!c.recordAfter) record();
    if (c.spoil) c.spoil(at);
    if (c.recordAfter) record();

    signing.trustProgramHashRecords({at.record});
    std::shared_ptr<StaticCode> code;
    ASSERT_EQ(signing.createStaticCodeWithPath(at.program, &code), kCodeSigningOk);
    const std::uint64_t hashedBefore = SodiumCodeSigning::programsHashed();
    EXPECT_EQ(signing.checkStaticValidity(*code, 0, requirement.get()), c.expected);
    EXPECT_EQ(SodiumCodeSigning::programsHashed() - hashedBefore, c.spoil ? 1u : 0u);
  }
}

}  // namespace
}  // namespace dravik::platform
