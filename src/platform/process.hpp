#pragma once
// Child processes, started directly (never through a shell unless the caller runs bash itself).
// Every function here blocks until the child ends: call them from handler threads, never from
// an I/O thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::platform {

struct ProcessSpec {
  std::vector<std::string> argv{};    // argv[0] is looked up on the PATH of environment
  std::optional<std::string> input{}; // written to standard input, which is then closed;
                                      // without it standard input is the null device
  bool captureOutput = true;          // false: standard output and error go to the null device
  // 0: wait for the child however long it runs. Otherwise the child leads a process group of
  // its own, and once this much time has passed the whole group gets SIGTERM (SIGKILL
  // kTerminateGrace later) and the result says timedOut.
  std::chrono::milliseconds timeout{0};
  // The child's whole environment, "NAME=value" each; its PATH also decides where argv[0] is
  // found. Without it the child gets this process's environment: only for a program that never
  // changes its environment (the agent); the panel always passes the one of its settings.
  std::optional<std::vector<std::string>> environment{};
};

// How long a child that ran out of time has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};

struct ProcessResult {
  int exitCode = -1;                  // -1 when ended by a signal
  int signal = 0;                     // the signal that ended it, or 0
  std::string out;                    // standard output, whole
  std::string err;                    // standard error, whole, apart from the output
  bool timedOut = false;              // ended because ProcessSpec::timeout ran out
};

// Runs the child to its end, feeding and draining all pipes at once so no pipe can fill up and
// dead-lock the two processes. An error only when the child could not be started.
Result<ProcessResult> runProcess(const ProcessSpec& spec);

// Starts argv (looked up on the PATH of environment) in a session of its own, standard input on
// the null device, standard output and error merged into outputFile (created or truncated), and
// returns once it runs. A task of this process waits for it and then calls onExit with its exit
// status, as a shell would give it ($?: 128 + the signal for a child ended by one). An error
// only when the file cannot be opened or the child cannot be started. environment ("NAME=value"
// each) is the child's whole environment.
Status startBackground(const std::vector<std::string>& argv, const std::string& outputFile,
                       std::function<void(int)> onExit, const std::vector<std::string>& environment);

// The file that runs for program: program itself when it holds a "/", else the first executable
// regular file of that name in the directories of searchPath (a PATH value; an empty entry is
// the working directory). An error like the one a failed start gives when there is none.
Result<std::string> findProgram(const std::string& program, std::string_view searchPath);

// Running a child to its end, behind an interface so that a test can answer for the child (and
// see what would have run) without a script. Safe to call from any thread.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessResult> run(const ProcessSpec& spec) = 0;
};

// The runner that starts real children with runProcess.
std::shared_ptr<ProcessRunner> systemProcessRunner();

// Raises this process's soft limit of open descriptors to wanted, or as far as the hard limit
// allows; never lowers it. Returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit(std::size_t wanted);

// "exit status N", or a text naming the signal ("signal: killed"), for a result that failed;
// "timed out" for one that ran out of time; empty for exit status 0.
std::string describeExit(const ProcessResult& r);

}  // namespace drovanel::platform
