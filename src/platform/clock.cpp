/*
 * Supplies the production WallClock: one shared instance, created on first call, whose now() reads
 * std::chrono::system_clock.
 */
#include "platform/clock.hpp"

namespace drovanel::platform {

namespace {
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<WallClock> systemWallClock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClock>();
  return clock;
}

}  // namespace drovanel::platform
