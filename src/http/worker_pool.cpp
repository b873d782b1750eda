#include "http/worker_pool.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace drovanel::http {

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : minThreads_(minThreads), maxThreads_(maxThreads < 1 ? 1 : maxThreads), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size() || threads_ >= maxThreads_) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { workerLoop(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for one of the running threads.
    --threads_;
    cv_.notify_one();
  }
}

std::size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, idleExit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ && queue_.empty()) break;
    if (!woke) {
      if (threads_ > minThreads_) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) drained_.notify_all();
  }
  --threads_;
  exited_.notify_all();
}

}  // namespace drovanel::http
