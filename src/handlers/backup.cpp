/*
 * Schedules, runs and watches the host's backups. Handlers and the scheduler thread start jobs
 * through BackupJobs::start. It first calls reconcile, hands the agent the stored repository,
 * launches the agent function in the background through the JobGuard, and records a run row. Every
 * job writes the same output file, so reconcile reads that file's exit code to close the newest
 * open run in the database. Health and the schedule's decisions are derived from those run rows:
 * their start times, finish times and results.
 */
#include "handlers/backup.hpp"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "contract/backup.hpp"
#include "http/json.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/names.hpp"
#include "platform/paths.hpp"

namespace drovanel::handlers {

namespace {

// Upper length of the repository password and of the S3 secret accepted by Put.
constexpr std::size_t kMaxSecret = 256;
// How many runs Get lists.
constexpr int kRecentRuns = 10;
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kWeek = std::chrono::hours(24 * 7);

// Turns a failed job's output into its error text. It trims trailing newlines, carriage returns
// and spaces, keeps only the last line, and caps it at 500 characters. For example "x\nerror:
// wrong key\n\n" gives "error: wrong key".
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  auto nl = t.rfind('\n');
  std::string line = nl == std::string::npos ? t : t.substr(nl + 1);
  return line.size() > 500 ? line.substr(0, 500) : line;
}

// The start of the UTC day that holds t.
SysTime dayStart(SysTime t) {
  // Floors to a whole day even before the epoch. For secs = -10: -10 % 86400 is -10, plus 86400 is
  // 86390, and % 86400 leaves 86390, so the result is -86400, not 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return SysTime(std::chrono::seconds(secs - ((secs % 86400) + 86400) % 86400));
}

}  // namespace

// Requires exactly five characters with the colon in the middle. "07:30" gives 450; "7:30",
// "24:00" and "12:60" give nothing.
std::optional<int> parseScheduleTime(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// A due backup wins over a due check. For example, with schedule 180 (03:00) and now at 02:00 UTC
// on day D, the slot is D-1 03:00. A backup started at D-1 03:05 is not before it, so only the
// check is considered. A check that never ran is due at once.
std::optional<std::string> dueBackupJob(SysTime now, int scheduleMinutes, std::optional<SysTime> lastBackupStart,
                                        std::optional<SysTime> lastCheckStart) {
  SysTime slot = dayStart(now) + std::chrono::minutes(scheduleMinutes);
  if (slot > now) slot -= kDay;  // today's time has not come: yesterday's slot is the last one
  if (!lastBackupStart || *lastBackupStart < slot) return "backup";
  if (!lastCheckStart || now - *lastCheckStart >= kWeek) return "check";
  return std::nullopt;
}

// Computes ageHours only when there is a success.
BackupHealth backupHealth(bool configured, std::optional<SysTime> lastSuccess, const std::optional<models::BackupRun>& lastRun,
                          SysTime now) {
  BackupHealth h;
  h.configured = configured;
  h.lastSuccess = lastSuccess;
  if (lastSuccess) h.ageHours = std::chrono::duration<double, std::ratio<3600>>(now - *lastSuccess).count();
  // Only a finished run whose OK is set and false counts as failed; a run still open (OK unset)
  // does not.
  const bool lastFailed = lastRun && lastRun->OK && !*lastRun->OK;
  if (lastFailed) h.lastError = lastRun->Error.empty() ? "the last backup failed" : lastRun->Error;
  // The checks go in order: unconfigured first, then red, amber, ok. A success 72 hours old is
  // amber (over 48), one 200 hours old is red (over 168).
  if (!configured) {
    h.state = "unconfigured";
  } else if (lastFailed || !lastSuccess || now - *lastSuccess > kBackupRedAge) {
    h.state = "red";
  } else if (now - *lastSuccess > kBackupAmberAge) {
    h.state = "amber";
  } else {
    h.state = "ok";
  }
  return h;
}

Json toJSON(const BackupHealth& h) {
  Json j{{"configured", h.configured}, {"state", h.state}};
  j["last_success"] = h.lastSuccess ? models::timeJSON(*h.lastSuccess) : Json(nullptr);
  // Truncates toward zero to one decimal: 37.68 hours becomes 376.8, then 376, then 37.6.
  j["age_hours"] = h.ageHours ? Json(static_cast<double>(static_cast<long long>(*h.ageHours * 10)) / 10) : Json(nullptr);
  j["last_error"] = h.lastError.empty() ? Json(nullptr) : Json(h.lastError);
  return j;
}

// ---- jobs ------------------------------------------------------------------------------------

BackupJobs::BackupJobs(std::shared_ptr<db::Pool> db, std::shared_ptr<agent_client::Agent> agent,
                       std::shared_ptr<platform::WallClock> clock)
    : db_(std::move(db)), agent_(std::move(agent)), clock_(std::move(clock)), guard_(clock_) {}

// One fixed file in the temporary directory, shared by backup, check and restore jobs.
std::string BackupJobs::outputFile() const { return paths().inTmp("drovanel_backup.out"); }

// The arguments go in this order: repository, base64 password, then the key id and the base64
// secret only when a key id is set. The agent's error is passed back unchanged.
Status BackupJobs::configureAgent(const models::BackupSettings& s) {
  // The password and the S3 secret travel only inside the command on the agent's standard input.
  std::vector<std::string> args{s.Repository, crypto::base64Encode(s.Password)};
  if (!s.S3KeyID.empty()) {
    args.push_back(s.S3KeyID);
    args.push_back(crypto::base64Encode(s.S3Secret));
  }
  auto out = agent_->Run("backupConfigure", std::move(args));
  if (!out) return out.error();
  return {};
}

// Reconciling first closes a run that has already ended, so its row is not left open when the next
// one starts.
BackupJobs::Started BackupJobs::start(const std::string& kind, const std::string& fn, std::vector<std::string> args) {
  reconcile();
  auto settings = models::GetBackupSettings(*db_);
  if (!settings) {
    // A missing settings row means 409; any other read error means 500.
    if (settings.error().is(ErrorKind::NoRows)) return {409, "No backup repository is set"};
    return {500, "Failed to read the backup settings"};
  }
  const std::string out = outputFile();
  std::uint64_t runID = 0;
  std::string refusal;
  // The guard runs this lambda. refusal is set only when configureAgent fails, which turns the
  // answer into 502 with the agent's reason; other launch failures give 500.
  auto started = guard_.start(out, [&]() -> Status {
    if (auto st = configureAgent(*settings); !st) {
      refusal = "The agent refused the repository: " + st.error().message();
      return st.error();
    }
    if (auto st = agent_->RunNohup(fn, args, false, out); !st) return st.error();
    auto id = models::StartBackupRun(*db_, kind, clock_->now());
    if (id) runID = *id;
    return {};
  });
  // A job already holding the guard, of any kind, blocks this one.
  if (started.alreadyRunning) return {409, "A backup job is already running"};
  if (!started.launched) {
    return {refusal.empty() ? 500 : 502, refusal.empty() ? "Failed to start the job: " + started.launched.error().message() : refusal};
  }
  (void)runID;
  // A default Started means status 200 with no message.
  return {};
}

void BackupJobs::reconcile() {
  // Serializes reconciles from the scheduler thread and from handlers, so one run is not finished
  // twice.
  std::lock_guard lock(reconcileMu_);
  auto open = models::GetOpenBackupRuns(*db_);
  if (!open || open->empty()) return;
  // A negative code means the file shows no exit yet.
  const int code = agent_client::ReadExitCode(outputFile());
  const auto now = clock_->now();
  // Only the newest open run can own the output file; older ones were lost (the panel or the
  // host went down while they ran).
  for (std::size_t i = 0; i + 1 < open->size(); ++i) {
    (void)models::FinishBackupRun(*db_, (*open)[i].ID, now, false, "the job was lost before it ended");
  }
  // The last element is taken as the newest open run.
  const auto& current = open->back();
  if (code < 0) {
    // An unended run is only given up after kMaxSilence * 24 since it started; before that it
    // stays open.
    if (now - current.StartedAt > JobGuard::kMaxSilence * 24) {
      (void)models::FinishBackupRun(*db_, current.ID, now, false, "the job never ended");
    }
    return;
  }
  // An exit code of 0 records success with an empty error; any other code records the output's
  // last line.
  const std::string error = code == 0 ? "" : lastLine(agent_client::ReadOutputFile(outputFile()));
  if (auto st = models::FinishBackupRun(*db_, current.ID, now, code == 0, error); !st) {
    logging::logf("[Backup] recording the end of run {} failed: {}", current.ID, st.error().message());
  }
}

// Reconciles first so the health reflects a job that has just ended.
BackupHealth BackupJobs::health() {
  reconcile();
  auto settings = models::GetBackupSettings(*db_);
  auto success = models::GetLastSuccessfulBackupRun(*db_, "backup");
  auto last = models::GetLastBackupRun(*db_, "backup");
  std::optional<SysTime> lastSuccess;
  // Age counts from the finish of the last successful backup-kind run. lastRun is the last
  // backup-kind run whatever its result, so checks and restores never affect health.
  if (success && success->FinishedAt) lastSuccess = *success->FinishedAt;
  std::optional<models::BackupRun> lastRun;
  if (last) lastRun = *last;
  // Any settings read error, not only a missing row, reports unconfigured.
  return backupHealth(settings.ok(), lastSuccess, lastRun, clock_->now());
}

Json backupHealthJSON(BackupJobs& jobs) { return toJSON(jobs.health()); }

// ---- the schedule ------------------------------------------------------------------------------

std::optional<std::string> BackupScheduler::tick() {
  // Each tick records ended jobs even when no request arrives.
  jobs_->reconcile();
  auto settings = models::GetBackupSettings(*jobs_->db());
  // Without settings, or with an unparsable schedule time, nothing is ever started.
  if (!settings) return std::nullopt;
  auto minutes = parseScheduleTime(settings->ScheduleTime);
  if (!minutes) return std::nullopt;
  auto lastBackup = models::GetLastBackupRun(*jobs_->db(), "backup");
  auto lastCheck = models::GetLastBackupRun(*jobs_->db(), "check");
  auto due = dueBackupJob(jobs_->clock()->now(), *minutes, lastBackup ? std::optional(lastBackup->StartedAt) : std::nullopt,
                          lastCheck ? std::optional(lastCheck->StartedAt) : std::nullopt);
  if (!due) return std::nullopt;
  // The retention counts go to backupRun in the order daily, weekly, monthly; the check takes no
  // arguments.
  auto started = *due == "backup"
                     ? jobs_->start("backup", "backupRun",
                                    {std::to_string(settings->KeepDaily), std::to_string(settings->KeepWeekly),
                                     std::to_string(settings->KeepMonthly)})
                     : jobs_->start("check", "backupCheck", {});
  // 409 is expected while another job runs and is not logged; other refusals are.
  if (started.status != 200) {
    // Another job runs (a restore, say): the next tick tries again.
    if (started.status != 409) logging::logf("[Backup] scheduled {} not started: {}", *due, started.message);
    return std::nullopt;
  }
  logging::logf("[Backup] scheduled {} started", *due);
  return due;
}

// The first tick comes one kTick after start, not at once.
void BackupScheduler::start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // wait_for with the predicate returns true only when stopping_ is set, so a stop during the
      // wait ends the thread.
      if (cv_.wait_for(lock, kTick, [this] { return stopping_; })) return;
      // The lock is released during the tick so stop() can set the flag without waiting for a
      // round; the loop checks the flag after relocking.
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

// The destructor also calls this. The joinable check makes a second call, or a call without
// start(), do nothing more.
void BackupScheduler::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so the waiting thread's predicate cannot miss it.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---- the handler -----------------------------------------------------------------------------

namespace {

// On success, what is "Backup" or "Restore", giving "Backup started" or "Restore started".
void answerStarted(http::Response& res, const BackupJobs::Started& s, std::string_view what) {
  if (s.status != 200) {
    http::writeError(res, s.status, s.message);
    return;
  }
  http::writeMessage(res, 200, std::string(what) + " started");
}

}  // namespace

// The health is computed first, which also reconciles.
void BackupHandler::Get(http::Request&, http::Response& res) {
  auto health = jobs_->health();
  auto settings = models::GetBackupSettings(*jobs_->db());
  // A missing row is answered with "backup": null, not an error.
  if (!settings && !settings.error().is(ErrorKind::NoRows)) {
    http::writeError(res, 500, "Failed to read the backup settings");
    return;
  }
  Json runs = Json::array();
  // If the runs cannot be read, the list is empty rather than an error.
  if (auto recent = models::GetRecentBackupRuns(*jobs_->db(), kRecentRuns)) {
    for (const auto& r : *recent) runs.push_back(r.toJSON());
  }
  http::writeJSON(res, 200, Json{{"backup", settings ? settings->toJSON() : Json(nullptr)}, {"health", toJSON(health)}, {"runs", runs}});
}

void BackupHandler::Put(http::Request& req, http::Response& res) {
  // When these fields are omitted, the schedule is 03:00 and retention uses the contract's
  // defaults.
  std::string repository, password, keyId, secret, schedule = "03:00";
  int keepDaily = contract::kDefaultKeepDaily, keepWeekly = contract::kDefaultKeepWeekly,
      keepMonthly = contract::kDefaultKeepMonthly;
  if (!http::decodeJSON(req, {{"repository", &repository},
                              {"password", &password},
                              {"s3_key_id", &keyId},
                              {"s3_secret", &secret},
                              {"schedule_time", &schedule},
                              {"keep_daily", &keepDaily},
                              {"keep_weekly", &keepWeekly},
                              {"keep_monthly", &keepMonthly}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (!contract::isValidBackupRepository(repository)) {
    http::writeError(res, 400, "Invalid repository: use /a/directory, sftp:user@host:/path or s3:https://host/bucket");
    return;
  }
  if (!parseScheduleTime(schedule)) {
    http::writeError(res, 400, "Invalid schedule time: use HH:MM");
    return;
  }
  for (int keep : {keepDaily, keepWeekly, keepMonthly}) {
    if (keep < 0 || keep > contract::kMaxKeep) {
      http::writeError(res, 400, "Retention counts must be between 0 and 1000");
      return;
    }
  }
  // Each count may be zero, but not all three.
  if (keepDaily + keepWeekly + keepMonthly == 0) {
    http::writeError(res, 400, "The retention would keep no snapshot");
    return;
  }
  // A plain literal would end at the NUL, so the length 3 keeps NUL, CR and LF all in the set. The
  // key id may be empty; otherwise it must be alphanumeric and at most 128 characters.
  auto bad = [](const std::string& s) { return s.size() > kMaxSecret || s.find_first_of(std::string("\0\r\n", 3)) != std::string::npos; };
  if (bad(password) || bad(secret) || keyId.size() > 128 ||
      !std::all_of(keyId.begin(), keyId.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    http::writeError(res, 400, "Invalid password, S3 key id or S3 secret");
    return;
  }
  // Serializes concurrent saves, so each merges the stored password and secret from a consistent
  // read.
  std::lock_guard lock(saves_);
  auto stored = models::GetBackupSettings(*jobs_->db());
  if (!stored && !stored.error().is(ErrorKind::NoRows)) {
    http::writeError(res, 500, "Failed to read the backup settings");
    return;
  }
  // A repository's password opens that repository only: a new one needs its own.
  const bool sameRepository = stored && stored->Repository == repository;
  if (password.empty()) {
    if (!sameRepository) {
      http::writeError(res, 400, "A repository password is required");
      return;
    }
    password = stored->Password;
  }
  // The stored secret is reused only for the same repository and the same key id. A new key id, or
  // clearing it, needs its own secret.
  if (secret.empty() && sameRepository && keyId == stored->S3KeyID) secret = stored->S3Secret;
  // For example, a key id "AK1" with no secret on a new repository gives 400. An empty key id with
  // a leftover secret also fails.
  if (keyId.empty() != secret.empty()) {
    http::writeError(res, 400, "An S3 access key id needs its secret");
    return;
  }
  models::BackupSettings s;
  s.Repository = repository;
  s.Password = password;
  s.S3KeyID = keyId;
  s.S3Secret = secret;
  s.ScheduleTime = schedule;
  s.KeepDaily = keepDaily;
  s.KeepWeekly = keepWeekly;
  s.KeepMonthly = keepMonthly;
  // The agent opens (or creates) the repository first: a password that does not open it is
  // refused before it is stored.
  if (auto st = jobs_->configureAgent(s); !st) {
    http::writeError(res, 502, "The repository could not be opened: " + st.error().message());
    return;
  }
  if (auto st = models::SaveBackupSettings(*jobs_->db(), s); !st) {
    http::writeError(res, 500, "Failed to save the backup settings");
    return;
  }
  auto saved = models::GetBackupSettings(*jobs_->db());
  // Answers with the row read back, or with what was sent when that read fails.
  http::writeJSON(res, 200, Json{{"message", "Backup settings saved"}, {"backup", saved ? saved->toJSON() : s.toJSON()}});
}

void BackupHandler::Run(http::Request&, http::Response& res) {
  // Reads the settings here only for the retention counts; start reads them again.
  auto settings = models::GetBackupSettings(*jobs_->db());
  if (!settings) {
    http::writeError(res, settings.error().is(ErrorKind::NoRows) ? 409 : 500,
                     settings.error().is(ErrorKind::NoRows) ? "No backup repository is set" : "Failed to read the backup settings");
    return;
  }
  answerStarted(res,
                jobs_->start("backup", "backupRun",
                             {std::to_string(settings->KeepDaily), std::to_string(settings->KeepWeekly),
                              std::to_string(settings->KeepMonthly)}),
                "Backup");
}

void BackupHandler::Monitor(http::Request&, http::Response& res) {
  jobs_->reconcile();
  // The exit code first: once it shows the end, the output read after it is complete.
  const int exitCode = agent_client::ReadExitCode(jobs_->outputFile());
  std::string output = agent_client::ReadOutputFile(jobs_->outputFile());
  // The newest run of any kind, or null.
  auto recent = models::GetRecentBackupRuns(*jobs_->db(), 1);
  Json run = recent && !recent->empty() ? recent->front().toJSON() : Json(nullptr);
  http::writeJSON(res, 200, Json{{"exit_code", exitCode}, {"output", std::move(output)}, {"run", std::move(run)}});
}

void BackupHandler::Snapshots(http::Request&, http::Response& res) {
  auto settings = models::GetBackupSettings(*jobs_->db());
  if (!settings) {
    http::writeError(res, settings.error().is(ErrorKind::NoRows) ? 409 : 500,
                     settings.error().is(ErrorKind::NoRows) ? "No backup repository is set" : "Failed to read the backup settings");
    return;
  }
  // Reconfigures the agent with the stored repository before listing, as start does.
  if (auto st = jobs_->configureAgent(*settings); !st) {
    http::writeError(res, 502, "The repository could not be opened: " + st.error().message());
    return;
  }
  // The list goes through the guard, so it can run while a job runs.
  auto out = jobs_->agent()->Run("backupList", {});
  if (!out) {
    http::writeError(res, 502, "Failed to list the snapshots: " + out.error().message());
    return;
  }
  auto doc = contract::parseBackupSnapshotList(*out);
  if (!doc) {
    http::writeError(res, 502, "Failed to list the snapshots: " + doc.error().message());
    return;
  }
  auto list = contract::toJson(*doc);
  // Newest first, as an operator looks for them.
  std::reverse(list["snapshots"].begin(), list["snapshots"].end());
  http::writeJSON(res, 200, list);
}

void BackupHandler::Restore(http::Request& req, http::Response& res) {
  std::string snapshot, scope, target;
  if (!http::decodeJSON(req, {{"snapshot", &snapshot}, {"scope", &scope}, {"target", &target}})) {
    http::writeError(res, 400, "Invalid request body");
    return;
  }
  if (!contract::isValidSnapshotId(snapshot)) {
    http::writeError(res, 400, "Invalid snapshot: an id or \"latest\"");
    return;
  }
  if (!contract::isValidRestoreScope(scope)) {
    http::writeError(res, 400, "Invalid scope: mailbox, domain or all");
    return;
  }
  std::vector<std::string> args{snapshot, scope};
  // mailbox needs an address, domain needs a domain name, and all must have an empty target.
  if (scope == "mailbox") {
    if (!platform::isValidEmailAddress(target)) {
      http::writeError(res, 400, "Invalid target: the mailbox's address");
      return;
    }
    args.push_back(target);
  } else if (scope == "domain") {
    if (!platform::isValidDomainName(target)) {
      http::writeError(res, 400, "Invalid target: the mail domain");
      return;
    }
    args.push_back(target);
  } else if (!target.empty()) {
    http::writeError(res, 400, "A restore of all takes no target");
    return;
  }
  // Goes through the same guard as backups, so it is refused with 409 while any job runs.
  answerStarted(res, jobs_->start("restore", "backupRestore", std::move(args)), "Restore");
}

}  // namespace drovanel::handlers
