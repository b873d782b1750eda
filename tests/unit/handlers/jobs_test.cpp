// One background job per output file, and the hour after which a silent job counts as dead.

#include "handlers/jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "fixtures/tempdir.hpp"

namespace drovanel::handlers {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A wall clock the test sets.
class SetClock final : public platform::WallClock {
 public:
  Time now() const override { return now_; }
  Time now_{};
};

Time modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

class JobGuardTest : public ::testing::Test {
 protected:
  // Tries to start the job; true when it was launched.
  bool start() {
    auto s = guard_.start(out_, [this] {
      ++launches_;
      return Status{};
    });
    return !s.alreadyRunning;
  }

  testing::TempDir dir_;
  const std::string out_ = dir_.file("job.out");
  std::shared_ptr<SetClock> clock_ = std::make_shared<SetClock>();
  JobGuard guard_{clock_};
  int launches_ = 0;
};

// A job whose output changed within the hour still runs; one silent for longer is taken as
// dead (killed, or lost with the host), so it cannot block new jobs for ever.
TEST_F(JobGuardTest, OutputSilentForAnHourNoLongerBlocks) {
  dir_.write("job.out", "installing\n");
  const Time changed = modified(out_);
  struct Case {
    std::chrono::minutes sinceChange;
    bool starts;
  };
  for (const Case c : {Case{0min, false}, Case{59min, false}, Case{61min, true}}) {
    clock_->now_ = changed + c.sinceChange;
    EXPECT_EQ(start(), c.starts) << c.sinceChange.count() << " minutes";
  }
}

// Before the job has written its output file, the time of the launch counts.
TEST_F(JobGuardTest, BeforeAnyOutputTheLaunchTimeCounts) {
  clock_->now_ = Time(1000h);
  ASSERT_TRUE(start());
  clock_->now_ += 59min;
  EXPECT_FALSE(start());
  clock_->now_ += 2min;
  EXPECT_TRUE(start());
  EXPECT_EQ(launches_, 2);
}

// An exit-code file ends the job at once, however fresh its output.
TEST_F(JobGuardTest, AnExitCodeFileEndsTheJob) {
  dir_.write("job.out", "done\n");
  clock_->now_ = modified(out_);
  EXPECT_FALSE(start());
  dir_.write("job.out.exit", "0\n");
  EXPECT_TRUE(start());
}

}  // namespace
}  // namespace drovanel::handlers
