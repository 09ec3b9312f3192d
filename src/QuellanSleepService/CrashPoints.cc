/*
 * Places named crash points around each wrapped setting write, journal save and journal clear, so
 * a test can kill the daemon between stages.
 */
#include "QuellanSleepService/CrashPoints.h"

namespace quellan {

void CrashPointSleepSetting::write(bool disabled) {
  points_.reached(disabled ? "before-disable" : "before-restore");
  inner_.write(disabled);
  points_.reached(disabled ? "after-disable" : "after-restore");
}

void CrashPointJournalStore::save(const SleepJournal& journal) {
  inner_.save(journal);
  points_.reached("after-journal-save");
}

void CrashPointJournalStore::clear() {
  points_.reached("before-journal-clear");
  inner_.clear();
}

}  // namespace quellan
