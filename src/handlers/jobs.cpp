/*
 * Implements per-key locking and the one-job-per-output-file guard. JobGuard::start takes the
 * output file's KeyedMutex lock and asks running. It launches only when no live job is found, then
 * records the launch time in launchedAt_ under mu_.
 */
#include "handlers/jobs.hpp"

#include <sys/stat.h>

#include <optional>

namespace drovanel::handlers {

KeyedMutex::Lock KeyedMutex::lock(const std::string& key) {
  Entry* entry = nullptr;
  {
    std::lock_guard guard(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
    // Counted before blocking on the entry's mutex, so a releasing holder does not erase an entry
    // this caller still waits on.
    ++entry->users;
  }
  entry->mu.lock();
  return Lock(this, key);
}

KeyedMutex::Lock::~Lock() {
  if (owner_ == nullptr) return;
  std::lock_guard guard(owner_->mu_);
  auto it = owner_->entries_.find(key_);
  it->second->mu.unlock();
  if (--it->second->users == 0) owner_->entries_.erase(it);
}

namespace {

std::optional<std::chrono::system_clock::time_point> lastChange(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool JobGuard::running(const std::string& outputFile) {
  std::lock_guard guard(mu_);
  auto launched = launchedAt_.find(outputFile);
  // An existing ".exit" file ends the job and forgets its launch time.
  if (exists(outputFile + ".exit")) {
    if (launched != launchedAt_.end()) launchedAt_.erase(launched);
    return false;
  }
  const auto now = clock_->now();
  // Output last changed 30 minutes ago counts as running; output changed two hours ago counts as
  // dead.
  if (auto changed = lastChange(outputFile)) return now - *changed < kMaxSilence;
  return launched != launchedAt_.end() && now - launched->second < kMaxSilence;
}

JobGuard::Start JobGuard::start(const std::string& outputFile, const std::function<Status()>& launch) {
  auto lock = perFile_.lock(outputFile);
  Start out;
  if (running(outputFile)) {
    out.alreadyRunning = true;
    return out;
  }
  // The file's lock is held here but mu_ is not.
  out.launched = launch();
  std::lock_guard guard(mu_);
  if (out.launched) {
    launchedAt_[outputFile] = clock_->now();
  } else {
    // A failed launch leaves no record, so a retry is not blocked.
    launchedAt_.erase(outputFile);
  }
  return out;
}

}  // namespace drovanel::handlers
