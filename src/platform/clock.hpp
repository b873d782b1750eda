#pragma once
// The wall clock, behind an interface so that rules measured in hours (a job silent for an hour
// counts as dead) can be tested by setting the time instead of waiting for it.

#include <chrono>
#include <memory>

namespace drovanel::platform {

// Safe to call from any thread.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // The time now, comparable with file modification times.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's real-time clock.
std::shared_ptr<WallClock> systemWallClock();

}  // namespace drovanel::platform
