#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>


extern char** environ;

namespace drovanel::platform {

namespace {

std::string errnoText(int err) { return std::system_category().message(err); }

// Closes the descriptors it holds on every path out.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read.fd = fds[0];
    write.fd = fds[1];
    return 0;
  }
};

// posix_spawn attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Writing into a pipe whose reader has gone raises SIGPIPE. The calling thread blocks it while
// feeding the child, and swallows one that became pending, so the process's own signal setup
// is never touched.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (hitEpipe_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) >= 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void sawEpipe() { hitEpipe_ = true; }

 private:
  sigset_t old_;
  bool hitEpipe_ = false;
};

std::string spawnErrorText(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return fmt::format("exec: \"{}\": executable file not found in $PATH", program);
  }
  return fmt::format("fork/exec {}: {}", program, errnoText(err));
}

Error spawnError(const std::string& program, int err) {
  return Error(spawnErrorText(program, err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, err);
}

// The PATH entry of a child's environment; the C library's default when it has none.
std::string_view searchPathOf(const std::vector<std::string>& environment) {
  for (std::string_view e : environment) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return "/bin:/usr/bin";
}

// The child starts with no blocked signal and SIGPIPE at its default, whatever this thread or
// the server set up for itself.
short resetSignals(SpawnSetup& s) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

// Starts argv with the prepared actions and attributes: with environment as the whole
// environment (argv[0] found on its PATH), or without one with this process's.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& environment,
                    SpawnSetup& s) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int e = 0;
  if (!environment) {
    e = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  } else {
    auto program = findProgram(argv[0], searchPathOf(*environment));
    if (!program) return program.error();
    std::vector<char*> envp;
    envp.reserve(environment->size() + 1);
    for (const auto& x : *environment) envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);
    e = posix_spawn(&pid, program->c_str(), &s.actions, &s.attr, args.data(), envp.data());
  }
  if (e != 0) return spawnError(argv[0], e);
  return pid;
}

// This process's ends of the child's standard streams (absent ones stay closed).
struct ChildStreams {
  Pipe in, out, err;
};

// Pipes for what the spec feeds and captures, wired as the child's standard streams; the rest
// go to the null device. Nothing else of this process (listening sockets, other requests' pipes,
// database connections) reaches the child: a detached job could otherwise hold a port open for
// hours.
Status wireStreams(const ProcessSpec& spec, ChildStreams& c, SpawnSetup& s) {
  if (spec.input) {
    if (int e = c.in.open()) return Error("pipe: " + errnoText(e));
    posix_spawn_file_actions_adddup2(&s.actions, c.in.read.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (spec.captureOutput) {
    if (int e = c.out.open()) return Error("pipe: " + errnoText(e));
    if (int e = c.err.open()) return Error("pipe: " + errnoText(e));
    posix_spawn_file_actions_adddup2(&s.actions, c.out.write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, c.err.write.fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  return {};
}

using Clock = std::chrono::steady_clock;

// Feeds standard input and drains both outputs in one loop, so a child that writes much before
// it reads, or fills one pipe while we wait on the other, never stalls. Returns false when the
// deadline passed first.
bool exchange(const ProcessSpec& spec, ChildStreams& c, std::optional<Clock::time_point> deadline,
              ProcessResult& result) {
  SigpipeBlock sigpipe;
  std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (spec.input && pending.empty()) c.in.write.reset();
  if (c.in.write.fd >= 0) ::fcntl(c.in.write.fd, F_SETFL, ::fcntl(c.in.write.fd, F_GETFL) | O_NONBLOCK);

  char buf[65536];
  while (c.in.write.fd >= 0 || c.out.read.fd >= 0 || c.err.read.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (c.in.write.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {c.in.write.fd, POLLOUT, 0};
    }
    if (c.out.read.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {c.out.read.fd, POLLIN, 0};
    }
    if (c.err.read.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {c.err.read.fd, POLLIN, 0};
    }
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      waitMs = static_cast<int>(std::min<long long>(left, 60'000));
    }
    const int ready = ::poll(fds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the child is still reaped by the caller
    }
    if (ready == 0) continue;
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(c.in.write.fd, pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) c.in.write.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its standard input early: what it did not read is dropped.
        if (errno == EPIPE) sigpipe.sawEpipe();
        c.in.write.reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(outIdx, c.out.read, result.out);
    drain(errIdx, c.err.read, result.err);
  }
  return true;
}

// Waits for the child to end; its wait status.
Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + errnoText(errno));
  }
  return status;
}

// Out of time: asks the child's whole process group to end, then insists. Its pipes are closed
// first, so nothing it (or a child it left behind) still writes can hold this thread. Nothing
// when the child may not be signalled (another user's): a thread of its own reaps it whenever
// it ends, and the caller is answered now.
Result<std::optional<int>> endGroup(pid_t pid, ChildStreams& c) {
  c.in.write.reset();
  c.out.read.reset();
  c.err.read.reset();
  ::kill(-pid, SIGTERM);
  const auto killAt = Clock::now() + kTerminateGrace;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < killAt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL also for the rest of the group when the leader has already gone.
  if (::kill(-pid, SIGKILL) != 0 && r == 0 && errno == EPERM) {
    std::thread([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::optional<int>();
  }
  if (r > 0) return std::optional<int>(status);
  auto reaped = reap(pid);
  if (!reaped) return reaped.error();
  return std::optional<int>(*reaped);
}

void recordStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

Result<std::string> findProgram(const std::string& program, std::string_view searchPath) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return spawnError(program, ENOENT);
  int seen = ENOENT;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = searchPath.find(':', start);
    std::string dir(searchPath.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (dir.empty()) dir.push_back('.');
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      seen = EACCES;  // as execvp: a file that may not run is reported when nothing else is found
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return spawnError(program, seen);
}

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error("exec: no command");

  ChildStreams c;
  SpawnSetup s;
  if (auto st = wireStreams(spec, c, s); !st) return st.error();
  short flags = resetSignals(s);
  // A group of its own, so that ending it when its time runs out also ends what it started.
  if (spec.timeout.count() > 0) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  auto pid = spawn(spec.argv, spec.environment, s);
  if (!pid) return pid.error();
  // The child holds its own ends now.
  c.in.read.reset();
  c.out.write.reset();
  c.err.write.reset();

  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = Clock::now() + spec.timeout;
  ProcessResult result;
  result.timedOut = !exchange(spec, c, deadline, result);

  if (result.timedOut) {
    auto ended = endGroup(*pid, c);
    if (!ended) return ended.error();
    if (!*ended) {
      result.signal = SIGKILL;
      return result;
    }
    recordStatus(**ended, result);
    return result;
  }
  auto status = reap(*pid);
  if (!status) return status.error();
  recordStatus(*status, result);
  return result;
}

Status startBackground(const std::vector<std::string>& argv, const std::string& outputFile,
                       std::function<void(int)> onExit, const std::vector<std::string>& environment) {
  if (argv.empty()) return Error("exec: no command");
  // Job output may hold anything the tool prints: readable by the owner only.
  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Error(fmt::format("open {}: {}", outputFile, errnoText(errno)));
  (void)::fchmod(out, 0600);

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.actions, out, STDERR_FILENO);
  // Nothing else of this process (listening sockets, database connections) reaches the job.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  posix_spawnattr_setflags(&s.attr, resetSignals(s) | POSIX_SPAWN_SETSID);

  auto pid = spawn(argv, environment, s);
  ::close(out);
  if (!pid) return pid.error();

  std::thread([pid = *pid, onExit = std::move(onExit)] {
    int status = 0;
    int code = 255;  // unknown: never reported as a success
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (r == pid && WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    if (onExit) onExit(code);
  }).detach();
  return {};
}

namespace {
class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> run(const ProcessSpec& spec) override { return runProcess(spec); }
};
}  // namespace

std::shared_ptr<ProcessRunner> systemProcessRunner() {
  static const std::shared_ptr<ProcessRunner> runner = std::make_shared<SystemProcessRunner>();
  return runner;
}

std::size_t raiseOpenFileLimit(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlim_t target = static_cast<rlim_t>(wanted);
    if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
    rlimit raised = lim;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(lim.rlim_cur);
}

std::string describeExit(const ProcessResult& r) {
  if (r.timedOut) return "timed out";
  if (r.signal != 0) {
    const char* d = sigdescr_np(r.signal);
    std::string text = d ? d : fmt::format("signal {}", r.signal);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  if (r.exitCode == 0) return {};
  return fmt::format("exit status {}", r.exitCode);
}

}  // namespace drovanel::platform
