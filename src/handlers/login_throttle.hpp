#pragma once
// Holds off password guessing at the login: failures are counted per account and client
// address and per client address, and past a few free failures each further attempt waits
// longer. Also bounds how many bcrypt comparisons run at once, so that a flood of logins cannot
// take the processors from every other request. Safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drovanel::handlers {

// When the login throttle makes clients wait.
struct LoginThrottlePolicy {
  int freeAccountFailures = 5;    // per account and address, before waits begin
  int freeAddressFailures = 20;   // per address over all accounts
  std::chrono::seconds firstWait{1};   // doubled with each further failure
  std::chrono::seconds longestWait{15 * 60};
  std::chrono::seconds forgetAfter{60 * 60};  // failures this old no longer count
  std::size_t maxEntries = 100000;            // memory bound of the counters
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = LoginThrottlePolicy;

  explicit LoginThrottle(Policy policy = Policy{}, std::function<Clock::time_point()> now = Clock::now);

  // Before the password is checked. Nothing when the attempt may go on (it then counts as in
  // progress until failed, succeeded or abandoned), else how long the client has to wait. Past
  // the free failures, one attempt at a time.
  std::optional<std::chrono::seconds> begin(std::string_view account, std::string_view address);
  void failed(std::string_view account, std::string_view address);
  // Clears the account's count for the address; the address keeps its own.
  void succeeded(std::string_view account, std::string_view address);
  void abandoned(std::string_view account, std::string_view address);
  // The address has no recorded failure.
  bool clean(std::string_view address);

 private:
  struct Counter {
    int failures = 0;
    int inProgress = 0;
    Clock::time_point lastFailure{};
    Clock::time_point waitUntil{};
  };
  std::optional<std::chrono::seconds> check(Counter& c, int freeFailures, Clock::time_point now) const;
  void fail(Counter& c, int freeFailures, Clock::time_point now) const;
  void forgetOld(Counter& c, Clock::time_point now) const;
  void prune(Clock::time_point now);
  static std::string pairKey(std::string_view account, std::string_view address);

  Policy policy_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Counter> pairs_;
  std::unordered_map<std::string, Counter> addresses_;
};

// At most `slots` holders at once; those that ask with priority are let in before the others.
class BoundedGate {
 public:
  explicit BoundedGate(std::size_t slots) : free_(slots) {}
  // False when no slot came free within the limit.
  bool enter(bool priority, std::chrono::milliseconds limit);
  void leave();
  // How many callers wait in enter() now.
  std::size_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  std::size_t priorityWaiting_ = 0;
  std::size_t waiting_ = 0;
};

// The client's IP address without its port ("[::1]:80" -> "::1").
std::string clientIP(std::string_view remoteAddr);

}  // namespace drovanel::handlers
