#include "QuellanServiceCore/SleepLease.h"

#include <cmath>
#include <exception>

namespace quellan {
namespace {

constexpr const char* kRemoving = "兼容组件正在移除，请重新安装后再试";
constexpr const char* kOpenTheLid = "请先打开电脑盖子";
constexpr const char* kAnotherSession = "另一个Quellan会话正在运行";
constexpr const char* kSleepTakenOver = "其他程序正在接管睡眠，请先关闭它的防睡眠功能";
constexpr const char* kNotConfirmed = "兼容组件未能确认睡眠设置，请稍后重试";
constexpr const char* kSessionEnded = "兼容组件会话已结束，请重新开启";
constexpr const char* kSettingChanged = "睡眠设置被其他程序更改，本次已结束";
constexpr const char* kSchemaMismatch = "兼容组件恢复记录版本不匹配，请联系支持";
constexpr const char* kRestoreUnconfirmed = "恢复尚未确认，正在重试；请保持开盖";

bool acceptedMinutes(std::int64_t minutes) {
  switch (minutes) {
    case 0:
    case 30:
    case 60:
    case 120:
    case 240:
    case 480:
      return true;
    default:
      return false;
  }
}

}  // namespace

SleepLease::SleepLease(SleepSetting& power, SleepJournalStore& journal)
    : power_(power), journal_(journal) {}

class SleepLease::Publisher {
 public:
  explicit Publisher(SleepLease& lease) : lease_(lease) {
    if (lease_.operationDepth_++ == 0) {
      lease_.published_.fetch_or(kUnderWay, std::memory_order_acq_rel);
    }
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher() {
    if (--lease_.operationDepth_ == 0) lease_.publish();
  }
  static constexpr std::uint8_t kUnderWay = 4;

 private:
  SleepLease& lease_;
};

void SleepLease::publish() {
  const auto bits = static_cast<std::uint8_t>((owner_ ? 1 : 0) | (recoveryPending_ ? 2 : 0));
  published_.store(bits, std::memory_order_release);
}

SleepLease::Published SleepLease::published() const {
  const std::uint8_t bits = published_.load(std::memory_order_acquire);
  return Published{(bits & 1) != 0, (bits & 2) != 0, (bits & Publisher::kUnderWay) != 0};
}

void SleepLease::endSession() {
  owner_.reset();
  deadline_.reset();
}

void SleepLease::restore() {
  std::optional<SleepJournal> record;
  std::exception_ptr loadError;
  try {
    record = journal_.load();
  } catch (...) {
    recoveryPending_ = true;
    if (!owed_) throw;
    loadError = std::current_exception();
  }
  if (owed_) {
    restoreOwed(record, loadError);
    return;
  }
  if (!record) {
    recoveryPending_ = false;
    return;
  }
  // From here on a failure keeps the journal and leaves the restoration owed.
  recoveryPending_ = true;
  if (record->schema != kJournalSchema) throw ServiceFailure(kSchemaMismatch);
  power_.write(record->originalDisabled);
  if (power_.read() != record->originalDisabled) throw ServiceFailure(kRestoreUnconfirmed);
  journal_.clear();
  recoveryPending_ = false;
}

void SleepLease::restoreOwed(const std::optional<SleepJournal>& record,
                             const std::exception_ptr& loadError) {
  // What this lease journalled is known in memory, so what is on disk now (gone, refused,
  // or another value) cannot change what is written back.
  recoveryPending_ = true;
  const bool original = *owed_;
  power_.write(original);
  if (power_.read() != original) throw ServiceFailure(kRestoreUnconfirmed);
  // The setting is back. A file the store refuses, or of an unknown version, is left where
  // it is and keeps the recovery pending, as any such file does.
  if (loadError) {
    owed_.reset();
    std::rethrow_exception(loadError);
  }
  if (record && record->schema != kJournalSchema) {
    owed_.reset();
    throw ServiceFailure(kSchemaMismatch);
  }
  // Only a cleared journal settles the debt: a record that disagrees must not be honoured
  // by a later restoration.
  journal_.clear();
  owed_.reset();
  recoveryPending_ = false;
}

void SleepLease::recover() {
  Publisher publisher(*this);
  endSession();
  restore();
}

void SleepLease::pauseAndRestore() {
  Publisher publisher(*this);
  paused_ = true;
  endSession();
  restore();
}

void SleepLease::begin(const Uuid& owner, std::int64_t minutes, double now, bool lidClosed) {
  Publisher publisher(*this);
  if (paused_) throw ServiceFailure(kRemoving);
  if (!acceptedMinutes(minutes) || !std::isfinite(now) || lidClosed) {
    throw ServiceFailure(kOpenTheLid);
  }
  if (owner_) throw ServiceFailure(kAnotherSession);

  // Settle a journal left by an earlier failure before writing a new one.
  restore();
  if (power_.read()) throw SleepTakenOver(kSleepTakenOver, power_.keptDisabledBy());
  try {
    journal_.save(SleepJournal(false));
  } catch (...) {
    // A failed save may still have left the record on disk (a rename that could not be
    // flushed); the next tick settles whatever is there.
    recoveryPending_ = true;
    throw;
  }
  owed_ = false;

  recoveryPending_ = true;
  try {
    power_.write(true);
    if (!power_.read()) throw ServiceFailure(kNotConfirmed);
  } catch (...) {
    // The caller needs the write's or the confirmation's error, not the cleanup's.
    try {
      restore();
    } catch (...) {
    }
    throw;
  }

  owner_ = owner;
  expiry_ = now + kLeaseSeconds;
  recoveryPending_ = false;
  deadline_ =
      minutes != 0 ? std::optional<double>(now + static_cast<double>(minutes) * 60) : std::nullopt;
  sawClosed_ = false;
}

void SleepLease::renew(const Uuid& owner, double now) {
  Publisher publisher(*this);
  const bool ownersSession = owner_ && *owner_ == owner;
  const bool accepted =
      ownersSession && std::isfinite(now) && now < expiry_ && (!deadline_ || now < *deadline_);
  if (accepted) {
    if (power_.read()) {
      expiry_ = now + kLeaseSeconds;
      return;
    }
    endSession();
    restore();
    throw ServiceFailure(kSettingChanged);
  }
  if (ownersSession) {
    endSession();
    restore();
  }
  throw ServiceFailure(kSessionEnded);
}

void SleepLease::end(const Uuid& owner) {
  Publisher publisher(*this);
  if (owner_ && *owner_ != owner) return;
  endSession();
  restore();
}

void SleepLease::tick(double now, std::optional<bool> lidClosed, bool safe) {
  Publisher publisher(*this);
  if (!owner_) {
    restore();
    return;
  }
  const bool continues = lidClosed.has_value() && safe && std::isfinite(now) && now < expiry_ &&
                         (!deadline_ || now < *deadline_);
  if (continues && (!sawClosed_ || *lidClosed)) {
    sawClosed_ = sawClosed_ || *lidClosed;
    return;
  }
  endSession();
  restore();
}

}  // namespace quellan
