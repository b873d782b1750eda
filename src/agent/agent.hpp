#pragma once
// The handle on the agent executable, which runs as root through sudo and reads one command as
// JSON on its standard input. Runs block the calling thread (a handler's worker, never an I/O
// thread); the handle itself never changes and is shared by every handler.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::agent {

// One command for the agent.
struct Command {
  std::string Fn;
  std::vector<std::string> Args;
  bool Local = false;
};

// The compact JSON the agent reads: keys fn, args, local (local only when true), args always an
// array, <, >, &, U+2028 and U+2029 escaped, each byte that is not valid UTF-8 as \ufffd.
std::string Encode(const Command& cmd);

class Agent {
 public:
  explicit Agent(std::string path) : Path(std::move(path)) {}

  // Foreground run: sudo <Path>, the command on standard input; the agent's standard output on
  // exit status 0, else "agent error: <exit status or signal>: <standard error>". Blocks until
  // the agent ends, however long that takes.
  Result<std::string> Run(std::string_view fn, std::vector<std::string> args, bool local = false) const;
  // As Run, but an agent still running after timeout is ended: "agent error: timed out: …".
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
};

std::shared_ptr<Agent> New(std::string path);

// The exit status a background job wrote beside outputFile, or -1 while it has not ended (no
// exit-code file, or one that holds no integer yet).
int ReadExitCode(const std::string& outputFile);

// The whole output file now, or empty when it cannot be read.
std::string ReadOutputFile(const std::string& outputFile);

// Single-quotes text for bash, so it stays one word whatever it holds.
std::string ShellQuote(std::string_view text);

}  // namespace drovanel::agent
