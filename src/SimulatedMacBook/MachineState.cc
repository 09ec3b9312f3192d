#include "SimulatedMacBook/MachineState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "Platform/MachineRoot.h"
#include "SimulatedMacBook/Posix.h"
#include "SimulatedMacBook/SecureFiles.h"
#include "SimulatedMacBook/SharedRecords.h"

namespace dravik::platform::sim {
namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kLockFile = "state.lock";
constexpr std::size_t kMaxStateBytes = 4 << 20;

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

Machine readFrom(int directory, const std::string& root) {
  auto file = openCheckedFile(directory, kStateFile, kMaxStateBytes);
  if (!file) {
    throw std::system_error(ENOENT, std::generic_category(), "no machine state at " + root);
  }
  Machine machine = machineFromJson(nlohmann::json::parse(readCheckedFile(*file, kStateFile)));
  // What users write themselves lives apart, one file per record, checked per file.
  machine.assertions = readSharedAssertions(directory);
  mergeSharedRegistrations(machine, directory);
  settle(machine, continuousNow(machine));
  return machine;
}

void writeTo(int directory, const Machine& machine) {
  Machine stored = machine;
  stored.assertions.clear();
  replaceFileAt(directory, kStateFile, toJson(stored).dump(2) + "\n", 0644);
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

Machine MachineState::read() const {
  UniqueFd directory = openDirectory();
  return readFrom(directory.get(), root_);
}

Machine MachineState::update(const std::function<void(Machine&)>& change) {
  UniqueFd directory = openDirectory();
  requireWriter(directory.get());
  StateLock lock(directory.get(), false);
  Machine machine = readFrom(directory.get(), root_);
  change(machine);
  writeTo(directory.get(), machine);
  return machine;
}

void MachineState::write(const Machine& machine) {
  UniqueFd directory = makeTrustedDirectory(this->directory(), 0755);
  requireWriter(directory.get());
  // Users' own records: sticky folders where each may add files and touch only its own.
  makeDirectoryAt(directory.get(), kAssertionsDirectory, 01777, true);
  makeDirectoryAt(directory.get(), kRegistrationsDirectory, 01777, true);
  StateLock lock(directory.get(), true);
  writeTo(directory.get(), machine);
}

}  // namespace dravik::platform::sim
