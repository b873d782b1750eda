#pragma once
// The threads that run handlers. Handlers may block for minutes (agent runs, database,
// outgoing HTTPS), so the pool grows whenever no thread is idle and shrinks back when threads
// stay idle: a slow request holds only its own thread and can never starve the others.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace drovanel::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t minThreads = 2, std::size_t maxThreads = 4096);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread; never blocks the caller.
  void submit(std::function<void()> work);
  // Blocks until no work is queued or running.
  void waitIdle();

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
  bool stopping_ = false;
};

}  // namespace drovanel::http
