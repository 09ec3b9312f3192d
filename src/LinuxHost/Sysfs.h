#pragma once
// Careful reads of sysfs and procfs under a root directory that tests can move.
//
// The root comes from the environment variable DRAVIK_SYSFS_ROOT ("/" when unset or
// empty). A file is read only when its last component is not a symbolic link, it is a
// regular file owned by root that neither group nor others may write, and it holds at most
// kMostSysfsBytes; anything else reads as absent. Links on the way there are followed: the
// entries of /sys/class/* are links into /sys/devices, which only the kernel writes. Never throws
// for a missing or refused file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravik::platform::linuxhost {

inline constexpr std::size_t kMostSysfsBytes = 4096;

// The root to read sysfs and procfs under, with no trailing slash ("" for "/").
std::string sysfsRootFromEnvironment();

class Sysfs {
 public:
  explicit Sysfs(std::string root = sysfsRootFromEnvironment());

  // The file's text without surrounding white space; absent when it cannot be read.
  std::optional<std::string> readText(const std::string& path) const;
  // The file's text as a decimal integer; absent when it is not exactly one.
  std::optional<std::int64_t> readInteger(const std::string& path) const;
  // The names in a directory (without "." and ".."), sorted; absent when it cannot be listed.
  std::optional<std::vector<std::string>> list(const std::string& directory) const;

  // `path` (absolute, as on a real machine) inside the root.
  std::string under(const std::string& path) const { return root_ + path; }

 private:
  std::string root_;
};

// A decimal integer with an optional sign and nothing else; absent otherwise.
std::optional<std::int64_t> parseInteger(const std::string& text);

}  // namespace dravik::platform::linuxhost
