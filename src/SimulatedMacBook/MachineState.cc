#include "SimulatedMacBook/MachineState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/Posix.h"
#include "SimulatedMacBook/SecureFiles.h"
#include "SimulatedMacBook/SharedRecords.h"
#include "SimulatedMacBook/StateFile.h"

namespace dravik::platform::sim {
namespace {

constexpr const char* kStateFile = "state";
constexpr const char* kLockFile = "state.lock";
// Machines made before the state was kept in slots: plain JSON, read as it is and turned into
// the slotted file by the first change (MachineState::update).
constexpr const char* kLegacyStateFile = "state.json";
constexpr std::size_t kMaxLegacyStateBytes = 4 << 20;
// A reader takes no lock, so writers may spoil both slots while it reads them; it reads
// again. Only a damaged file (never a whole write) fails this many times in a row.
constexpr int kReadAttempts = 100;

// Holds an exclusive flock on the lock file for its lifetime.
class StateLock {
 public:
  StateLock(int directory, bool create) : fd_(openLockFile(directory, kLockFile, create)) {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throwPosixError(std::string("flock ") + kLockFile);
    }
  }
  // Closing the descriptor drops the lock.

 private:
  UniqueFd fd_;
};

// Only the owner of the machine's state (root, for a machine root made) may change it.
void requireWriter(int directory) {
  struct stat info {};
  if (::fstat(directory, &info) != 0) throwPosixError("stat the machine state's directory");
  if (info.st_uid != ::geteuid()) {
    throw std::system_error(EACCES, std::generic_category(),
                            "changing the simulated machine needs root");
  }
}

// Up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t readAt(int fd, char* data, std::size_t size, std::size_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwPosixError(std::string("read ") + kStateFile);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void writeAt(int fd, std::string_view bytes, std::size_t offset) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwPosixError(std::string("write ") + kStateFile);
    done += static_cast<std::size_t>(n);
  }
}

// The state file, checked (StateFile.h: a fixed size, never grown).
std::optional<CheckedFile> openStateFile(int directory, bool forWriting) {
  auto file = openCheckedFile(directory, kStateFile, kStateFileBytes, std::nullopt, forWriting);
  if (file && static_cast<std::size_t>(file->info.st_size) != kStateFileBytes) {
    throw std::system_error(EINVAL, std::generic_category(),
                            std::string(kStateFile) + " is not a state file of " +
                                std::to_string(kStateFileBytes) + " bytes");
  }
  return file;
}

struct StoredSlot {
  StateSlot slot;
  std::size_t index = 0;
};

// The newest whole slot of the open state file.
StoredSlot readNewestSlot(int fd) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // Both headers first; then the text of the newer, and of the older should the newer
    // have been caught half-written.
    std::optional<StateSlotHeader> fields[2];
    std::string headers[2];
    for (std::size_t index = 0; index < 2; ++index) {
      headers[index].resize(kStateHeaderBytes);
      const std::size_t got =
          readAt(fd, headers[index].data(), kStateHeaderBytes, index * kStateSlotBytes);
      if (got == kStateHeaderBytes) fields[index] = decodeStateSlotHeader(headers[index]);
    }
    std::size_t order[2] = {0, 1};
    if (fields[1] && (!fields[0] || fields[1]->sequence > fields[0]->sequence)) {
      std::swap(order[0], order[1]);
    }
    for (std::size_t index : order) {
      if (!fields[index]) continue;
      std::string text(fields[index]->length, '\0');
      const std::size_t got =
          readAt(fd, text.data(), text.size(), index * kStateSlotBytes + kStateHeaderBytes);
      if (got == text.size() && stateSlotMatches(headers[index], *fields[index], text)) {
        return StoredSlot{StateSlot{fields[index]->sequence, std::move(text)}, index};
      }
    }
  }
  throw std::system_error(EIO, std::generic_category(),
                          std::string(kStateFile) + " holds no whole state");
}

// Settles a state read from the file, with the users' records folded in.
Machine completeMachine(const std::string& text, int directory) {
  Machine machine = machineFromJson(nlohmann::json::parse(text));
  // What users write themselves lives apart, one file per record, checked per file.
  machine.assertions = readSharedAssertions(directory);
  mergeSharedRegistrations(machine, directory);
  settle(machine, continuousNow(machine));
  return machine;
}

std::string stateText(const Machine& machine) {
  Machine stored = machine;
  stored.assertions.clear();
  return toJson(stored).dump(2) + "\n";
}

std::optional<std::string> readLegacyText(int directory) {
  auto file = openCheckedFile(directory, kLegacyStateFile, kMaxLegacyStateBytes);
  if (!file) return std::nullopt;
  return readCheckedFile(*file, kLegacyStateFile);
}

Machine readFrom(int directory, const std::string& root) {
  // Twice: a first change may turn a legacy file into a slotted one between the two opens.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto file = openStateFile(directory, false)) {
      return completeMachine(readNewestSlot(file->fd.get()).slot.text, directory);
    }
    if (auto legacy = readLegacyText(directory)) return completeMachine(*legacy, directory);
  }
  throw std::system_error(ENOENT, std::generic_category(), "no machine state at " + root);
}

// A new state file, written whole at its final size and renamed into place. Only making a
// machine (or a legacy one's first change) allocates; every other change is in place.
void createStateFile(int directory, const Machine& machine) {
  replaceFileAt(directory, kStateFile, newStateFile(stateText(machine)), 0644);
  if (::unlinkat(directory, kLegacyStateFile, 0) == 0) {
    if (::fsync(directory) != 0) throwPosixError("fsync the machine state's directory");
  } else if (errno != ENOENT) {
    throwPosixError(std::string("remove ") + kLegacyStateFile);
  }
}

}  // namespace

MachineState::MachineState() : root_(machineRoot()) {}
MachineState::MachineState(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string MachineState::directory() const { return root_ + "/var/db/dravik-machine"; }
std::string MachineState::statePath() const { return directory() + "/" + kStateFile; }
std::string MachineState::lockPath() const { return directory() + "/" + kLockFile; }
std::string MachineState::assertionsPath() const {
  return directory() + "/" + kAssertionsDirectory;
}
std::string MachineState::registrationsPath() const {
  return directory() + "/" + kRegistrationsDirectory;
}

UniqueFd MachineState::openDirectory() const {
  try {
    return openTrustedDirectory(directory());
  } catch (const std::system_error& error) {
    if (error.code().value() != ENOENT) throw;
    throw std::system_error(ENOENT, std::generic_category(), "no machine at " + root_);
  }
}

namespace {
thread_local MachineState::ReadOnce* tReadOnce = nullptr;
}  // namespace

MachineState::ReadOnce::ReadOnce(const MachineState& machine) : root_(machine.root()) {
  tReadOnce = this;
}

MachineState::ReadOnce::~ReadOnce() {
  if (tReadOnce == this) tReadOnce = nullptr;
}

Machine MachineState::read() const {
  if (tReadOnce == nullptr || tReadOnce->root_ != root_) return readNow();
  if (!tReadOnce->machine_) tReadOnce->machine_ = readNow();
  return *tReadOnce->machine_;
}

Machine MachineState::readNow() const {
  UniqueFd directory = openDirectory();
  return readFrom(directory.get(), root_);
}

Machine MachineState::update(const std::function<void(Machine&)>& change) {
  if (tReadOnce != nullptr) tReadOnce->machine_.reset();
  UniqueFd directory = openDirectory();
  requireWriter(directory.get());
  StateLock lock(directory.get(), false);
  auto file = openStateFile(directory.get(), true);
  if (!file) {
    // A machine made before the slotted file: its one change that allocates.
    auto legacy = readLegacyText(directory.get());
    if (!legacy) {
      throw std::system_error(ENOENT, std::generic_category(), "no machine state at " + root_);
    }
    Machine machine = completeMachine(*legacy, directory.get());
    change(machine);
    createStateFile(directory.get(), machine);
    return machine;
  }
  const StoredSlot newest = readNewestSlot(file->fd.get());
  Machine machine = completeMachine(newest.slot.text, directory.get());
  change(machine);
  // Into the other slot, in place: the newest stays whole until this one is.
  const std::size_t index = 1 - newest.index;
  writeAt(file->fd.get(), encodeStateSlot(newest.slot.sequence + 1, stateText(machine)),
          index * kStateSlotBytes);
  if (::fdatasync(file->fd.get()) != 0) throwPosixError(std::string("fsync ") + kStateFile);
  return machine;
}

void MachineState::write(const Machine& machine) {
  if (tReadOnce != nullptr) tReadOnce->machine_.reset();
  UniqueFd directory = makeTrustedDirectory(this->directory(), 0755);
  requireWriter(directory.get());
  // Users' own records: sticky folders where each may add files and touch only its own.
  makeDirectoryAt(directory.get(), kAssertionsDirectory, 01777, true);
  makeDirectoryAt(directory.get(), kRegistrationsDirectory, 01777, true);
  StateLock lock(directory.get(), true);
  createStateFile(directory.get(), machine);
}

}  // namespace dravik::platform::sim
