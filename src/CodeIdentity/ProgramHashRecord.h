#pragma once
// A root daemon's record of its own program's hash, for its clients.
//
// A client checks the daemon it talks to by the daemon's signature, which names the hash of
// the daemon's whole program: a client that is a new process each time (dravik-session)
// would read and hash the daemon's program (1.5 MB, several milliseconds) at every start.
// The daemon, which has to read its program anyway to know the hash, writes at start one
// line beside its socket: the program's device, inode, size, modification and change time,
// and its hash. A client uses that hash instead of reading the program only when
//
//   - every directory from / down to the record is root's and writable by no one else (one
//     on the way may be sticky, like /tmp: there no one may rename or remove root's
//     entries), the record's own directory not even sticky, all opened without following
//     links;
//   - the record is a regular file of root's with one link, writable by no one else, of at
//     most kMaxProgramHashRecordBytes, reached without following a link;
//   - the program the client opened is a regular file of root's, writable by no one else,
//     with the very device, inode, size, modification and change time the record names.
//
// So the record was written by root into a place only root can write, and describes the
// file as it still is: every write to the program moves its change time, which no one can
// set back. Anything else (a record of another owner or in a place others can write, a
// link, a record of a program since changed or replaced, an oversized or malformed record)
// is ignored and the program is hashed as before.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "CodeIdentity/RequirementLanguage.h"

namespace dravik::platform {

inline constexpr std::size_t kMaxProgramHashRecordBytes = 512;

// The record's text for the file `program` describes, whose hash is `hash`.
std::string formatProgramHashRecord(const struct stat& program, const Cdhash& hash);

// Hashes the program open as `programFd` and writes its record to `path` (a new file beside
// it renamed over it, mode 0644). For root, into a directory of root's that no one else may
// write. False, and nothing written, when the program changed while it was read or a write
// failed; a program changed within the current tick of the file clock is waited for (up to
// a few milliseconds) so that a later change cannot keep the same times.
bool writeProgramHashRecord(const std::string& path, int programFd);

// The hash recorded at `path` for the file `program` describes (an fstat of the descriptor
// the caller reads), when the record and the file meet every condition above; else nothing.
std::optional<Cdhash> recordedProgramHash(const std::string& path, const struct stat& program);

}  // namespace dravik::platform
