#pragma once
// The host's backup settings (backup_settings, one row) and the record of each backup job
// (backup_runs). The repository password and S3 secret are stored sealed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"

namespace drovanel::models {

struct BackupSettings {
  std::string Repository;
  std::string Password;  // in clear, for the agent; never written to JSON
  std::string S3KeyID;
  std::string S3Secret;  // in clear, for the agent; never written to JSON
  std::string ScheduleTime = "03:00";  // HH:MM, UTC
  int KeepDaily = 7;
  int KeepWeekly = 4;
  int KeepMonthly = 6;
  Time UpdatedAt{};

  // repository, s3_key_id, schedule_time, keep_daily, keep_weekly, keep_monthly, updated_at,
  // password_set and s3_secret_set: the secrets themselves never.
  Json toJSON() const;
};

// The no-row error when no repository is set.
Result<BackupSettings> GetBackupSettings(db::Pool& db);
Status SaveBackupSettings(db::Pool& db, const BackupSettings& s);

struct BackupRun {
  std::uint64_t ID = 0;
  std::string Kind;  // "backup", "check" or "restore"
  Time StartedAt{};
  std::optional<Time> FinishedAt;
  std::optional<bool> OK;  // nullopt while it runs
  std::string Error;

  Json toJSON() const;
};

Result<std::uint64_t> StartBackupRun(db::Pool& db, std::string_view kind, Time startedAt);
Status FinishBackupRun(db::Pool& db, std::uint64_t id, Time finishedAt, bool ok, std::string_view error);
// The runs not finished yet, oldest first.
Result<std::vector<BackupRun>> GetOpenBackupRuns(db::Pool& db);
// The latest run of a kind, and the latest successful one (no-row error when there is none).
Result<BackupRun> GetLastBackupRun(db::Pool& db, std::string_view kind);
Result<BackupRun> GetLastSuccessfulBackupRun(db::Pool& db, std::string_view kind);
// The newest runs of every kind, newest first.
Result<std::vector<BackupRun>> GetRecentBackupRuns(db::Pool& db, int limit);

}  // namespace drovanel::models
