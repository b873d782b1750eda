#include "agent_client/agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/duration.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace drovanel::agent_client {

RunLimits RunLimits::fromSettings(const env::Settings& settings) {
  RunLimits limits;
  if (auto text = settings.get("AGENT_RUN_TIMEOUT"); !text.empty()) {
    auto d = platform::parseDuration(text);
    if (d && *d >= std::chrono::milliseconds(1)) {
      limits.timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else {
      logging::logf("AGENT_RUN_TIMEOUT \"{}\" is not a positive duration; using {}", text,
                    platform::formatDuration(limits.timeLimit));
    }
  }
  if (auto text = settings.get("AGENT_MAX_RUNS"); !text.empty()) {
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size() && n > 0) {
      limits.maxRunning = n;
    } else {
      logging::logf("AGENT_MAX_RUNS \"{}\" is not a positive count; using {}", text, limits.maxRunning);
    }
  }
  return limits;
}

Status RunQueue::acquire(std::chrono::milliseconds maxWait) {
  maxWait = std::min(maxWait, limits_.maxWait);
  std::unique_lock lock(mu_);
  if (running_ < limits_.maxRunning && waiting_.empty()) {
    ++running_;
    return {};
  }
  if (waiting_.size() >= limits_.maxWaiting) {
    return Error(fmt::format("busy: {} agent runs in progress and {} waiting", running_, waiting_.size()));
  }
  const std::uint64_t ticket = nextTicket_++;
  const auto at = waiting_.insert(waiting_.end(), ticket);
  const bool turn =
      cv_.wait_for(lock, maxWait, [&] { return running_ < limits_.maxRunning && waiting_.front() == ticket; });
  waiting_.erase(at);
  if (!turn) {
    // The next in line may be able to go now that this one left the queue.
    cv_.notify_all();
    return Error(fmt::format("busy: no turn to run the agent within {}", platform::formatDuration(maxWait)));
  }
  ++running_;
  cv_.notify_all();
  return {};
}

std::size_t RunQueue::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void RunQueue::release() {
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

std::shared_ptr<Agent> New(std::shared_ptr<const env::SettingsStore> settings) {
  const auto now = settings->current();
  return std::make_shared<Agent>(now->agentPath(), RunLimits::fromSettings(*now), std::move(settings));
}
std::shared_ptr<Agent> New(std::string path, std::shared_ptr<const env::SettingsStore> settings) {
  const auto limits = RunLimits::fromSettings(*settings->current());
  return std::make_shared<Agent>(std::move(path), limits, std::move(settings));
}
std::shared_ptr<Agent> New(std::string path, RunLimits limits, std::shared_ptr<const env::SettingsStore> settings) {
  return std::make_shared<Agent>(std::move(path), limits, std::move(settings));
}

Result<std::string> Agent::Run(std::string_view fn, std::vector<std::string> args, bool local) const {
  return run(fn, std::move(args), local, std::chrono::milliseconds{0});
}

Result<std::string> Agent::RunWithin(std::chrono::milliseconds timeout, std::string_view fn,
                                     std::vector<std::string> args) const {
  return run(fn, std::move(args), false, timeout);
}

Result<std::string> Agent::run(std::string_view fn, std::vector<std::string> args, bool local,
                               std::chrono::milliseconds timeout) const {
  const std::string json = contract::encode(contract::Command{std::string(fn), std::move(args), local});

  // A run given its own bound spends part of it waiting for a turn; the rest is its time limit.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto bound = timeout.count() > 0 ? timeout : limits_.timeLimit;
  if (auto turn = queue_->acquire(timeout.count() > 0 ? timeout : std::chrono::milliseconds::max()); !turn) {
    return Error::wrap("agent error", turn.error());
  }
  struct Turn {
    RunQueue& q;
    ~Turn() { q.release(); }
  } turn{*queue_};
  auto left = timeout.count() > 0
                  ? timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                  : limits_.timeLimit;
  if (left.count() <= 0) left = std::chrono::milliseconds(1);

  // The command travels only on standard input: it may carry passwords, and argument lists
  // are visible to every user of the host.
  platform::ProcessSpec spec;
  spec.argv = {"sudo", Path};
  spec.input = json;
  spec.timeout = left;
  spec.environment = settings_->current()->environment();
  auto r = processes_->run(spec);
  if (!r) return Error::wrap("agent error", Error(r.error().message() + ": "));
  if (r->timedOut) {
    return Error::wrap("agent error", Error(fmt::format("timed out after {}: {}", platform::formatDuration(bound), r->err)));
  }
  if (r->exitCode != 0) {
    return Error::wrap("agent error", Error(fmt::format("{}: {}", platform::describeExit(*r), r->err),
                                            ErrorKind::Other, r->exitCode));
  }
  return std::move(r->out);
}

Status Agent::RunNohup(std::string_view fn, std::vector<std::string> args, bool local,
                       const std::string& outputFile) const {
  const std::string json = contract::encode(contract::Command{std::string(fn), std::move(args), local});

  // Stale files of an earlier job go first, so a poll right after this call cannot read them
  // as the new job's result.
  std::remove((outputFile + ".exit").c_str());
  std::remove(outputFile.c_str());

  // The command reaches the job as base64, which holds no quote character; the paths are
  // quoted so that no character in them can change the shell text.
  // umask 077: the job's files are readable by the owner only.
  const std::string script = fmt::format("(umask 077; echo '{}' | base64 -d | sudo {} > {} 2>&1; echo $? > {}.exit) &",
                                         crypto::base64Encode(json), shellQuote(Path), shellQuote(outputFile),
                                         shellQuote(outputFile));
  platform::ProcessSpec spec;
  spec.argv = {"bash", "-c", script};
  spec.captureOutput = false;
  spec.environment = settings_->current()->environment();
  auto r = processes_->run(spec);
  if (!r) return r.error();
  if (r->exitCode != 0) return Error(platform::describeExit(*r));
  return {};
}

int ReadExitCode(const std::string& outputFile) {
  std::ifstream in(outputFile + ".exit", std::ios::binary);
  if (!in) return -1;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string_view text = ss.view();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.size() > 1 && text[0] == '+' && std::isdigit(static_cast<unsigned char>(text[1]))) text.remove_prefix(1);
  // The shell creates the file an instant before it writes the status: until digits are
  // there, the job has not ended.
  int code = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc()) return -1;
  return code;
}

Status WriteExitCode(const std::string& outputFile, int code) {
  const std::string path = outputFile + ".exit";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // A file left by an older job keeps its mode through O_TRUNC: set it again.
  Status st;
  if (::fchmod(fd, 0600) != 0) st = Error(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  const std::string text = std::to_string(code) + "\n";
  if (st && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    st = Error(fmt::format("write {}: {}", path, std::strerror(errno)));
  }
  ::close(fd);
  return st;
}

std::string ReadOutputFile(const std::string& outputFile) {
  std::ifstream in(outputFile, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

}  // namespace drovanel::agent_client
