#include "QuellanSleepService/DaemonLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quellan {

std::string DaemonLock::pathBeside(const std::string& journalDirectory) {
  std::string directory = journalDirectory;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory + ".lock";
}

DaemonLock::DaemonLock(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                 0600)) {
  if (!fd_) {
    throw std::runtime_error("cannot open the daemon lock " + path + ": " + std::strerror(errno));
  }
  struct stat status {};
  const bool accepted = ::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                        status.st_uid == 0 && status.st_nlink == 1 &&
                        (status.st_mode & 07777) == 0600;
  if (!accepted) {
    throw std::runtime_error("the daemon lock " + path +
                             " is not a private regular file owned by root");
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("another sleep service is running (it holds " + path + ")");
    }
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
  }
}

}  // namespace quellan
