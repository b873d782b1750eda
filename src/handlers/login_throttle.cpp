/*
 * Counts failed logins per account (or per account and device cookie) and per client network, all
 * under one mutex. A client waits once a counter has used its free failures, and the wait doubles
 * with each further failure up to the policy's longest. begin() checks both counters and, when
 * neither holds the attempt back, marks it in progress on both; failed(), succeeded() or
 * abandoned() then give that mark back. BoundedGate caps how many callers hold a slot at once and
 * lets priority callers in first. The free functions build account keys and strip the port from a
 * peer address.
 */
#include "handlers/login_throttle.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace drovanel::handlers {

LoginThrottle::LoginThrottle(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(std::move(now)) {}

std::string foldEmail(std::string_view email) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!email.empty() && blank(email.front())) email.remove_prefix(1);
  while (!email.empty() && blank(email.back())) email.remove_suffix(1);
  std::string out;
  out.reserve(email.size());
  for (std::size_t i = 0; i < email.size(); ++i) {
    const auto c = static_cast<unsigned char>(email[i]);
    // Latin-1 capitals are U+00C0..U+00DE (but U+00D7, the multiplication sign): C3 80..9E in UTF-8.
    if (c == 0xC3 && i + 1 < email.size()) {
      const auto next = static_cast<unsigned char>(email[i + 1]);
      out += static_cast<char>(c);
      // Only the second byte of a C3 pair changes: C3 84 becomes C3 A4, while C3 97 stays. ++i
      // then skips that byte so it never reaches tolower on its own.
      out += static_cast<char>(next >= 0x80 && next <= 0x9E && next != 0x97 ? next + 0x20 : next);
      ++i;
      continue;
    }
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::string accountKey(std::optional<std::uint64_t> userID, std::string_view email) {
  if (userID) return "user:" + std::to_string(*userID);
  return "email:" + foldEmail(email);
}

LoginThrottle::Counter& LoginThrottle::accountCounter(const LoginAttempt& a) {
  if (a.device.empty()) return accounts_[a.account];
  // Device counters are keyed by account, a newline and the device id; findAccountCounter and
  // succeeded build the same key and must stay in step with it.
  return devices_[a.account + '\n' + a.device];
}

LoginThrottle::Counter* LoginThrottle::findAccountCounter(const LoginAttempt& a) {
  auto& map = a.device.empty() ? accounts_ : devices_;
  auto it = map.find(a.device.empty() ? a.account : a.account + '\n' + a.device);
  return it == map.end() ? nullptr : &it->second;
}

void LoginThrottle::forgetOld(Counter& c, Clock::time_point now) const {
  // Only the count and the wait are reset; attempts in progress still count. With forgetAfter at
  // one hour, a last failure 61 minutes ago clears the counter.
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
    // With 5 free failures, 3 failures plus 2 attempts in progress already give 3 + 2 >= 5; at 5
    // failures a single attempt in progress is enough. The answer is then firstWait, not a
    // measured remainder.
    return policy_.firstWait;
  }
  return std::nullopt;
}

void LoginThrottle::fail(Counter& c, int freeFailures, Clock::time_point now) const {
  if (c.inProgress > 0) --c.inProgress;
  ++c.failures;
  c.lastFailure = now;
  if (c.failures >= freeFailures) {
    // The free-th failure itself sets a wait. With 5 free and firstWait 1 s, the 5th failure waits
    // 1 s, the 6th 2 s and the 15th 1024 s, which the default longest cuts to 900 s; the cap of 20
    // keeps the shift small.
    const int doublings = std::min(c.failures - freeFailures, 20);
    const std::chrono::seconds wait = std::min<std::chrono::seconds>(policy_.longestWait, policy_.firstWait * (std::int64_t{1} << doublings));
    c.waitUntil = now + wait;
  }
}

void LoginThrottle::prune(Clock::time_point now) {
  for (auto* map : {&accounts_, &devices_, &networks_}) {
    // A map is swept only once it reaches maxEntries. The sweep drops every counter with no
    // attempt in progress and no wait running, including ones holding failures below the free
    // limit.
    if (map->size() < policy_.maxEntries) continue;
    std::erase_if(*map, [&](const auto& kv) {
      const Counter& c = kv.second;
      return c.inProgress == 0 && now >= c.waitUntil;
    });
  }
}

std::optional<std::chrono::seconds> LoginThrottle::begin(const LoginAttempt& a) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  prune(now);
  Counter& byNetwork = networks_[a.network];
  Counter& byAccount = accountCounter(a);
  auto waitNetwork = check(byNetwork, policy_.freeAddressFailures, now);
  auto waitAccount = check(byAccount, policy_.freeAccountFailures, now);
  // Both counters are checked before either is touched, so a refused attempt marks nothing in
  // progress; the longer of the two waits is returned.
  if (waitNetwork || waitAccount) {
    return std::max(waitNetwork.value_or(std::chrono::seconds(0)), waitAccount.value_or(std::chrono::seconds(0)));
  }
  ++byNetwork.inProgress;
  ++byAccount.inProgress;
  return std::nullopt;
}

void LoginThrottle::failed(const LoginAttempt& a) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  fail(networks_[a.network], policy_.freeAddressFailures, now);
  fail(accountCounter(a), policy_.freeAccountFailures, now);
}

void LoginThrottle::succeeded(const LoginAttempt& a) {
  std::lock_guard lock(mu_);
  if (a.device.empty()) accounts_.erase(a.account);
  else devices_.erase(a.account + '\n' + a.device);
  if (auto it = networks_.find(a.network); it != networks_.end() && it->second.inProgress > 0) {
    --it->second.inProgress;
  }
}

void LoginThrottle::abandoned(const LoginAttempt& a) {
  std::lock_guard lock(mu_);
  if (auto it = networks_.find(a.network); it != networks_.end() && it->second.inProgress > 0) {
    --it->second.inProgress;
  }
  if (Counter* c = findAccountCounter(a); c && c->inProgress > 0) --c->inProgress;
}

bool LoginThrottle::clean(std::string_view network) {
  std::lock_guard lock(mu_);
  auto it = networks_.find(std::string(network));
  return it == networks_.end() || it->second.failures == 0;
}

bool BoundedGate::enter(bool priority, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (priority) ++priorityWaiting_;
  ++waiting_;
  // Ordinary callers stay blocked while any priority caller waits. wait_for returns the
  // predicate's value, so false means the limit passed with no usable slot.
  const bool got = cv_.wait_for(lock, limit, [&] { return free_ > 0 && (priority || priorityWaiting_ == 0); });
  --waiting_;
  if (priority) --priorityWaiting_;
  if (got) --free_;
  // A priority caller leaving on timeout may have been the last one holding ordinary waiters back,
  // so they are woken to test again.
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
