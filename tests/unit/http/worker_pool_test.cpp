// The handler threads: capped, work beyond the cap waits in order, idle threads go away.

#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fixtures/tempdir.hpp"

namespace drovanel::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, BlockingWorkBeyondTheCapWaitsInOrderAndIdleThreadsEnd) {
  constexpr int kWork = 50;
  WorkerPool pool(1, 4, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> released(kWork, false);
  std::vector<int> order;  // the order in which work started
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < kWork; ++i) {
    pool.submit([&, i] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::unique_lock lock(mu);
        order.push_back(i);
        cv.notify_all();
        cv.wait(lock, [&] { return released[i]; });
      }
      --running;
    });
  }
  const auto started = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return order.size() >= n; });
  };
  ASSERT_TRUE(started(4));
  EXPECT_EQ(pool.threads(), 4u);
  // Free one thread at a time: the only free thread must take the oldest waiting work.
  for (int next = 4; next < kWork; ++next) {
    {
      std::lock_guard lock(mu);
      released[order[next - 4]] = true;
    }
    cv.notify_all();
    ASSERT_TRUE(started(next + 1)) << next;
    std::lock_guard lock(mu);
    EXPECT_EQ(order[next], next);
  }
  {
    std::lock_guard lock(mu);
    released.assign(kWork, true);
  }
  cv.notify_all();
  pool.waitIdle();
  EXPECT_EQ(peak, 4);
  EXPECT_TRUE(testing::waitFor([&] { return pool.threads() == 1; }, 5s)) << pool.threads();
}

// Work that waits long (an agent run, a slow peer) must not hold back what is queued behind
// it: beyond the threads started at once, the pool adds one for each thread stuck on its work,
// up to the cap.
TEST(WorkerPool, ThreadsStuckOnSlowWorkAreJoinedByNewOnesUpToTheCap) {
  WorkerPool pool(1, 4, 100ms, /*eagerThreads=*/1, /*stuckAfter=*/20ms);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 4; })) << started;
  }
  EXPECT_EQ(pool.threads(), 4u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.waitIdle();
  EXPECT_EQ(started, 6);
}

}  // namespace
}  // namespace drovanel::http
