#pragma once
// Whether a running process could have been changed by someone other than root after it
// started: the stand-in for the platform's hardened runtime. A process that is not root
// holds only when
//   - it is not dumpable (so its own user can neither attach to it nor open its memory;
//     the kernel then gives the files of its /proc directory to root),
//   - nothing traces it (TracerPid 0), and
//   - every executable mapping is either `program` (the very file checked against its
//     signature, by device and inode) or a file owned by root that no one else may write;
//     kernel pages ([vdso], [vsyscall]) are allowed, anonymous executable memory is not,
//     and no executable mapping holds pages written since they were mapped (anonymous
//     pages in smaps: code patched through /proc/<pid>/mem, say by a descriptor its user
//     opened before the process made itself non-dumpable).
// A process running as root in every uid holds: no one but root can change it.
//
// Everything is read through the process's /proc directory, opened once and tied to the
// pidfd (the process must still live after it was opened), so a recycled pid cannot answer.
// Anything that cannot be read is a refusal. Mapped files are examined through
// map_files/, which needs the judge to be root.

#include <sys/stat.h>

#include <cstdint>

#include "Platform/CodeSigning.h"

namespace dravik::platform {

// kCodeSigningOk, kCodeSigningGuestUnprotected or kCodeSigningProcessGone.
OSStatus checkGuestIntegrity(std::int32_t pid, int pidfd, const struct stat& program);

// True while the process behind `pidfd` has not ended (a pidfd polls readable once it has).
bool processAlive(int pidfd);

}  // namespace dravik::platform
