#pragma once
// Child processes, started directly (never through a shell unless the caller runs bash itself).
// Every function here blocks until the child ends: call them from handler threads, never from
// an I/O thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::platform {

struct ProcessSpec {
  std::vector<std::string> argv{};    // argv[0] is looked up on PATH
  std::optional<std::string> input{}; // written to standard input, which is then closed;
                                      // without it standard input is the null device
  bool captureOutput = true;          // false: standard output and error go to the null device
  // 0: wait for the child however long it runs. Otherwise the child leads a process group of
  // its own, and once this much time has passed the whole group gets SIGTERM (SIGKILL
  // kTerminateGrace later) and the result says timedOut.
  std::chrono::milliseconds timeout{0};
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

// Starts argv (looked up on PATH) in a session of its own, standard input on the null device,
// standard output and error merged into outputFile (created or truncated), and returns once it
// runs. A task of this process waits for it and then calls onExit with its exit status, as a
// shell would give it ($?: 128 + the signal for a child ended by one). An error only when the
// file cannot be opened or the child cannot be started. The child gets this process's
// environment with the "NAME=value" entries of extraEnv added (replacing those of the same name).
Status startBackground(const std::vector<std::string>& argv, const std::string& outputFile,
                       std::function<void(int)> onExit, const std::vector<std::string>& extraEnv = {});

// Raises this process's soft limit of open descriptors to wanted, or as far as the hard limit
// allows; never lowers it. Returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit(std::size_t wanted);

// "exit status N", or a text naming the signal ("signal: killed"), for a result that failed;
// "timed out" for one that ran out of time; empty for exit status 0.
std::string describeExit(const ProcessResult& r);

}  // namespace drovanel::platform
