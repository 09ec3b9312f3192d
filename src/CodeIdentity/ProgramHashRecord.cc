/*
 * Writes and checks a one-line record of a program's file identity and hash. On the writing side,
 * writeProgramHashRecord fstats the open program and waits until its change time lies behind the
 * coarse clock. It then hashes the program, fstats it again to make sure nothing moved, and
 * renames a freshly written ".new" file over the record. On the reading side, recordedProgramHash
 * checks the program's stat and walks from / to the record's directory without following links. It
 * reads the record under a size bound and accepts the hash only when the whole text equals what
 * formatProgramHashRecord would produce for that stat and hash. Both sides share
 * formatProgramHashRecord, which is what makes the final comparison meaningful.
 */
#include "CodeIdentity/ProgramHashRecord.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "CodeIdentity/CodeIdentity.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

// The version tag starts the line, so a record in another format never equals a freshly formatted
// line and is ignored.
constexpr std::string_view kFormat = "dravik-program-hash/1";
constexpr std::string_view kHashField = " cdhash=";

// Only the group and other write bits count; the owner is checked separately as uid 0.
bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool onlyRootChanges(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && !writableByOthers(st);
}

// Device and inode identify the file, while size and both times to the nanosecond show that it has
// not been written or had its metadata changed between the two fstats.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True once the coarse clock, which stamps file times, has moved past the change time:
// a later change of the file then gives it a later change time.
bool changedBeforeThisTick(const struct stat& st) {
  struct timespec now;
  return ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
         std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) <
             std::make_pair(now.tv_sec, now.tv_nsec);
}

// The directory that holds `path`, reached from / one component at a time without
// following links: every directory root's and writable by no one else, or sticky on the
// way; the last one not even sticky. Sets `name` to the last component.
UniqueFd openRootOnlyParent(const std::string& path, std::string* name) {
  // Only absolute paths with at least one character after the slash are walked; "/" alone and
  // relative paths give an invalid descriptor.
  if (path.size() < 2 || path.front() != '/') return {};
  constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd directory(::open("/", kDirectoryFlags));
  std::size_t at = 1;
  // The loop ends with an invalid descriptor when openat fails, for instance on a missing
  // component or on a link, which O_NOFOLLOW refuses.
  while (directory.valid()) {
    struct stat st;
    // Every directory on the way, / included, is checked through its open descriptor, so a rename
    // after opening cannot swap in another directory.
    if (::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return {};
    const std::size_t end = path.find('/', at);
    const bool last = end == std::string::npos;
    const std::string component = path.substr(at, last ? std::string::npos : end - at);
    // Empty components (from "//" or a trailing slash) are refused, and so are "." and "..", so
    // the walk can never step sideways or back up.
    if (component.empty() || component == "." || component == "..") return {};
    if (last) {
      if (writableByOthers(st)) return {};
      *name = component;
      return directory;
    }
    // A directory on the way may be writable by others only when it is sticky, as /tmp is.
    if (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0) return {};
    directory = UniqueFd(::openat(directory.get(), component.c_str(), kDirectoryFlags));
    at = end + 1;
  }
  return {};
}

// Loops over partial writes and retries on EINTR; a write of zero bytes gives false rather than
// looping forever.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string formatProgramHashRecord(const struct stat& program, const Cdhash& hash) {
  // Seconds and nanoseconds are printed unpadded, so {100, 5} becomes "100.5". No padding is
  // needed because readers never parse this and only compare it with the same formatting.
  auto time = [](const struct timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  return std::string(kFormat) + " device=" + std::to_string(program.st_dev) +
         " inode=" + std::to_string(program.st_ino) + " size=" + std::to_string(program.st_size) +
         " mtime=" + time(program.st_mtim) + " ctime=" + time(program.st_ctim) +
         std::string(kHashField) + toHex(hash.data(), hash.size()) + "\n";
}

bool writeProgramHashRecord(const std::string& path, int programFd) {
  struct stat before;
  if (::fstat(programFd, &before) != 0 || !S_ISREG(before.st_mode)) return false;
  // Tries up to 50 times with a 1 ms sleep between tries. If the change time still equals the
  // current coarse tick, a later write in the same tick could leave every time unchanged, so the
  // record could match a modified file; in that case nothing is written.
  for (int waited = 0; !changedBeforeThisTick(before); ++waited) {
    if (waited == 50) return false;
    ::usleep(1000);
  }
  Cdhash hash;
  if (!hashProgram(programFd, &hash)) return false;
  struct stat after;
  // Any write to the program during hashing moves its size or times, so the hash would not
  // describe `before`.
  if (::fstat(programFd, &after) != 0 || !sameFile(before, after)) return false;

  const std::string text = formatProgramHashRecord(before, hash);
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  UniqueFd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return false;
  // fchmod sets 0644 exactly, whatever the umask trimmed from the mode given to open.
  const bool written = ::fchmod(out.get(), 0644) == 0 && writeAll(out.get(), text);
  out.reset();
  // On any failure the ".new" file is removed, so the record is either the old one or the complete
  // new one.
  if (!written || ::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

std::optional<Cdhash> recordedProgramHash(const std::string& path, const struct stat& program) {
  // The program is checked first, so no file is opened for a program that others could change.
  if (!onlyRootChanges(program)) return std::nullopt;
  std::string name;
  UniqueFd directory = openRootOnlyParent(path, &name);
  if (!directory.valid()) return std::nullopt;
  UniqueFd fd(::openat(directory.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      writableByOthers(st) || st.st_nlink != 1 ||
      static_cast<std::size_t>(st.st_size) > kMaxProgramHashRecordBytes)
    return std::nullopt;
  // One byte more than the bound: if the read fills it, the file grew past the bound after the
  // fstat, and the record is rejected.
  char buffer[kMaxProgramHashRecordBytes + 1];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > kMaxProgramHashRecordBytes) return std::nullopt;
  const std::string_view text(buffer, length);

  // The hash, then the whole line as it would be written for this very file with it: any
  // other device, inode, size or time, or anything else in the file, is another record.
  const std::size_t at = text.rfind(kHashField);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(at + kHashField.size());
  Cdhash hash;
  // What follows the field must be exactly 2 * kCdhashBytes hex digits and a newline.
  if (hex.size() != 2 * kCdhashBytes + 1 || hex.back() != '\n' ||
      !fromHex(hex.substr(0, 2 * kCdhashBytes), hash.data(), hash.size()))
    return std::nullopt;
  // Comparing the whole line also rejects uppercase hex, which fromHex accepts but toHex never
  // writes, as well as any text in front of the hash or any other version tag.
  if (text != formatProgramHashRecord(program, hash)) return std::nullopt;
  return hash;
}

}  // namespace dravik::platform
