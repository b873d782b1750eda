#include "setup/autoupdate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace drovanel::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The job's script up to its redirection: the whole chain is one group, so the output of every
// command in it reaches the output file.
const std::string kChain = "umask 077; { " + std::string(kPackageInstallCommand) + "; }";

// Splits the fake tools' log into calls, each the tool's name followed by its arguments.
std::vector<std::vector<std::string>> readCalls(const std::string& log) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(drovanel::testing::readFile(log));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> call;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) call.push_back(f);
    calls.push_back(call);
  }
  return calls;
}

// The messages of captured log lines, without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> logMessages(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

const char* const kFakeSettings[] = {
    "FAKE_SYSTEMD_RUN_EXIT", "FAKE_SYSTEMD_RUN_EXEC", "FAKE_DPKG_EXIT",
    "FAKE_APT_GET_UPDATE_EXIT", "FAKE_APT_GET_INSTALL_EXIT", "FAKE_APT_GET_INSTALL_OUTPUT",
    "AUTO_UPDATE_INTERVAL",
};

// A host in a temporary directory: its /tmp and lock directory, and the fake systemd-run,
// dpkg and apt-get first on PATH, all recording into one log.
class PackageJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setPaths(drovanel::testing::pathsUnder(dir_.path()));
    const std::string bin = drovanel::testing::installFakeTools(dir_.path());
    log_ = dir_.file("tools.log");
    env::Settings s = drovanel::testing::testEnvironment(bin).with("FAKE_TOOLS_LOG", log_);
    for (const char* key : kFakeSettings) s = s.without(key);
    settings_->update([&](const env::Settings&) { return s; });
  }
  env::Settings settings() const { return *settings_->current(); }

  std::vector<std::vector<std::string>> calls() const { return readCalls(log_); }
  static bool exists(const std::string& p) { return drovanel::testing::fileExists(p); }

  drovanel::testing::TempDir dir_;
  std::string log_;
  // The settings of the host; AutoUpdaterTest's Manager shares them.
  std::shared_ptr<env::SettingsStore> settings_ = std::make_shared<env::SettingsStore>();
};

TEST(PackageJobScript, IsTheLockedChainWithItsFiles) {
  PackageJob job{"drovanel-email-update", "drovanel-email package update", "/tmp/drovanel_update.out",
                 "/var/lock/drovanel-email-autoupdate.lock"};
  EXPECT_EQ(packageJobScript(job),
            "flock -n /var/lock/drovanel-email-autoupdate.lock bash -c '"
            "umask 077; { DEBIAN_FRONTEND=noninteractive dpkg --configure -a && "
            "DEBIAN_FRONTEND=noninteractive apt-get update && "
            "DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Options::=--force-confold drovanel-email; }"
            " > /tmp/drovanel_update.out 2>&1; echo $? > /tmp/drovanel_update.out.exit'");

  // The wizard's package step runs the same chain without the lock.
  job.outputFile = "/tmp/drovanel_setup_update.out";
  job.lockFile.clear();
  EXPECT_EQ(packageJobScript(job),
            kChain + " > /tmp/drovanel_setup_update.out 2>&1; echo $? > /tmp/drovanel_setup_update.out.exit");
}

TEST_F(PackageJobTest, RunUpdateStartsTheUpdateUnitWithExactArguments) {
  settings_->set("FAKE_SYSTEMD_RUN_EXEC", "0");
  const std::string out = manualUpdateOutputFile();
  EXPECT_EQ(out, paths().tmpDir + "/drovanel_update.out");

  ASSERT_TRUE(RunUpdate(settings(), out).ok());

  EXPECT_THAT(calls(), ElementsAre(ElementsAre(
                           "systemd-run", "--unit=drovanel-email-update",
                           "--description=drovanel-email package update", "bash", "-c",
                           "flock -n " + paths().autoUpdateLock + " bash -c '" + kChain + " > " + out +
                               " 2>&1; echo $? > " + out + ".exit'")));
}

// What the job leaves behind: the output file holds what every command of the chain wrote, so a
// failure before the installation still shows its reason, and the exit-code file holds the
// status of the first command that failed.
TEST_F(PackageJobTest, JobFilesFollowTheChain) {
  struct Case {
    const char* name;
    const char* setting;  // the fake that fails, or nullptr
    const char* status;
    std::string output;
    std::vector<std::string> tools;     // the tools run, in order
  };
  const Case cases[] = {
      {"all succeed", nullptr, "0", "Reading package lists... Done\nSetting up drovanel-email ...\n",
       {"systemd-run", "dpkg", "apt-get", "apt-get"}},
      {"dpkg fails", "FAKE_DPKG_EXIT", "2", "dpkg: error: dpkg frontend lock is locked by another process\n",
       {"systemd-run", "dpkg"}},
      {"apt-get update fails", "FAKE_APT_GET_UPDATE_EXIT", "100",
       "Reading package lists... Done\nE: The repository does not have a Release file.\n",
       {"systemd-run", "dpkg", "apt-get"}},
      {"install fails", "FAKE_APT_GET_INSTALL_EXIT", "100",
       "Reading package lists... Done\nSetting up drovanel-email ...\nE: Unable to locate package drovanel-email\n",
       {"systemd-run", "dpkg", "apt-get", "apt-get"}},
  };
  const std::string out = manualUpdateOutputFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    for (const char* key : kFakeSettings) settings_->unset(key);
    if (c.setting) settings_->set(c.setting, c.status);

    ASSERT_TRUE(RunUpdate(settings(), out).ok());

    EXPECT_EQ(drovanel::testing::readFile(out + ".exit"), std::string(c.status) + "\n");
    EXPECT_EQ(drovanel::testing::readFile(out), c.output);
    std::vector<std::string> tools;
    for (const auto& call : calls()) tools.push_back(call.at(0));
    EXPECT_EQ(tools, c.tools);
  }
  const auto all = calls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(all[1], ElementsAre("dpkg", "--configure", "-a"));
  EXPECT_THAT(all[2], ElementsAre("apt-get", "update"));
  EXPECT_THAT(all[3], ElementsAre("apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confold", "drovanel-email"));
}

TEST_F(PackageJobTest, HeldLockLeavesNoFiles) {
  const std::string out = manualUpdateOutputFile();
  dir_.write("tmp/drovanel_update.out", "output of an earlier update\n");
  dir_.write("tmp/drovanel_update.out.exit", "0\n");

  // Another update holds the lock.
  int fd = ::open(paths().autoUpdateLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto started = RunUpdate(settings(), out);
  ::close(fd);

  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".exit"));
  EXPECT_THAT(calls(), ElementsAre(ElementsAre("systemd-run", HasSubstr("--unit="), HasSubstr("--description="),
                                               "bash", "-c", HasSubstr("flock -n"))));
}

TEST_F(PackageJobTest, RefusedUnitIsAnErrorAfterTheOldFilesAreGone) {
  const std::string out = manualUpdateOutputFile();
  dir_.write("tmp/drovanel_update.out", "old\n");
  dir_.write("tmp/drovanel_update.out.exit", "0\n");
  settings_->set("FAKE_SYSTEMD_RUN_EXIT", "1");

  auto started = RunUpdate(settings(), out);

  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "exit status 1");
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".exit"));
}

TEST_F(PackageJobTest, MissingSystemdRunIsAnError) {
  settings_->set("PATH", dir_.path() + "/nowhere");
  auto started = RunUpdate(settings(), manualUpdateOutputFile());

  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(started.error().message().empty());
}

// Paths come from the configuration, not from requests; one with a blank or a quote still
// reaches the shell as one word.
TEST_F(PackageJobTest, OddPathsStayOneWord) {
  const std::string odd = dir_.path() + "/it's here";
  std::filesystem::create_directories(odd);
  const PackageJob job{"u", "d", odd + "/job out", odd + "/the lock"};

  ASSERT_TRUE(startPackageJob(settings(), job).ok());

  EXPECT_EQ(drovanel::testing::readFile(odd + "/job out.exit"), "0\n");
  EXPECT_EQ(drovanel::testing::readFile(odd + "/job out"), "Reading package lists... Done\nSetting up drovanel-email ...\n");
  EXPECT_TRUE(exists(odd + "/the lock"));
}

// ---- the scheduled updater ----

constexpr Clock::time_point kStart = Clock::time_point{} + 1000h;

// Jumps straight to every deadline it is asked to sleep until, and remembers them.
class JumpClock final : public Clock {
 public:
  time_point now() override { return now_; }
  bool sleepUntil(time_point deadline) override {
    sleeps.push_back(deadline);
    now_ = deadline;
    return true;
  }
  time_point now_ = kStart;
  std::vector<time_point> sleeps;
};

TEST(IntervalTicker, FirstTickOnePeriodAfterStartThenEveryPeriod) {
  auto clock = std::make_shared<JumpClock>();
  IntervalTicker ticker(10s, clock);
  ASSERT_TRUE(ticker.wait());
  ASSERT_TRUE(ticker.wait());
  EXPECT_THAT(clock->sleeps, ElementsAre(kStart + 10s, kStart + 20s));
}

TEST(IntervalTicker, TicksMissedWhileBusyCollapseIntoOne) {
  auto clock = std::make_shared<JumpClock>();
  IntervalTicker ticker(10s, clock);
  ASSERT_TRUE(ticker.wait());
  clock->now_ += 25s;  // busy through the ticks at 20s and 30s

  ASSERT_TRUE(ticker.wait());  // one of them is delivered at once
  EXPECT_EQ(clock->sleeps.size(), 1u);
  ASSERT_TRUE(ticker.wait());  // the other was dropped: the next tick is the one at 40s
  EXPECT_THAT(clock->sleeps, ElementsAre(kStart + 10s, kStart + 40s));
}

TEST(IntervalTicker, ShortBusySpellKeepsTheSchedule) {
  auto clock = std::make_shared<JumpClock>();
  IntervalTicker ticker(10s, clock);
  ASSERT_TRUE(ticker.wait());
  clock->now_ += 7s;
  ASSERT_TRUE(ticker.wait());
  EXPECT_THAT(clock->sleeps, ElementsAre(kStart + 10s, kStart + 20s));
}

TEST(IntervalTicker, PeriodBeyondTheClockNeverWraps) {
  auto clock = std::make_shared<JumpClock>();
  IntervalTicker ticker(std::chrono::nanoseconds::max(), clock);
  ASSERT_TRUE(ticker.wait());
  EXPECT_THAT(clock->sleeps, ElementsAre(Clock::time_point::max()));
}

// Time stands still until the test moves it; the updater's task sleeps on it in its own thread.
class FakeClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool sleepUntil(time_point deadline) override {
    std::unique_lock l(mu_);
    sleeper_ = deadline;
    cv_.notify_all();
    cv_.wait(l, [&] { return stopped_ || now_ >= deadline; });
    sleeper_.reset();
    return !stopped_;
  }

  // Waits until the task sleeps towards a point still ahead, i.e. it has finished what came
  // due, and returns that point.
  time_point nextWake() {
    std::unique_lock l(mu_);
    const bool asleep = cv_.wait_for(l, 60s, [&] { return sleeper_ && *sleeper_ > now_; });
    if (!asleep) throw std::runtime_error("the updater's task never went back to sleep");
    return *sleeper_;
  }
  void advanceTo(time_point t) {
    std::lock_guard l(mu_);
    now_ = t;
    cv_.notify_all();
  }
  void shutdown() {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_ = kStart;
  std::optional<time_point> sleeper_;
  bool stopped_ = false;
};

class AutoUpdaterTest : public PackageJobTest {
 protected:
  void TearDown() override {
    clock_->shutdown();
    PackageJobTest::TearDown();
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Manager> manager_ = NewManager(settings_);
};

TEST_F(AutoUpdaterTest, IntervalSettingAndItsLogLines) {
  struct Case {
    std::optional<const char*> setting;
    std::chrono::nanoseconds interval;
    std::vector<std::string> lines;
  };
  const std::string invalid = "Auto-update: invalid AUTO_UPDATE_INTERVAL ";
  const Case cases[] = {
      {"1h30m", 90min, {"Auto-update: interval set to 1h30m0s"}},
      {"45m", 45min, {"Auto-update: interval set to 45m0s"}},
      {"daily", 24h, {invalid + "\"daily\", using default 24h", "Auto-update: interval set to 24h0m0s"}},
      {"1h\t2m", 24h, {invalid + "\"1h\\t2m\", using default 24h", "Auto-update: interval set to 24h0m0s"}},
      {std::nullopt, 24h, {"Auto-update: interval set to 24h0m0s"}},
      {"", 24h, {"Auto-update: interval set to 24h0m0s"}},
      // A period of zero or less would never let the task rest: the default applies.
      {"0s", 24h, {invalid + "\"0s\", using default 24h", "Auto-update: interval set to 24h0m0s"}},
      {"-5m", 24h, {invalid + "\"-5m\", using default 24h", "Auto-update: interval set to 24h0m0s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    if (c.setting) settings_->set("AUTO_UPDATE_INTERVAL", *c.setting);
    else settings_->unset("AUTO_UPDATE_INTERVAL");
    ::testing::internal::CaptureStderr();
    const auto interval = autoUpdateInterval(settings());
    const auto lines = logMessages(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(AutoUpdaterTest, UpdatesOneIntervalAfterStartWhenReady) {
  settings_->set("AUTO_UPDATE_INTERVAL", "1h30m");
  manager_->SetStatus(kReady);
  ::testing::internal::CaptureStderr();

  startAutoUpdater(manager_, clock_);
  EXPECT_EQ(clock_->nextWake(), kStart + 90min);
  EXPECT_TRUE(calls().empty()) << "nothing runs at start";

  clock_->advanceTo(kStart + 90min);
  EXPECT_EQ(clock_->nextWake(), kStart + 180min);

  EXPECT_THAT(logMessages(::testing::internal::GetCapturedStderr()),
              ElementsAre("Auto-update: interval set to 1h30m0s", "Auto-update: starting scheduled package update",
                          "Auto-update: started successfully"));
  const std::string out = scheduledUpdateOutputFile();
  EXPECT_EQ(out, paths().tmpDir + "/drovanel_autoupdate.out");
  ASSERT_FALSE(calls().empty());
  EXPECT_THAT(calls()[0], ElementsAre("systemd-run", "--unit=drovanel-email-update",
                                      "--description=drovanel-email package update", "bash", "-c",
                                      HasSubstr(" > " + out + " 2>&1; echo $? > " + out + ".exit'")));
  EXPECT_EQ(drovanel::testing::readFile(out + ".exit"), "0\n");
  EXPECT_FALSE(exists(manualUpdateOutputFile() + ".exit"));
}

TEST_F(AutoUpdaterTest, TicksDuringTheWizardPassWithoutEffect) {
  manager_->SetStatus(kNeedsUpdate);
  ::testing::internal::CaptureStderr();

  startAutoUpdater(manager_, clock_);
  EXPECT_EQ(clock_->nextWake(), kStart + 24h);
  clock_->advanceTo(kStart + 24h);
  EXPECT_EQ(clock_->nextWake(), kStart + 48h);

  EXPECT_THAT(logMessages(::testing::internal::GetCapturedStderr()),
              ElementsAre("Auto-update: interval set to 24h0m0s"));
  EXPECT_TRUE(calls().empty());

  // The status is read on every tick: once the wizard is done, the next tick updates.
  manager_->SetStatus(kReady);
  clock_->advanceTo(kStart + 48h);
  EXPECT_EQ(clock_->nextWake(), kStart + 72h);
  EXPECT_EQ(calls().size(), 4u);  // systemd-run, dpkg, apt-get update, apt-get install
}

TEST_F(AutoUpdaterTest, RefusedStartIsLogged) {
  manager_->SetStatus(kReady);
  settings_->set("FAKE_SYSTEMD_RUN_EXIT", "1");
  ::testing::internal::CaptureStderr();
  autoUpdateTick(*manager_);
  EXPECT_THAT(logMessages(::testing::internal::GetCapturedStderr()),
              ElementsAre("Auto-update: starting scheduled package update",
                          "Auto-update: failed to start: exit status 1"));
}

}  // namespace
}  // namespace drovanel::setup
