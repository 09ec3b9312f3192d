#pragma once
// Code identity on the simulated MacBook (see CodeIdentity.h for the scheme).
//
// A program on disk is judged by hashing it and checking the detached signature beside it
// (`<program>.sig`); "anchor apple generic" holds when the certificate was issued by the
// trusted anchor, whose public key is read once, on first need, from kTrustedAnchorPath
// inside the machine root (or from the file given to the constructor); that file may name
// several trusted anchors (see decodeTrustedAnchors).
//
// A running process is held by pidfd, never by bare pid: its executable is read through
// /proc/<pid>/exe and the pidfd is asked afterwards whether the process still lives, so a
// process that ended (and whose pid may have been handed to another) is refused. A Code
// remembers the executable it saw (device, inode, size, modification and change times),
// its verified signature and a GuestWatch on the process. A check whose watch reports the
// process unchanged since the last full judgement only evaluates the requirement; any
// other check re-resolves /proc/<pid>/exe, judges the process whole again, and re-reads
// the signature when the process now runs another file.
//
// Program hashes are kept process-wide for the last few files that only root can change
// (owned by root, writable by no one else), keyed by device, inode, size, modification
// and change time; any other file is hashed at every check that needs its hash. A client
// may also take a root daemon's program's hash from the record the daemon wrote of it
// (trustProgramHashRecords).
//
// Thread-safe: the anchor and each Code are guarded by their own locks.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CodeIdentity/CodeIdentity.h"
#include "Platform/CodeSigning.h"

namespace dravik::platform {

struct CodeFacts;

class SodiumCodeSigning final : public CodeSigning {
 public:
  // Trusts the anchor at kTrustedAnchorPath inside the machine root.
  SodiumCodeSigning();
  // Trusts the anchor public key in `anchorPublicKeyPath` (an anchor.pub file).
  explicit SodiumCodeSigning(std::string anchorPublicKeyPath);

  OSStatus createRequirement(const std::string& text,
                             std::shared_ptr<const Requirement>* requirement) override;
  OSStatus copyGuestWithPid(std::int32_t pid, std::shared_ptr<Code>* code) override;
  OSStatus copyGuestWithPidfd(int pidfd, std::shared_ptr<Code>* code) override;
  // Flags must be 0.
  OSStatus checkValidity(const Code& code, std::uint32_t flags,
                         const Requirement* requirement) override;
  // Flags must be 0. The static code reads the very file the process runs, even when its
  // path has since been replaced.
  OSStatus copyStaticCode(const Code& code, std::uint32_t flags,
                          std::shared_ptr<StaticCode>* staticCode) override;
  OSStatus createStaticCodeWithPath(const std::string& path,
                                    std::shared_ptr<StaticCode>* staticCode) override;
  // Flags: 0 or kStrictValidate. Strict validation also refuses a program or signature
  // that is writable by group or others, and a signature reached through a symbolic link.
  OSStatus checkStaticValidity(const StaticCode& code, std::uint32_t flags,
                               const Requirement* requirement) override;
  // Flags: 0 or kSigningInformation. Fails unless the signature is valid for the file.
  OSStatus copySigningInformation(const StaticCode& code, std::uint32_t flags,
                                  SigningInformation* information) override;

  const std::string& anchorPublicKeyPath() const { return anchorPath_; }

  // Records a root daemon wrote of its own program's hash (ProgramHashRecord.h): a program
  // only root can change that one of them describes, as it is now, is not read and hashed.
  // A record that does not meet every condition there is ignored. Clients set their
  // daemon's; the daemon sets none.
  void trustProgramHashRecords(std::vector<std::string> paths);

  // How many times a program was read and hashed in this process (not served from the
  // cache of root's files); for tests and benchmarks.
  static std::uint64_t programsHashed();

 private:
  std::vector<std::string> hashRecords();
  OSStatus judge(const DetachedSignature& signature, const Requirement* requirement);
  // The same for facts kept from a signature (its anchor's trust filled in as needed), so
  // that a check of an unchanged process copies nothing.
  OSStatus judge(CodeFacts& facts, const PublicKey& anchorKey, const Requirement* requirement);
  OSStatus makeCode(std::int32_t pid, int ownedPidfd, std::shared_ptr<Code>* code);

  const std::string anchorPath_;
  std::mutex anchorMutex_;
  std::optional<std::vector<PublicKey>> anchors_;  // guarded by anchorMutex_
  std::vector<std::string> hashRecords_;           // guarded by anchorMutex_
};

}  // namespace dravik::platform
