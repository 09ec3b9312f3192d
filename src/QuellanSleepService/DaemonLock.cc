/*
 * Derives the lock path beside a journal directory, then takes the single-daemon lock: the folder
 * is made if missing, the file is opened and checked, and only then flocked.
 */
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

namespace {

// The lock's folder, made with mode 0755 (whatever the umask) when it is missing.
const std::string& withFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  // A bare name or a file directly under "/" has no folder to make.
  if (slash == std::string::npos || slash == 0) return path;
  const std::string folder = path.substr(0, slash);
  if (::mkdir(folder.c_str(), 0755) == 0) {
    // mkdir's mode is cut by the umask, so the mode is set again; a folder that already existed is
    // left as it is.
    if (::chmod(folder.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make " + folder + " 0755: " + std::strerror(errno));
    }
  } else if (errno != EEXIST) {
    throw std::runtime_error("cannot make the folder of the daemon lock " + folder + ": " +
                             std::strerror(errno));
  }
  return path;
}

}  // namespace

// withFolder runs inside the initializer so the folder exists before open, and it returns the path
// unchanged.
DaemonLock::DaemonLock(const std::string& path)
    : fd_(::open(withFolder(path).c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600)) {
  if (!fd_) {
    throw std::runtime_error("cannot open the daemon lock " + path + ": " + std::strerror(errno));
  }
  struct stat status {};
  // The 07777 mask keeps setuid, setgid and sticky bits, so any of them refuses the file; one link
  // refuses a hard link elsewhere.
  const bool accepted = ::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                        status.st_uid == 0 && status.st_nlink == 1 &&
                        (status.st_mode & 07777) == 0600;
  if (!accepted) {
    throw std::runtime_error("the daemon lock " + path +
                             " is not a private regular file owned by root");
  }
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("another sleep service is running (it holds " + path + ")");
    }
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
  }
}

}  // namespace quellan
