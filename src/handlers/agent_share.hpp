#pragma once
// Each account's share of the agent. The agent runs as root and the host has one of it, so one
// account's slow or numerous requests must not take every turn: an account has at most
// kMaxRunning runs at once (foreground requests and background jobs together) and kMaxWaiting
// requests waiting for one; beyond that it is told to come back (429), while other accounts go on
// within the host-wide bound of the agent itself. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/request.hpp"

namespace drovanel::handlers {

struct AgentShareLimits {
  std::size_t maxRunning = 2;
  std::size_t maxWaiting = 4;
  // The longest a request waits for its account's turn.
  std::chrono::milliseconds maxWait{std::chrono::seconds(30)};
  // A background job counts until its exit-code file appears, or for this long at most (one that
  // was killed writes none).
  std::chrono::milliseconds jobLimit{std::chrono::hours(1)};
  // How often a waiting request looks whether a background job of its account has ended.
  std::chrono::milliseconds jobPoll{std::chrono::milliseconds(250)};
};

inline constexpr const char* kAgentBusy = "Busy: try again shortly";
inline constexpr int kAgentBusyRetryAfterSeconds = 2;

class AgentShare {
 public:
  explicit AgentShare(AgentShareLimits limits = {}) : limits_(limits) {}

  // Takes a turn of the account, waiting up to maxWait; false when maxWaiting requests of the
  // account wait already or the turn does not come in time.
  bool acquire(std::uint64_t account);
  // Gives the turn back, or (with an output file) hands it to the background job that writes that
  // file, which keeps it until the job ends. A new job on a file replaces the one before it.
  void release(std::uint64_t account, const std::string& jobOutputFile = "");

  struct Usage {
    std::size_t running = 0;  // foreground turns and live background jobs
    std::size_t waiting = 0;
  };
  Usage usage(std::uint64_t account);

 private:
  struct Job {
    std::string outputFile;
    std::chrono::steady_clock::time_point started;
  };
  struct Account {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::vector<Job> jobs;
  };
  // Drops the account's background jobs that have ended.
  void prune(Account& a);
  std::size_t occupied(const Account& a) const { return a.running + a.jobs.size(); }
  void forgetIfIdle(std::uint64_t account);

  const AgentShareLimits limits_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::uint64_t, Account> accounts_;
};

// For the routes that run the agent, behind RequireAuth: the request holds a turn of its
// account's share while the handler runs; without one it is answered 429 {"error": "Busy: try
// again shortly"} with Retry-After.
http::Middleware WithAgentShare(std::shared_ptr<AgentShare> share);

// Called by a handler that launched a background job under the request's turn: the turn stays
// taken until the job that writes outputFile has ended.
void keepTurnForJob(http::Request& req, const std::string& outputFile);

}  // namespace drovanel::handlers
