#pragma once
// The threads that run handlers. Handlers may block (agent runs, database, outgoing HTTPS), so
// the pool grows whenever no thread is idle, up to kMaxHandlerThreads, and shrinks back when
// threads stay idle for kIdleExit. Beyond the cap, work waits in order in the queue: the
// request's connection waits without holding any thread, and every wait inside a handler has
// its own time limit, so the queue always moves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace drovanel::http {

// Enough for every database connection (25) to be in use at once, with room for agent runs
// and outgoing requests beside them; the process stays well under 128 threads.
inline constexpr std::size_t kMaxHandlerThreads = 48;
// A thread beyond the minimum ends after staying idle this long.
inline constexpr std::chrono::milliseconds kIdleExit{5000};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t minThreads = 2, std::size_t maxThreads = kMaxHandlerThreads,
                      std::chrono::milliseconds idleExit = kIdleExit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread; never blocks the caller.
  void submit(std::function<void()> work);
  // Blocks until no work is queued or running.
  void waitIdle();
  // Threads alive now (running or idle).
  std::size_t threads();

 private:
  void workerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::condition_variable drained_;
  std::size_t minThreads_;
  std::size_t maxThreads_;
  std::chrono::milliseconds idleExit_;
  bool stopping_ = false;
};

}  // namespace drovanel::http
