/*
 * Implements the Sysfs reads. Each path is prefixed with the root, opened without following a
 * final link, checked with fstat on the open descriptor, and read into a buffer one byte over the
 * limit. readInteger is parseInteger applied to readText. list returns a directory's names sorted.
 * Every failure comes back as an empty optional.
 */
#include "LinuxHost/Sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "Platform/UniqueFd.h"

namespace dravik::platform::linuxhost {

std::string sysfsRootFromEnvironment() {
  // Not taken from the environment of a program started with raised privileges.
  const char* value = ::secure_getenv("DRAVIK_SYSFS_ROOT");
  // An unset variable gives "", which leaves real paths unchanged. Stripping trailing slashes
  // keeps root + "/sys" free of a double slash, and turns "/" itself into "".
  std::string root = value != nullptr ? value : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

Sysfs::Sysfs(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::optional<std::string> Sysfs::readText(const std::string& path) const {
  // O_NOFOLLOW makes a final symbolic link fail to open. O_NONBLOCK keeps opening a FIFO from
  // waiting for a writer; fstat then refuses the FIFO as not regular.
  UniqueFd fd(::open(under(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  // The checks run on the descriptor already open, so the file checked is the file that is then
  // read.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > kMostSysfsBytes) {
    return std::nullopt;
  }
  // sysfs reports every attribute as 4096 bytes long, whatever it holds: read up to the
  // limit and refuse a file that turns out longer.
  std::string text(kMostSysfsBytes + 1, '\0');
  std::size_t filled = 0;
  // Short reads are continued until end of file or until all kMostSysfsBytes + 1 bytes are filled.
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Filling the extra byte proves the file is longer than kMostSysfsBytes, whatever fstat
  // reported.
  if (filled > kMostSysfsBytes) return std::nullopt;
  text.resize(filled);
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  // Only space, newline, tab and carriage return are trimmed, from both ends; a file of only white
  // space reads as "".
  return text.substr(start);
}

std::optional<std::int64_t> Sysfs::readInteger(const std::string& path) const {
  const std::optional<std::string> text = readText(path);
  if (!text) return std::nullopt;
  return parseInteger(*text);
}

std::optional<std::vector<std::string>> Sysfs::list(const std::string& directory) const {
  DIR* dir = ::opendir(under(directory).c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // Sorting gives callers a fixed order, whatever order readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars accepts a leading '-' but not '+', so the plus is skipped by hand. A lone "+"
  // leaves an empty range and is refused.
  if (*begin == '+') ++begin;
  std::int64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // An overflowing value such as "99999999999999999999" gives result_out_of_range. Any trailing or
  // leading character leaves stop short of end or fails to parse.
  if (error != std::errc() || stop != end || begin == end) return std::nullopt;
  return value;
}

}  // namespace dravik::platform::linuxhost
