#include "LinuxHost/LinuxBundleLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Platform/MachineRoot.h"

namespace dravik::platform::linuxhost {
namespace {

// The folder that holds the program (no Mac app layout applies here).
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The packaged path with its folder made canonical (the file's own name is not resolved: a
// link there is not the package's file).
std::string canonicalPackagedPath(const std::string& packagedPath) {
  const std::filesystem::path path = linuxPath(packagedPath);
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(path.parent_path(), error);
  if (error) return path.string();
  return (folder / path.filename()).string();
}

bool isRootsUnwritableFile(const std::string& path, const std::optional<RunningFile>& running) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  const bool read = ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!read || !S_ISREG(status.st_mode) || status.st_uid != 0) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return !running || (running->device == status.st_dev && running->inode == status.st_ino);
}

}  // namespace

std::string linuxBundlePathForProgram(const std::string& programPath,
                                      const std::string& packagedPath,
                                      const std::optional<RunningFile>& running) {
  if (programPath == canonicalPackagedPath(packagedPath) &&
      isRootsUnwritableFile(programPath, running)) {
    return kPackagedBundlePath;
  }
  return folderOf(programPath);
}

std::string LinuxBundleLocation::bundlePath() {
  std::error_code error;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // The kernel names a replaced or deleted program "<path> (deleted)"; it is not the
  // package's file any more, and the identity check below tells so.
  if (error || program.empty() || program.front() != '/') return "/";
  struct stat status {};
  if (::stat("/proc/self/exe", &status) != 0) return folderOf(program);
  return linuxBundlePathForProgram(program, packagedPath_, RunningFile{status.st_dev, status.st_ino});
}

}  // namespace dravik::platform::linuxhost
