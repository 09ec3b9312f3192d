/*
 * Opens, creates, replaces and lists files and directories so that checks are made on descriptors
 * rather than on names that could change between steps. Directories are walked from / one
 * component at a time with O_NOFOLLOW, and each must be owned by root or the effective user and
 * closed to writers in the group or others, unless sticky where allowed. Files are opened relative
 * to such a directory descriptor, checked with fstat for type, owner, permissions, link count and
 * size, and read only up to that size plus one byte. Writes go to a random temporary in the same
 * directory, which is fsynced, then renamed or hard-linked into place before the directory itself
 * is fsynced.
 */
#include "SimulatedMacBook/SecureFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <vector>

#include "SimulatedMacBook/Posix.h"

namespace dravik::platform::sim {
namespace {

// O_NOFOLLOW makes a final symlink fail with ELOOP, O_NONBLOCK keeps the open from blocking on a
// FIFO before fstat can reject it, and O_NOCTTY keeps a terminal from becoming the controlling
// one.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Throws with an explicit error code, for refusals where errno would not describe the reason.
[[noreturn]] void refuse(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool othersMayWrite(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool isSharedDirectory(const struct stat& info) {
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

// A non-final sticky directory is always accepted, as /tmp in /tmp/x; the final one is accepted
// only when shared is set; a writable non-sticky directory is refused at any position.
void checkDirectory(const struct stat& info, const std::string& path, bool last, bool shared) {
  if (!S_ISDIR(info.st_mode)) refuse(ENOTDIR, path + " is not a directory");
  if (!trustedOwner(info.st_uid)) refuse(EPERM, path + " is owned by another user");
  if (!othersMayWrite(info)) return;
  // A sticky directory (like /tmp) on the way is safe: no one may rename what we own in it.
  if (isSharedDirectory(info) && (!last || shared)) return;
  refuse(EPERM, path + " may be written by other users");
}

// Splits on '/', dropping empty parts and '.', so "/a//b/./c/" gives a, b, c; '..' is kept for
// walk to reject, and looping while start <= size still yields a last part with no trailing slash.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// Relative paths are joined to the working directory; a getcwd failure throws.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) throwPosixError("getcwd");
  return std::string(buffer) + "/" + path;
}

// Opens the directories of `path` one by one, creating missing ones when `create` is set.
UniqueFd walk(const std::string& given, bool create, mode_t lastMode, bool shared) {
  const std::string path = absolute(given);
  std::vector<std::string> parts = components(path);
  for (const auto& part : parts) {
    // Any '..' is rejected before anything is opened, because each step follows a name from the
    // directory already checked and a parent step would leave that chain.
    if (part == "..") refuse(EINVAL, path + " names a parent directory");
  }
  // Each component is opened relative to the previous descriptor with O_NOFOLLOW, so a symlink
  // anywhere on the way fails instead of being followed.
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) throwPosixError("open /");
  std::string walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    walked += "/" + parts[i];
    UniqueFd next(
        ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      const mode_t mode = last ? lastMode : 0755;
      // Creates with 0700, then widens to the wanted mode only after fstat confirms the directory
      // is ours and still 0700; intermediate ones get 0755 and the last gets lastMode, set by
      // fchmod so the umask does not narrow it. EEXIST from a concurrent creator is tolerated, and
      // that directory is then checked like any other.
      if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
        throwPosixError("mkdir " + walked);
      }
      next = UniqueFd(::openat(current.get(), parts[i].c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat made {};
      if (next && ::fstat(next.get(), &made) == 0 && made.st_uid == ::geteuid() &&
          (made.st_mode & 07777) == 0700) {
        if (::fchmod(next.get(), mode) != 0) throwPosixError("chmod " + walked);
      }
    }
    if (!next) {
      // ELOOP or ENOTDIR means the component is a symlink or not a directory.
      if (errno == ELOOP || errno == ENOTDIR) refuse(errno, walked + " is not a directory");
      throwPosixError("open " + walked);
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) throwPosixError("stat " + walked);
    checkDirectory(info, walked, last, shared);
    current = std::move(next);
  }
  // For "/" itself no component is opened, and the root descriptor is returned without a
  // checkDirectory call.
  return current;
}

// Eight random bytes become sixteen hex digits after ".tmp."; a short getrandom result throws.
std::string randomName() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throwPosixError("getrandom");
  }
  std::string name = ".tmp.";
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

// Loops over partial writes and retries on EINTR until every byte of content is written.
void writeAll(int fd, const std::string& content) {
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwPosixError("write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Walks without creating, so a missing component throws from the open.
UniqueFd openTrustedDirectory(const std::string& path, bool shared) {
  return walk(path, false, 0755, shared);
}

UniqueFd makeTrustedDirectory(const std::string& path, mode_t mode, bool shared) {
  return walk(path, true, mode, shared);
}

// Only a directory this call created is given mode by fchmod; an existing one keeps its mode, must
// pass checkDirectory as the last component and, when shared is set, must also be sticky.
UniqueFd makeDirectoryAt(int directory, const std::string& name, mode_t mode, bool shared) {
  if (::mkdirat(directory, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) throwPosixError("mkdir " + name);
  } else {
    UniqueFd made(
        ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), mode) != 0) throwPosixError("chmod " + name);
  }
  UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwPosixError("open " + name);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwPosixError("stat " + name);
  checkDirectory(info, name, true, shared);
  if (shared && !isSharedDirectory(info)) refuse(EPERM, name + " is not a sticky directory");
  return fd;
}

// Returns nullopt only when the name does not exist, and throws for every other failure or
// refusal. An unset owner means root or the effective user, kAnyOwner accepts any owner, and any
// other value must match exactly.
std::optional<CheckedFile> openCheckedFile(int directory, const std::string& name,
                                           std::size_t maxSize, std::optional<uid_t> owner,
                                           bool forWriting) {
  CheckedFile file;
  // For writing, the access-mode bits of kReadFlags are replaced by O_RDWR and the other flags
  // stay.
  const int flags = forWriting ? (kReadFlags & ~O_ACCMODE) | O_RDWR : kReadFlags;
  file.fd = UniqueFd(::openat(directory, name.c_str(), flags));
  if (!file.fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse(ELOOP, name + " is a symbolic link");
    throwPosixError("open " + name);
  }
  if (::fstat(file.fd.get(), &file.info) != 0) throwPosixError("stat " + name);
  const struct stat& info = file.info;
  if (!S_ISREG(info.st_mode)) refuse(EPERM, name + " is not a regular file");
  if (owner ? (*owner != kAnyOwner && info.st_uid != *owner) : !trustedOwner(info.st_uid)) {
    refuse(EPERM, name + " is owned by another user");
  }
  if (othersMayWrite(info)) refuse(EPERM, name + " may be written by other users");
  // 0 links is a file renamed over after we opened it: still a whole file.
  if (info.st_nlink > 1) refuse(EPERM, name + " has other links");
  // The size limit is checked on the fstat result; readCheckedFile then reads at most one byte
  // past it.
  if (static_cast<std::size_t>(info.st_size) > maxSize) refuse(EFBIG, name + " is too large");
  return file;
}

// The buffer is one byte longer than the fstat size, so the file growing shows up when that extra
// byte arrives, while a file that shrank is returned at its shorter length.
std::string readCheckedFile(const CheckedFile& file, const std::string& what) {
  std::string text;
  const std::size_t limit = static_cast<std::size_t>(file.info.st_size);
  text.resize(limit + 1);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(file.fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwPosixError("read " + what);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that grew after fstat was changed under us: refuse it.
  if (done > limit) refuse(EFBIG, what + " changed while it was read");
  text.resize(done);
  return text;
}

std::string writeTemporaryFile(int directory, const std::string& content, mode_t mode) {
  for (;;) {
    const std::string name = randomName();
    UniqueFd fd(::openat(directory, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      throwPosixError("create a temporary file");
    }
    try {
      if (::fchmod(fd.get(), mode) != 0) throwPosixError("fchmod " + name);
      writeAll(fd.get(), content);
      if (::fsync(fd.get()) != 0) throwPosixError("fsync " + name);
    } catch (...) {
      ::unlinkat(directory, name.c_str(), 0);
      throw;
    }
    return name;
  }
}

// renameat replaces an existing name in one step; on failure the temporary is removed and the
// saved rename errno is reported, since unlinkat may change errno. The directory fsync makes the
// new entry durable.
void replaceFileAt(int directory, const std::string& name, const std::string& content,
                   mode_t mode) {
  const std::string temporary = writeTemporaryFile(directory, content, mode);
  if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    refuse(error, "rename " + name);
  }
  if (::fsync(directory) != 0) throwPosixError("fsync the directory of " + name);
}

// linkat fails with EEXIST when name exists, so unlike replaceFileAt this never overwrites: it
// returns false then and true once created. The temporary is unlinked whether the link succeeded
// or not, with errno saved first.
bool createFileAt(int directory, const std::string& name, const std::string& content, mode_t mode) {
  const std::string temporary = writeTemporaryFile(directory, content, mode);
  const int linked = ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0);
  const int error = errno;
  ::unlinkat(directory, temporary.c_str(), 0);
  if (linked != 0) {
    if (error == EEXIST) return false;
    refuse(error, "create " + name);
  }
  if (::fsync(directory) != 0) throwPosixError("fsync the directory of " + name);
  return true;
}

// Opens an existing lock file with the checked read flags or, when create is set and it is
// missing, creates it with O_EXCL; losing that race to another creator loops back to open and
// check their file.
UniqueFd openLockFile(int directory, const std::string& name, bool create) {
  for (;;) {
    UniqueFd fd(::openat(directory, name.c_str(), kReadFlags));
    if (!fd && errno == ENOENT && create) {
      fd =
          UniqueFd(::openat(directory, name.c_str(),
                            O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;
      if (fd && ::fchmod(fd.get(), 0600) != 0) throwPosixError("fchmod " + name);
    }
    if (!fd) {
      if (errno == ELOOP) refuse(ELOOP, name + " is a symbolic link");
      throwPosixError("open " + name);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwPosixError("stat " + name);
    if (!S_ISREG(info.st_mode)) refuse(EPERM, name + " is not a regular file");
    if (!trustedOwner(info.st_uid)) refuse(EPERM, name + " is owned by another user");
    if (othersMayWrite(info)) refuse(EPERM, name + " may be written by other users");
    // flock needs only a descriptor, and any reader may take one: a lock file others could
    // open would let them hold every writer up (a restoration among them). A machine made
    // before lock files were root's alone has its lock closed to others here.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
        ::fchmod(fd.get(), info.st_mode & S_IRWXU) != 0)
      throwPosixError("fchmod " + name);
    return fd;
  }
}

// Lists through a second descriptor from openat ".", because closedir closes the descriptor handed
// to fdopendir and the caller's directory must stay open. Names are collected and the listing
// closed before visit runs, so visit may change the directory without disturbing readdir, and an
// exception from visit leaves no DIR open.
void forEachEntry(int directory, const std::function<void(const std::string&)>& visit) {
  int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) throwPosixError("open a directory");
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    throwPosixError("list a directory");
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(listing);
  for (const auto& name : names) visit(name);
}

}  // namespace dravik::platform::sim
