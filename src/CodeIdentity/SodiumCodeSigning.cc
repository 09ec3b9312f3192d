#include "CodeIdentity/SodiumCodeSigning.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CodeIdentity/CodeSigningStatus.h"
#include "CodeIdentity/GuestIntegrity.h"
#include "CodeIdentity/IdentityFiles.h"
#include "CodeIdentity/ProgramHashRecord.h"
#include "Platform/MachineRoot.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {

namespace {

using SharedFd = std::shared_ptr<const UniqueFd>;

// The same inode with the same size and modification and change times. Every write to a
// file moves its change time, which no one can set back, so for a file only its owner may
// write this means the same contents. The path is left out: a running file renamed or
// replaced on disk is still the code that runs.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file a process runs cannot be written while it runs (ETXTBSY), so for a running
// file the same inode, size and modification time mean the same contents, whatever
// happened to its name or mode (which move its change time).
bool sameRunningContents(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Hashes of programs only root can change, kept by file (sameFile) so that a program
// judged again, by the daemon for its next client or by a client for its next connection,
// is not read again. A file anyone but root may write is hashed every time.
constexpr std::size_t kHashCacheEntries = 8;

struct HashCacheEntry {
  struct stat file;
  Cdhash hash;
  std::uint64_t lastUse;
};

std::atomic<std::uint64_t> gProgramsHashed{0};
std::mutex gHashCacheMutex;
std::vector<HashCacheEntry> gHashCache;  // guarded by gHashCacheMutex
std::uint64_t gHashCacheClock = 0;       // guarded by gHashCacheMutex

bool onlyRootChanges(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && !writableByOthers(st);
}

bool cachedHash(const struct stat& file, Cdhash* hash) {
  std::lock_guard lock(gHashCacheMutex);
  for (HashCacheEntry& entry : gHashCache) {
    if (sameFile(entry.file, file)) {
      entry.lastUse = ++gHashCacheClock;
      *hash = entry.hash;
      return true;
    }
  }
  return false;
}

void rememberHash(const struct stat& file, const Cdhash& hash) {
  std::lock_guard lock(gHashCacheMutex);
  for (HashCacheEntry& entry : gHashCache) {
    if (sameFile(entry.file, file)) {
      entry.hash = hash;
      entry.lastUse = ++gHashCacheClock;
      return;
    }
  }
  if (gHashCache.size() < kHashCacheEntries) {
    gHashCache.push_back({file, hash, ++gHashCacheClock});
    return;
  }
  auto oldest = std::min_element(
      gHashCache.begin(), gHashCache.end(),
      [](const HashCacheEntry& a, const HashCacheEntry& b) { return a.lastUse < b.lastUse; });
  *oldest = {file, hash, ++gHashCacheClock};
}

// Signatures that verified, by their exact text: decoding and verifying are a pure function
// of the bytes, and a judgement reads the same signature several times (each check of a
// client's program, again for each of its connections; a client its daemon's), each time
// paying for two Ed25519 verifications. Only texts that verified are kept.
constexpr std::size_t kVerifiedSignatureEntries = 8;

struct VerifiedSignature {
  std::string text;
  DetachedSignature signature;
  std::uint64_t lastUse;
};

std::mutex gVerifiedMutex;
std::vector<VerifiedSignature> gVerified;  // guarded by gVerifiedMutex
std::uint64_t gVerifiedClock = 0;          // guarded by gVerifiedMutex

std::optional<DetachedSignature> decodeVerifiedSignature(const std::string& text) {
  {
    std::lock_guard lock(gVerifiedMutex);
    for (VerifiedSignature& entry : gVerified) {
      if (entry.text == text) {
        entry.lastUse = ++gVerifiedClock;
        return entry.signature;
      }
    }
  }
  auto decoded = decodeSignature(text);
  if (!decoded || !signatureVerifies(*decoded)) return std::nullopt;
  std::lock_guard lock(gVerifiedMutex);
  if (gVerified.size() < kVerifiedSignatureEntries) {
    gVerified.push_back({text, *decoded, ++gVerifiedClock});
  } else {
    auto oldest = std::min_element(
        gVerified.begin(), gVerified.end(),
        [](const VerifiedSignature& a, const VerifiedSignature& b) { return a.lastUse < b.lastUse; });
    *oldest = {text, *decoded, ++gVerifiedClock};
  }
  return decoded;
}

// Every file the check reads by name: never through a link in the last component, never
// acquiring a terminal as our controlling one, never blocking on a FIFO. Its type and size
// are checked with fstat before anything is read.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// A program file held open, so that every read is of the same inode.
struct OpenProgram {
  std::string path;  // where its signature is looked for
  SharedFd fd;
  struct stat st {};
};

class SodiumStaticCode final : public StaticCode {
 public:
  SodiumStaticCode(std::string path, SharedFd fd) : path(std::move(path)), fd(std::move(fd)) {}
  const std::string path;
  const SharedFd fd;  // null: the path is opened at each check

  // The hash of the file held open (a running program's, which cannot be written), kept so
  // that the several checks of one judgement read it once.
  mutable std::mutex mutex;
  mutable std::optional<struct stat> hashedAs;  // guarded by mutex
  mutable Cdhash hash{};                        // guarded by mutex
};

// What a requirement is judged against, from a verified signature.
CodeFacts factsOf(const DetachedSignature& signature) {
  CodeFacts facts;
  facts.identifier = signature.identifier;
  facts.cdhash = signature.cdhash;
  facts.leafTeam = signature.certificate.team;
  facts.leafFields = signature.certificate.fields;
  return facts;
}

class SodiumCode final : public Code {
 public:
  SodiumCode(std::int32_t pid, UniqueFd pidfd) : pid(pid), pidfd(std::move(pidfd)) {}
  const std::int32_t pid;
  const UniqueFd pidfd;

  // What the process was last seen to run; a check refreshes it, hence mutable.
  mutable std::mutex mutex;  // guards everything below
  mutable OpenProgram executable;
  mutable Cdhash hash{};
  mutable std::optional<DetachedSignature> signature;  // verified against `hash`, once checked
  mutable CodeFacts facts;                             // of `signature`, when there is one
  // Watches the process from its first judgement on; tied to `pidfd`.
  mutable std::unique_ptr<GuestWatch> watch;
};

// A regular file no larger than kMaxProgramBytes.
OSStatus examineProgram(OpenProgram* program) {
  if (::fstat(program->fd->get(), &program->st) != 0) return kCodeSigningIoError;
  if (!S_ISREG(program->st.st_mode)) return kCodeSigningIoError;
  if (static_cast<std::uint64_t>(program->st.st_size) > kMaxProgramBytes)
    return kCodeSigningProgramTooLarge;
  return kCodeSigningOk;
}

OSStatus openStatic(const SodiumStaticCode& code, OpenProgram* program) {
  program->path = code.path;
  if (code.fd) {
    program->fd = code.fd;
  } else {
    UniqueFd fd(::open(code.path.c_str(), kReadFlags));
    if (!fd.valid()) return kCodeSigningIoError;
    program->fd = std::make_shared<const UniqueFd>(std::move(fd));
  }
  return examineProgram(program);
}

// True when every uid of the process (real, effective, saved, file system) is 0.
bool runsAsRoot(std::int32_t pid) {
  std::string status;
  try {
    status = readSmallFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  } catch (const std::exception&) {
    return false;
  }
  const std::string::size_type at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  std::istringstream fields(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  int count = 0;
  for (long uid = -1; fields >> uid; ++count) {
    if (uid != 0) return false;
  }
  return count == 4;
}

// The program a root process was started as: its argv[0], which only root can have set.
// An unprivileged caller may not read a root process's /proc/<pid>/exe; this is how a
// client checks the daemon it talks to. Only absolute paths are taken.
std::optional<std::string> rootProgramPath(std::int32_t pid) {
  if (!runsAsRoot(pid)) return std::nullopt;
  std::string cmdline;
  try {
    cmdline = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", 64 * 1024);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (first.empty() || first.front() != '/') return std::nullopt;
  return first;
}

// The executable a process runs now. Refuses once the process has ended.
OSStatus openExecutable(std::int32_t pid, int pidfd, OpenProgram* program) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  auto failure = [&] {
    return processAlive(pidfd) ? kCodeSigningIoError : kCodeSigningProcessGone;
  };
  // The kernel's own link to the running file: the one link that is followed.
  UniqueFd fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid() && (errno == EACCES || errno == EPERM) && ::geteuid() != 0) {
    if (std::optional<std::string> path = rootProgramPath(pid)) {
      UniqueFd file(::open(path->c_str(), kReadFlags));
      if (!file.valid()) return failure();
      program->path = *path;
      program->fd = std::make_shared<const UniqueFd>(std::move(file));
      if (OSStatus status = examineProgram(program)) return status;
      if (!processAlive(pidfd)) return kCodeSigningProcessGone;
      return kCodeSigningOk;
    }
  }
  if (!fd.valid()) return failure();
  program->fd = std::make_shared<const UniqueFd>(std::move(fd));
  if (OSStatus status = examineProgram(program)) return status;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return failure();
  program->path.assign(buffer, static_cast<std::size_t>(n));
  if (!processAlive(pidfd)) return kCodeSigningProcessGone;
  return kCodeSigningOk;
}

// Reads and verifies `<program>.sig`.
OSStatus readSignature(const std::string& programPath, bool strict, DetachedSignature* signature) {
  const std::string path = programPath + ".sig";
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return kCodeSigningUnsigned;
    if (errno == ELOOP)
      return strict ? kCodeSigningStrictValidationFailed : kCodeSigningSignatureInvalid;
    return kCodeSigningIoError;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return kCodeSigningIoError;
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxIdentityFileBytes)
    return kCodeSigningSignatureInvalid;
  if (strict && writableByOthers(st)) return kCodeSigningStrictValidationFailed;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kCodeSigningIoError;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxIdentityFileBytes) return kCodeSigningSignatureInvalid;
  }
  auto decoded = decodeVerifiedSignature(text);
  if (!decoded) return kCodeSigningSignatureInvalid;
  *signature = std::move(*decoded);
  return kCodeSigningOk;
}

// The program's hash, from the cache when the file is one only root can change and it is
// the same file as when it was hashed (examined now, through the descriptor that is read),
// or else from a record root wrote of that very file (ProgramHashRecord.h).
OSStatus hashOpenProgram(const OpenProgram& program, const std::vector<std::string>& records,
                         Cdhash* hash) {
  struct stat before;
  if (::fstat(program.fd->get(), &before) != 0) return kCodeSigningIoError;
  bool cacheable = onlyRootChanges(before);
  if (cacheable && cachedHash(before, hash)) return kCodeSigningOk;
  if (cacheable) {
    for (const std::string& record : records) {
      if (std::optional<Cdhash> recorded = recordedProgramHash(record, before)) {
        *hash = *recorded;
        rememberHash(before, *hash);
        return kCodeSigningOk;
      }
    }
  }
  // File times come from the coarse clock: a file changed within the current tick could be
  // changed again with the same times. Its hash is kept only once the tick has passed, so
  // any later change moves its change time.
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
      std::make_pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec) >=
          std::make_pair(now.tv_sec, now.tv_nsec))
    cacheable = false;
  gProgramsHashed.fetch_add(1, std::memory_order_relaxed);
  if (!hashProgram(program.fd->get(), hash))
    return errno == EFBIG ? kCodeSigningProgramTooLarge : kCodeSigningIoError;
  // Kept only when the file did not change while it was read.
  struct stat after;
  if (cacheable && ::fstat(program.fd->get(), &after) == 0 && sameFile(before, after))
    rememberHash(before, *hash);
  return kCodeSigningOk;
}

// The signature beside `program`, read and verified first (it is small), then checked
// against the program's hash, which `hashOf` computes only once the signature holds.
template <class HashOf>
OSStatus checkProgram(const OpenProgram& program, bool strict, HashOf hashOf,
                      DetachedSignature* signature) {
  if (strict && writableByOthers(program.st)) return kCodeSigningStrictValidationFailed;
  if (OSStatus status = readSignature(program.path, strict, signature)) return status;
  Cdhash hash;
  if (OSStatus status = hashOf(&hash)) return status;
  if (signature->cdhash != hash) return kCodeSigningCodeModified;
  return kCodeSigningOk;
}

// The hash of a static code's file, reused while the file it holds open is unchanged.
OSStatus hashStatic(const SodiumStaticCode& code, const OpenProgram& program,
                    const std::vector<std::string>& records, Cdhash* hash) {
  if (!code.fd) return hashOpenProgram(program, records, hash);
  std::lock_guard lock(code.mutex);
  if (!code.hashedAs || !sameFile(*code.hashedAs, program.st)) {
    Cdhash fresh;
    if (OSStatus status = hashOpenProgram(program, records, &fresh)) return status;
    code.hash = fresh;
    code.hashedAs = program.st;
  }
  *hash = code.hash;
  return kCodeSigningOk;
}

// The pid behind a pidfd, from the "Pid:" line of its fdinfo.
OSStatus pidOfPidfd(int pidfd, std::int32_t* pid) {
  std::string info;
  try {
    info = readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd), 16 * 1024);
  } catch (const std::exception&) {
    return kCodeSigningInvalidObject;
  }
  std::size_t at = 0;
  while (at < info.size()) {
    std::size_t end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    std::string_view line(info.data() + at, end - at);
    at = end + 1;
    if (line.rfind("Pid:", 0) != 0) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::int32_t value = 0;
    auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || rest != line.data() + line.size()) return kCodeSigningInvalidObject;
    // -1: the process has ended; 0: it lives in a pid namespace we cannot see into.
    if (value == -1) return kCodeSigningProcessGone;
    if (value <= 0) return kCodeSigningNoSuchProcess;
    *pid = value;
    return kCodeSigningOk;
  }
  return kCodeSigningInvalidObject;
}

}  // namespace

std::uint64_t SodiumCodeSigning::programsHashed() {
  return gProgramsHashed.load(std::memory_order_relaxed);
}

SodiumCodeSigning::SodiumCodeSigning() : SodiumCodeSigning(machinePath(kTrustedAnchorPath)) {}

SodiumCodeSigning::SodiumCodeSigning(std::string anchorPublicKeyPath)
    : anchorPath_(std::move(anchorPublicKeyPath)) {}

void SodiumCodeSigning::trustProgramHashRecords(std::vector<std::string> paths) {
  std::lock_guard lock(anchorMutex_);
  hashRecords_ = std::move(paths);
}

std::vector<std::string> SodiumCodeSigning::hashRecords() {
  std::lock_guard lock(anchorMutex_);
  return hashRecords_;
}

OSStatus SodiumCodeSigning::judge(const DetachedSignature& signature,
                                  const Requirement* requirement) {
  if (requirement == nullptr) return kCodeSigningOk;
  CodeFacts facts = factsOf(signature);
  return judge(facts, signature.certificate.anchorKey, requirement);
}

OSStatus SodiumCodeSigning::judge(CodeFacts& facts, const PublicKey& anchorKey,
                                  const Requirement* requirement) {
  if (requirement == nullptr) return kCodeSigningOk;
  const auto* compiled = dynamic_cast<const CompiledRequirement*>(requirement);
  if (compiled == nullptr) return kCodeSigningInvalidObject;
  if (compiled->usesAnchor()) {
    std::lock_guard lock(anchorMutex_);
    if (!anchors_) {
      try {
        anchors_ = readTrustedAnchorsFile(anchorPath_);
      } catch (const std::exception&) {
        return kCodeSigningAnchorUnavailable;
      }
    }
    facts.anchorTrusted = std::find(anchors_->begin(), anchors_->end(), anchorKey) != anchors_->end();
  }
  return compiled->evaluate(facts) ? kCodeSigningOk : kCodeSigningRequirementFailed;
}

OSStatus SodiumCodeSigning::createRequirement(const std::string& text,
                                              std::shared_ptr<const Requirement>* requirement) {
  std::shared_ptr<const CompiledRequirement> compiled;
  const OSStatus status = CompiledRequirement::compile(text, &compiled);
  *requirement = std::move(compiled);
  return status;
}

OSStatus SodiumCodeSigning::copyGuestWithPid(std::int32_t pid, std::shared_ptr<Code>* code) {
  code->reset();
  if (pid < 1) return kCodeSigningNoSuchProcess;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) return errno == ESRCH ? kCodeSigningNoSuchProcess : kCodeSigningIoError;
  return makeCode(pid, static_cast<int>(pidfd), code);
}

OSStatus SodiumCodeSigning::copyGuestWithPidfd(int pidfd, std::shared_ptr<Code>* code) {
  code->reset();
  if (pidfd < 0) return kCodeSigningInvalidObject;
  std::int32_t pid = 0;
  if (OSStatus status = pidOfPidfd(pidfd, &pid)) return status;
  const int owned = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (owned < 0) return kCodeSigningIoError;
  return makeCode(pid, owned, code);
}

OSStatus SodiumCodeSigning::makeCode(std::int32_t pid, int ownedPidfd,
                                     std::shared_ptr<Code>* code) {
  // Nothing is hashed yet: the first check reads the small signature first and hashes only
  // when it holds.
  auto made = std::make_shared<SodiumCode>(pid, UniqueFd(ownedPidfd));
  if (OSStatus status = openExecutable(pid, made->pidfd.get(), &made->executable)) return status;
  *code = std::move(made);
  return kCodeSigningOk;
}

OSStatus SodiumCodeSigning::checkValidity(const Code& code, std::uint32_t flags,
                                          const Requirement* requirement) {
  if (flags != 0) return kCodeSigningInvalidFlags;
  const auto* running = dynamic_cast<const SodiumCode*>(&code);
  if (running == nullptr) return kCodeSigningInvalidObject;
  std::lock_guard lock(running->mutex);
  // Nothing the last judgement read has changed: its verdict on the process and on the
  // signature stands, and only the requirement is evaluated.
  if (running->signature && running->watch && running->watch->unchanged(running->executable.st))
    return judge(running->facts, running->signature->certificate.anchorKey, requirement);
  OpenProgram now;
  if (OSStatus status = openExecutable(running->pid, running->pidfd.get(), &now)) return status;
  if (!sameRunningContents(now.st, running->executable.st)) {
    // The process runs another file than before (it exec'ed, or its file was replaced).
    running->executable = std::move(now);
    running->signature.reset();
  }
  if (!running->signature) {
    // The small signature first: a program that is not signed, or whose signature cannot
    // satisfy the requirement whatever its hash, is refused before its process is read
    // (the process's threads and mappings are its user's to multiply; the cost of reading
    // them is paid only for code that claims the signing identity asked for).
    DetachedSignature claimed;
    if (OSStatus status = readSignature(running->executable.path, false, &claimed)) return status;
    if (OSStatus status = judge(claimed, requirement)) return status;
  }
  if (!running->watch)
    running->watch = std::make_unique<GuestWatch>(running->pid, running->pidfd.get());
  if (OSStatus status = running->watch->judge(running->executable.st)) return status;
  if (!running->signature) {
    DetachedSignature signature;
    Cdhash hash;
    auto hashOf = [&](Cdhash* out) {
      if (OSStatus status = hashOpenProgram(running->executable, hashRecords(), out))
        return status;
      hash = *out;
      return processAlive(running->pidfd.get()) ? kCodeSigningOk : kCodeSigningProcessGone;
    };
    if (OSStatus status = checkProgram(running->executable, false, hashOf, &signature))
      return status;
    running->hash = hash;
    running->signature = std::move(signature);
    running->facts = factsOf(*running->signature);
  }
  return judge(running->facts, running->signature->certificate.anchorKey, requirement);
}

OSStatus SodiumCodeSigning::copyStaticCode(const Code& code, std::uint32_t flags,
                                           std::shared_ptr<StaticCode>* staticCode) {
  staticCode->reset();
  if (flags != 0) return kCodeSigningInvalidFlags;
  const auto* running = dynamic_cast<const SodiumCode*>(&code);
  if (running == nullptr) return kCodeSigningInvalidObject;
  std::lock_guard lock(running->mutex);
  *staticCode =
      std::make_shared<SodiumStaticCode>(running->executable.path, running->executable.fd);
  return kCodeSigningOk;
}

OSStatus SodiumCodeSigning::createStaticCodeWithPath(const std::string& path,
                                                     std::shared_ptr<StaticCode>* staticCode) {
  staticCode->reset();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return kCodeSigningIoError;
  *staticCode = std::make_shared<SodiumStaticCode>(path, nullptr);
  return kCodeSigningOk;
}

OSStatus SodiumCodeSigning::checkStaticValidity(const StaticCode& code, std::uint32_t flags,
                                                const Requirement* requirement) {
  if ((flags & ~kStrictValidate) != 0) return kCodeSigningInvalidFlags;
  const auto* onDisk = dynamic_cast<const SodiumStaticCode*>(&code);
  if (onDisk == nullptr) return kCodeSigningInvalidObject;
  OpenProgram program;
  if (OSStatus status = openStatic(*onDisk, &program)) return status;
  DetachedSignature signature;
  const bool strict = (flags & kStrictValidate) != 0;
  const std::vector<std::string> records = hashRecords();
  auto hashOf = [&](Cdhash* hash) { return hashStatic(*onDisk, program, records, hash); };
  if (OSStatus status = checkProgram(program, strict, hashOf, &signature)) return status;
  return judge(signature, requirement);
}

OSStatus SodiumCodeSigning::copySigningInformation(const StaticCode& code, std::uint32_t flags,
                                                   SigningInformation* information) {
  *information = {};
  if ((flags & ~kSigningInformation) != 0) return kCodeSigningInvalidFlags;
  const auto* onDisk = dynamic_cast<const SodiumStaticCode*>(&code);
  if (onDisk == nullptr) return kCodeSigningInvalidObject;
  OpenProgram program;
  if (OSStatus status = openStatic(*onDisk, &program)) return status;
  DetachedSignature signature;
  const std::vector<std::string> records = hashRecords();
  auto hashOf = [&](Cdhash* hash) { return hashStatic(*onDisk, program, records, hash); };
  if (OSStatus status = checkProgram(program, false, hashOf, &signature)) return status;
  information->identifier = signature.identifier;
  information->teamIdentifier = signature.certificate.team;
  information->unique = std::vector<std::uint8_t>(signature.cdhash.begin(), signature.cdhash.end());
  return kCodeSigningOk;
}

}  // namespace dravik::platform
