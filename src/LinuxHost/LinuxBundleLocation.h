#pragma once
// Where the companion runs from on a Linux host.
//
// On a Mac the companion installs its daemon only when it runs directly from
// "/Applications"; on Linux the counterpart is "installed by the package": the program is the
// package's own file at its fixed place, owned by root and writable by nobody else. Then the
// bundle is reported as "/Applications/Quellan Compatibility.app", so the companion's own
// check reads the same on both machines; otherwise it is the real folder that holds the
// program (which never lies in "/Applications" on Linux), and the companion asks to be
// installed first.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "Platform/BundleLocation.h"

namespace dravik::platform::linuxhost {

// Where the package puts the companion window and its command-line twin.
inline constexpr const char* kPackagedCompanionPath = "/usr/bin/QuellanCompatibility";
inline constexpr const char* kPackagedCompanionCliPath = "/usr/bin/quellan-compat-cli";
// The bundle a packaged companion reports.
inline constexpr const char* kPackagedBundlePath = "/Applications/Quellan Compatibility.app";

// The file a running program executes, as the kernel names it.
struct RunningFile {
  dev_t device = 0;
  ino_t inode = 0;
};

// The bundle of the program at `programPath` (absolute, canonical): kPackagedBundlePath when
// it is `packagedPath` below linuxRoot() and the file there is a regular file (not a link)
// owned by root that neither group nor others may write, and, when `running` is given, the
// very file that runs; otherwise the folder that holds it.
std::string linuxBundlePathForProgram(const std::string& programPath,
                                      const std::string& packagedPath,
                                      const std::optional<RunningFile>& running);

// The running program's bundle (from /proc/self/exe).
class LinuxBundleLocation : public BundleLocation {
 public:
  explicit LinuxBundleLocation(std::string packagedPath = kPackagedCompanionPath)
      : packagedPath_(std::move(packagedPath)) {}
  std::string bundlePath() override;

 private:
  std::string packagedPath_;
};

}  // namespace dravik::platform::linuxhost
