/*
 * Reads, writes and builds the identity files that code signing uses: anchor key pairs, the
 * trusted anchor list, leaf certificates and detached program signatures. Reads of these files go
 * through readSmallFile, which bounds their size and refuses anything but a regular file. Writes
 * go through writeFileAtomically, which fills a temporary file beside the target, syncs it,
 * renames it over the target and syncs the directory. ensureDevelopmentIdentity builds an anchor
 * directory and then a team's certificate directory, each in a temporary directory that is renamed
 * into place. Issuing reads the anchor's secret key and signing reads the leaf key and
 * certificate, so an anchor must exist before issuing, and a certificate before signing.
 */
#include "CodeIdentity/IdentityFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Platform/UniqueFd.h"

namespace dravik::platform {

namespace {

// Reads errno only when called, so it must run before any other call that may change errno.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// "a/b/c" gives "a/b", "/c" gives "/", and a bare name gives ".", so the result can be opened as
// the file's directory.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// create_directories reports no error for a directory that already exists, so chmod then resets
// that directory's mode too.
void makeDirectory(const std::string& dir, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw std::system_error(error, "cannot create directory " + dir);
  if (::chmod(dir.c_str(), mode) != 0) throwErrno("cannot set the mode of " + dir);
}

// lstat, so a link counts as present even when its target is missing, and it is never followed.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A fresh private directory beside `path`, for building a piece before renaming it in.
std::string makeTemporaryDirectory(const std::string& path) {
  // mkdtemp replaces the X's in place and creates the directory with mode 0700. Creating it beside
  // `path` keeps it on the same file system, so the later rename does not cross devices.
  std::string pattern = path + ".tmp.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throwErrno("cannot create a directory beside " + path);
  return pattern;
}

// Renames `temporary` to `path` unless another maker got there first; removes the loser.
void renameDirectoryIntoPlace(const std::string& temporary, const std::string& path) {
  // A rename onto an empty directory replaces it; onto a non-empty one it fails with EEXIST or
  // ENOTEMPTY.
  if (::rename(temporary.c_str(), path.c_str()) == 0) return;
  const int error = errno;
  std::error_code ignored;
  std::filesystem::remove_all(temporary, ignored);
  // A lost race counts as success only when something now stands at `path`; any other failure is
  // thrown after the temporary is removed.
  if ((error == EEXIST || error == ENOTEMPTY) && exists(path)) return;
  throw std::system_error(error, std::generic_category(), "cannot rename into " + path);
}

// Runs `build` to fill `temporary`; removes it when that fails, so nothing half-made stays.
template <typename Build>
void buildAside(const std::string& temporary, Build build) {
  // The bare rethrow passes the original exception on unchanged.
  try {
    build();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    throw;
  }
}

}  // namespace

std::string readSmallFile(const std::string& path, std::size_t maxBytes) {
  // Never through a link, never a terminal that would become ours, never blocking on a
  // FIFO: the type and size are checked before anything is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) throwErrno("cannot open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwErrno("cannot examine " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
  // The size is checked here to refuse large files before reading anything; the loop checks it
  // again because the file may grow after fstat.
  if (static_cast<std::size_t>(st.st_size) > maxBytes)
    throw std::runtime_error(path + " is too large");
  std::string contents;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + path);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    // For example, with maxBytes 100 and a file that grows to 150 bytes after fstat, the running
    // total passes 100 and this throws instead of returning.
    if (contents.size() > maxBytes) throw std::runtime_error(path + " is too large");
  }
  return contents;
}

void writeFileAtomically(const std::string& path, const std::string& contents, unsigned mode) {
  // mkstemp creates the file with mode 0600 and opens it read-write. It sits beside `path` so that
  // the rename stays on one file system.
  std::string temporary = path + ".tmp.XXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd.valid()) throwErrno("cannot create a file beside " + path);
  // Keeps the failing call's errno before unlink can overwrite it, and removes the temporary so no
  // stray file stays behind.
  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), what);
  };
  // fchmod applies `mode` exactly, without the umask, before the file becomes visible under
  // `path`.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) fail("cannot set the mode of " + path);
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path);
    }
    written += static_cast<std::size_t>(n);
  }
  // Syncing before the rename means `path` ends up holding either its old contents or the complete
  // new ones, never a partial write.
  if (::fsync(fd.get()) != 0) fail("cannot flush " + path);
  fd.reset();
  // Replaces any existing file at `path` in one step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot rename into " + path);
  UniqueFd dir(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncs the directory so the rename itself is durable. If this fails, the new file is already in
  // place and the call still throws.
  if (!dir.valid() || ::fsync(dir.get()) != 0) throwErrno("cannot flush the directory of " + path);
}

PublicKey readAnchorPublicKeyFile(const std::string& path) {
  auto key = decodeAnchorPublicKey(readSmallFile(path, kMaxIdentityFileBytes));
  if (!key) throw std::runtime_error(path + " is not an anchor public key");
  return *key;
}

std::vector<PublicKey> readTrustedAnchorsFile(const std::string& path) {
  auto keys = decodeTrustedAnchors(readSmallFile(path, kMaxIdentityFileBytes));
  if (!keys) throw std::runtime_error(path + " holds no trusted anchor");
  return *keys;
}

KeyPair readSecretKeyFile(const std::string& path) {
  auto keys = decodeSecretKey(readSmallFile(path, kMaxIdentityFileBytes));
  if (!keys) throw std::runtime_error(path + " is not a secret key");
  return *keys;
}

Certificate readCertificateFile(const std::string& path) {
  auto certificate = decodeCertificate(readSmallFile(path, kMaxIdentityFileBytes));
  if (!certificate) throw std::runtime_error(path + " is not a certificate");
  // Decoding checks only the format; the signature is verified separately.
  if (!certificateVerifies(*certificate))
    throw std::runtime_error(path + ": the certificate's signature does not verify");
  return *certificate;
}

void createAnchorDirectory(const std::string& dir) {
  makeDirectory(dir, 0700);
  const std::string secretPath = dir + "/" + kAnchorSecretFile;
  const std::string publicPath = dir + "/" + kAnchorPublicFile;
  // Refuses to replace either half of an existing anchor.
  if (exists(secretPath) || exists(publicPath))
    throw std::runtime_error(dir + " already holds an anchor");
  const KeyPair keys = generateKeyPair();
  writeFileAtomically(secretPath, encodeSecretKey(keys), 0600);
  writeFileAtomically(publicPath, encodeAnchorPublicKey(keys.publicKey), 0644);
}

void issueCertificateDirectory(const std::string& anchorDir, const std::string& team,
                               const std::vector<std::string>& fields, const std::string& outDir) {
  const KeyPair anchor = readSecretKeyFile(anchorDir + "/" + kAnchorSecretFile);
  const KeyPair leaf = generateKeyPair();
  // The certificate is issued before outDir is created, so a missing or unreadable anchor key
  // leaves no new directory behind.
  const Certificate certificate = issueCertificate(anchor, team, fields, leaf.publicKey);
  makeDirectory(outDir, 0700);
  const std::string secretPath = outDir + "/" + kLeafSecretFile;
  const std::string certificatePath = outDir + "/" + kCertificateFile;
  if (exists(secretPath) || exists(certificatePath))
    throw std::runtime_error(outDir + " already holds a certificate");
  writeFileAtomically(secretPath, encodeSecretKey(leaf), 0600);
  writeFileAtomically(certificatePath, encodeCertificate(certificate), 0644);
}

void signProgramFile(const std::string& certDir, const std::string& identifier,
                     const std::string& programPath) {
  const KeyPair leaf = readSecretKeyFile(certDir + "/" + kLeafSecretFile);
  const Certificate certificate = readCertificateFile(certDir + "/" + kCertificateFile);
  UniqueFd fd(::open(programPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) throwErrno("cannot open " + programPath);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwErrno("cannot examine " + programPath);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(programPath + " is not a regular file");
  Cdhash cdhash;
  // A failed hash is reported through errno, so it must come straight from hashProgram.
  if (!hashProgram(fd.get(), &cdhash)) throwErrno("cannot read " + programPath);
  const DetachedSignature signature = signCdhash(leaf, certificate, identifier, cdhash);
  writeFileAtomically(programPath + ".sig", encodeSignature(signature), 0644);
}

void installAnchorPublicKey(const std::string& anchorDir, const std::string& machineRoot) {
  installAnchorPublicKeys({anchorDir}, machineRoot);
}

void installAnchorPublicKeys(const std::vector<std::string>& anchorDirs,
                             const std::string& machineRoot) {
  if (machineRoot.empty()) throw std::runtime_error("no machine root given");
  // The count is checked before duplicates are dropped, so repeated directories still count
  // towards kMaxTrustedAnchors.
  if (anchorDirs.empty() || anchorDirs.size() > kMaxTrustedAnchors)
    throw std::runtime_error("between 1 and " + std::to_string(kMaxTrustedAnchors) +
                             " anchors may be trusted");
  std::vector<PublicKey> keys;
  for (const std::string& dir : anchorDirs) {
    const PublicKey key = readAnchorPublicKeyFile(dir + "/" + kAnchorPublicFile);
    // Drops duplicate keys and keeps first-seen order; the same anchor directory given twice
    // yields one key.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  // kTrustedAnchorPath is appended to machineRoot unchanged.
  const std::string path = machineRoot + kTrustedAnchorPath;
  makeDirectory(parentOf(path), 0755);
  writeFileAtomically(path, encodeTrustedAnchors(keys), 0644);
}

std::string ensureDevelopmentIdentity(const std::string& dir, const std::string& team) {
  if (!validTeam(team)) throw std::runtime_error("invalid team \"" + team + "\"");
  makeDirectory(dir, 0700);
  const std::string anchorDir = dir + "/anchor";
  // This check only skips work already done; two makers that race past it are settled by
  // renameDirectoryIntoPlace.
  if (!exists(anchorDir)) {
    const std::string temporary = makeTemporaryDirectory(anchorDir);
    buildAside(temporary, [&] { createAnchorDirectory(temporary); });
    renameDirectoryIntoPlace(temporary, anchorDir);
  }
  const std::string certDir = dir + "/team-" + team;
  if (!exists(certDir)) {
    const std::string temporary = makeTemporaryDirectory(certDir);
    // Reads the anchor at its final path, which exists by now, whether it was just renamed in or
    // kept from an earlier run.
    buildAside(temporary, [&] { issueCertificateDirectory(anchorDir, team, {}, temporary); });
    renameDirectoryIntoPlace(temporary, certDir);
  }
  // Returns the final certificate directory, whether it was made now or by an earlier or
  // concurrent call.
  return certDir;
}

}  // namespace dravik::platform
