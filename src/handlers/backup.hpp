#pragma once
// Backups of the host, the administrator's: the repository and schedule, backup, check and
// restore jobs run by the agent in the background (one at a time, live output in one file), the
// repository's snapshots, the daily schedule and the weekly check, and the backup's health.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_client/agent.hpp"
#include "db/db.hpp"
#include "handlers/jobs.hpp"
#include "http/request.hpp"
#include "models/backup.hpp"
#include "platform/clock.hpp"

namespace drovanel::handlers {

using SysTime = std::chrono::system_clock::time_point;

// "HH:MM" (24-hour) as minutes after midnight.
std::optional<int> parseScheduleTime(std::string_view text);

// The job the schedule wants started now, if any: the daily backup once the day's time (UTC)
// has come and none has started since; the weekly check a week after the last one, once the
// day's backup has started.
std::optional<std::string> dueBackupJob(SysTime now, int scheduleMinutes, std::optional<SysTime> lastBackupStart,
                                        std::optional<SysTime> lastCheckStart);

// The backup's state for the health check and the dashboard.
struct BackupHealth {
  bool configured = false;
  std::optional<SysTime> lastSuccess;
  std::optional<double> ageHours;
  std::string state;      // "ok", "amber" (older than 2 days), "red" (older than 7, never, or the last run failed), "unconfigured"
  std::string lastError;  // the last backup run's failure, when it failed
};
inline constexpr std::chrono::hours kBackupAmberAge{48};
inline constexpr std::chrono::hours kBackupRedAge{24 * 7};
BackupHealth backupHealth(bool configured, std::optional<SysTime> lastSuccess, const std::optional<models::BackupRun>& lastRun,
                          SysTime now);
Json toJSON(const BackupHealth& h);

// Starts the agent's backup jobs and records how they end. Safe to call from any thread.
class BackupJobs {
 public:
  BackupJobs(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
             std::shared_ptr<platform::WallClock> clock = platform::systemWallClock());

  struct Started {
    int status = 200;     // 200, or the answer's status when refused
    std::string message;  // the refusal's reason
  };
  // Hands the agent the stored repository, then starts fn in the background as a job of kind.
  Started start(const std::string& kind, const std::string& fn, std::vector<std::string> args);
  // Records the end of a finished job (its exit status from the job's files).
  void reconcile();
  // The one output file every backup job writes.
  std::string outputFile() const;
  // Hands the agent the repository: an error when the agent refuses it (a wrong password).
  Status configureAgent(const models::BackupSettings& s);
  BackupHealth health();

  std::shared_ptr<db::Pool> db() const { return db_; }
  std::shared_ptr<agent_client::Agent> agent() const { return agent_; }
  std::shared_ptr<platform::WallClock> clock() const { return clock_; }

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent_client::Agent> agent_;
  std::shared_ptr<platform::WallClock> clock_;
  JobGuard guard_;
  std::mutex reconcileMu_;
};

// Starts the daily backup and the weekly check when they are due. tick() does one round; the
// thread of start() calls it every kTick until stop().
class BackupScheduler {
 public:
  static constexpr std::chrono::seconds kTick{30};
  explicit BackupScheduler(std::shared_ptr<BackupJobs> jobs) : jobs_(std::move(jobs)) {}
  ~BackupScheduler() { stop(); }
  // The job started, if one was.
  std::optional<std::string> tick();
  void start();
  void stop();

 private:
  std::shared_ptr<BackupJobs> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

class BackupHandler {
 public:
  // The handler keeps the schedule running as long as it serves.
  explicit BackupHandler(std::shared_ptr<BackupJobs> jobs, std::shared_ptr<BackupScheduler> scheduler = nullptr)
      : jobs_(std::move(jobs)), scheduler_(std::move(scheduler)) {}

  // GET /api/admin/backup: {"backup": settings or null, "health": ..., "runs": [...]}
  void Get(http::Request& req, http::Response& res);
  // PUT /api/admin/backup {"repository", "password", "s3_key_id", "s3_secret", "schedule_time",
  // "keep_daily", "keep_weekly", "keep_monthly"}: the password is needed the first time and when
  // the repository changes; otherwise an empty one keeps the stored one. Never answered back.
  void Put(http::Request& req, http::Response& res);
  // POST /api/admin/backup/run: a backup now.
  void Run(http::Request& req, http::Response& res);
  // GET /api/admin/backup/monitor: {"exit_code", "output", "run"} of the current or last job.
  void Monitor(http::Request& req, http::Response& res);
  // GET /api/admin/backup/snapshots: {"snapshots": [{id, short_id, time, added_bytes}]}
  void Snapshots(http::Request& req, http::Response& res);
  // POST /api/admin/backup/restore {"snapshot", "scope": "mailbox"|"domain"|"all", "target"}
  void Restore(http::Request& req, http::Response& res);

 private:
  std::shared_ptr<BackupJobs> jobs_;
  std::shared_ptr<BackupScheduler> scheduler_;
  std::mutex saves_;
};

// The backup's health for the health check answer (administrators).
Json backupHealthJSON(BackupJobs& jobs);

}  // namespace drovanel::handlers
