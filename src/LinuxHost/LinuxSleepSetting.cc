/*
 * Keeps the machine awake through a lid closing by holding a logind block inhibitor lock, and
 * reports other processes' locks that do the same. write() takes or releases the lock, then polls
 * ListInhibitors until logind's list agrees, and gives the lock back if it never does. read()
 * checks that list against lock_. When the lock is not held, read() describes up to kLoggedHolders
 * other holders in keptDisabledBy_. Every public method holds mutex_, and failures are thrown as
 * quellan::ServiceFailure with one of the fixed texts.
 */
#include "LinuxHost/LinuxSleepSetting.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>

#include "QuellanServiceCore/ServiceFailure.h"

namespace dravik::platform::linuxhost {
namespace {

constexpr const char* kWho = "Quellan";
constexpr const char* kWhy = "Keeping the machine awake through one closing of the lid";
constexpr std::chrono::milliseconds kConfirmPoll{20};
// How much of another program's strings, and how many of its locks, the log takes.
constexpr std::size_t kLoggedBytes = 64;
constexpr std::size_t kLoggedHolders = 3;

// The texts the daemon's sleep setting reports on every platform.
const char* const kRejected = "系统拒绝兼容组件的睡眠设置";
const char* const kUnreadable = "无法读取系统睡眠设置，请稍后重试";
const char* const kUnconfirmed = "兼容组件未能确认睡眠设置，请稍后重试";

// Takes the first 64 bytes. It escapes a quote or backslash with a backslash, keeps other
// printable ASCII, and writes every other byte as \xNN, so a UTF-8 character becomes several hex
// escapes. It adds "..." when the text was cut.
std::string escaped(std::string_view text) {
  std::string out;
  const std::string_view kept = text.substr(0, kLoggedBytes);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      // Holds the four characters of "\xNN" plus the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  if (kept.size() < text.size()) out += "...";
  return out;
}

}  // namespace

std::string describeHolder(const Inhibitor& inhibitor) {
  return "\"" + escaped(inhibitor.who) + "\" (pid " + std::to_string(inhibitor.pid) + ", uid " +
         std::to_string(inhibitor.uid) + ", what \"" + escaped(inhibitor.what) + "\", mode " +
         escaped(inhibitor.mode) + ", why \"" + escaped(inhibitor.why) + "\")";
}

// A block lock naming sleep always counts. A lid lock counts unless it is a desktop's own lid
// lock, which only acts on the closing itself.
bool keepsAwakeWithLidClosed(const Inhibitor& inhibitor) {
  if (inhibitor.mode != "block") return false;
  if (inhibitor.names("sleep")) return true;
  return inhibitor.names("handle-lid-switch") && !inhibitor.isDesktopLidLock();
}

LinuxSleepSetting::LinuxSleepSetting() = default;

LinuxSleepSetting::~LinuxSleepSetting() = default;

// A match needs this process's pid, block mode and exactly kSleepLockWhat, so this process's other
// locks are not taken for the sleep lock.
bool LinuxSleepSetting::listsOurs(const std::vector<Inhibitor>& inhibitors) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return std::any_of(inhibitors.begin(), inhibitors.end(), [pid](const Inhibitor& inhibitor) {
    return inhibitor.pid == pid && inhibitor.mode == "block" && inhibitor.what == kSleepLockWhat;
  });
}

bool LinuxSleepSetting::read() {
  std::lock_guard lock(mutex_);
  keptDisabledBy_.clear();
  const auto inhibitors = bus_.listInhibitors();
  if (!inhibitors) throw quellan::ServiceFailure(kUnreadable);
  const bool listed = listsOurs(*inhibitors);
  // Either we hold a lock logind has lost, or logind lists one of ours we do not hold.
  if (listed != lock_.valid()) throw quellan::ServiceFailure(kUnconfirmed);
  if (lock_.valid()) return true;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::size_t holders = 0;
  for (const Inhibitor& inhibitor : *inhibitors) {
    if (inhibitor.pid == pid || !keepsAwakeWithLidClosed(inhibitor)) continue;
    // Holders past the limit are counted but not described. With 5 holders, 3 are described and ";
    // and 2 more" is appended.
    if (++holders > kLoggedHolders) continue;
    if (!keptDisabledBy_.empty()) keptDisabledBy_ += "; ";
    keptDisabledBy_ += describeHolder(inhibitor);
  }
  if (holders > kLoggedHolders) {
    keptDisabledBy_ += "; and " + std::to_string(holders - kLoggedHolders) + " more";
  }
  return holders > 0;
}

std::string LinuxSleepSetting::keptDisabledBy() {
  std::lock_guard lock(mutex_);
  return keptDisabledBy_;
}

void LinuxSleepSetting::write(bool disabled) {
  std::lock_guard lock(mutex_);
  // When the lock is already held and disabled is true, neither branch runs, and only the
  // confirmation follows.
  if (disabled && !lock_.valid()) {
    lock_ = bus_.inhibit(kSleepLockWhat, kWho, kWhy, "block");
    if (!lock_.valid()) throw quellan::ServiceFailure(kRejected);
  } else if (!disabled) {
    lock_.reset();
  }
  // Confirmation runs in both directions. After a release, the lock is already reset, so resetting
  // it again on failure leaves it released.
  try {
    confirm(disabled);
  } catch (...) {
    // An unconfirmed lock is not one to keep: give it back and report.
    lock_.reset();
    throw;
  }
}

void LinuxSleepSetting::confirm(bool held) {
  // Polls every 20 ms until kConfirmWindow ends. A list that cannot be read is simply tried again
  // until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kConfirmWindow;
  for (;;) {
    const auto inhibitors = bus_.listInhibitors();
    if (inhibitors && listsOurs(*inhibitors) == held) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw quellan::ServiceFailure(kUnconfirmed);
    }
    std::this_thread::sleep_for(kConfirmPoll);
  }
}

}  // namespace dravik::platform::linuxhost
