#include "setup/autoupdate.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/duration.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace drovanel::setup {

namespace {

// A word of ordinary file-name characters stays as it is; anything else is single-quoted.
std::string shellWord(std::string_view s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./+,:=@%").find(c) != std::string_view::npos;
  });
  return plain ? std::string(s) : shellQuote(s);
}

Clock::time_point addSaturating(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::time_point::duration>(d);
}

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point deadline) override {
    std::this_thread::sleep_until(deadline);
    return true;
  }
};

}  // namespace

std::string packageJobScript(const PackageJob& job) {
  // umask 077: the job's files are readable by the owner only. The chain is one group so that
  // the output of every command in it, not only the installation's, reaches the output file.
  std::string script = "umask 077; { " + std::string(kPackageInstallCommand) + "; }";
  script += " > " + shellWord(job.outputFile) + " 2>&1; echo $? > " + shellWord(job.outputFile + ".exit");
  if (job.lockFile.empty()) return script;
  // Always quoted: the chain holds blanks. With plain paths this is '<script>' exactly.
  return "flock -n " + shellWord(job.lockFile) + " bash -c " + shellWord(script);
}

drovanel::Status runTransientUnit(const env::Settings& settings, std::string_view unit, std::string_view description,
                                  std::string_view script) {
  platform::ProcessSpec spec;
  spec.environment = settings.environment();
  spec.argv = {"systemd-run", "--unit=" + std::string(unit), "--description=" + std::string(description),
               "bash", "-c", std::string(script)};
  spec.captureOutput = false;
  auto run = platform::runProcess(spec);
  if (!run) return run.error();
  if (run->exitCode != 0) return Error(platform::describeExit(*run));
  return {};
}

drovanel::Status startPackageJob(const env::Settings& settings, const PackageJob& job) {
  std::remove(job.outputFile.c_str());
  std::remove((job.outputFile + ".exit").c_str());
  return runTransientUnit(settings, job.unit, job.description, packageJobScript(job));
}

drovanel::Status RunUpdate(const env::Settings& settings, const std::string& outputFile) {
  return startPackageJob(settings, {std::string(kUpdateUnit), std::string(kUpdateDescription), outputFile,
                          paths().autoUpdateLock});
}

std::string manualUpdateOutputFile() { return paths().inTmp("drovanel_update.out"); }
std::string scheduledUpdateOutputFile() { return paths().inTmp("drovanel_autoupdate.out"); }

std::shared_ptr<Clock> steadyClock() { return std::make_shared<SteadyClock>(); }

IntervalTicker::IntervalTicker(std::chrono::nanoseconds interval, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), interval_(interval), start_(clock_->now()), next_(addSaturating(start_, interval_)) {}

bool IntervalTicker::wait() {
  while (clock_->now() < next_) {
    if (!clock_->sleepUntil(next_)) return false;
  }
  // Deliver the tick due at next_. The following one is the first point of the schedule after
  // now: those that passed while the caller was busy are dropped.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now() - start_);
  const auto passed = elapsed / interval_;
  next_ = addSaturating(addSaturating(start_, passed * interval_), interval_);
  return true;
}

std::chrono::nanoseconds autoUpdateInterval(const env::Settings& settings) {
  const std::string text = settings.get("AUTO_UPDATE_INTERVAL");
  std::chrono::nanoseconds interval = kDefaultAutoUpdateInterval;
  if (!text.empty()) {
    auto parsed = platform::parseDuration(text);
    // A period of zero or less would tick without pause (or never); it counts as unusable.
    if (parsed && parsed->count() > 0) {
      interval = *parsed;
    } else {
      logging::logf("Auto-update: invalid AUTO_UPDATE_INTERVAL {}, using default 24h", logging::quote(text));
    }
  }
  logging::logf("Auto-update: interval set to {}", platform::formatDuration(interval));
  return interval;
}

void autoUpdateTick(const Manager& manager) {
  if (manager.GetStatus() != kReady) return;
  logging::logf("Auto-update: starting scheduled package update");
  if (auto started = RunUpdate(*manager.settings(), scheduledUpdateOutputFile()); !started) {
    logging::logf("Auto-update: failed to start: {}", started.error().message());
  } else {
    logging::logf("Auto-update: started successfully");
  }
}

void startAutoUpdater(std::shared_ptr<Manager> manager, std::shared_ptr<Clock> clock) {
  auto ticker = std::make_shared<IntervalTicker>(autoUpdateInterval(*manager->settings()), std::move(clock));
  std::thread([manager = std::move(manager), ticker = std::move(ticker)] {
    while (ticker->wait()) autoUpdateTick(*manager);
  }).detach();
}

}  // namespace drovanel::setup
