#include "handlers/agent_share.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/tempdir.hpp"

namespace drovanel::handlers {
namespace {

constexpr std::uint64_t kAlice = 1;
constexpr std::uint64_t kBob = 2;

// Two turns and one waiting place; a waiter gives up only after a long time, so that the test
// decides every outcome by releasing turns.
AgentShareLimits limits() {
  AgentShareLimits l;
  l.maxRunning = 2;
  l.maxWaiting = 1;
  l.maxWait = std::chrono::minutes(1);
  l.jobPoll = std::chrono::milliseconds(5);
  return l;
}

TEST(AgentShare, AnAccountOverItsShareIsRefusedWhileOthersGoOn) {
  AgentShare share(limits());
  ASSERT_TRUE(share.acquire(kAlice));
  ASSERT_TRUE(share.acquire(kAlice));
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = share.acquire(kAlice); });
  ASSERT_TRUE(testing::waitFor([&] { return share.usage(kAlice).waiting == 1; }));

  EXPECT_FALSE(share.acquire(kAlice));  // two running and one waiting: no room
  EXPECT_TRUE(share.acquire(kBob));     // another account's share is its own

  share.release(kAlice);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(share.usage(kAlice).running, 2u);
  share.release(kAlice);
  share.release(kAlice);
  share.release(kBob);
  EXPECT_EQ(share.usage(kAlice).running, 0u);
}

TEST(AgentShare, AWaiterGivesUpAfterTheLimit) {
  auto l = limits();
  l.maxWait = std::chrono::milliseconds(20);
  AgentShare share(l);
  ASSERT_TRUE(share.acquire(kAlice));
  ASSERT_TRUE(share.acquire(kAlice));
  EXPECT_FALSE(share.acquire(kAlice));
  EXPECT_EQ(share.usage(kAlice).waiting, 0u);
}

// A turn handed to a background job stays taken until the job's exit-code file shows its end;
// a new job on the same file takes the place of the old one instead of adding to it.
TEST(AgentShare, BackgroundJobsKeepTheirTurnUntilTheyEnd) {
  testing::TempDir dir;
  const std::string job = dir.file("setup_1.out");
  AgentShare share(limits());
  ASSERT_TRUE(share.acquire(kAlice));
  share.release(kAlice, job);
  ASSERT_TRUE(share.acquire(kAlice));
  share.release(kAlice, job);
  EXPECT_EQ(share.usage(kAlice).running, 1u);

  ASSERT_TRUE(share.acquire(kAlice));
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = share.acquire(kAlice); });
  ASSERT_TRUE(testing::waitFor([&] { return share.usage(kAlice).waiting == 1; }));
  dir.write("setup_1.out.exit", "0\n");
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(share.usage(kAlice).running, 2u);
}

}  // namespace
}  // namespace drovanel::handlers
