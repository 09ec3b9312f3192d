/*
 * Supplies the real implementation of the journal's system-call seam. Each override forwards
 * straight to the POSIX call, so results and errno are the kernel's own. fullFlush uses
 * F_FULLFSYNC on Apple builds and fdatasync elsewhere. names reads a directory through a DIR
 * stream opened on a fresh descriptor. The base class's fstatat and names fail with ENOSYS, and
 * posix() hands out one shared instance.
 */
#include "QuellanSleepService/JournalSystemCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quellan {
namespace {

class PosixJournalSystemCalls final : public JournalSystemCalls {
 public:
  uid_t geteuid() override { return ::geteuid(); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int openat(int directory, const char* name, int flags, mode_t mode) override {
    return ::openat(directory, name, flags, mode);
  }
  int fstat(int fd, struct stat* status) override { return ::fstat(fd, status); }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return ::read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    return ::write(fd, buffer, count);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int fullFlush(int fd) override {
#ifdef __APPLE__
    return ::fcntl(fd, F_FULLFSYNC);
#else
    return ::fdatasync(fd);
#endif
  }
  int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) override {
    return ::renameat(fromDirectory, from, toDirectory, to);
  }
  int unlinkat(int directory, const char* name, int flags) override {
    return ::unlinkat(directory, name, flags);
  }
  int close(int fd) override { return ::close(fd); }
  int fstatat(int directory, const char* name, struct stat* status, int flags) override {
    return ::fstatat(directory, name, status, flags);
  }
  int names(int directory, std::vector<std::string>& out) override {
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a new
    // descriptor on "." is opened; the caller's directory descriptor stays open.
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      // close may overwrite errno, so the fdopendir error is saved and put back.
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    // readdir returns null both at the end and on error, and only errno tells them apart; clearing
    // it before each call makes a nonzero errno after the loop mean a read error.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") out.push_back(name);
      errno = 0;
    }
    // Entries read before an error stay in `out`, which is appended to and never cleared.
    const int error = errno;
    ::closedir(stream);
    errno = error;
    return error == 0 ? 0 : -1;
  }
};

}  // namespace

// Default for seams that do not offer the sweep's calls.
int JournalSystemCalls::fstatat(int, const char*, struct stat*, int) {
  errno = ENOSYS;
  return -1;
}

int JournalSystemCalls::names(int, std::vector<std::string>&) {
  errno = ENOSYS;
  return -1;
}

JournalSystemCalls& JournalSystemCalls::posix() {
  // A function-local static is built once, thread-safely, on the first call and lives until exit.
  static PosixJournalSystemCalls calls;
  return calls;
}

}  // namespace quellan
