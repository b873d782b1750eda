/*
 * Turns a command into the compact JSON the agent reads and runs the agent through sudo with that
 * JSON on standard input. Foreground runs (Run, RunWithin) first take a turn from the RunQueue,
 * which bounds how many run at once and hands out turns in arrival order. Each run is bounded in
 * time and gives sudo the environment of the settings current at that moment. Background runs
 * (RunNohup) start a detached bash job that writes the output file and a ".exit" file, which
 * callers poll with ReadExitCode until it is not -1 and then read with ReadOutputFile.
 */
#include "agent/agent.hpp"

#include <algorithm>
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

namespace drovanel::agent {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // Requires i < s.size(), but cont checks bounds, so a sequence cut off at the end of s gives 0
  // rather than a read past it.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  // C0 and C1 would be overlong two-byte forms of ASCII, so only C2..DF start a two-byte sequence.
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  // After E0 the second byte must be A0..BF; anything lower would encode a code point below U+0800
  // in three bytes.
  if (b == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  // After ED the second byte is limited to 80..9F, which excludes the surrogates U+D800..U+DFFF.
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  // After F0 the second byte must be 90..BF, which rejects overlong four-byte forms.
  if (b == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // After F4 the second byte is limited to 80..8F, so the code point stays at or below U+10FFFF.
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // F5..FF and stray continuation bytes 80..BF start no sequence.
  return 0;
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // These two byte sequences are U+2028 and U+2029, which are escaped as well; every other valid
    // sequence is copied unchanged.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

}  // namespace

// For example, {"addUser", {"a","b"}, true} gives {"fn":"addUser","args":["a","b"],"local":true};
// with no args the text holds "args":[], and local is left out when it is false.
std::string Encode(const Command& cmd) {
  std::string out = "{\"fn\":";
  appendJSONString(out, cmd.Fn);
  out += ",\"args\":[";
  for (size_t i = 0; i < cmd.Args.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, cmd.Args[i]);
  }
  out += ']';
  if (cmd.Local) out += ",\"local\":true";
  out += '}';
  return out;
}

RunLimits RunLimits::fromSettings(const env::Settings& settings) {
  RunLimits limits;
  // An unset or empty setting keeps the default without logging.
  if (auto text = settings.get("AGENT_RUN_TIMEOUT"); !text.empty()) {
    auto d = platform::parseDuration(text);
    // A value that fails to parse or is under one millisecond is logged, and the default stays.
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
    // The whole text must be digits that fit an unsigned value: "4x" fails the end check, "0"
    // fails n > 0, and "-1" fails to parse.
    if (ec == std::errc() && ptr == text.data() + text.size() && n > 0) {
      limits.maxRunning = n;
    } else {
      logging::logf("AGENT_MAX_RUNS \"{}\" is not a positive count; using {}", text, limits.maxRunning);
    }
  }
  return limits;
}

Status RunQueue::acquire(std::chrono::milliseconds maxWait) {
  // A caller's wait never exceeds limits_.maxWait, so the default of milliseconds::max() becomes
  // that limit.
  maxWait = std::min(maxWait, limits_.maxWait);
  std::unique_lock lock(mu_);
  // The fast path applies only when nobody is queued, so a newcomer cannot overtake runs that are
  // already waiting.
  if (running_ < limits_.maxRunning && waiting_.empty()) {
    ++running_;
    return {};
  }
  // A full queue refuses at once instead of holding one more thread.
  if (waiting_.size() >= limits_.maxWaiting) {
    return Error(fmt::format("busy: {} agent runs in progress and {} waiting", running_, waiting_.size()));
  }
  const std::uint64_t ticket = nextTicket_++;
  const auto at = waiting_.insert(waiting_.end(), ticket);
  const bool turn =
      cv_.wait_for(lock, maxWait, [&] { return running_ < limits_.maxRunning && waiting_.front() == ticket; });
  // The ticket leaves the queue whether or not the turn came.
  waiting_.erase(at);
  if (!turn) {
    // The next in line may be able to go now that this one left the queue.
    cv_.notify_all();
    return Error(fmt::format("busy: no turn to run the agent within {}", platform::formatDuration(maxWait)));
  }
  ++running_;
  // Wakes the waiters so that the new front ticket can check for a free slot.
  cv_.notify_all();
  return {};
}

std::size_t RunQueue::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void RunQueue::release() {
  std::lock_guard lock(mu_);
  // Each successful acquire must be matched by exactly one release; run ensures this through its
  // Turn guard.
  --running_;
  cv_.notify_all();
}

// The path and the limits both come from one snapshot of the settings.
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
  const std::string json = Encode(Command{std::string(fn), std::move(args), local});

  // A run given its own bound spends part of it waiting for a turn; the rest is its time limit.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // bound is only the figure reported in a timeout message: the caller's timeout, or else the
  // configured time limit.
  const auto bound = timeout.count() > 0 ? timeout : limits_.timeLimit;
  // Run passes the largest wait, which acquire cuts down to maxWait.
  if (auto turn = queue_->acquire(timeout.count() > 0 ? timeout : std::chrono::milliseconds::max()); !turn) {
    return Error::wrap("agent error", turn.error());
  }
  // The guard releases the turn on every return that follows a successful acquire.
  struct Turn {
    RunQueue& q;
    ~Turn() { q.release(); }
  } turn{*queue_};
  // For example, with a 10 s timeout and 3 s spent waiting, 7 s remain for the process. Run always
  // gets the full time limit.
  auto left = timeout.count() > 0
                  ? timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                  : limits_.timeLimit;
  // If the wait used up the whole bound, the process still gets a positive timeout of 1 ms.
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
  // The agent's exit code travels in the error, together with the exit description and the agent's
  // standard error.
  if (r->exitCode != 0) {
    return Error::wrap("agent error", Error(fmt::format("{}: {}", platform::describeExit(*r), r->err),
                                            ErrorKind::Other, r->exitCode));
  }
  return std::move(r->out);
}

Status Agent::RunNohup(std::string_view fn, std::vector<std::string> args, bool local,
                       const std::string& outputFile) const {
  const std::string json = Encode(Command{std::string(fn), std::move(args), local});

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
  // The trailing & lets bash exit once the job is started, so the run returns right away and no
  // output is captured.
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
  // No file yet means the job has not ended.
  if (!in) return -1;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string_view text = ss.view();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // std::from_chars does not accept a leading '+', so it is dropped when a digit follows.
  if (text.size() > 1 && text[0] == '+' && std::isdigit(static_cast<unsigned char>(text[1]))) text.remove_prefix(1);
  // The shell creates the file an instant before it writes the status: until digits are
  // there, the job has not ended.
  int code = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // For example, "2\n" gives 2 and an empty file gives -1; any text after the digits is ignored.
  if (ec != std::errc()) return -1;
  return code;
}

std::string ReadOutputFile(const std::string& outputFile) {
  std::ifstream in(outputFile, std::ios::binary);
  // A file that cannot be opened reads as empty, the same as an empty file.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

}  // namespace drovanel::agent
