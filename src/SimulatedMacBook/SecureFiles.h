#pragma once
// File access for the simulated MacBook's state that a hostile local user cannot redirect.
//
// A file or directory is *trusted* when root or the caller's effective user owns it and no
// one else may write it (no group or world write bit). A root caller therefore trusts only
// root's files. Directories are walked one component at a time from "/" with O_NOFOLLOW;
// files are opened with O_NOFOLLOW | O_NOCTTY | O_NONBLOCK relative to a checked directory
// and checked with fstat (a regular file, one link, trusted, at most a given size) before a
// byte is read. New files are created exclusively (O_EXCL under a random name) and renamed
// into place, so a planted link or file is never opened for writing.
//
// A *shared* directory is sticky and world-writable: any user may add files to it, only a
// file's owner may replace or remove it. Its files are trusted per file: the reader learns
// who owns each one and skips any that is not a private regular file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Platform/UniqueFd.h"

namespace dravik::platform::sim {

// Root or the caller's effective user.
bool trustedOwner(uid_t uid);

// Opens the directory `path` (made absolute against the working directory): every component
// is a real directory (never a link), trusted, or a sticky directory owned by root (like
// /tmp) on the way. The last one must be trusted, or, with `shared`, sticky and trusted-owned.
// Throws std::system_error (ENOENT when it does not exist, EPERM when it is not trusted).
UniqueFd openTrustedDirectory(const std::string& path, bool shared = false);

// Makes `path` and its missing parents (mode 0755, or `mode` for the last one) and returns
// it opened as openTrustedDirectory does. Existing directories keep their mode.
UniqueFd makeTrustedDirectory(const std::string& path, mode_t mode = 0755, bool shared = false);

// Makes the directory `name` inside `directory` if missing, with exactly `mode` (a sticky
// 01777 for a shared one), and opens it checked.
UniqueFd makeDirectoryAt(int directory, const std::string& name, mode_t mode, bool shared);

struct CheckedFile {
  UniqueFd fd;
  struct stat info {};
};

// Any owner will do (for a shared folder, whose reader then judges the owner itself).
inline constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);

// Opens `name` in `directory` for reading (with `forWriting`, for reading and writing in
// place) with the checks above. `owner` is the required owner (kAnyOwner for any), or absent
// for "trusted". Absent result when the file does not exist; throws std::system_error for
// anything else (a link, a FIFO, another owner, too large, …).
std::optional<CheckedFile> openCheckedFile(int directory, const std::string& name,
                                           std::size_t maxSize,
                                           std::optional<uid_t> owner = std::nullopt,
                                           bool forWriting = false);
// The whole content of a checked file.
std::string readCheckedFile(const CheckedFile& file, const std::string& what);

// Writes a new file with `content` and `mode` under a random name in `directory` (created
// exclusively, never following a link) and returns that name; the caller links or renames it.
std::string writeTemporaryFile(int directory, const std::string& content, mode_t mode);
// Atomically replaces `name` in `directory` with `content` (temporary file, fsync, rename,
// fsync of the directory).
void replaceFileAt(int directory, const std::string& name, const std::string& content, mode_t mode);
// Creates `name` in `directory` with `content` unless it exists: false when it does.
bool createFileAt(int directory, const std::string& name, const std::string& content, mode_t mode);

// Opens (creating exclusively when missing) the lock file `name` in `directory`: a regular,
// trusted file.
UniqueFd openLockFile(int directory, const std::string& name, bool create);

// Calls `visit` with the name of every entry of `directory` other than "." and "..".
void forEachEntry(int directory, const std::function<void(const std::string&)>& visit);

}  // namespace dravik::platform::sim
