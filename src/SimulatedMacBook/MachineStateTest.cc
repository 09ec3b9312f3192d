#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "SimulatedMacBook/AsUser.h"
#include "SimulatedMacBook/MachineState.h"
#include "SimulatedMacBook/SimMachine.h"
#include "SimulatedMacBook/StateFile.h"

namespace dravik::platform::sim {
namespace {

using nlohmann::json;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newest whole state stored in the state file.
json storedState(const MachineState& state) {
  auto slot = newestStateSlot(fileText(state.statePath()));
  if (!slot) throw std::runtime_error("no whole slot in " + state.statePath());
  return json::parse(slot->text);
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path);
  return info;
}

TEST(MachineStateTest, CreateWritesTheDefaultStateAtTheKnownPath) {
  TemporaryMachine machine;
  EXPECT_EQ(machine.state().statePath(), machine.root() + "/var/db/dravik-machine/state");
  EXPECT_EQ(static_cast<std::size_t>(statOf(machine.state().statePath()).st_size),
            kStateFileBytes);
  const json document = storedState(machine.state());
  EXPECT_EQ(document.at("lid"), "open");
  EXPECT_EQ(document.at("rootDomain").at("SleepDisabled"), false);
  EXPECT_EQ(toJson(machine.state().read()), toJson(defaultMachine()));

  // Root's state: only root writes it, everyone reads it; users' records apart, sticky.
  const struct {
    std::string path;
    mode_t mode;
  } expected[] = {{machine.root(), 0755},
                  {machine.state().directory(), 0755},
                  {machine.state().statePath(), 0644},
                  {machine.state().lockPath(), 0600},
                  {machine.state().assertionsPath(), 01777},
                  {machine.state().registrationsPath(), 01777}};
  for (const auto& entry : expected) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path.c_str(), &info), 0) << entry.path;
    EXPECT_EQ(info.st_mode & 07777, entry.mode) << entry.path;
    EXPECT_EQ(info.st_uid, 0u) << entry.path;
  }
}

TEST(MachineStateTest, CreateRefusesAnExistingMachineUnlessReplacing) {
  TemporaryMachine machine;
  machine.state().update([](Machine& m) { m.thermalState = 2; });
  try {
    createMachine(machine.root());
    FAIL() << "created over an existing machine";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(machine.state().read().thermalState, 2);
  MachineOptions options;
  options.replace = true;
  createMachine(machine.root(), options);
  EXPECT_EQ(machine.state().read().thermalState, 0);
}

TEST(MachineStateTest, UpdateKeepsSectionsItDoesNotKnow) {
  TemporaryMachine machine;
  machine.state().update([](Machine& m) { m.sections["services"] = {{"registered", true}}; });
  machine.state().update([](Machine& m) { setLidClosed(m, true); });
  const Machine read = machine.state().read();
  EXPECT_TRUE(read.lidClosed);
  EXPECT_EQ(read.sections.at("services").at("registered"), true);
  EXPECT_EQ(storedState(machine.state()).at("services").at("registered"), true);
}

// A ReadOnce makes this thread's reads of its machine one snapshot; other threads, other
// machines and this thread's own changes read the file as it is.
TEST(MachineStateTest, ReadOnceGivesThisThreadOneSnapshotOfItsMachine) {
  TemporaryMachine machine;
  TemporaryMachine other;
  auto lidClosedElsewhere = [&] {
    bool closed = false;
    std::thread([&] { closed = machine.state().read().lidClosed; }).join();
    return closed;
  };
  {
    const MachineState::ReadOnce once(machine.state());
    EXPECT_FALSE(machine.state().read().lidClosed);
    std::thread([&] { machine.state().update([](Machine& m) { setLidClosed(m, true); }); }).join();
    EXPECT_FALSE(MachineState(machine.root() + "/").read().lidClosed);  // the snapshot
    EXPECT_TRUE(lidClosedElsewhere());
    other.state().update([](Machine& m) { setLidClosed(m, true); });
    EXPECT_TRUE(other.state().read().lidClosed);
    machine.state().update([](Machine& m) { m.thermalState = 2; });  // this thread's change
    EXPECT_TRUE(machine.state().read().lidClosed);
    EXPECT_EQ(machine.state().read().thermalState, 2);
  }
  machine.state().update([](Machine& m) { setLidClosed(m, false); });
  EXPECT_FALSE(machine.state().read().lidClosed);
}

TEST(MachineStateTest, AFailedChangeWritesNothing) {
  TemporaryMachine machine;
  const std::string before = fileText(machine.state().statePath());
  EXPECT_THROW(machine.state().update([](Machine& m) {
    m.thermalState = 3;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(fileText(machine.state().statePath()), before);
}

TEST(MachineStateTest, MissingOrBrokenStateIsAnError) {
  TemporaryMachine machine;
  MachineState nowhere(machine.root() + "/nothing");
  try {
    nowhere.read();
    FAIL() << "read a machine that does not exist";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_THROW(nowhere.update([](Machine&) {}), std::system_error);

  // Not a state file at all (its size is wrong), and a whole slot that holds no JSON.
  std::ofstream(machine.state().statePath()) << "{ not json";
  EXPECT_THROW(machine.state().read(), std::system_error);
  std::ofstream(machine.state().statePath(), std::ios::trunc) << newStateFile("{ not json");
  EXPECT_THROW(machine.state().read(), json::parse_error);
  // Neither slot whole.
  std::ofstream(machine.state().statePath(), std::ios::trunc)
      << std::string(kStateFileBytes, ' ');
  try {
    machine.state().read();
    FAIL() << "read a state file without a whole slot";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
}

// A change never allocates: the same file, the same size and blocks, rewritten in place.
TEST(MachineStateTest, ChangesRewriteTheFileInPlace) {
  TemporaryMachine machine;
  const struct stat before = statOf(machine.state().statePath());
  for (int value = 0; value < 5; ++value) {
    machine.state().update([&](Machine& m) {
      m.thermalState = value;
      m.sections["notes"] = std::string(static_cast<std::size_t>(value) * 4000, 'n');
    });
    const struct stat after = statOf(machine.state().statePath());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(machine.state().read().thermalState, value);
  }
  // A state too large for its slot is refused, and the stored one stays.
  try {
    machine.state().update(
        [](Machine& m) { m.sections["notes"] = std::string(kStateSlotBytes, 'n'); });
    FAIL() << "stored a state larger than its slot";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EFBIG);
  }
  EXPECT_EQ(machine.state().read().thermalState, 4);
}

// A write cut short (a crash, or a reader that caught it half-way) leaves a slot that is
// not whole: the state before it is read, and the next change overwrites the broken slot.
TEST(MachineStateTest, ASlotWrittenHalfWayLeavesThePreviousState) {
  const struct {
    const char* name;
    std::size_t offsetInSlot;  // where the write stopped
  } cases[] = {{"in the header", 30}, {"in the text", kStateHeaderBytes + 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryMachine machine;
    machine.state().update([](Machine& m) { m.thermalState = 1; });
    machine.state().update([](Machine& m) { m.thermalState = 2; });
    // Find the newest slot and spoil it from the given offset.
    const std::string file = fileText(machine.state().statePath());
    const std::string newestText = newestStateSlot(file)->text;
    const std::size_t newest =
        file.compare(kStateHeaderBytes, newestText.size(), newestText) == 0 ? 0 : 1;
    {
      std::fstream out(machine.state().statePath(), std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(newest * kStateSlotBytes + c.offsetInSlot));
      out << "#### half a write ####";
    }
    EXPECT_EQ(machine.state().read().thermalState, 1);
    machine.state().update([](Machine& m) { m.thermalState = 3; });
    EXPECT_EQ(machine.state().read().thermalState, 3);
    EXPECT_EQ(storedState(machine.state()).at("thermalState"), 3);
  }
}

// A machine made before the slotted file keeps its state in state.json, plain JSON: it is
// read as it is, and its first change turns it into the slotted file.
TEST(MachineStateTest, ALegacyStateIsReadAndConvertedByItsFirstChange) {
  TemporaryMachine machine;
  const std::string legacy = machine.state().directory() + "/state.json";
  Machine old = defaultMachine();
  old.thermalState = 2;
  std::ofstream(legacy) << toJson(old).dump(2);
  ASSERT_EQ(::chmod(legacy.c_str(), 0644), 0);
  ASSERT_EQ(::unlink(machine.state().statePath().c_str()), 0);
  EXPECT_EQ(machine.state().read().thermalState, 2);
  EXPECT_THROW(createMachine(machine.root()), std::system_error);

  machine.state().update([](Machine& m) { m.consoleUid = 502; });
  struct stat info {};
  EXPECT_NE(::stat(legacy.c_str(), &info), 0);
  EXPECT_EQ(storedState(machine.state()).at("thermalState"), 2);
  const Machine read = machine.state().read();
  EXPECT_EQ(read.thermalState, 2);
  EXPECT_EQ(read.consoleUid, 502u);
}

TEST(MachineStateTest, ConcurrentUpdatesFromManyProcessesLoseNothing) {
  TemporaryMachine machine;
  constexpr int kChildren = 4;
  constexpr int kIncrements = 25;
  machine.state().update([](Machine& m) { m.sections["counter"] = 0; });
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MachineState state(machine.root());
      for (int n = 0; n < kIncrements; ++n) {
        state.update(
            [](Machine& m) { m.sections["counter"] = m.sections["counter"].get<int>() + 1; });
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Meanwhile every read must find a whole file.
  int torn = 0;
  for (int n = 0; n < 200; ++n) {
    try {
      machine.state().read();
    } catch (const json::exception&) {
      ++torn;
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(machine.state().read().sections.at("counter"), kChildren * kIncrements);
}

constexpr uid_t kNobody = 65534;

TEST(MachineStateTest, OnlyRootChangesTheMachine) {
  TemporaryMachine machine;
  machine.state().update([](Machine& m) { m.thermalState = 1; });
  EXPECT_EQ(asUser(kNobody,
                   [&] {
                     try {
                       MachineState(machine.root()).update([](Machine& m) { m.thermalState = 2; });
                     } catch (const std::system_error& error) {
                       return error.code().value() == EACCES &&
                                      std::string(error.what()).find("needs root") !=
                                          std::string::npos
                                  ? 0
                                  : 2;
                     }
                     return 1;
                   }),
            0);
  // Users still read the machine.
  EXPECT_EQ(asUser(kNobody, [&] { return MachineState(machine.root()).read().thermalState; }), 1);
  EXPECT_EQ(machine.state().read().thermalState, 1);
}

// A writer waits on the state's lock; a user who could open the lock file could take it and
// hold every change up (the daemon's restoration of sleep among them) for as long as they
// liked. No user can open it, and a machine made when it was readable by all has it closed
// to others by its next change.
TEST(MachineStateTest, NoUserCanHoldTheStateLock) {
  TemporaryMachine machine;
  const std::string lock = machine.state().lockPath();
  auto userOpens = [&] {
    return asUser(kNobody, [&] {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno == EACCES ? 0 : 2;
      ::close(fd);
      return 1;
    });
  };
  EXPECT_EQ(userOpens(), 0);

  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);  // as machines were made before
  machine.state().update([](Machine& m) { m.thermalState = 1; });
  EXPECT_EQ(statOf(lock).st_mode & 07777, 0600u);
  EXPECT_EQ(userOpens(), 0);
}

// What a hostile user tried against a world-writable state directory: each plant would
// make root follow a link, hang on a FIFO, or trust a file the user wrote.
TEST(MachineStateTest, UsersCannotPlantAnythingRootReads) {
  TemporaryMachine machine;
  const std::string victim = machine.root() + "/victim";
  std::ofstream(victim) << "root's file\n";
  ::chmod(victim.c_str(), 0600);
  const std::string directory = machine.state().directory();
  const std::string state = machine.state().statePath();
  const std::string lock = machine.state().lockPath();
  const struct {
    const char* name;
    std::function<int()> plant;
  } attacks[] = {
      {"the lock is a link to root's file",
       [&] { return ::unlink(lock.c_str()) == 0 && ::symlink(victim.c_str(), lock.c_str()) == 0; }},
      {"the temporary state file is a link",
       [&] {
         bool planted = false;
         for (int pid = 0; pid < 64; ++pid) {
           const std::string temporary = state + ".tmp." + std::to_string(::getppid() + pid);
           planted |= ::symlink(victim.c_str(), temporary.c_str()) == 0;
         }
         return planted;
       }},
      {"the state is a FIFO",
       [&] { return ::unlink(state.c_str()) == 0 && ::mkfifo(state.c_str(), 0666) == 0; }},
      {"the state is replaced",
       [&] {
         const std::string mine = directory + "/mine";
         std::ofstream(mine) << R"({"consoleUid": 65534})";
         return ::rename(mine.c_str(), state.c_str()) == 0;
       }},
      {"the state is rewritten in place",
       [&] {
         std::ofstream out(state, std::ios::trunc);
         out << R"({"consoleUid": 65534})";
         out.flush();
         return static_cast<bool>(out);
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    EXPECT_EQ(asUser(kNobody, [&] { return attack.plant() ? 1 : 0; }), 0) << "the plant worked";
    // Root reads and changes the machine as before, and root's file is untouched.
    machine.state().update([](Machine& m) { m.thermalState = 1; });
    EXPECT_EQ(machine.state().read().consoleUid, 501u);
    EXPECT_EQ(fileText(victim), "root's file\n");
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

// Should the state's folder or files ever be reachable by others anyway (an old machine, a
// careless chmod), root refuses them rather than following, hanging or trusting.
TEST(MachineStateTest, RootRefusesStateThatIsNotRootsAlone) {
  const struct {
    const char* name;
    std::function<void(MachineState&)> arrange;
  } cases[] = {
      {"world-writable folder", [](MachineState& s) { ::chmod(s.directory().c_str(), 0777); }},
      {"group-writable state", [](MachineState& s) { ::chmod(s.statePath().c_str(), 0664); }},
      {"state owned by a user",
       [](MachineState& s) { ::chown(s.statePath().c_str(), kNobody, kNobody); }},
      {"state is a link",
       [](MachineState& s) {
         const std::string real = s.directory() + "/real.json";
         ::rename(s.statePath().c_str(), real.c_str());
         ::symlink(real.c_str(), s.statePath().c_str());
       }},
      {"state is a FIFO",
       [](MachineState& s) {
         ::unlink(s.statePath().c_str());
         ::mkfifo(s.statePath().c_str(), 0644);
       }},
      {"state has a second link",
       [](MachineState& s) { ::link(s.statePath().c_str(), (s.directory() + "/other").c_str()); }},
      {"state is oversized", [](MachineState& s) { ::truncate(s.statePath().c_str(), 64 << 20); }},
      {"folder on the way is a link",
       [](MachineState& s) {
         const std::string db = s.root() + "/var/db";
         ::rename(db.c_str(), (s.root() + "/var/real-db").c_str());
         ::symlink("real-db", db.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryMachine machine;
    c.arrange(machine.state());
    // In a child, so that a read that blocked could not hang the test.
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        MachineState(machine.root()).read();
      } catch (const std::system_error&) {
        ::_exit(0);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);
    }
    int status = -1;
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the read hung";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "read it anyway: " << status;
    EXPECT_THROW(machine.state().update([](Machine&) {}), std::system_error);
  }
}

TEST(MachineStateTest, ReadSettlesDelayedChangesWithoutWriting) {
  TemporaryMachine machine;
  machine.state().update([](Machine& m) {
    freezeClock(m);
    m.faults.rootDomainLag = 10;
    pmsetSetSleepDisabled(m, true, continuousNow(m));
  });
  EXPECT_FALSE(rootDomainSleepDisabled(machine.state().read()));
  machine.state().update([](Machine& m) { advanceClock(m, 10); });
  EXPECT_TRUE(rootDomainSleepDisabled(machine.state().read()));
}

// The slots' layout: only a header of exactly the written form, and a text that matches its
// checksum, make a slot whole; the newer whole slot wins wherever it sits.
TEST(StateFileTest, OnlyWholeSlotsAreReadAndTheNewestWins) {
  const std::string slot = encodeStateSlot(7, R"({"a": 1})");
  ASSERT_EQ(slot.size(), kStateHeaderBytes + 8);
  const std::string header = slot.substr(0, kStateHeaderBytes);
  const auto fields = decodeStateSlotHeader(header);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->sequence, 7u);
  EXPECT_EQ(fields->length, 8u);
  EXPECT_TRUE(stateSlotMatches(header, *fields, R"({"a": 1})"));
  EXPECT_FALSE(stateSlotMatches(header, *fields, R"({"a": 2})"));

  const auto changed = [&](std::size_t at, char c) {
    std::string copy = header;
    copy[at] = c;
    return copy;
  };
  const struct {
    const char* name;
    std::string header;
  } refused[] = {
      {"cut short", header.substr(0, kStateHeaderBytes - 1)},
      {"another magic", changed(0, 'x')},
      {"an upper-case digit", changed(30, 'A')},
      {"a sign in the length", changed(40, '-')},
      {"no newline", changed(kStateHeaderBytes - 1, ' ')},
      {"a length beyond the slot",
       encodeStateSlot(1, "").substr(0, 40) + "0000ffff" + header.substr(48)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeStateSlotHeader(c.header));
  }
  // A changed sequence number fails the checksum, so a torn header is never taken.
  const auto torn = decodeStateSlotHeader(changed(30, 'f'));
  ASSERT_TRUE(torn);
  EXPECT_FALSE(stateSlotMatches(changed(30, 'f'), *torn, R"({"a": 1})"));

  for (std::size_t newer = 0; newer < 2; ++newer) {
    SCOPED_TRACE(newer);
    std::string file(kStateFileBytes, ' ');
    const std::string high = encodeStateSlot(9, "\"new\"");
    const std::string low = encodeStateSlot(8, "\"old\"");
    file.replace(newer * kStateSlotBytes, high.size(), high);
    file.replace((1 - newer) * kStateSlotBytes, low.size(), low);
    EXPECT_EQ(newestStateSlot(file)->text, "\"new\"");
    file[newer * kStateSlotBytes + kStateHeaderBytes + 1] = 'x';
    EXPECT_EQ(newestStateSlot(file)->text, "\"old\"");
  }
  EXPECT_THROW(encodeStateSlot(1, std::string(kStateTextLimit + 1, ' ')), std::system_error);
}

TEST(MachineStateTest, RootWithTrailingSlashNamesTheSameFiles) {
  MachineState state("/some/root/");
  EXPECT_EQ(state.statePath(), "/some/root/var/db/dravik-machine/state");
  EXPECT_EQ(state.lockPath(), "/some/root/var/db/dravik-machine/state.lock");
}

}  // namespace
}  // namespace dravik::platform::sim
