#pragma once
// The simulated MacBook's state file: <root>/var/db/dravik-machine/state.
//
// The file has a fixed size and two slots, each a whole state with a sequence number and a
// checksum (StateFile.h). It is written whole once, when the machine is made; every change
// after that rewrites the older slot in place and flushes it, so no change needs a free
// block: users who fill the file system (their folders are on it) cannot refuse one, the
// restoration of the sleep setting among them. Writers take an exclusive flock on
// state.lock beside it, so concurrent writers lose nothing; readers take no lock and take
// the newest whole slot, so they never see a torn state, even after a crash mid-write.
// A machine made before the slots (state.json, plain JSON) is read as it is and converted
// by its first change.
//
// Root programs (the daemon, pmset, dravik-launchd) trust what they read here, so the
// directory (0755) and its files (0644) belong to the machine's creator (root) and only it
// may change them; every file is opened without following links and checked (a regular
// file of bounded size, trusted owner) before it is read (SecureFiles.h). What users write
// themselves, their power assertions and service registrations, lives apart in sticky
// folders beside it, one file per record, owned by its writer (SharedRecords.h); read()
// folds them into the Machine, update() never writes them.
//
// Every snapshot is settled at the simulated "now" (see settle() in Machine.h), so delayed
// changes and lapsing assertions appear when their time comes without anyone writing.
// Thread-safe: each call opens its own descriptors.

#include <functional>
#include <optional>
#include <string>

#include "SimulatedMacBook/Machine.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform::sim {

class MachineState {
 public:
  // The machine named by DRAVIK_MACHINE.
  MachineState();
  explicit MachineState(std::string root);

  const std::string& root() const { return root_; }
  std::string directory() const;          // <root>/var/db/dravik-machine
  std::string statePath() const;          // .../state
  std::string lockPath() const;           // .../state.lock
  std::string assertionsPath() const;     // .../assertions (sticky)
  std::string registrationsPath() const;  // .../registrations (sticky)
  // The state's directory, opened after checking every folder on the way (SecureFiles.h).
  UniqueFd openDirectory() const;

  // The current state, settled now. Throws std::system_error when the file cannot be read
  // (ENOENT when no machine was created) and the JSON library's errors for a bad file.
  Machine read() const;
  // Locked read-modify-write: settles, calls `change`, writes the result and returns it.
  // Nothing is written when `change` throws; the exception passes through. Only the
  // machine's owner may: anyone else gets std::system_error EACCES ("... needs root").
  Machine update(const std::function<void(Machine&)>& change);
  // Replaces the whole state with a new file (creating the directory, its sticky folders
  // and files if needed): the one write that allocates space.
  void write(const Machine& machine);

  // For a program that takes several readings at once (dravik-session's): while one lives,
  // every read() of the machine at `root` on this thread returns the state the first of
  // them read, so the readings are one snapshot and the file is read once. A change made
  // through update() or write() on this thread meanwhile is read afresh. Not nestable.
  class ReadOnce {
   public:
    explicit ReadOnce(const MachineState& machine);
    ~ReadOnce();
    ReadOnce(const ReadOnce&) = delete;
    ReadOnce& operator=(const ReadOnce&) = delete;

   private:
    friend class MachineState;
    std::string root_;
    std::optional<Machine> machine_;
  };

 private:
  Machine readNow() const;

  std::string root_;
};

}  // namespace dravik::platform::sim
