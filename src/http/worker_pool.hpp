#pragma once
// The threads that run handlers. Most handlers wait a moment on the database, a few wait long
// (agent runs, outgoing HTTPS, bcrypt). A couple of dozen threads keep a 2-core machine and the
// database pool busy; many more only add context switches and lock traffic. So the pool starts
// threads at once up to kEagerThreads, and beyond that only while threads are stuck: work is
// waiting and threads have been on their current work for kStuckAfter or longer, which short
// database work never is. It never holds more than kMaxHandlerThreads, and threads beyond the
// minimum end after kIdleExit idle. Beyond the cap, work waits in order in the queue: the
// request's connection waits without holding any thread, and every wait inside a handler has
// its own time limit, so the queue always moves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace drovanel::http {

// Enough for every database connection (25) to be in use at once, with room for agent runs
// and outgoing requests beside them; the process stays well under 128 threads.
inline constexpr std::size_t kMaxHandlerThreads = 48;
// Threads started as soon as work finds none idle.
inline constexpr std::size_t kEagerThreads = 24;
// Work running this long marks its thread as stuck on a slow wait.
inline constexpr std::chrono::milliseconds kStuckAfter{50};
// A thread beyond the minimum ends after staying idle this long.
inline constexpr std::chrono::milliseconds kIdleExit{5000};

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t minThreads = 2, std::size_t maxThreads = kMaxHandlerThreads,
                      std::chrono::milliseconds idleExit = kIdleExit, std::size_t eagerThreads = kEagerThreads,
                      std::chrono::milliseconds stuckAfter = kStuckAfter);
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
  using Clock = std::chrono::steady_clock;
  // One thread. An idle one waits on its own condition variable, so handing it work wakes that
  // thread alone, and it starts without taking the pool's lock.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;  // handed over while idle
    bool exit = false;
    // Under the pool's lock: whether a thread runs on this record, and when it took its current
    // work. A record outlives its thread and is reused by a later one, so that handing over
    // work may notify after unlocking without the record going away meanwhile.
    bool alive = false;
    Clock::time_point since{};
  };

  void workerLoop(Worker& self);
  void watchLoop();
  // Under mu_: starts one more thread; false when none can be had.
  bool spawnLocked();
  // Under mu_: the bookkeeping after a piece of work.
  void finishedLocked(Worker& self);

  std::mutex mu_;
  std::condition_variable exited_;
  std::condition_variable drained_;
  std::condition_variable watchWake_;
  std::deque<std::function<void()>> queue_;  // only ever non-empty while no thread is idle
  std::list<Worker> workers_;  // the records of every thread, alive or ended
  std::size_t threads_ = 0;
  std::vector<Worker*> idle_;  // the most recently idle last: it is handed work first
  std::size_t running_ = 0;
  std::size_t minThreads_;
  std::size_t maxThreads_;
  std::chrono::milliseconds idleExit_;
  std::size_t eagerThreads_;
  std::chrono::milliseconds stuckAfter_;
  bool watcherAsleep_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace drovanel::http
