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

#include "platform/env.hpp"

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

}  // namespace

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error("exec: no command");

  Pipe in, out, err;
  if (spec.input) {
    if (int e = in.open()) return Error("pipe: " + errnoText(e));
  }
  if (spec.captureOutput) {
    if (int e = out.open()) return Error("pipe: " + errnoText(e));
    if (int e = err.open()) return Error("pipe: " + errnoText(e));
  }

  SpawnSetup s;
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&s.actions, in.read.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (spec.captureOutput) {
    posix_spawn_file_actions_adddup2(&s.actions, out.write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, err.write.fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process (listening sockets, other requests' pipes, database
  // connections) reaches the child: a detached job could otherwise hold a port open for hours.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  // The child starts with no blocked signal and SIGPIPE at its default, whatever this thread
  // or the server set up for itself.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own, so that ending it when its time runs out also ends what it started.
  if (spec.timeout.count() > 0) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawnError;
  {
    auto envLock = env::lockForReading();
    spawnError = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
  }
  if (int e = spawnError) {
    return Error(spawnErrorText(spec.argv[0], e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, e);
  }

  // The child holds its own ends now.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout.count() > 0) deadline = Clock::now() + spec.timeout;

  ProcessResult result;
  {
    SigpipeBlock sigpipe;
    std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
    if (spec.input && pending.empty()) in.write.reset();
    if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, ::fcntl(in.write.fd, F_GETFL) | O_NONBLOCK);

    // Feed standard input and drain both outputs in one loop, so a child that writes much
    // before it reads, or fills one pipe while we wait on the other, never stalls.
    char buf[65536];
    while (in.write.fd >= 0 || out.read.fd >= 0 || err.read.fd >= 0) {
      pollfd fds[3];
      nfds_t n = 0;
      int inIdx = -1, outIdx = -1, errIdx = -1;
      if (in.write.fd >= 0) {
        inIdx = static_cast<int>(n);
        fds[n++] = {in.write.fd, POLLOUT, 0};
      }
      if (out.read.fd >= 0) {
        outIdx = static_cast<int>(n);
        fds[n++] = {out.read.fd, POLLIN, 0};
      }
      if (err.read.fd >= 0) {
        errIdx = static_cast<int>(n);
        fds[n++] = {err.read.fd, POLLIN, 0};
      }
      int waitMs = -1;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          result.timedOut = true;
          break;
        }
        waitMs = static_cast<int>(std::min<long long>(left, 60'000));
      }
      const int ready = ::poll(fds, n, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; the child is still reaped below
      }
      if (ready == 0) continue;
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        ssize_t w = ::write(in.write.fd, pending.data(), pending.size());
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          if (pending.empty()) in.write.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // The child closed its standard input early: what it did not read is dropped.
          if (errno == EPIPE) sigpipe.sawEpipe();
          in.write.reset();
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
      drain(outIdx, out.read, result.out);
      drain(errIdx, err.read, result.err);
    }
  }

  int status = 0;
  if (result.timedOut) {
    // Out of time: ask the child's whole process group to end, then insist. Its pipes are
    // closed on the way out, so nothing it (or a child it left behind) still writes can hold
    // this thread.
    in.write.reset();
    out.read.reset();
    err.read.reset();
    ::kill(-pid, SIGTERM);
    const auto killAt = Clock::now() + kTerminateGrace;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < killAt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL also for the rest of the group when the leader has already gone.
    if (::kill(-pid, SIGKILL) != 0 && r == 0 && errno == EPERM) {
      // A child that this process may not signal (another user's): a thread of its own reaps
      // it whenever it ends, and the caller is answered now.
      std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      result.signal = SIGKILL;
      return result;
    }
    if (r <= 0) {
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error("wait: " + errnoText(errno));
      }
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Error("wait: " + errnoText(errno));
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

Status startBackground(const std::vector<std::string>& argv, const std::string& outputFile,
                       std::function<void(int)> onExit, const std::vector<std::string>& extraEnv) {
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
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int e;
  {
    auto envLock = env::lockForReading();
    std::vector<char*> envp;
    if (!extraEnv.empty()) {
      auto replaced = [&](std::string_view entry) {
        for (std::string_view x : extraEnv) {
          const std::size_t eq = x.find('=');
          if (eq != std::string_view::npos && entry.starts_with(x.substr(0, eq + 1))) return true;
        }
        return false;
      };
      for (char** p = environ; *p != nullptr; ++p) {
        if (!replaced(*p)) envp.push_back(*p);
      }
      for (const auto& x : extraEnv) envp.push_back(const_cast<char*>(x.c_str()));
      envp.push_back(nullptr);
    }
    e = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), extraEnv.empty() ? environ : envp.data());
  }
  ::close(out);
  if (e != 0) return Error(spawnErrorText(argv[0], e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, e);

  std::thread([pid, onExit = std::move(onExit)] {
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
