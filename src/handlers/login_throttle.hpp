#pragma once
// Holds off password guessing at the login (and wherever a password or a second factor is
// checked again): failures are counted per account, whatever address named it, and per client
// network, and past a few free failures each further attempt waits longer. A browser that has
// signed in to the account before shows a device cookie and is counted on its own, so that an
// attack on an account does not lock its owner out (OWASP's device-cookie scheme). Also bounds
// how many bcrypt comparisons run at once, so that a flood of logins cannot take the
// processors from every other request. Safe to call from any thread.

#include <chrono>
#include <cstdint>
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
  int freeAccountFailures = 5;    // per account (or per account and device), before waits begin
  int freeAddressFailures = 20;   // per client network over all accounts
  std::chrono::seconds firstWait{1};   // doubled with each further failure
  std::chrono::seconds longestWait{15 * 60};
  std::chrono::seconds forgetAfter{60 * 60};  // failures this old no longer count
  std::size_t maxEntries = 100000;            // memory bound of the counters
};

// Who an attempt is counted against.
struct LoginAttempt {
  std::string account;  // accountKey()
  std::string network;  // netaddr::clientNetwork() of the client's address
  std::string device;   // the id of a valid device cookie for this account, or empty
};

// "user:<id>" for an existing account, so that every spelling of its address counts the same;
// else "email:" and the address trimmed and case-folded.
std::string accountKey(std::optional<std::uint64_t> userID, std::string_view email);
// The address with blanks around it removed and ASCII and Latin-1 letters in lower case.
std::string foldEmail(std::string_view email);

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = LoginThrottlePolicy;

  explicit LoginThrottle(Policy policy = Policy{}, std::function<Clock::time_point()> now = Clock::now);

  // Before the password is checked. Nothing when the attempt may go on (it then counts as in
  // progress until failed, succeeded or abandoned), else how long the client has to wait. Past
  // the free failures, one attempt at a time.
  std::optional<std::chrono::seconds> begin(const LoginAttempt& a);
  void failed(const LoginAttempt& a);
  // Clears the count the attempt was held by (its device's, else its account's); the network
  // keeps its own.
  void succeeded(const LoginAttempt& a);
  void abandoned(const LoginAttempt& a);
  // The network has no recorded failure.
  bool clean(std::string_view network);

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
  // The per-account counter the attempt is held by: its device's or its account's.
  Counter& accountCounter(const LoginAttempt& a);
  Counter* findAccountCounter(const LoginAttempt& a);

  Policy policy_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Counter> accounts_;
  std::unordered_map<std::string, Counter> devices_;
  std::unordered_map<std::string, Counter> networks_;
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
