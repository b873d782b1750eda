#pragma once
// Serialising work per key inside the process, and keeping background agent jobs to one per
// output file.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace drovanel::handlers {

// One mutex per key, made on first use and dropped once nobody holds or waits for it, so that
// work on one key never waits for work on another.
class KeyedMutex {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    friend class KeyedMutex;
    Lock(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  // Blocks until the key is free.
  [[nodiscard]] Lock lock(const std::string& key);

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// Keeps to one the background job that writes a given output file. A job counts as running while
// its exit-code file is missing and it has shown life within kMaxSilence: its output file changed
// that recently or, before the job has created that file, this process launched it that recently.
// A job silent for longer is taken as dead (killed, or lost with the host), so it cannot block new
// jobs for ever.
class JobGuard {
 public:
  static constexpr std::chrono::hours kMaxSilence{1};

  explicit JobGuard(std::shared_ptr<platform::WallClock> clock = platform::systemWallClock())
      : clock_(std::move(clock)) {}

  struct Start {
    bool alreadyRunning = false;  // refused: launch was not called
    Status launched;              // the launch's error when it was called and failed
  };

  // Calls launch unless the job of outputFile still runs. Checks and launches for one output file
  // are serialised, so two requests at the same moment cannot both start a job.
  Start start(const std::string& outputFile, const std::function<Status()>& launch);

 private:
  bool running(const std::string& outputFile);

  std::shared_ptr<platform::WallClock> clock_;
  KeyedMutex perFile_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> launchedAt_;
};

}  // namespace drovanel::handlers
