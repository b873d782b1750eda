#include "handlers/login_throttle.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace drovanel::handlers {

LoginThrottle::LoginThrottle(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(std::move(now)) {}

std::string LoginThrottle::pairKey(std::string_view account, std::string_view address) {
  std::string key(account);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  key += '\n';
  key += address;
  return key;
}

void LoginThrottle::forgetOld(Counter& c, Clock::time_point now) const {
  if (c.failures > 0 && now - c.lastFailure >= policy_.forgetAfter) {
    c.failures = 0;
    c.waitUntil = {};
  }
}

std::optional<std::chrono::seconds> LoginThrottle::check(Counter& c, int freeFailures, Clock::time_point now) const {
  forgetOld(c, now);
  if (now < c.waitUntil) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(c.waitUntil - now));
  }
  // Attempts in progress count as failures until they end, so that a burst cannot slip past the
  // free ones; past them, one at a time.
  if (c.failures < freeFailures ? c.failures + c.inProgress >= freeFailures : c.inProgress > 0) {
    return policy_.firstWait;
  }
  return std::nullopt;
}

void LoginThrottle::fail(Counter& c, int freeFailures, Clock::time_point now) const {
  if (c.inProgress > 0) --c.inProgress;
  ++c.failures;
  c.lastFailure = now;
  if (c.failures >= freeFailures) {
    const int doublings = std::min(c.failures - freeFailures, 20);
    const std::chrono::seconds wait = std::min<std::chrono::seconds>(policy_.longestWait, policy_.firstWait * (std::int64_t{1} << doublings));
    c.waitUntil = now + wait;
  }
}

void LoginThrottle::prune(Clock::time_point now) {
  for (auto* map : {&pairs_, &addresses_}) {
    if (map->size() < policy_.maxEntries) continue;
    std::erase_if(*map, [&](const auto& kv) {
      const Counter& c = kv.second;
      return c.inProgress == 0 && now >= c.waitUntil;
    });
  }
}

std::optional<std::chrono::seconds> LoginThrottle::begin(std::string_view account, std::string_view address) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  prune(now);
  Counter& byAddress = addresses_[std::string(address)];
  Counter& byPair = pairs_[pairKey(account, address)];
  auto waitAddress = check(byAddress, policy_.freeAddressFailures, now);
  auto waitPair = check(byPair, policy_.freeAccountFailures, now);
  if (waitAddress || waitPair) {
    return std::max(waitAddress.value_or(std::chrono::seconds(0)), waitPair.value_or(std::chrono::seconds(0)));
  }
  ++byAddress.inProgress;
  ++byPair.inProgress;
  return std::nullopt;
}

void LoginThrottle::failed(std::string_view account, std::string_view address) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  fail(addresses_[std::string(address)], policy_.freeAddressFailures, now);
  fail(pairs_[pairKey(account, address)], policy_.freeAccountFailures, now);
}

void LoginThrottle::succeeded(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  pairs_.erase(pairKey(account, address));
  if (auto it = addresses_.find(std::string(address)); it != addresses_.end() && it->second.inProgress > 0) {
    --it->second.inProgress;
  }
}

void LoginThrottle::abandoned(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  for (auto [map, key] : {std::pair{&addresses_, std::string(address)}, std::pair{&pairs_, pairKey(account, address)}}) {
    if (auto it = map->find(key); it != map->end() && it->second.inProgress > 0) --it->second.inProgress;
  }
}

bool LoginThrottle::clean(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(std::string(address));
  return it == addresses_.end() || it->second.failures == 0;
}

bool BoundedGate::enter(bool priority, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (priority) ++priorityWaiting_;
  ++waiting_;
  const bool got = cv_.wait_for(lock, limit, [&] { return free_ > 0 && (priority || priorityWaiting_ == 0); });
  --waiting_;
  if (priority) --priorityWaiting_;
  if (got) --free_;
  if (priority && !got) cv_.notify_all();
  return got;
}

void BoundedGate::leave() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_all();
}

std::size_t BoundedGate::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::string clientIP(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    const auto close = remoteAddr.find(']');
    return std::string(close == std::string_view::npos ? remoteAddr : remoteAddr.substr(1, close - 1));
  }
  const auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

}  // namespace drovanel::handlers
