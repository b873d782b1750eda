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
  WorkerPool pool(1, 4, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, peak{0};
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    pool.submit([&, i] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::unique_lock lock(mu);
      order.push_back(i);  // the order in which work started
      cv.wait(lock, [&] { return open; });
      --running;
    });
  }
  ASSERT_TRUE(testing::waitFor([&] { return running == 4; }, 5s));
  EXPECT_EQ(pool.threads(), 4u);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  pool.waitIdle();
  EXPECT_EQ(peak, 4);
  ASSERT_EQ(order.size(), 50u);
  // The first four ran at once; the queued rest started in the order they came.
  for (std::size_t i = 5; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
  EXPECT_TRUE(testing::waitFor([&] { return pool.threads() == 1; }, 5s)) << pool.threads();
}

}  // namespace
}  // namespace drovanel::http
