/*
 * Reads and writes the host's single backup_settings row and the backup_runs job log. Settings go
 * through crypto::sealSecret on save and crypto::openSecret on load, so the repository password
 * and S3 secret are in clear only in memory. A run is opened by StartBackupRun, which returns its
 * id, and closed by FinishBackupRun with that id. Until then its finished_at and ok are NULL,
 * which is what GetOpenBackupRuns selects on.
 */
#include "models/backup.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace drovanel::models {

namespace {

// Shared by every run query. The order here is the index order runFromRow reads, so a column added
// or moved must be changed in both places.
constexpr std::string_view kRunColumns = "id, kind, started_at, finished_at, ok, error";

// ok is NULL while a run is open, so optInt64 yields nothing and OK stays nullopt. Any nonzero
// stored value reads as true.
BackupRun runFromRow(const db::Row& r) {
  BackupRun run;
  run.ID = r.uint64(0);
  run.Kind = r.text(1);
  run.StartedAt = r.time(2);
  run.FinishedAt = r.optTime(3);
  if (auto ok = r.optInt64(4)) run.OK = *ok != 0;
  run.Error = r.text(5);
  return run;
}

// Binds the one kind parameter and decodes the single row. When no run matches, the queryRow error
// is passed through unchanged; the header calls it the no-row error.
Result<BackupRun> oneRun(db::Pool& db, const std::string& sql, std::string_view kind) {
  auto r = db.queryRow(sql, kind);
  if (!r) return r.error();
  return runFromRow(*r);
}

}  // namespace

// The secrets never appear here. They are reduced to two flags, each true when the clear field is
// not empty.
Json BackupSettings::toJSON() const {
  return Json{{"repository", Repository},       {"s3_key_id", S3KeyID},       {"schedule_time", ScheduleTime},
              {"keep_daily", KeepDaily},        {"keep_weekly", KeepWeekly},  {"keep_monthly", KeepMonthly},
              {"password_set", !Password.empty()}, {"s3_secret_set", !S3Secret.empty()},
              {"updated_at", timeJSON(UpdatedAt)}};
}

// Only the row with id 1 is read. If either sealed field fails to open, the whole read is an error
// rather than settings with a blank secret.
Result<BackupSettings> GetBackupSettings(db::Pool& db) {
  auto r = db.queryRow(
      "SELECT repository, password, s3_key_id, s3_secret, schedule_time, keep_daily, keep_weekly, keep_monthly, "
      "updated_at FROM backup_settings WHERE id = 1");
  if (!r) return r.error();
  auto password = crypto::openSecret(r->text(1));
  if (!password) return password.error();
  auto secret = crypto::openSecret(r->text(3));
  if (!secret) return secret.error();
  BackupSettings s;
  s.Repository = r->text(0);
  s.Password = std::move(*password);
  s.S3KeyID = r->text(2);
  s.S3Secret = std::move(*secret);
  s.ScheduleTime = r->text(4);
  s.KeepDaily = static_cast<int>(r->int64(5));
  s.KeepWeekly = static_cast<int>(r->int64(6));
  s.KeepMonthly = static_cast<int>(r->int64(7));
  s.UpdatedAt = r->time(8);
  return s;
}

// Both secrets are sealed before the statement runs, so a sealing failure writes nothing. The
// upsert on the fixed id 1 keeps the table at one row. updated_at is not in the statement.
Status SaveBackupSettings(db::Pool& db, const BackupSettings& s) {
  auto password = crypto::sealSecret(s.Password);
  if (!password) return password.error();
  auto secret = crypto::sealSecret(s.S3Secret);
  if (!secret) return secret.error();
  auto r = db.exec(
      "INSERT INTO backup_settings (id, repository, password, s3_key_id, s3_secret, schedule_time, keep_daily, "
      "keep_weekly, keep_monthly) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE repository = "
      "VALUES(repository), password = VALUES(password), s3_key_id = VALUES(s3_key_id), s3_secret = VALUES(s3_secret), "
      "schedule_time = VALUES(schedule_time), keep_daily = VALUES(keep_daily), keep_weekly = VALUES(keep_weekly), "
      "keep_monthly = VALUES(keep_monthly)",
      s.Repository, *password, s.S3KeyID, *secret, s.ScheduleTime, s.KeepDaily, s.KeepWeekly, s.KeepMonthly);
  if (!r) return r.error();
  return {};
}

// While a run is open, finished_at and ok are both written as null.
Json BackupRun::toJSON() const {
  return Json{{"id", ID},
              {"kind", Kind},
              {"started_at", timeJSON(StartedAt)},
              {"finished_at", timeJSON(FinishedAt)},
              {"ok", OK ? Json(*OK) : Json(nullptr)},
              {"error", Error}};
}

// Inserts only kind and started_at, which leaves the run open. The returned insert id is the
// handle FinishBackupRun needs.
Result<std::uint64_t> StartBackupRun(db::Pool& db, std::string_view kind, Time startedAt) {
  auto r = db.exec("INSERT INTO backup_runs (kind, started_at) VALUES (?, ?)", kind, startedAt);
  if (!r) return r.error();
  return r->insertId;
}

// The finished_at IS NULL condition lets a run be closed only once. A second call, or an unknown
// id, changes no row and still returns success.
Status FinishBackupRun(db::Pool& db, std::uint64_t id, Time finishedAt, bool ok, std::string_view error) {
  auto r = db.exec("UPDATE backup_runs SET finished_at = ?, ok = ?, error = ? WHERE id = ? AND finished_at IS NULL",
                   finishedAt, ok ? 1 : 0, error, id);
  if (!r) return r.error();
  return {};
}

// Ordered by ascending id, oldest first.
Result<std::vector<BackupRun>> GetOpenBackupRuns(db::Pool& db) {
  auto rows = db.query("SELECT " + std::string(kRunColumns) + " FROM backup_runs WHERE finished_at IS NULL ORDER BY id");
  if (!rows) return rows.error();
  std::vector<BackupRun> out;
  for (const auto& r : *rows) out.push_back(runFromRow(r));
  return out;
}

// The latest run is the one with the highest id, not the latest finished_at.
Result<BackupRun> GetLastBackupRun(db::Pool& db, std::string_view kind) {
  return oneRun(db, "SELECT " + std::string(kRunColumns) + " FROM backup_runs WHERE kind = ? ORDER BY id DESC LIMIT 1", kind);
}

// Ordered by finished_at, not id. A run that started earlier but finished later is the one
// returned.
Result<BackupRun> GetLastSuccessfulBackupRun(db::Pool& db, std::string_view kind) {
  return oneRun(db,
                "SELECT " + std::string(kRunColumns) +
                    " FROM backup_runs WHERE kind = ? AND ok = 1 ORDER BY finished_at DESC LIMIT 1",
                kind);
}

// The limit is bound as a parameter rather than built into the SQL text.
Result<std::vector<BackupRun>> GetRecentBackupRuns(db::Pool& db, int limit) {
  auto rows = db.query("SELECT " + std::string(kRunColumns) + " FROM backup_runs ORDER BY id DESC LIMIT ?", limit);
  if (!rows) return rows.error();
  std::vector<BackupRun> out;
  for (const auto& r : *rows) out.push_back(runFromRow(r));
  return out;
}

}  // namespace drovanel::models
