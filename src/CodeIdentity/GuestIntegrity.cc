#include "CodeIdentity/GuestIntegrity.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "CodeIdentity/CodeSigningStatus.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

constexpr std::size_t kMaxStatusBytes = 64 * 1024;
constexpr std::size_t kMaxMapsBytes = 8 * 1024 * 1024;

// A file of the process's /proc directory, whole.
bool readEntry(int dirfd, const char* name, std::size_t maxBytes, std::string* contents) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  contents->clear();
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    contents->append(buffer, static_cast<std::size_t>(n));
    if (contents->size() > maxBytes) return false;
  }
}

// The value of a "Name:\t..." line of a status file, or an empty view.
std::string_view statusField(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return {};
}

// Whitespace-separated unsigned numbers; false when any is not one.
template <class F>
bool eachNumber(std::string_view text, F f) {
  int count = 0;
  while (true) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty()) return count > 0;
    unsigned long value = 0;
    auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || rest == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(rest - text.data()));
    f(value);
    ++count;
  }
}

std::string_view nextField(std::string_view* line) {
  while (!line->empty() && line->front() == ' ') line->remove_prefix(1);
  const std::size_t end = line->find(' ');
  std::string_view field = line->substr(0, end);
  line->remove_prefix(end == std::string_view::npos ? line->size() : end);
  return field;
}

// One line of /proc/<pid>/maps: "start-end perms offset dev inode [path]".
bool mappingAllowed(int dirfd, std::string_view line, const struct stat& program) {
  const std::string_view range = nextField(&line);
  const std::string_view perms = nextField(&line);
  nextField(&line);  // offset
  nextField(&line);  // device
  const std::string_view inodeText = nextField(&line);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::string_view path = line;
  if (range.empty() || perms.size() != 4 || inodeText.empty()) return false;
  if (perms[2] != 'x') return true;
  unsigned long inode = 0;
  auto [rest, error] =
      std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode);
  if (error != std::errc() || rest != inodeText.data() + inodeText.size()) return false;
  if (inode == 0) return path == "[vdso]" || path == "[vsyscall]";
  // The file really mapped, whatever its path has become since.
  struct stat mapped;
  const std::string entry = "map_files/" + std::string(range);
  if (::fstatat(dirfd, entry.c_str(), &mapped, 0) != 0) return false;
  if (mapped.st_ino != inode) return false;
  if (mapped.st_dev == program.st_dev && mapped.st_ino == program.st_ino) return true;
  return S_ISREG(mapped.st_mode) && mapped.st_uid == 0 &&
         (mapped.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool processAlive(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

OSStatus checkGuestIntegrity(std::int32_t pid, int pidfd, const struct stat& program) {
  auto refusal = [&] {
    return processAlive(pidfd) ? kCodeSigningGuestUnprotected : kCodeSigningProcessGone;
  };
  const std::string path = "/proc/" + std::to_string(pid);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) return refusal();
  // Still alive after the open: the directory is this very process's, and reads through it
  // fail rather than answer for another once it ends.
  if (!processAlive(pidfd)) return kCodeSigningProcessGone;

  std::string status;
  if (!readEntry(dir.get(), "status", kMaxStatusBytes, &status)) return refusal();
  bool allRoot = true;
  int uids = 0;
  if (!eachNumber(statusField(status, "Uid"),
                  [&](unsigned long uid) {
                    ++uids;
                    if (uid != 0) allRoot = false;
                  }) ||
      uids != 4) {
    return refusal();
  }
  if (allRoot) return kCodeSigningOk;

  unsigned long tracer = 1;
  if (!eachNumber(statusField(status, "TracerPid"), [&](unsigned long value) { tracer = value; }))
    return refusal();
  if (tracer != 0) return kCodeSigningGuestUnprotected;

  // The files of a dumpable process's /proc directory belong to its own user; a
  // non-dumpable one's to root (the directory itself always shows the process's uid).
  struct stat self;
  if (::fstatat(dir.get(), "status", &self, AT_SYMLINK_NOFOLLOW) != 0) return refusal();
  if (self.st_uid != 0) return kCodeSigningGuestUnprotected;

  // smaps: each mapping's maps line, then "Name: value" lines. An executable mapping with
  // anonymous pages had its code written after it was mapped (through /proc/<pid>/mem or
  // a debugger), which no program of ours does.
  std::string smaps;
  if (!readEntry(dir.get(), "smaps", kMaxMapsBytes, &smaps)) return refusal();
  std::size_t at = 0;
  bool executable = false;
  bool sawMapping = false;
  while (at < smaps.size()) {
    std::size_t end = smaps.find('\n', at);
    if (end == std::string::npos) end = smaps.size();
    std::string_view line(smaps.data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    const std::size_t space = line.find(' ');
    if (colon != std::string_view::npos && (space == std::string_view::npos || colon < space)) {
      if (line.substr(0, colon) != "Anonymous") continue;
      bool patched = false;
      std::string_view value = line.substr(colon + 1);
      const std::size_t unit = value.find("kB");
      if (unit != std::string_view::npos) value = value.substr(0, unit);
      if (!eachNumber(value, [&](unsigned long kib) { patched = kib != 0; })) return refusal();
      if (executable && patched) return kCodeSigningGuestUnprotected;
      continue;
    }
    sawMapping = true;
    if (!mappingAllowed(dir.get(), line, program)) return refusal();
    const std::size_t permsAt = line.find(' ');
    executable =
        permsAt != std::string_view::npos && line.size() > permsAt + 3 && line[permsAt + 3] == 'x';
  }
  if (!sawMapping) return refusal();
  return processAlive(pidfd) ? kCodeSigningOk : kCodeSigningProcessGone;
}

}  // namespace dravik::platform
