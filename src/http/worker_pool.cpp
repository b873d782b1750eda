#include "http/worker_pool.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

namespace drovanel::http {

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idleExit,
                       std::size_t eagerThreads, std::chrono::milliseconds stuckAfter)
    : minThreads_(minThreads),
      maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      idleExit_(idleExit),
      eagerThreads_(std::clamp<std::size_t>(eagerThreads, 1, maxThreads_)),
      stuckAfter_(stuckAfter) {
  watcher_ = std::thread([this] { watchLoop(); });
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->exit = true;
    w->cv.notify_one();
  }
  idle_.clear();
  watchWake_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  watcher_.join();
}

bool WorkerPool::spawnLocked() {
  auto it = std::find_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.alive; });
  Worker& w = it != workers_.end() ? *it : workers_.emplace_back();
  w.alive = true;
  w.since = Clock::time_point{};
  {
    std::lock_guard wl(w.mu);
    w.exit = false;
  }
  ++threads_;
  try {
    std::thread([this, &w] { workerLoop(w); }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for one of the running threads.
    w.alive = false;
    --threads_;
    return false;
  }
}

void WorkerPool::submit(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->since = Clock::now();
    ++running_;
    lock.unlock();
    {
      std::lock_guard wl(w->mu);
      w->task = std::move(work);
    }
    // Notified after unlocking, so the thread does not wake only to wait for the lock.
    w->cv.notify_one();
    return;
  }
  queue_.push_back(std::move(work));
  if (threads_ < eagerThreads_ && spawnLocked()) return;
  // Beyond the eager threads, the watcher decides whether the busy ones are stuck.
  if (watcherAsleep_ && threads_ < maxThreads_) watchWake_.notify_one();
}

std::size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

// While work waits, looks every half stuck time at how many threads are stuck, and starts one
// for each that is, so that the threads making progress stay at the eager count.
void WorkerPool::watchLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty() || threads_ >= maxThreads_) {
      watcherAsleep_ = true;
      watchWake_.wait(lock);
      watcherAsleep_ = false;
      continue;
    }
    const auto now = Clock::now();
    std::size_t stuck = 0;
    for (const Worker& w : workers_) {
      if (w.alive && w.since != Clock::time_point{} && now - w.since >= stuckAfter_) ++stuck;
    }
    const std::size_t moving = threads_ - stuck;
    std::size_t wanted = std::min(queue_.size(), maxThreads_ - threads_);
    wanted = moving >= eagerThreads_ ? 0 : std::min(wanted, eagerThreads_ - moving);
    while (wanted-- > 0 && spawnLocked()) {
    }
    watchWake_.wait_for(lock, stuckAfter_ / 2);
  }
}

void WorkerPool::finishedLocked(Worker& self) {
  self.since = Clock::time_point{};
  --running_;
  if (running_ == 0 && queue_.empty()) drained_.notify_all();
}

void WorkerPool::workerLoop(Worker& self) {
  std::unique_lock lock(mu_);
  // Runs one piece of work with the pool's lock released (its captures are destroyed there
  // too), then counts it finished under the lock.
  const auto run = [&](std::function<void()> work) {
    work();
    work = nullptr;
    lock.lock();
    finishedLocked(self);
  };
  // The work submit hands to this thread: empty when the thread is asked to end, or when
  // `limit` is given and passes first.
  const auto takeHanded = [&self](std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock wl(self.mu);
    const auto ready = [&] { return self.task || self.exit; };
    if (limit) {
      self.cv.wait_for(wl, *limit, ready);
    } else {
      self.cv.wait(wl, ready);
    }
    auto work = std::move(self.task);
    self.task = nullptr;
    return work;
  };
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      self.since = Clock::now();
      lock.unlock();
      run(std::move(work));
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&self);
    lock.unlock();
    if (auto work = takeHanded(idleExit_)) {
      run(std::move(work));
      continue;
    }
    lock.lock();
    const auto listed = std::find(idle_.begin(), idle_.end(), &self);
    if (listed == idle_.end()) {
      // Taken off the idle list just now: by submit, whose work is on its way, or by the
      // destructor, which asks it to end.
      lock.unlock();
      if (auto work = takeHanded(std::nullopt)) {
        run(std::move(work));
        continue;
      }
      lock.lock();
      break;
    }
    if (stopping_ || threads_ > minThreads_) {
      idle_.erase(listed);
      break;
    }
    // The minimum stays: back to the idle list's top, as if it had just finished.
    idle_.erase(listed);
  }
  self.alive = false;
  --threads_;
  exited_.notify_all();
}

}  // namespace drovanel::http
