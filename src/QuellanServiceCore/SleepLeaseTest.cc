/*
 * Tests SleepLease against in-memory fakes of the sleep setting and the journal store, with no
 * clock and no real disk. The fixture routes both fakes into one shared log, so a test can assert
 * the exact interleaving of setting and store calls that an operation makes. Each test drives the
 * lease through its public operations only. It then checks four things: active(),
 * recoveryPending(), the value the fake setting holds, and the record the fake store holds.
 * Failure and misreport switches on the fakes inject errors at chosen calls; failureOf turns a
 * ServiceFailure into its message so it can be compared with the lease's texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "QuellanServiceCore/Fakes/FakeJournalStore.h"
#include "QuellanServiceCore/Fakes/FakeSleepSetting.h"
#include "QuellanServiceCore/SleepLease.h"

namespace quellan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used to check that every operation treats a non-finite `now` as a reason to refuse or to end.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same texts, character for character, as the constants in SleepLease.cc; tests compare what() by
// equality, so a message changed there must be changed here too.
const char* const kRemoving = "兼容组件正在移除，请重新安装后再试";
const char* const kOpenTheLid = "请先打开电脑盖子";
const char* const kAnotherSession = "另一个Quellan会话正在运行";
const char* const kSleepTakenOver = "其他程序正在接管睡眠，请先关闭它的防睡眠功能";
const char* const kNotConfirmed = "兼容组件未能确认睡眠设置，请稍后重试";
const char* const kSessionEnded = "兼容组件会话已结束，请重新开启";
const char* const kSettingChanged = "睡眠设置被其他程序更改，本次已结束";
const char* const kSchemaMismatch = "兼容组件恢复记录版本不匹配，请联系支持";
const char* const kRestoreUnconfirmed = "恢复尚未确认，正在重试；请保持开盖";

// The message of the ServiceFailure `action` throws; "" when it does not throw one.
std::string failureOf(const std::function<void()>& action) {
  // Only ServiceFailure (and SleepTakenOver, which derives from it) is caught; any other exception
  // leaves failureOf and fails the test unless the caller expects it. An expected "" therefore
  // means the action returned normally.
  try {
    action();
  } catch (const ServiceFailure& failure) {
    return failure.what();
  }
  return "";
}

class SleepLeaseTest : public ::testing::Test {
 protected:
  // Both fakes append to the same vector in call order, so one log shows whether the journal was
  // saved before the setting was written.
  SleepLeaseTest() {
    setting.alsoRecordInto(&log);
    journal.alsoRecordInto(&log);
  }

  // Begins a session for `alice` and forgets the calls that took.
  void beginSession(std::int64_t minutes = 0, double now = 0) {
    // The ASSERT only returns from this helper, not from the test, so a failed begin here is
    // reported and the test goes on with the session missing.
    lease.begin(alice, minutes, now, false);
    ASSERT_TRUE(lease.active());
    log.clear();
  }

  // Renews every 20 seconds from `from` while the next renewal stays before `until`.
  void renewUntil(double from, double until) {
    // Each renewal at t moves the expiry to t + 30, beyond the next renewal at t + 20. For
    // example, from 1020 until 2790 the last renewal is at 2780, leaving the expiry at 2810.
    for (double t = from; t < until; t += 20) lease.renew(alice, t);
  }

  // Expects the state of a session that ended with a completed restoration.
  void expectRestored() {
    // The setting starts false in every test that uses this, so false here means the journalled
    // original was written back; the cleared record shows that the journal was deleted only after
    // the confirming read.
    EXPECT_FALSE(lease.active());
    EXPECT_FALSE(lease.recoveryPending());
    EXPECT_FALSE(setting.value());
    EXPECT_EQ(journal.record(), std::nullopt);
  }

  // Declared before the fakes and the lease, because members are built in declaration order: the
  // fakes exist before the lease binds to them and outlive it on destruction.
  std::vector<std::string> log;
  FakeSleepSetting setting;
  FakeJournalStore journal;
  SleepLease lease{setting, journal};
  const Uuid alice = Uuid::random();
  const Uuid bob = Uuid::random();
};

// begin on an idle lease: restore() loads (nothing there), the sleep check reads, the journal is
// saved, sleep is disabled, and a second read confirms it.
const std::vector<std::string> kBeginCalls = {"load", "read", "save(1,false)", "write(true)",
                                              "read"};
// A completed restoration of a journal holding false: load, write back, confirm by reading, then
// delete.
const std::vector<std::string> kRestoreCalls = {"load", "write(false)", "read", "clear"};

TEST_F(SleepLeaseTest, StartsIdleWithoutTouchingAnything) {
  EXPECT_FALSE(lease.active());
  EXPECT_FALSE(lease.recoveryPending());
  EXPECT_THAT(log, IsEmpty());
}

// With no record, restore() returns right after load and leaves recoveryPending false.
TEST_F(SleepLeaseTest, RecoverWithoutJournalOnlyLoads) {
  lease.recover();
  EXPECT_THAT(log, ElementsAre("load"));
  EXPECT_FALSE(lease.recoveryPending());
}

TEST_F(SleepLeaseTest, RecoverWritesTheJournalledValueBackConfirmsAndClears) {
  // Both originals are tried; the setting is set to the opposite each time so that the write back
  // is visible in the held value.
  for (bool original : {false, true}) {
    SCOPED_TRACE(original);
    log.clear();
    setting.setValue(!original);
    journal.setRecord(SleepJournal(original));
    lease.recover();
    EXPECT_THAT(log,
                ElementsAre("load", original ? "write(true)" : "write(false)", "read", "clear"));
    EXPECT_EQ(setting.value(), original);
    EXPECT_EQ(journal.record(), std::nullopt);
    EXPECT_FALSE(lease.recoveryPending());
  }
}

TEST_F(SleepLeaseTest, BeginJournalsBeforeDisablingAndConfirms) {
  // minutes 30 at now 5 sets a deadline of 5 + 30 * 60 = 1805 and an expiry of 35.
  lease.begin(alice, 30, 5, false);
  EXPECT_EQ(log, kBeginCalls);
  EXPECT_TRUE(lease.active());
  EXPECT_FALSE(lease.recoveryPending());
  EXPECT_TRUE(setting.value());
  EXPECT_EQ(journal.record(), SleepJournal(1, false));
}

TEST_F(SleepLeaseTest, BeginRefusesBadArgumentsWithTheLidMessage) {
  struct Case {
    std::int64_t minutes;
    double now;
    bool lidClosed;
  };
  // Each case fails the single combined check: 45, -30, 1000 and 1 are not in the accepted set;
  // ±inf and NaN are not finite; the last two have the lid closed even though their minutes are
  // accepted.
  const Case cases[] = {{45, 0, false},    {-30, 0, false},  {1000, 0, false},
                        {1, 0, false},     {0, kInf, false}, {0, -kInf, false},
                        {30, kNaN, false}, {0, 0, true},     {480, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minutes << " " << c.now << " " << c.lidClosed);
    EXPECT_EQ(failureOf([&] { lease.begin(alice, c.minutes, c.now, c.lidClosed); }), kOpenTheLid);
  }
  // The checks run before restore(), so refused arguments touch neither the store nor the setting.
  EXPECT_THAT(log, IsEmpty());
  EXPECT_FALSE(lease.active());
}

TEST_F(SleepLeaseTest, BeginChecksComeInOrder) {
  beginSession();
  // A running session with bad arguments: the argument check comes first.
  EXPECT_EQ(failureOf([&] { lease.begin(bob, 45, 1, false); }), kOpenTheLid);
  // The owner check comes after the argument check; it refuses the running owner as well, so begin
  // never acts as a renewal.
  EXPECT_EQ(failureOf([&] { lease.begin(bob, 30, 1, false); }), kAnotherSession);
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 30, 1, false); }), kAnotherSession);
  EXPECT_THAT(log, IsEmpty());
  EXPECT_TRUE(lease.active());

  // pauseAndRestore sets the latch before ending the session and restoring, so the later begin
  // fails on the latch alone.
  lease.pauseAndRestore();
  log.clear();
  // Paused comes before everything else.
  EXPECT_EQ(failureOf([&] { lease.begin(bob, 45, kNaN, true); }), kRemoving);
  EXPECT_THAT(log, IsEmpty());
}

TEST_F(SleepLeaseTest, BeginSetsTheDeadlineFromTheMinutes) {
  // The lease is reused across iterations; each one ends through the tick at the deadline, so the
  // next begin finds no owner and no journal.
  for (std::int64_t minutes : {30, 60, 120, 240, 480}) {
    SCOPED_TRACE(minutes);
    const double start = 1000;
    const double deadline = start + static_cast<double>(minutes) * 60;
    lease.begin(alice, minutes, start, false);
    // For 30 minutes: deadline 2800, renewals up to 2780 leave the expiry at 2810, so the tick at
    // 2799.999 keeps the session and the tick at 2800 ends it on the deadline alone.
    renewUntil(start + 20, deadline - 10);
    lease.tick(deadline - 0.001, false, true);
    EXPECT_TRUE(lease.active());
    lease.tick(deadline, false, true);
    EXPECT_FALSE(lease.active());
    expectRestored();
  }
}

TEST_F(SleepLeaseTest, BeginWithZeroMinutesHasNoDeadline) {
  beginSession(0, 0);
  // 480 * 60 * 4 = 115200 seconds, four times the longest limit. The last renewal is at 115180, so
  // the expiry is 115210 and only a deadline could end the session at 115200.
  renewUntil(20, 480 * 60 * 4);
  lease.tick(480 * 60 * 4, false, true);
  EXPECT_TRUE(lease.active());
}

TEST_F(SleepLeaseTest, BeginRefusesWhenSleepIsAlreadyDisabled) {
  setting.setValue(true);
  // restore() found no journal, and the read reports true, so begin throws before saving; nothing
  // is owed and no recovery is pending.
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 0, false); }), kSleepTakenOver);
  EXPECT_THAT(log, ElementsAre("load", "read"));
  EXPECT_FALSE(lease.active());
  EXPECT_FALSE(lease.recoveryPending());
  EXPECT_EQ(journal.record(), std::nullopt);
  EXPECT_TRUE(setting.value());
}

TEST_F(SleepLeaseTest, BeginSettlesAnEarlierJournalFirst) {
  setting.setValue(true);
  journal.setRecord(SleepJournal(false));
  lease.begin(alice, 0, 0, false);
  // The first four calls are restore() settling the old journal; begin's own sleep check then
  // reads false and the normal begin sequence follows.
  EXPECT_THAT(log, ElementsAre("load", "write(false)", "read", "clear", "read", "save(1,false)",
                               "write(true)", "read"));
  EXPECT_TRUE(lease.active());
}

TEST_F(SleepLeaseTest, BeginFailsWithTheEarlierJournalsRestorationError) {
  setting.setValue(true);
  setting.ignoreWrites();
  journal.setRecord(SleepJournal(false));
  // With writes ignored, the held true survives write(false), the confirming read returns true,
  // and restore() throws before begin reaches its own sleep check; the old journal stays.
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 0, false); }), kRestoreUnconfirmed);
  EXPECT_THAT(log, ElementsAre("load", "write(false)", "read"));
  EXPECT_FALSE(lease.active());
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_EQ(journal.record(), SleepJournal(false));
}

TEST_F(SleepLeaseTest, BeginUnconfirmedRestoresAndReportsIt) {
  setting.misreportReads(false);  // the write lands but never reads back
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 0, false); }), kNotConfirmed);
  // The confirming read returns false, so begin throws kNotConfirmed. Its cleanup restore finds
  // the owed false, writes it, reads false as written, and clears, so the state ends idle with
  // nothing pending.
  EXPECT_THAT(log, ElementsAre("load", "read", "save(1,false)", "write(true)", "read", "load",
                               "write(false)", "read", "clear"));
  EXPECT_FALSE(lease.active());
  expectRestored();
}

TEST_F(SleepLeaseTest, BeginWriteErrorPassesThroughAfterRestoring) {
  // Only the first write fails, so the cleanup's write(false) goes through; the log shows no read
  // after write(true) because the write itself threw.
  setting.failNextWrite(std::system_error(EPERM, std::generic_category()));
  try {
    lease.begin(alice, 0, 0, false);
    FAIL() << "begin succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPERM);
  }
  EXPECT_THAT(log, ElementsAre("load", "read", "save(1,false)", "write(true)", "load",
                               "write(false)", "read", "clear"));
  expectRestored();
}

TEST_F(SleepLeaseTest, BeginConfirmationReadErrorPassesThroughAfterRestoring) {
  // Fails only the read that confirms the write.
  class FailingConfirmation : public FakeSleepSetting {
   public:
    // Throws whenever the held value is true: the sleep check before the write reads false and
    // passes, and the confirmation after write(true) throws.
    bool read() override {
      if (value()) throw std::runtime_error("tool timed out");
      return FakeSleepSetting::read();
    }
  } failing;
  FakeJournalStore store;
  SleepLease local(failing, store);
  EXPECT_THROW(local.begin(alice, 0, 0, false), std::runtime_error);
  EXPECT_FALSE(local.active());
  EXPECT_THAT(failing.calls(), ElementsAre("read", "write(true)", "write(false)", "read"));
  // The second load is the cleanup restore; it succeeds, so the confirmation's runtime_error is
  // what reaches the caller.
  EXPECT_THAT(store.calls(), ElementsAre("load", "save(1,false)", "load", "clear"));
  EXPECT_FALSE(local.recoveryPending());
}

TEST_F(SleepLeaseTest, BeginKeepsItsOwnErrorWhenTheCleanupFailsToo) {
  // The ignored write(true) makes the confirmation fail. The cleanup then reads false, which
  // matches the owed value, but its clear throws. That error is swallowed so kNotConfirmed reaches
  // the caller, and the journal stays with recovery pending.
  setting.ignoreWrites();
  journal.failEveryClear(std::runtime_error("disk gone"));
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 0, false); }), kNotConfirmed);
  EXPECT_FALSE(lease.active());
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_EQ(journal.record(), SleepJournal(false));
}

TEST_F(SleepLeaseTest, BeginSaveErrorLeavesTheSettingAlone) {
  journal.failNextSave(std::system_error(ENOSPC, std::generic_category()));
  try {
    lease.begin(alice, 0, 0, false);
    FAIL() << "begin succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
  // The save threw before anything was owed, so no write happened and there is no cleanup restore.
  EXPECT_THAT(log, ElementsAre("load", "read", "save(1,false)"));
  EXPECT_FALSE(lease.active());
  EXPECT_FALSE(setting.value());
  // The store cannot say whether a record reached the disk, so the next tick looks.
  EXPECT_TRUE(lease.recoveryPending());
  log.clear();
  lease.tick(1, false, true);
  // With nothing owed and no owner, the tick runs a plain restore; the store holds no record, so
  // one load settles the pending flag.
  EXPECT_THAT(log, ElementsAre("load"));
  EXPECT_FALSE(lease.recoveryPending());
}

// A save whose rename went through but whose directory flush failed: the record is on disk
// although save() failed.
TEST_F(SleepLeaseTest, BeginSaveErrorAfterTheRecordLandedIsSettledByTheNextTick) {
  class LandsThenFails : public FakeJournalStore {
   public:
    // Stores the record first, then throws, so begin's catch sees a failure although the journal
    // is on disk.
    void save(const SleepJournal& record) override {
      FakeJournalStore::save(record);
      throw std::runtime_error("directory flush failed");
    }
  } store;
  SleepLease local(setting, store);
  EXPECT_THROW(local.begin(alice, 0, 0, false), std::runtime_error);
  EXPECT_EQ(store.record(), SleepJournal(false));
  EXPECT_TRUE(local.recoveryPending()) << "a journal on disk with nothing pending";
  // The tick finds the record, writes false, confirms it, and clears it.
  local.tick(1, false, true);
  EXPECT_EQ(store.record(), std::nullopt);
  EXPECT_FALSE(local.recoveryPending());
  EXPECT_FALSE(setting.value());
}

TEST_F(SleepLeaseTest, AcceptedRenewReadsAndMovesTheExpiry) {
  // begin at 90 gives an expiry of 120; the renewal at 100 moves it to 130, which the ticks at
  // 129.999 and 130 bracket.
  beginSession(0, 90);
  lease.renew(alice, 100);
  EXPECT_THAT(log, ElementsAre("read"));
  lease.tick(129.999, false, true);
  EXPECT_TRUE(lease.active());
  lease.tick(130, false, true);
  EXPECT_FALSE(lease.active());
}

TEST_F(SleepLeaseTest, RenewAtTheExpiryOrTheDeadlineEndsTheSession) {
  beginSession(0, 0);
  // renew at exactly the expiry fails now < expiry, and because the caller owns the session, it
  // restores before throwing.
  EXPECT_EQ(failureOf([&] { lease.renew(alice, 30); }), kSessionEnded);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();

  beginSession(30, 0);
  // The renewals end at 1780 with the expiry at 1810, so the renewal at 1800 is refused by the
  // 30-minute deadline alone.
  renewUntil(20, 1800 - 10);
  log.clear();
  EXPECT_EQ(failureOf([&] { lease.renew(alice, 1800); }), kSessionEnded);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();

  beginSession(0, 0);
  EXPECT_EQ(failureOf([&] { lease.renew(alice, kNaN); }), kSessionEnded);
  expectRestored();
}

TEST_F(SleepLeaseTest, RenewByAnotherOwnerOrWithoutSessionChangesNothing) {
  beginSession(0, 0);
  // bob does not own the session, so no restore runs and alice's session keeps its expiry of 30,
  // which the renewal at 20 is still inside.
  EXPECT_EQ(failureOf([&] { lease.renew(bob, 10); }), kSessionEnded);
  EXPECT_THAT(log, IsEmpty());
  EXPECT_TRUE(lease.active());
  lease.renew(alice, 20);

  lease.end(alice);
  journal.setRecord(SleepJournal(false));  // a renew never settles a journal
  log.clear();
  EXPECT_EQ(failureOf([&] { lease.renew(alice, 25); }), kSessionEnded);
  EXPECT_THAT(log, IsEmpty());
}

// A renewal that finds sleep enabled restores first and only then throws, so the lease never
// reports a setting change while still holding its journal.
TEST_F(SleepLeaseTest, RenewThatFindsSleepEnabledEndsAndRestores) {
  beginSession();
  setting.setValue(false);  // another program turned sleep back on
  EXPECT_EQ(failureOf([&] { lease.renew(alice, 10); }), kSettingChanged);
  EXPECT_THAT(log, ElementsAre("read", "load", "write(false)", "read", "clear"));
  expectRestored();
}

TEST_F(SleepLeaseTest, RenewReportsTheRestorationErrorInsteadOfItsOwn) {
  beginSession();
  setting.setValue(false);
  // The load fails while a value is owed, so the owed false is still written and confirmed. The
  // load's error is then rethrown instead of kSettingChanged, and the journal it could not read
  // keeps the recovery pending.
  journal.failNextLoad(std::runtime_error("load failed"));
  EXPECT_THROW(lease.renew(alice, 10), std::runtime_error);
  EXPECT_FALSE(lease.active());
  EXPECT_TRUE(lease.recoveryPending());

  // Nothing is owed any more, so recover() takes the record path and clears the journal left by
  // the failed load.
  lease.recover();
  beginSession();
  setting.failEveryWrite(std::runtime_error("write failed"));
  // beginSession() started at 0, so 40 is past the expiry of 30. This renewal takes the lapsed
  // path, and its restoration's write throws.
  EXPECT_THROW(lease.renew(alice, 40), std::runtime_error);
  EXPECT_FALSE(lease.active());
  EXPECT_TRUE(lease.recoveryPending());
}

TEST_F(SleepLeaseTest, RenewReadErrorKeepsTheSessionAsItWas) {
  beginSession(0, 0);
  setting.failNextRead(std::runtime_error("tool failed"));
  // The read throws before the expiry is moved, so the exception leaves the session running with
  // its old expiry.
  EXPECT_THROW(lease.renew(alice, 10), std::runtime_error);
  EXPECT_TRUE(lease.active());
  EXPECT_THAT(log, ElementsAre("read"));
  // Not extended: the lease still lapses at 30.
  lease.tick(30, false, true);
  EXPECT_FALSE(lease.active());
}

TEST_F(SleepLeaseTest, EndByTheOwnerRestores) {
  beginSession();
  lease.end(alice);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();
}

TEST_F(SleepLeaseTest, EndByAnotherOwnerDoesNothing) {
  beginSession();
  lease.end(bob);
  EXPECT_THAT(log, IsEmpty());
  EXPECT_TRUE(lease.active());
}

TEST_F(SleepLeaseTest, EndWithoutSessionSettlesARecovery) {
  // With no session the owner check is skipped, so any caller's end runs restore(); with no record
  // that is just one load.
  lease.end(bob);
  EXPECT_THAT(log, ElementsAre("load"));

  setting.setValue(true);
  journal.setRecord(SleepJournal(false));
  log.clear();
  lease.end(bob);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();
}

TEST_F(SleepLeaseTest, TickEndsOnTheFirstOpenAfterAClose) {
  beginSession();
  const bool lid[] = {false, false, true, true, false};
  // The first closed tick sets sawClosed_, a later closed tick keeps it, and only the first open
  // tick after that ends the session.
  for (int i = 0; i < 4; ++i) {
    lease.tick(i + 1, lid[i], true);
    EXPECT_TRUE(lease.active()) << "tick " << i + 1;
  }
  EXPECT_THAT(log, IsEmpty());  // ticks that keep a session read nothing
  lease.tick(5, lid[4], true);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();
}

TEST_F(SleepLeaseTest, TickNeverSeesACloseBetweenTwoTicks) {
  beginSession();
  // Only open readings arrive, so sawClosed_ stays false and open ticks keep the session.
  lease.tick(1, false, true);
  lease.tick(2, false, true);
  EXPECT_TRUE(lease.active());
}

TEST_F(SleepLeaseTest, TickEndsOnAnyReasonToStop) {
  struct Case {
    const char* name;
    double now;
    std::optional<bool> lidClosed;
    bool safe;
  };
  const Case cases[] = {
      {"lid unreadable", 1, std::nullopt, true}, {"unsafe", 1, true, false},
      {"now not a number", kNaN, true, true},    {"now infinite", kInf, true, true},
      {"lease lapsed", 30, true, true},          {"deadline reached", 29.5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deadline only matters for the last case: begin at -1770 so that it falls at 30 - 0.5.
    if (std::string(c.name) == "deadline reached") {
      // With a 30-minute limit this start puts the deadline 1800 seconds later, at 29.5.
      lease.begin(alice, 30, -1770.5, false);
      renewUntil(-1760, 20);  // last renewal at 0: expiry 30
    } else {
      // Begins at 0, so the expiry is 30: the "lease lapsed" tick at 30 fails now < expiry, and
      // every other case ends for its own reason long before that.
      lease.begin(alice, 0, 0, false);
    }
    log.clear();
    lease.tick(c.now, c.lidClosed, c.safe);
    EXPECT_EQ(log, kRestoreCalls);
    expectRestored();
  }
}

// What the lease publishes for other threads is the state each operation ends in, whether
// it returns or throws.
TEST_F(SleepLeaseTest, EveryOperationPublishesTheStateItEndsIn) {
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // All steps share one lease and run in this order, so each step starts from the state the
  // previous one left. For example, "tick that confirms" has no owner and retries the restoration
  // owed since "end, unconfirmed".
  const Step steps[] = {
      {"begin", [&] { lease.begin(alice, 0, 0, false); }},
      {"renew", [&] { lease.renew(alice, 10); }},
      {"tick that keeps it", [&] { lease.tick(11, false, true); }},
      {"end, unconfirmed",
       [&] {
         setting.ignoreWrites();
         lease.end(alice);
       }},
      {"tick that confirms",
       [&] {
         setting.ignoreWrites(false);
         lease.tick(12, std::nullopt, false);
       }},
      {"begin again", [&] { lease.begin(bob, 30, 13, false); }},
      {"renew by another", [&] { lease.renew(alice, 14); }},
      {"tick that ends it", [&] { lease.tick(15, std::nullopt, true); }},
      {"recover, unconfirmed",
       [&] {
         journal.setRecord(SleepJournal(false));
         setting.setValue(true);
         setting.ignoreWrites();
         lease.recover();
       }},
      {"pause",
       [&] {
         setting.ignoreWrites(false);
         lease.pauseAndRestore();
       }},
  };
  const SleepLease::Published initial = lease.published();
  EXPECT_FALSE(initial.active);
  EXPECT_FALSE(initial.recoveryPending);
  bool sawActive = false;
  bool sawPending = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    try {
      // Errors are swallowed so the published state can be checked after throwing steps too, which
      // shows the Publisher's destructor runs on unwinding.
      step.run();
    } catch (const std::exception&) {
    }
    const SleepLease::Published published = lease.published();
    EXPECT_EQ(published.active, lease.active());
    EXPECT_EQ(published.recoveryPending, lease.recoveryPending());
    EXPECT_FALSE(published.underWay);
    sawActive = sawActive || published.active;
    sawPending = sawPending || published.recoveryPending;
  }
  // Guards against a run where the steps never reached an active or a pending state, which would
  // make the comparisons above prove nothing.
  EXPECT_TRUE(sawActive);
  EXPECT_TRUE(sawPending);
}

TEST_F(SleepLeaseTest, TickWithoutSessionRestores) {
  // A tick with no owner ignores the lid and safety arguments and only settles the journal, here
  // absent.
  lease.tick(1, false, true);
  EXPECT_THAT(log, ElementsAre("load"));
}

TEST_F(SleepLeaseTest, UnconfirmedRestorationIsRetriedOnTheNextTick) {
  beginSession();
  setting.ignoreWrites();
  // The ignored write leaves the setting true, so the confirmation fails; the owed value is kept
  // because the throw comes before it is reset.
  EXPECT_EQ(failureOf([&] { lease.end(alice); }), kRestoreUnconfirmed);
  EXPECT_FALSE(lease.active());
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_EQ(journal.record(), SleepJournal(false));

  // With no owner, lid and safety are ignored and the tick retries the owed restoration, which
  // still reads back true.
  EXPECT_EQ(failureOf([&] { lease.tick(1, std::nullopt, false); }), kRestoreUnconfirmed);
  EXPECT_TRUE(lease.recoveryPending());

  setting.ignoreWrites(false);
  lease.tick(2, std::nullopt, false);
  expectRestored();
}

TEST_F(SleepLeaseTest, RestorationFailuresKeepTheJournalAndOweARecovery) {
  struct Case {
    const char* name;
    std::function<void(FakeSleepSetting&, FakeJournalStore&)> breakIt;
  };
  // Each case breaks one step of the restoration: the load (the owed value is still written and
  // the load error rethrown), the write, the confirming read (the first read after the switch is
  // set), or the clear.
  const Case cases[] = {
      {"load", [](auto&, auto& j) { j.failNextLoad(std::runtime_error("x")); }},
      {"write", [](auto& s, auto&) { s.failNextWrite(std::runtime_error("x")); }},
      {"read", [](auto& s, auto&) { s.failNextRead(std::runtime_error("x")); }},
      {"clear", [](auto&, auto& j) { j.failNextClear(std::runtime_error("x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beginSession();
    c.breakIt(setting, journal);
    EXPECT_THROW(lease.end(alice), std::runtime_error);
    EXPECT_FALSE(lease.active());
    EXPECT_TRUE(lease.recoveryPending());
    EXPECT_EQ(journal.record(), SleepJournal(false));
    // After the load case nothing is owed and recover takes the record path; in the others the
    // owed false is still held and recover writes it again. Either way the journal ends cleared.
    lease.recover();
    expectRestored();
  }
}

TEST_F(SleepLeaseTest, UnknownJournalVersionIsNeverUsedNorDeleted) {
  // Schema 2 is not kJournalSchema, and with nothing owed every restoration throws kSchemaMismatch
  // right after the load, before any write.
  journal.setRecord(SleepJournal(2, false));
  setting.setValue(true);
  EXPECT_EQ(failureOf([&] { lease.recover(); }), kSchemaMismatch);
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_EQ(failureOf([&] { lease.tick(1, false, true); }), kSchemaMismatch);
  EXPECT_EQ(failureOf([&] { lease.end(alice); }), kSchemaMismatch);
  // begin's checks pass here (minutes 0, finite now, lid open, no owner), so it reaches restore()
  // and fails on the journal.
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 1, false); }), kSchemaMismatch);
  EXPECT_EQ(failureOf([&] { lease.pauseAndRestore(); }), kSchemaMismatch);
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_FALSE(lease.active());
  EXPECT_EQ(journal.record(), SleepJournal(2, false));
  EXPECT_TRUE(setting.value());
  // Only loads are logged: the setting was never read or written and the unknown record was never
  // cleared.
  for (const std::string& call : log) EXPECT_EQ(call, "load");
}

TEST_F(SleepLeaseTest, PauseRestoresAndRefusesLaterSessions) {
  beginSession();
  lease.pauseAndRestore();
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();
  // The latch refuses begin before any I/O, while tick, end and recover still run their
  // restorations.
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 10, false); }), kRemoving);
  // Everything else keeps working.
  lease.tick(11, false, true);
  lease.end(bob);
  lease.recover();
  EXPECT_EQ(failureOf([&] { lease.begin(bob, 0, 12, false); }), kRemoving);
}

TEST_F(SleepLeaseTest, PauseLatchesEvenWhenTheRestorationFails) {
  beginSession();
  journal.failNextLoad(std::runtime_error("x"));
  // paused_ is set before endSession and restore, so the latch holds even though the restoration
  // throws.
  EXPECT_THROW(lease.pauseAndRestore(), std::runtime_error);
  EXPECT_FALSE(lease.active());
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_EQ(failureOf([&] { lease.begin(alice, 0, 10, false); }), kRemoving);
}

TEST_F(SleepLeaseTest, SeamErrorsPassThroughAsTheSameObject) {
  struct Marked : std::exception {};
  // The address of the thrown object is taken once, so the catch below can check that the lease
  // rethrew that same object rather than a new one.
  auto error = std::make_exception_ptr(Marked());
  const void* thrown = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const Marked& e) {
    thrown = &e;
  }
  journal.failNextLoad(error);
  try {
    lease.recover();
    FAIL() << "recover succeeded";
  } catch (const Marked& e) {
    EXPECT_EQ(&e, thrown);
  }
}

// What the lease journalled stays owed in memory: a journal that vanishes, is refused or
// holds something else by the time the session ends cannot leave sleep disabled.
TEST_F(SleepLeaseTest, JournalReplacedDuringTheSessionStillRestoresTheOwedValue) {
  struct Replacement {
    const char* name;
    std::function<void(FakeJournalStore&)> replace;
    std::string error;     // the failure the ending reports ("" for none)
    bool journalKept;      // the file stays on disk (no repair)
    bool recoveryPending;  // afterwards
  };
  const std::string kRefused = "兼容组件恢复记录权限或格式异常，请联系支持";
  // Each replacement changes the store after begin. Whatever it holds, the ending writes the owed
  // false. A refused or unknown file stays and keeps recovery pending; a missing record, or one
  // holding true, is cleared.
  const Replacement replacements[] = {
      {"removed", [](auto& j) { j.setRecord(std::nullopt); }, "", false, false},
      {"refused by the store", [&](auto& j) { j.failEveryLoad(ServiceFailure(kRefused)); },
       kRefused, true, true},
      {"not a record", [](auto& j) { j.failEveryLoad(ServiceFailure("parse error")); },
       "parse error", true, true},
      {"unknown version", [](auto& j) { j.setRecord(SleepJournal(2, false)); }, kSchemaMismatch,
       true, true},
      {"originalDisabled true", [](auto& j) { j.setRecord(SleepJournal(true)); }, "", false, false},
  };
  struct Ending {
    const char* name;
    std::function<void(SleepLease&, const Uuid&)> end;
  };
  // renew at 31 is past the expiry of 30 set by begin at 0, and the unsafe tick ends the session
  // even though the lid reads closed.
  const Ending endings[] = {
      {"end", [](SleepLease& l, const Uuid& owner) { l.end(owner); }},
      {"tick, unsafe", [](SleepLease& l, const Uuid&) { l.tick(1, true, false); }},
      {"renew after the lease lapsed",
       [](SleepLease& l, const Uuid& owner) { l.renew(owner, 31); }},
      {"pauseAndRestore", [](SleepLease& l, const Uuid&) { l.pauseAndRestore(); }},
  };
  for (const Replacement& r : replacements) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(r.name) + ", " + e.name);
      FakeSleepSetting power;
      FakeJournalStore store;
      SleepLease local(power, store);
      local.begin(alice, 0, 0, false);
      // Captures what the store holds after the replacement, so a kept journal can be compared
      // with it afterwards.
      const std::optional<SleepJournal> replaced = [&] {
        r.replace(store);
        return store.record();
      }();
      store.clearCalls();
      power.clearCalls();
      const std::string error = failureOf([&] {
        try {
          e.end(local, alice);
        } catch (const ServiceFailure& failure) {
          // renew reports its own message when the restoration succeeds.
          if (std::string(failure.what()) != kSessionEnded) throw;
        }
      });
      EXPECT_EQ(error, r.error);
      EXPECT_FALSE(local.active());
      EXPECT_FALSE(power.value()) << "sleep left disabled";
      // Exactly one write and one read on every path: the owed value is written whatever the store
      // returned, and a refused load never stops the write.
      EXPECT_THAT(power.calls(), ElementsAre("write(false)", "read"));
      EXPECT_EQ(local.recoveryPending(), r.recoveryPending);
      EXPECT_EQ(store.record(), r.journalKept ? replaced : std::nullopt);
    }
  }
}

TEST_F(SleepLeaseTest, OwedValueOutlivesAnUnconfirmedRestoration) {
  beginSession();
  // The record vanishes mid-session; the owed value still drives the write, and the ignored write
  // makes it fail to confirm.
  journal.setRecord(std::nullopt);
  setting.ignoreWrites();
  EXPECT_EQ(failureOf([&] { lease.end(alice); }), kRestoreUnconfirmed);
  EXPECT_TRUE(lease.recoveryPending());
  EXPECT_TRUE(setting.value());
  // A stop while it is still owed is no clean stop.
  EXPECT_EQ(failureOf([&] { lease.pauseAndRestore(); }), kRestoreUnconfirmed);

  setting.ignoreWrites(false);
  log.clear();
  // The owed restoration is retried with no record on disk; clear is still called, which is why
  // the log matches a full restoration.
  lease.tick(1, std::nullopt, false);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();
}

// Once the owed value is back, a refused file is what it always is: kept, retried by
// loading only, and settled when it goes away by other means.
TEST_F(SleepLeaseTest, RefusedJournalAfterTheDebtIsPaidIsOnlyRetried) {
  beginSession();
  journal.failEveryLoad(std::runtime_error("refused"));
  // The owed false is written and confirmed, then the refused load's error is rethrown with
  // nothing owed any more.
  EXPECT_THROW(lease.end(alice), std::runtime_error);
  EXPECT_FALSE(setting.value());
  log.clear();
  // Nothing is owed now, so a restoration only loads; the refused load keeps recovery pending and
  // nothing is written.
  EXPECT_THROW(lease.tick(1, std::nullopt, false), std::runtime_error);
  EXPECT_THAT(log, ElementsAre("load"));
  EXPECT_TRUE(lease.recoveryPending());

  journal.stopFailing();
  journal.setRecord(std::nullopt);
  // Once the store loads without error and holds no record, the plain restore path clears
  // recoveryPending with one load.
  lease.tick(2, std::nullopt, false);
  EXPECT_FALSE(lease.recoveryPending());
}

// A record that disagrees with what is owed is superseded, never honoured later: the debt
// stands until the journal is cleared.
TEST_F(SleepLeaseTest, DisagreeingJournalThatCannotBeClearedIsNeverHonoured) {
  beginSession();
  // The record now says true; the ending still writes the owed false, and the clear that would
  // settle the debt fails.
  journal.setRecord(SleepJournal(true));
  journal.failNextClear(std::runtime_error("unlink failed"));
  EXPECT_THROW(lease.end(alice), std::runtime_error);
  EXPECT_TRUE(lease.recoveryPending());
  log.clear();
  // The failed clear left the owed false in memory, so this retry writes false, not the record's
  // true, and then clears.
  lease.tick(1, std::nullopt, false);
  EXPECT_EQ(log, kRestoreCalls);
  expectRestored();
}

TEST_F(SleepLeaseTest, OwedValueIsWrittenWhenTheJournalVanishesBeforeABeginFailsToConfirm) {
  class VanishingJournal : public FakeJournalStore {
   public:
    // The record disappears as soon as save returns, so the cleanup restore after the failed
    // confirmation finds no record and has only the owed value to go on.
    void save(const SleepJournal& record) override {
      FakeJournalStore::save(record);
      setRecord(std::nullopt);  // gone as soon as it is written
    }
  } store;
  setting.misreportReads(false);  // the write lands but never reads back
  SleepLease local(setting, store);
  EXPECT_EQ(failureOf([&] { local.begin(alice, 0, 0, false); }), kNotConfirmed);
  // The last write(false) and read are the cleanup: the misreported read returns false, which
  // matches the owed value, so the clear follows and nothing stays pending.
  EXPECT_THAT(setting.calls(), ElementsAre("read", "write(true)", "read", "write(false)", "read"));
  EXPECT_FALSE(setting.value());
  EXPECT_FALSE(local.recoveryPending());
}

TEST_F(SleepLeaseTest, NewSessionStartsWithTheLidNotSeenClosed) {
  beginSession();
  // The closed tick marks the first session as having seen the lid closed.
  lease.tick(1, true, true);
  lease.end(alice);
  // A new begin resets sawClosed_, so the open tick at 11 (the second session's expiry is 40) does
  // not end it.
  beginSession(0, 10);
  lease.tick(11, false, true);  // would end a session that had seen the lid closed
  EXPECT_TRUE(lease.active());
}

// While an operation runs its effects may already be seen outside (the setting written back)
// before the state it ends in is published: readers are told that one is under way, also when
// one operation runs another.
TEST(SleepLeasePublishedTest, AnOperationUnderWayIsSaidSo) {
  struct WatchedSetting : FakeSleepSetting {
    std::function<void()> onWrite;
    void write(bool disabled) override {
      if (onWrite) onWrite();
      FakeSleepSetting::write(disabled);
    }
  };
  WatchedSetting setting;
  FakeJournalStore journal;
  SleepLease lease{setting, journal};
  std::vector<bool> seen;
  // Records underWay at each write: the write(true) inside begin and the write(false) of the
  // restoration inside the ending tick.
  setting.onWrite = [&] { seen.push_back(lease.published().underWay); };
  lease.begin(Uuid::random(), 0, 0, false);
  EXPECT_TRUE(lease.published().active);
  lease.tick(1, std::nullopt, false);  // not safe: ends the session, writes back
  EXPECT_FALSE(lease.published().active);
  EXPECT_FALSE(lease.published().underWay);
  ASSERT_EQ(seen.size(), 2u);
  // Both writes were observed from inside an operation, before the state it ends in was published.
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[1]);
}

}  // namespace
}  // namespace quellan
