#pragma once
// Whether a running process could have been changed by someone other than root after it
// started: the stand-in for the platform's hardened runtime. A process that is not root
// holds only when
//   - it lives in the judge's own user and pid namespaces (the first process of a user
//     namespace its user made may trace anything inside it, dumpable or not, and its /proc
//     files can show root as their owner without the process being protected),
//   - it is not dumpable (so its own user can neither attach to it nor open its memory;
//     the kernel then gives the files of its /proc directory to root),
//   - no thread of it is traced (TracerPid 0 in every /proc/<pid>/task/<tid>/status: a
//     tracer may hold one thread while the rest of the process shows none), and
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
#include <memory>
#include <string_view>

#include "Platform/CodeSigning.h"

namespace dravik::platform {

// What a judgement found wrong with a process, for the daemon's log.
enum class GuestProblem {
  kNone,
  kGone,            // the process ended
  kUnreadable,      // a file of its /proc directory could not be read or made no sense
  kOtherNamespace,  // another user or pid namespace than the judge's
  kDumpable,
  kTracedThread,
  kForeignCode,    // code mapped from a file its user (or anyone but root) may write
  kAnonymousCode,  // executable memory backed by no file
  kPatchedCode,    // pages of an executable mapping written after they were mapped
};

// "traced thread", "other namespace", ...
const char* guestProblemName(GuestProblem problem);

// The problem found by the last judgement that failed on this thread (kNone when the last
// one held). The daemon judges each new peer on a thread of its own, so the reason for a
// refusal can be read right after it, without widening the code signing interface.
GuestProblem lastGuestProblem();

// One process, watched from the moment it was first judged.
//
// judge() reads everything above. After a judgement that held, unchanged() answers
// whether anything it depended on can have changed, with a few cheap reads through
// descriptors opened by that judgement:
//   - the pidfd: the process still lives;
//   - /proc/<pid>/pagemap, opened before the judgement: the kernel ties it to the address
//     space it was opened on, and reads of it return nothing once that address space is
//     gone (the process exec'ed), so it both names the judged memory and checks, with one
//     PAGEMAP_SCAN over each executable mapping found by the judgement, that none of their
//     pages became anonymous (code written through a descriptor of /proc/<pid>/mem, one its
//     user opened before the process made itself non-dumpable); the scan is left out for a
//     process closedSinceExec(), for which no such descriptor can exist;
//   - the number of threads (the link count of /proc/<pid>/task);
//   - no ptrace attachment anywhere since the judgement read the tracers: the kernel's
//     process events report every one (only root can attach to a judged process: it is not
//     dumpable and lives in the judge's user namespace), and any event sends the process
//     back to a full judgement. Where those events cannot be had (not root, another network
//     namespace, a kernel without them), or when useTracerEvents(false), the status file of
//     every thread seen, held open, is read instead: a thread that ended fails its read, and
//     each read shows the thread's tracer;
//   - the owner of /proc/<pid>/ns, by fstat of the directory held open: root while the
//     process is not dumpable (the kernel works it out at each fstat of that directory;
//     the files of /proc/<pid> keep the owner they had when last looked up);
//   - /proc/<pid>/statm: the size of the address space and of its code (a mapping added or
//     removed changes the size);
//   - the file /proc/<pid>/exe named at the judgement, held open: unchanged (size, change
//     times, by fstat; the link moves only with an exec, seen above, or the process's own
//     prctl).
// A false answer asks for a new judgement; nothing is decided from the cheap reads alone. A
// process with more than 16 threads, or a kernel without PAGEMAP_SCAN, is judged whole at
// every check.
// Not thread-safe: one watch is used under its owner's lock.
class GuestWatch {
 public:
  // `pidfd` is borrowed and must outlive the watch.
  GuestWatch(std::int32_t pid, int pidfd);
  ~GuestWatch();
  GuestWatch(const GuestWatch&) = delete;
  GuestWatch& operator=(const GuestWatch&) = delete;

  // kCodeSigningOk, kCodeSigningGuestUnprotected or kCodeSigningProcessGone.
  OSStatus judge(const struct stat& program);
  // True only when a judgement of a process that is not root held and nothing it read has
  // changed since. `program` is the file the process was judged to run.
  bool unchanged(const struct stat& program);

  struct State;

 private:
  const std::int32_t pid_;
  const int pidfd_;
  std::unique_ptr<State> state_;
};

// Whether the kernel has kept the address space of the process whose /proc/<pid>/status is
// `status` closed to its own user since the exec that made it: that exec changed its ids
// (set-user-ID or set-group-ID: effective ids differ from real ones), which makes the kernel
// mark the new address space non-dumpable before anyone can open it, unless `suidDumpable`
// (fs.suid_dumpable, -1 when unread) is 1. A process can only come to such ids without that
// exec through a capability, so any capability held (permitted or ambient) answers false. Then
// no descriptor of its memory opened by its user can exist: the checks after acceptance need
// not look for code written through one. (A process's own prctl can still make it dumpable;
// that is checked before every message.)
bool closedSinceExec(std::string_view status, int suidDumpable);

// Whether checks use the kernel's ptrace events when they can be had (the default) or read
// every thread's tracer; for tests of both ways.
void useTracerEvents(bool use);

// A judgement of its own (no watch kept). kCodeSigningOk, kCodeSigningGuestUnprotected or
// kCodeSigningProcessGone.
OSStatus checkGuestIntegrity(std::int32_t pid, int pidfd, const struct stat& program);

// True while the process behind `pidfd` has not ended (a pidfd polls readable once it has).
bool processAlive(int pidfd);

}  // namespace dravik::platform
