// The backup schedule's decisions and the backup's health, on set times.

#include <gtest/gtest.h>

#include "handlers/backup.hpp"

namespace drovanel::handlers {
namespace {

using namespace std::chrono;

// 2026-03-10 (a Tuesday) at hh:mm UTC.
SysTime at(int day, int hh, int mm) { return SysTime(sys_days(year(2026) / 3 / day)) + hours(hh) + minutes(mm); }

// The result is minutes since midnight, so 23:59 gives 23*60+59 = 1439. The refused inputs show
// that both fields need exactly two digits, the hour must be below 24 and the minute below 60, and
// no surrounding text is allowed.
TEST(BackupSchedule, ScheduleTimes) {
  EXPECT_EQ(parseScheduleTime("00:00"), 0);
  EXPECT_EQ(parseScheduleTime("23:59"), 23 * 60 + 59);
  for (const char* bad : {"24:00", "12:60", "3:00", "03:0", "0300", "ab:cd", "", "03:00 "}) {
    EXPECT_FALSE(parseScheduleTime(bad)) << bad;
  }
}

TEST(BackupSchedule, TheDailyBackupOnceItsTimeHasComeThenTheWeeklyCheck) {
  // The daily slot is 03:00, given as 180 minutes.
  const int three = 3 * 60;
  struct Case {
    const char* story;
    SysTime now;
    std::optional<SysTime> lastBackup, lastCheck;
    std::optional<std::string> due;
  } cases[] = {
      {"never backed up: at once", at(10, 1, 0), std::nullopt, std::nullopt, "backup"},
      {"before today's time, yesterday's ran", at(10, 2, 59), at(9, 3, 0), at(9, 4, 0), std::nullopt},
      {"today's time has come", at(10, 3, 0), at(9, 3, 0), at(9, 4, 0), "backup"},
      {"today's has started", at(10, 3, 1), at(10, 3, 0), at(9, 4, 0), std::nullopt},
      {"yesterday's was missed (host down): caught up", at(10, 2, 0), at(8, 3, 0), at(8, 4, 0), "backup"},
      {"a manual backup after the slot counts", at(10, 23, 0), at(10, 12, 0), at(9, 4, 0), std::nullopt},
      {"a manual backup before the slot does not", at(10, 3, 30), at(10, 2, 0), at(9, 4, 0), "backup"},
      {"never checked: after the backup", at(10, 3, 5), at(10, 3, 0), std::nullopt, "check"},
      {"checked six days ago", at(10, 3, 5), at(10, 3, 0), at(4, 4, 0), std::nullopt},
      {"checked a week ago", at(11, 4, 0), at(11, 3, 0), at(4, 4, 0), "check"},
  };
  // A backup is due when the most recent slot that has passed has no backup at or after it. At
  // 02:00 on the 10th with the last backup at 03:00 on the 8th, the 03:00 slot on the 9th was
  // missed, so the result is backup. A check is asked for only when no backup is due and the last
  // check is absent or at least seven days old: at 04:00 on the 11th against 04:00 on the 4th it
  // is due, after six days it is not.
  for (const auto& c : cases) EXPECT_EQ(dueBackupJob(c.now, three, c.lastBackup, c.lastCheck), c.due) << c.story;
}

TEST(BackupHealthState, AgeAndTheLastRunDecide) {
  const SysTime now = at(10, 12, 0);
  // The finished runs fill the two optional places that the running run leaves empty.
  models::BackupRun ok{1, "backup", now - hours(1), now - hours(1), true, ""};
  models::BackupRun failed{2, "backup", now - hours(1), now - hours(1), false, "restic backup failed: disk full"};
  models::BackupRun running{3, "backup", now, std::nullopt, std::nullopt, ""};
  struct Case {
    const char* story;
    bool configured;
    std::optional<SysTime> lastSuccess;
    std::optional<models::BackupRun> lastRun;
    std::string state;
  } cases[] = {
      {"no repository", false, std::nullopt, std::nullopt, "unconfigured"},
      {"never succeeded", true, std::nullopt, std::nullopt, "red"},
      {"a day old", true, now - hours(24), ok, "ok"},
      {"just over two days", true, now - hours(49), ok, "amber"},
      {"a run in progress does not change it", true, now - hours(49), running, "amber"},
      {"just over seven days", true, now - hours(24 * 7 + 1), ok, "red"},
      {"recent but the last run failed", true, now - hours(2), failed, "red"},
  };
  // The thresholds follow from the cases: up to 24 hours gives ok, 49 hours gives amber, 7 days
  // plus one hour gives red, and a failed last run gives red at any age. A run still in progress
  // leaves the state as age alone decides.
  for (const auto& c : cases) EXPECT_EQ(backupHealth(c.configured, c.lastSuccess, c.lastRun, now).state, c.state) << c.story;

  auto h = backupHealth(true, now - minutes(90), failed, now);
  // 90 minutes before noon gives 1.5 hours, and the last error is copied from the failed run.
  EXPECT_DOUBLE_EQ(*h.ageHours, 1.5);
  EXPECT_EQ(h.lastError, "restic backup failed: disk full");
  auto j = toJSON(h);
  EXPECT_EQ(j["age_hours"], 1.5);
  // last_success is written in UTC with a Z suffix: noon less 90 minutes gives 10:30:00 on the
  // same day.
  EXPECT_EQ(j["last_success"], "2026-03-10T10:30:00Z");
}

}  // namespace
}  // namespace drovanel::handlers
