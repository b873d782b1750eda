#pragma once
// Updates of the panel's own package "drovanel-email": the package job that runs inside a
// transient systemd unit, and the scheduled updater that starts one on a period.
//
// Every function that starts a job blocks until `systemd-run` has ended (it returns once the
// unit has been started, not when the job ends): call them from worker threads only.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "setup/manager.hpp"

namespace drovanel::setup {

// ---- package jobs -------------------------------------------------------------------------

// The package chain: each command runs only if the one before succeeded.
inline constexpr std::string_view kPackageInstallCommand =
    "DEBIAN_FRONTEND=noninteractive dpkg --configure -a && "
    "DEBIAN_FRONTEND=noninteractive apt-get update && "
    "DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Options::=--force-confold drovanel-email";

// The transient unit shared by manual and scheduled updates, so at most one runs at a time.
inline constexpr std::string_view kUpdateUnit = "drovanel-email-update";
inline constexpr std::string_view kUpdateDescription = "drovanel-email package update";

// One package job: the chain above inside a transient unit. Its output file receives the
// output of every command of the chain, so a failing `dpkg --configure -a` or `apt-get update`
// shows its reason; outputFile + ".exit" receives the chain's exit status (that of the first
// failing command, or 0) in decimal and a newline.
struct PackageJob {
  std::string unit;         // --unit= of systemd-run
  std::string description;  // --description= of systemd-run
  std::string outputFile;
  // When not empty, the job runs under `flock -n` on this file: if another process holds the
  // lock, the job ends at once and writes neither file.
  std::string lockFile;
};

// The shell text the unit runs with `bash -c`:
//   "umask 077; { <chain>; } > OUT 2>&1; echo $? > OUT.exit"
// or, with a lock file,
//   "flock -n LOCK bash -c 'umask 077; { <chain>; } > OUT 2>&1; echo $? > OUT.exit'".
// Paths made only of ordinary file-name characters appear as they are; others are quoted.
std::string packageJobScript(const PackageJob& job);

// Runs `systemd-run --unit=UNIT --description=DESCRIPTION bash -c SCRIPT` and waits for
// systemd-run itself. Error: it could not be run, or it refused the unit ("exit status N").
// systemd-run gets the environment of settings.
drovanel::Status runTransientUnit(const env::Settings& settings, std::string_view unit, std::string_view description,
                                  std::string_view script);

// Removes the job's output and exit-code files (a missing file is no error), then starts the
// job with runTransientUnit. The wizard's package step is one of these without a lock file:
//   startPackageJob(settings, {"drovanel-email-setup-update", "drovanel-email setup package update",
//                    paths().inTmp("drovanel_setup_update.out"), ""});
drovanel::Status startPackageJob(const env::Settings& settings, const PackageJob& job);

// The panel's package update: a package job in the unit kUpdateUnit under the update lock
// (paths().autoUpdateLock), writing outputFile and outputFile + ".exit".
drovanel::Status RunUpdate(const env::Settings& settings, const std::string& outputFile);

// The fixed output files of the manual and the scheduled update (below paths().tmpDir).
std::string manualUpdateOutputFile();
std::string scheduledUpdateOutputFile();

// ---- the scheduled updater ----------------------------------------------------------------

// The time source of the updater. The real one is the steady clock; tests drive a fake.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks until `deadline` has come. False when the clock has been shut down and its user
  // should stop (the real clock never is).
  virtual bool sleepUntil(time_point deadline) = 0;
};

std::shared_ptr<Clock> steadyClock();

// Ticks on a fixed period counted from its construction: the first tick one period after it.
// A tick that fell due while the caller was busy is delivered at once; any further ones that
// fell due meanwhile are dropped, so ticks never queue beyond one. One thread calls wait().
class IntervalTicker {
 public:
  IntervalTicker(std::chrono::nanoseconds interval, std::shared_ptr<Clock> clock);
  // Blocks until the next tick; false once the clock has been shut down.
  bool wait();

 private:
  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds interval_;
  Clock::time_point start_;
  Clock::time_point next_;
};

inline constexpr std::chrono::hours kDefaultAutoUpdateInterval{24};

// The period from AUTO_UPDATE_INTERVAL: 24 hours when unset or empty; 24 hours with a log line
// when it is no duration text or not above zero. Logs the period it settles on.
std::chrono::nanoseconds autoUpdateInterval(const env::Settings& settings);

// One tick of the updater: nothing unless the status is ready; then a package update into
// scheduledUpdateOutputFile(), reported only to the log.
void autoUpdateTick(const Manager& manager);

// Reads the period, starts the updater's task and returns at once. The task runs until the
// process ends (or, in tests, until the clock is shut down).
void startAutoUpdater(std::shared_ptr<Manager> manager, std::shared_ptr<Clock> clock = steadyClock());

}  // namespace drovanel::setup
