#pragma once
// The handle on the agent executable, which runs as root through sudo and reads one command as
// JSON on its standard input. Runs block the calling thread (a handler's worker, never an I/O
// thread); the handle itself never changes and is shared by every handler.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "contract/contract.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/settings.hpp"

namespace drovanel::agent_client {

// Bounds on foreground runs: each request that runs the agent holds a thread and a root process,
// so neither their number nor their duration is left to the agent or the clients.
struct RunLimits {
  // Longer than the slowest real agent function; past it the agent's process group is ended.
  std::chrono::milliseconds timeLimit{std::chrono::minutes(5)};
  // Runs at once; further ones wait for a turn in the order they came.
  std::size_t maxRunning = 4;
  // Runs waiting for a turn (each holds a handler thread); beyond that a run is refused at once.
  std::size_t maxWaiting = 16;
  // The longest a run waits for its turn before it is refused.
  std::chrono::milliseconds maxWait{std::chrono::minutes(1)};

  // The defaults, with AGENT_RUN_TIMEOUT (a duration) and AGENT_MAX_RUNS (a count) applied when
  // set and valid.
  static RunLimits fromSettings(const env::Settings& settings);
};

// Hands out turns for foreground runs, first come first served.
class RunQueue {
 public:
  explicit RunQueue(const RunLimits& limits) : limits_(limits) {}
  // Waits for a turn, at most maxWait (and never longer than the limits allow): an error when
  // too many wait already or the turn does not come in time.
  Status acquire(std::chrono::milliseconds maxWait = std::chrono::milliseconds::max());
  void release();
  // Runs waiting for a turn now.
  std::size_t waiting();

 private:
  const RunLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::list<std::uint64_t> waiting_;
};

class Agent {
 public:
  // Each run gives sudo (and so the agent) the environment of the settings current then, and
  // starts it with processes (the real children unless a test answers for them).
  Agent(std::string path, RunLimits limits, std::shared_ptr<const env::SettingsStore> settings,
        std::shared_ptr<platform::ProcessRunner> processes = platform::systemProcessRunner())
      : Path(std::move(path)),
        limits_(limits),
        queue_(std::make_unique<RunQueue>(limits)),
        settings_(settings ? std::move(settings) : std::make_shared<env::SettingsStore>()),
        processes_(std::move(processes)) {}

  // Foreground run: sudo <Path>, the command on standard input; the agent's standard output on
  // exit status 0, else "agent error: <exit status or signal>: <standard error>". At most
  // RunLimits::maxRunning at once ("agent error: busy: ..." when no turn comes); one that passes
  // the time limit is ended with its process group: "agent error: timed out after <limit>: ...".
  Result<std::string> Run(std::string_view fn, std::vector<std::string> args, bool local = false) const;
  // As Run, but within timeout (the wait for a turn included) instead of the time limit.
  // For answers that must come within a bound while the agent may be busy with a long job.
  Result<std::string> RunWithin(std::chrono::milliseconds timeout, std::string_view fn,
                                std::vector<std::string> args) const;

  // Background run: removes outputFile and outputFile + ".exit", then launches a detached shell
  // job that writes the agent's merged output to outputFile and its exit status to
  // outputFile + ".exit". Returns once bash has launched the job; an error only when bash
  // could not be run.
  Status RunNohup(std::string_view fn, std::vector<std::string> args, bool local,
                  const std::string& outputFile) const;

  const std::string Path;

 private:
  Result<std::string> run(std::string_view fn, std::vector<std::string> args, bool local,
                          std::chrono::milliseconds timeout) const;

  const RunLimits limits_;
  std::unique_ptr<RunQueue> queue_;
  std::shared_ptr<const env::SettingsStore> settings_;
  std::shared_ptr<platform::ProcessRunner> processes_;
};

// The panel's agent: AGENT_PATH (default "./agent") and the run limits of the settings now.
std::shared_ptr<Agent> New(std::shared_ptr<const env::SettingsStore> settings);
std::shared_ptr<Agent> New(std::string path, std::shared_ptr<const env::SettingsStore> settings);
std::shared_ptr<Agent> New(std::string path, RunLimits limits, std::shared_ptr<const env::SettingsStore> settings);

// The exit status a background job wrote beside outputFile, or -1 while it has not ended (no
// exit-code file, or one that holds no integer yet).
int ReadExitCode(const std::string& outputFile);

// Writes a job's exit status beside outputFile ("N\n"), readable by the owner only like every
// other job file.
Status WriteExitCode(const std::string& outputFile, int code);

// The whole output file now, or empty when it cannot be read.
std::string ReadOutputFile(const std::string& outputFile);

}  // namespace drovanel::agent_client
