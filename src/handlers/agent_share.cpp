/*
 * Keeps, per account, a count of foreground turns, queued requests and live background jobs under
 * one mutex, and lets requests sleep on one condition variable until a turn frees. acquire admits
 * a request or queues it. release gives a turn back, or moves it to a job, and wakes the sleepers.
 * Lazy pruning drops ended jobs, and idle accounts are erased so the map holds only accounts in
 * use. The middleware brackets each handler with acquire and release, and passes on any job file
 * the handler registered through keepTurnForJob.
 */
#include "handlers/agent_share.hpp"

#include <algorithm>

#include "agent_client/agent.hpp"
#include "http/json.hpp"
#include "middleware/auth.hpp"

namespace drovanel::handlers {

bool AgentShare::acquire(std::uint64_t account) {
  std::unique_lock lock(mu_);
  Account& a = accounts_[account];
  prune(a);
  // The waiting check keeps a newcomer from overtaking queued requests: with maxRunning 2, one
  // running and one waiting, a new request queues even though a turn looks free.
  if (a.waiting == 0 && occupied(a) < limits_.maxRunning) {
    ++a.running;
    return true;
  }
  if (a.waiting >= limits_.maxWaiting) {
    forgetIfIdle(account);
    return false;
  }
  ++a.waiting;
  const auto deadline = std::chrono::steady_clock::now() + limits_.maxWait;
  while (true) {
    // An ended background job tells nobody: with jobs running the wait looks again now and then.
    auto until = deadline;
    if (!a.jobs.empty()) until = std::min(until, std::chrono::steady_clock::now() + limits_.jobPoll);
    // wait_until releases mu_ while asleep, so release can run; spurious or early wakeups are
    // harmless because the loop looks again.
    freed_.wait_until(lock, until);
    prune(a);
    // Every waiter of every account wakes on each notify; whichever of this account gets the lock
    // first takes the freed turn.
    if (occupied(a) < limits_.maxRunning) {
      --a.waiting;
      ++a.running;
      return true;
    }
    // The turn is looked for before the deadline, so one freed just as time runs out is still
    // taken.
    if (std::chrono::steady_clock::now() >= deadline) {
      --a.waiting;
      forgetIfIdle(account);
      return false;
    }
  }
}

void AgentShare::release(std::uint64_t account, const std::string& jobOutputFile) {
  {
    std::lock_guard lock(mu_);
    Account& a = accounts_[account];
    if (a.running > 0) --a.running;
    if (!jobOutputFile.empty()) {
      // Replacing a job on the same file restarts its jobLimit clock, and the turn moves from
      // running to jobs, so occupied stays the same.
      std::erase_if(a.jobs, [&](const Job& j) { return j.outputFile == jobOutputFile; });
      a.jobs.push_back(Job{jobOutputFile, std::chrono::steady_clock::now()});
    }
    forgetIfIdle(account);
  }
  // Notifying after the lock is dropped spares woken waiters an immediate block; all are woken
  // because one variable serves every account.
  freed_.notify_all();
}

AgentShare::Usage AgentShare::usage(std::uint64_t account) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  // An unknown account reads as zero use, and no entry is created for it.
  if (it == accounts_.end()) return {};
  prune(it->second);
  return Usage{occupied(it->second), it->second.waiting};
}

void AgentShare::prune(Account& a) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(a.jobs, [&](const Job& j) {
    // A read of -1 means no exit code yet, so the job still counts.
    return now - j.started >= limits_.jobLimit || agent_client::ReadExitCode(j.outputFile) != -1;
  });
}

void AgentShare::forgetIfIdle(std::uint64_t account) {
  auto it = accounts_.find(account);
  if (it != accounts_.end() && it->second.running == 0 && it->second.waiting == 0 && it->second.jobs.empty()) {
    accounts_.erase(it);
  }
}

namespace {

// Runs the handler within a turn of the account's share.
void runWithinShare(AgentShare& share, const http::Handler& next, http::Request& req, http::Response& res) {
  const models::User* user = middleware::GetUser(req);
  // Without a user there is no account to charge, so the handler runs unlimited.
  if (user == nullptr) {
    next(req, res);
    return;
  }
  const std::uint64_t account = user->ID;
  if (!share.acquire(account)) {
    res.setHeader("Retry-After", std::to_string(kAgentBusyRetryAfterSeconds));
    http::writeError(res, 429, kAgentBusy);
    return;
  }
  try {
    next(req, res);
  } catch (...) {
    // On an exception any job file is ignored and the turn is plainly returned.
    share.release(account);
    throw;
  }
  share.release(account, req.authentication ? req.authentication->agentJobFile : std::string());
}

}  // namespace

http::Middleware WithAgentShare(std::shared_ptr<AgentShare> share) {
  return [share = std::move(share)](http::Handler next) -> http::Handler {
    return [share, next = std::move(next)](http::Request& req, http::Response& res) {
      runWithinShare(*share, next, req, res);
    };
  };
}

void keepTurnForJob(http::Request& req, const std::string& outputFile) {
  // Without authentication the call does nothing and the turn ends with the handler.
  if (req.authentication) req.authentication->agentJobFile = outputFile;
}

}  // namespace drovanel::handlers
