#include "CodeIdentity/GuestIntegrity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CodeIdentity/CodeSigningStatus.h"
#include "Platform/UniqueFd.h"

namespace dravik::platform {
namespace {

constexpr std::size_t kMaxStatusBytes = 64 * 1024;
// A signed client of ours maps a few hundred files at most (the Qt companion some 330
// mappings, 250 KiB of smaps); the bound keeps what one judgement holds small.
constexpr std::size_t kMaxMapsBytes = 2 * 1024 * 1024;
// A process with more threads than this is not judged (its threads are listed whole).
constexpr std::size_t kMaxThreads = 512;
// A watch holds one descriptor per thread; a process with more threads than this is judged
// whole at every check instead, so that the daemon's descriptors stay few (our clients have
// a handful of threads).
constexpr std::size_t kMaxWatchedThreads = 16;

thread_local GuestProblem tLastProblem = GuestProblem::kNone;

// PAGEMAP_SCAN (Linux 6.7): finds the pages of a range that fall in a category, here
// present or swapped pages that are not file pages (copies written over mapped code).
// Declared here as the kernel defines it, for C libraries whose headers predate it.
struct PageRegion {
  std::uint64_t start, end, categories;
};
struct PageScan {
  std::uint64_t size, flags, start, end, walkEnd, vec, vecLength, maxPages, categoryInverted,
      categoryMask, categoryAnyofMask, returnMask;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PageScan);
constexpr std::uint64_t kPageIsFile = 1 << 2;
constexpr std::uint64_t kPageIsPresent = 1 << 3;
constexpr std::uint64_t kPageIsSwapped = 1 << 4;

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

// One line of /proc/<pid>/maps: "start-end perms offset dev inode [path]". Sets `problem`
// when the mapping is refused for what it maps rather than for being unreadable.
bool mappingAllowed(int dirfd, std::string_view line, const struct stat& program,
                    GuestProblem* problem) {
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
  if (inode == 0) {
    if (path == "[vdso]" || path == "[vsyscall]") return true;
    *problem = GuestProblem::kAnonymousCode;
    return false;
  }
  // The file really mapped, whatever its path has become since.
  struct stat mapped;
  const std::string entry = "map_files/" + std::string(range);
  if (::fstatat(dirfd, entry.c_str(), &mapped, 0) != 0) return false;
  if (mapped.st_ino != inode) return false;
  if (mapped.st_dev == program.st_dev && mapped.st_ino == program.st_ino) return true;
  if (S_ISREG(mapped.st_mode) && mapped.st_uid == 0 && (mapped.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return true;
  *problem = GuestProblem::kForeignCode;
  return false;
}

bool sameRunningFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A whole file read again through a descriptor held open (proc files regenerate on each
// read from offset 0) into `buffer`, which keeps its size between reads (nothing is cleared);
// `contents` is what was read.
bool rereadHeld(int fd, std::string* buffer, std::size_t maxBytes, std::string_view* contents) {
  if (buffer->size() < maxBytes) buffer->resize(maxBytes);
  std::size_t have = 0;
  while (have < maxBytes) {
    const ssize_t n = ::pread(fd, buffer->data() + have, maxBytes - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  *contents = std::string_view(buffer->data(), have);
  return have < maxBytes;
}

// A short proc file read again through a descriptor held open, in one read: whole when it
// ends in a newline before `size` bytes (the kernel hands a file of one record over in one
// read, so no second read is needed to find its end).
bool rereadShort(int fd, char* buffer, std::size_t size, std::string_view* contents) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) >= size || buffer[n - 1] != '\n') return false;
  *contents = std::string_view(buffer, static_cast<std::size_t>(n));
  return true;
}

// Bytes of a status file read for its TracerPid line. The line comes early (after Name,
// Umask, State and five ids: under 200 bytes even for an escaped name); the kernel formats
// the whole file for any read, but copies out only this much and is not asked again for
// the end of the file.
constexpr std::size_t kStatusPrefix = 512;

// The tracer of one thread, from its status file held open; false when it cannot be read
// (the thread ended). Only whole lines of the prefix count; a prefix without the line
// (never seen) falls back to reading the file whole.
bool tracerOf(int statusFd, std::string* scratch, unsigned long* tracer) {
  char prefix[kStatusPrefix];
  ssize_t n;
  do {
    n = ::pread(statusFd, prefix, sizeof prefix, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view status(prefix, static_cast<std::size_t>(n));
  const std::size_t lastLine = status.rfind('\n');
  status = lastLine == std::string_view::npos ? std::string_view() : status.substr(0, lastLine + 1);
  std::string_view field = statusField(status, "TracerPid");
  if (field.empty()) {
    if (!rereadHeld(statusFd, scratch, kMaxStatusBytes, &status)) return false;
    field = statusField(status, "TracerPid");
  }
  *tracer = 1;
  return eachNumber(field, [&](unsigned long v) { *tracer = v; });
}

// "size resident shared text lib data dt" of statm: the size of the address space and of
// its code. The resident counts move all the time and are left out.
bool addressSpaceSizes(std::string_view statm, std::pair<unsigned long, unsigned long>* sizes) {
  unsigned long fields[4] = {0, 0, 0, 0};
  int at = 0;
  if (!eachNumber(statm.substr(0, statm.find('\n')),
                  [&](unsigned long v) {
                    if (at < 4) fields[at] = v;
                    ++at;
                  }) ||
      at < 4)
    return false;
  *sizes = {fields[0], fields[3]};
  return true;
}

bool sameNamespace(int dirfd, const char* name) {
  struct stat theirs, ours;
  const std::string own = std::string("/proc/self/") + name;
  return ::fstatat(dirfd, name, &theirs, 0) == 0 && ::stat(own.c_str(), &ours) == 0 &&
         theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// The thread ids listed in /proc/<pid>/task; false when it cannot be read or is too long.
bool listThreads(int dirfd, std::set<long>* tids) {
  tids->clear();
  const int fd = ::openat(dirfd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    long tid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    auto [rest, error] = std::from_chars(entry->d_name, end, tid);
    if (error != std::errc() || rest != end || tid <= 0) {
      ok = false;
      break;
    }
    tids->insert(tid);
    if (tids->size() > kMaxThreads) {
      ok = false;
      break;
    }
  }
  if (errno != 0) ok = false;
  ::closedir(listing);
  return ok && !tids->empty();
}

// The four ids of a status file's "Uid" or "Gid" line: real, effective, saved, file system.
bool statusIds(std::string_view status, std::string_view name, unsigned long (&ids)[4]) {
  int count = 0;
  return eachNumber(statusField(status, name),
                    [&](unsigned long id) {
                      if (count < 4) ids[count] = id;
                      ++count;
                    }) &&
         count == 4;
}

// fs.suid_dumpable (0, 1 or 2), or -1 when it cannot be read.
int suidDumpable() {
  UniqueFd fd(::open("/proc/sys/fs/suid_dumpable", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  char text[8];
  std::string_view value;
  if (!fd.valid() || !rereadShort(fd.get(), text, sizeof text, &value)) return -1;
  return value == "0\n" ? 0 : value == "1\n" ? 1 : value == "2\n" ? 2 : -1;
}

}  // namespace

bool closedSinceExec(std::string_view status, int suidDumpable) {
  if (suidDumpable != 0 && suidDumpable != 2) return false;
  unsigned long uids[4], gids[4];
  if (!statusIds(status, "Uid", uids) || !statusIds(status, "Gid", gids)) return false;
  // Real against effective: what the kernel compares when it sets up the new address space.
  if (uids[0] == uids[1] && gids[0] == gids[1]) return false;
  for (std::string_view set : {"CapPrm", "CapEff", "CapAmb"}) {
    std::string_view mask = statusField(status, set);
    while (!mask.empty() && (mask.front() == ' ' || mask.front() == '\t')) mask.remove_prefix(1);
    if (mask.empty() || mask.find_first_not_of('0') != std::string_view::npos) return false;
  }
  return true;
}

namespace {

// Every ptrace attachment and detachment on the machine, as the kernel's process events
// (the proc connector, root only, initial network namespace) report it: the kernel queues
// the event on this socket before the attaching call returns, and a filter on the socket
// lets no other event through. A watch takes the count of events seen before it reads the
// threads' tracers; any event since (for whatever process: they are rare), or events lost
// to a full socket buffer, sends it back to a full judgement. Where the socket cannot be
// had, each check reads every thread's tracer instead.
class TracerEvents {
 public:
  static TracerEvents& instance() {
    static TracerEvents events;
    return events;
  }

  bool available() const { return socket_.valid() && enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // The number of events seen so far, after taking those waiting.
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    drain();
    return count_;
  }

 private:
  TracerEvents() {
    // Only root may listen (and only root judges client processes); others do not try.
    if (::geteuid() != 0) return;
    UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!fd.valid()) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(std::uint32_t);
    const std::uint32_t listen = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &listen, sizeof listen);
    if (::send(fd.get(), request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len))
      return;
    // The kernel answers the request before send() returns, among whatever events it has
    // queued since the bind: a listener it refused (without CAP_NET_ADMIN) gets an error.
    if (!subscribed(fd.get())) return;
    // From now on only a message whose event is PROC_EVENT_PTRACE passes (loads are
    // big-endian); what came before is dropped.
    constexpr std::uint32_t kWhatOffset = NLMSG_HDRLEN + sizeof(cn_msg);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(proc_event::PROC_EVENT_PTRACE), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) return;
    alignas(nlmsghdr) char buffer[4096];
    while (::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == ENOBUFS ||
           errno == EINTR) {
    }
    socket_ = std::move(fd);
  }

  // Whether the acknowledgement of the subscription, among the messages waiting, says yes.
  static bool subscribed(int fd) {
    alignas(nlmsghdr) char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      if (n <= 0) return false;
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, n);
           header = NLMSG_NEXT(header, n)) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
        const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
        proc_event event;
        std::memcpy(&event, message->data, sizeof event);
        if (message->id.idx == CN_IDX_PROC && event.what == proc_event::PROC_EVENT_NONE)
          return event.event_data.ack.err == 0;
      }
    }
  }

  void drain() {
    alignas(nlmsghdr) char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        ++count_;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Events lost to a full buffer count as one more.
      if (n < 0 && errno == ENOBUFS) {
        ++count_;
        continue;
      }
      return;
    }
  }

  UniqueFd socket_;
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  std::uint64_t count_ = 0;  // guarded by mutex_
};

}  // namespace

void useTracerEvents(bool use) { TracerEvents::instance().setEnabled(use); }

struct GuestWatch::State {
  UniqueFd dir;
  UniqueFd task;     // /proc/<pid>/task: its link count follows the number of threads
  UniqueFd pagemap;  // tied to the address space judged
  UniqueFd statm;
  // /proc/<pid>/ns: its owner is worked out afresh at every fstat (root while the process
  // is not dumpable), unlike the files of the directory, whose owner is set at lookup.
  UniqueFd ns;
  // Tracer events seen before the threads' tracers were read, when the events are used.
  std::optional<std::uint64_t> tracerEvents;
  std::vector<UniqueFd> threads;  // each thread's status file
  nlink_t threadLinks = 0;
  std::pair<unsigned long, unsigned long> sizes;
  // The file /proc/<pid>/exe named at the judgement, held open: its fstat shows the same
  // inode's times and size as a lookup of the link would, without resolving the link. The
  // link itself moves only with an exec (a new address space: the pagemap read fails) or
  // with the process's own prctl(PR_SET_MM_EXE_FILE or PR_SET_MM_MAP), never from outside.
  UniqueFd exeFile;
  struct stat exe {};
  struct stat program {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> executable;  // ranges of code
  bool scanWorks = false;
  // No descriptor of its memory can have been opened by its user: see closedSinceExec().
  bool closedSinceExec = false;
  std::string scratch;
};

namespace {

// Whether any page of the executable ranges is anonymous, through the held pagemap. False
// in `ok` when the scan cannot be done (the address space is gone, or the kernel lacks
// PAGEMAP_SCAN).
bool codeWritten(GuestWatch::State& state, bool* ok) {
  *ok = false;
  for (const auto& [start, end] : state.executable) {
    PageRegion found[1];
    PageScan scan{};
    scan.size = sizeof scan;
    scan.start = start;
    scan.end = end;
    scan.vec = reinterpret_cast<std::uint64_t>(found);
    scan.vecLength = 1;
    scan.maxPages = 1;  // the first such page ends the walk
    scan.categoryInverted = kPageIsFile;
    scan.categoryMask = kPageIsFile;
    scan.categoryAnyofMask = kPageIsPresent | kPageIsSwapped;
    scan.returnMask = kPageIsFile | kPageIsPresent | kPageIsSwapped;
    const int n = ::ioctl(state.pagemap.get(), kPagemapScan, &scan);
    if (n < 0) return false;
    if (n > 0) {
      *ok = true;
      return true;
    }
  }
  *ok = true;
  return false;
}

OSStatus judgeProcess(std::int32_t pid, int pidfd, const struct stat& program,
                      GuestWatch::State& state, bool* watchable) {
  *watchable = false;
  GuestProblem& problem = tLastProblem;
  problem = GuestProblem::kNone;
  auto refusal = [&] {
    if (!processAlive(pidfd)) {
      problem = GuestProblem::kGone;
      return kCodeSigningProcessGone;
    }
    if (problem == GuestProblem::kNone) problem = GuestProblem::kUnreadable;
    return kCodeSigningGuestUnprotected;
  };
  auto refuse = [&](GuestProblem why) {
    problem = why;
    return refusal();
  };
  // Taken before any tracer is read: an attachment from now on shows as a new event.
  TracerEvents& events = TracerEvents::instance();
  state.tracerEvents.reset();
  if (events.available()) state.tracerEvents = events.count();
  const std::string path = "/proc/" + std::to_string(pid);
  state.dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!state.dir.valid()) return refusal();
  const int dir = state.dir.get();
  // Still alive after the open: the directory is this very process's, and reads through it
  // fail rather than answer for another once it ends.
  if (!processAlive(pidfd)) return refuse(GuestProblem::kGone);

  std::string status;
  if (!readEntry(dir, "status", kMaxStatusBytes, &status)) return refusal();
  unsigned long uids[4];
  if (!statusIds(status, "Uid", uids)) return refusal();
  const bool allRoot = uids[0] == 0 && uids[1] == 0 && uids[2] == 0 && uids[3] == 0;
  if (allRoot) return kCodeSigningOk;
  state.closedSinceExec = closedSinceExec(status, suidDumpable());

  // What the cheap checks compare against is taken before anything is judged, so a change
  // made while the judgement runs shows at the next check.
  constexpr int kHeld = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  state.pagemap.reset(::openat(dir, "pagemap", kHeld));
  state.statm.reset(::openat(dir, "statm", kHeld));
  state.task.reset(::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  state.ns.reset(::openat(dir, "ns", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // The one link followed: the kernel's own, to the file the process runs.
  state.exeFile.reset(::openat(dir, "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat taskStat;
  std::string_view statm;
  if (!state.pagemap.valid() || !state.statm.valid() || !state.task.valid() || !state.ns.valid() ||
      !state.exeFile.valid() || ::fstat(state.task.get(), &taskStat) != 0 ||
      !rereadHeld(state.statm.get(), &state.scratch, 4096, &statm) ||
      !addressSpaceSizes(statm, &state.sizes) || ::fstat(state.exeFile.get(), &state.exe) != 0) {
    return refusal();
  }
  state.threadLinks = taskStat.st_nlink;
  state.program = program;
  // The process runs the file that was checked (it did not exec in between).
  if (state.exe.st_dev != program.st_dev || state.exe.st_ino != program.st_ino)
    return refuse(GuestProblem::kForeignCode);

  // Another user namespace's owner may trace the process whatever its dumpable flag says;
  // another pid namespace means one of those, or a pid that names someone else here.
  if (!sameNamespace(dir, "ns/user") || !sameNamespace(dir, "ns/pid"))
    return refuse(GuestProblem::kOtherNamespace);

  unsigned long tracer = 1;
  if (!eachNumber(statusField(status, "TracerPid"), [&](unsigned long value) { tracer = value; }))
    return refusal();
  if (tracer != 0) return refuse(GuestProblem::kTracedThread);

  // The files of a dumpable process's /proc directory belong to its own user; a
  // non-dumpable one's to root (the directory itself always shows the process's uid).
  struct stat self;
  if (::fstatat(dir, "status", &self, AT_SYMLINK_NOFOLLOW) != 0) return refusal();
  if (self.st_uid != 0) return refuse(GuestProblem::kDumpable);

  // Every thread, listed until two listings agree (a thread started while they were read
  // is then among them). Each thread's status file stays open for the cheap checks.
  std::set<long> tids;
  bool settled = false;
  for (int round = 0; round < 16 && !settled; ++round) {
    if (!listThreads(dir, &tids)) return refusal();
    state.threads.clear();
    bool vanished = false;
    for (long tid : tids) {
      const std::string name = "task/" + std::to_string(tid) + "/status";
      UniqueFd fd(::openat(dir, name.c_str(), kHeld));
      unsigned long threadTracer = 1;
      if (!fd.valid() || !tracerOf(fd.get(), &state.scratch, &threadTracer)) {
        vanished = true;
        break;
      }
      if (threadTracer != 0) return refuse(GuestProblem::kTracedThread);
      if (tids.size() <= kMaxWatchedThreads) state.threads.push_back(std::move(fd));
    }
    if (vanished) continue;
    std::set<long> again;
    if (!listThreads(dir, &again)) return refusal();
    settled = again == tids;
  }
  if (!settled) return refusal();

  // smaps: each mapping's maps line, then "Name: value" lines. An executable mapping with
  // anonymous pages had its code written after it was mapped (through /proc/<pid>/mem or
  // a debugger), which no program of ours does.
  std::string smaps;
  if (!readEntry(dir, "smaps", kMaxMapsBytes, &smaps)) return refusal();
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
      if (executable && patched) return refuse(GuestProblem::kPatchedCode);
      continue;
    }
    sawMapping = true;
    if (!mappingAllowed(dir, line, program, &problem)) return refusal();
    const std::size_t permsAt = line.find(' ');
    executable =
        permsAt != std::string_view::npos && line.size() > permsAt + 3 && line[permsAt + 3] == 'x';
    // [vsyscall] lies outside the process's address space (the kernel's own page, which
    // cannot be written through /proc/<pid>/mem); the scan covers the rest.
    if (executable && !line.ends_with("[vsyscall]")) {
      const std::string_view range = line.substr(0, permsAt);
      const std::size_t dash = range.find('-');
      std::uint64_t start = 0, finish = 0;
      if (dash == std::string_view::npos ||
          std::from_chars(range.data(), range.data() + dash, start, 16).ec != std::errc() ||
          std::from_chars(range.data() + dash + 1, range.data() + range.size(), finish, 16).ec !=
              std::errc())
        return refusal();
      state.executable.emplace_back(start, finish);
    }
  }
  if (!sawMapping) return refusal();
  bool scanned = false;
  const bool written = codeWritten(state, &scanned);
  if (scanned && written) return refuse(GuestProblem::kPatchedCode);
  state.scanWorks = scanned;
  if (!processAlive(pidfd)) return refuse(GuestProblem::kGone);
  *watchable = state.threads.size() == tids.size();
  return kCodeSigningOk;
}

}  // namespace

const char* guestProblemName(GuestProblem problem) {
  switch (problem) {
    case GuestProblem::kNone:
      return "none";
    case GuestProblem::kGone:
      return "process gone";
    case GuestProblem::kUnreadable:
      return "unreadable process state";
    case GuestProblem::kOtherNamespace:
      return "other namespace";
    case GuestProblem::kDumpable:
      return "dumpable";
    case GuestProblem::kTracedThread:
      return "traced thread";
    case GuestProblem::kForeignCode:
      return "foreign code";
    case GuestProblem::kAnonymousCode:
      return "anonymous code";
    case GuestProblem::kPatchedCode:
      return "patched code";
  }
  return "unknown";
}

GuestProblem lastGuestProblem() { return tLastProblem; }

GuestWatch::GuestWatch(std::int32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
GuestWatch::~GuestWatch() = default;

OSStatus GuestWatch::judge(const struct stat& program) {
  state_.reset();
  auto fresh = std::make_unique<State>();
  bool watchable = false;
  const OSStatus status = judgeProcess(pid_, pidfd_, program, *fresh, &watchable);
  if (status == kCodeSigningOk && watchable && fresh->scanWorks) state_ = std::move(fresh);
  return status;
}

bool GuestWatch::unchanged(const struct stat& program) {
  if (!state_) return false;
  State& s = *state_;
  if (!sameRunningFile(program, s.program)) return false;
  // The judged address space still stands (it is gone once the process exec'ed, or ended)
  // and no page of its code was written since.
  std::uint64_t entry = 0;
  if (::pread(s.pagemap.get(), &entry, sizeof entry, 0) != static_cast<ssize_t>(sizeof entry))
    return false;
  if (!s.closedSinceExec) {
    bool scanned = false;
    if (codeWritten(s, &scanned) || !scanned) return false;
  }
  struct stat st;
  if (::fstat(s.task.get(), &st) != 0 || st.st_nlink != s.threadLinks) return false;
  // Not dumpable: the owner of its ns directory is root.
  if (::fstat(s.ns.get(), &st) != 0 || st.st_uid != 0) return false;
  TracerEvents& events = TracerEvents::instance();
  if (s.tracerEvents && events.available()) {
    // No one attached to any process since the tracers were read.
    if (events.count() != *s.tracerEvents) return false;
  } else {
    for (const UniqueFd& thread : s.threads) {
      unsigned long tracer = 1;
      if (!tracerOf(thread.get(), &s.scratch, &tracer) || tracer != 0) return false;
    }
  }
  std::pair<unsigned long, unsigned long> sizes;
  std::string_view statm;
  char statmText[256];
  if (!rereadShort(s.statm.get(), statmText, sizeof statmText, &statm) ||
      !addressSpaceSizes(statm, &sizes) || sizes != s.sizes)
    return false;
  if (::fstat(s.exeFile.get(), &st) != 0 || !sameRunningFile(st, s.exe)) return false;
  return processAlive(pidfd_);
}

OSStatus checkGuestIntegrity(std::int32_t pid, int pidfd, const struct stat& program) {
  GuestWatch::State state;
  bool watchable = false;
  return judgeProcess(pid, pidfd, program, state, &watchable);
}

bool processAlive(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  while (true) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

}  // namespace dravik::platform
