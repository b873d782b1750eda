#include "host.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace drovanel::agent {

namespace {

std::string errnoText() { return std::strerror(errno); }

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

Status writeAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + errnoText());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<uid_t> userId(const std::string& name) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) {
    return Error(fmt::format("no system user {}", name), ErrorKind::NotFound);
  }
  return out->pw_uid;
}

Result<gid_t> groupId(const std::string& name) {
  struct group gr {};
  struct group* out = nullptr;
  char buf[4096];
  if (getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &out) != 0 || out == nullptr) {
    return Error(fmt::format("no system group {}", name), ErrorKind::NotFound);
  }
  return out->gr_gid;
}

Result<Owner> rootAndGroup(const std::string& group) {
  auto gid = groupId(group);
  if (!gid) return gid.error();
  return Owner{0, *gid};
}

Result<Owner> userAndGroup(const std::string& user) {
  auto uid = userId(user);
  if (!uid) return uid.error();
  auto gid = groupId(user);
  if (!gid) return gid.error();
  return Owner{*uid, *gid};
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<bool> writeFileAtomic(const std::string& path, const std::string& content, mode_t mode, Owner owner) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      st.st_uid == owner.uid && st.st_gid == owner.gid) {
    auto old = readFile(path);
    if (old && *old == content) return false;
  }
  auto suffix = crypto::randomBytes(6);
  if (!suffix) return suffix.error();
  std::string tmp = fmt::format("{}/.{}.{}.tmp", dirOf(path), path.substr(path.rfind('/') + 1), crypto::hex(*suffix));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("create {}: {}", tmp, errnoText()));
  Status s = writeAll(fd, content);
  if (s && ::fchown(fd, owner.uid, owner.gid) != 0) s = Error("chown: " + errnoText());
  if (s && ::fchmod(fd, mode) != 0) s = Error("chmod: " + errnoText());
  if (s && ::fsync(fd) != 0) s = Error("fsync: " + errnoText());
  ::close(fd);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Error("rename: " + errnoText());
  if (!s) {
    ::unlink(tmp.c_str());
    return Error::wrap("write " + path, s.error());
  }
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

Result<bool> ensureDirectory(const std::string& path, mode_t mode, Owner owner) {
  bool changed = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (::mkdir(path.c_str(), mode) != 0) return Error(fmt::format("create directory {}: {}", path, errnoText()));
    changed = true;
    if (::lstat(path.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", path, errnoText()));
  }
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} exists and is not a directory", path));
  if (st.st_uid != owner.uid || st.st_gid != owner.gid) {
    if (::lchown(path.c_str(), owner.uid, owner.gid) != 0) return Error(fmt::format("chown {}: {}", path, errnoText()));
    changed = true;
  }
  if ((st.st_mode & 07777) != mode) {
    if (::chmod(path.c_str(), mode) != 0) return Error(fmt::format("chmod {}: {}", path, errnoText()));
    changed = true;
  }
  return changed;
}

Result<platform::ProcessResult> run(const std::vector<std::string>& argv, std::optional<std::string> input) {
  platform::ProcessSpec spec;
  spec.argv = argv;
  spec.input = std::move(input);
  auto r = platform::runProcess(spec);
  if (!r) return Error::wrap(argv.front(), r.error());
  if (r->exitCode != 0) {
    std::string err = r->err.empty() ? r->out : r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Error(fmt::format("{} failed ({}){}{}", argv.front(), platform::describeExit(*r), err.empty() ? "" : ": ", err));
  }
  return r;
}

Result<platform::ProcessResult> runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"env"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

Services::Services() {
  struct stat st {};
  systemd_ = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool Services::isRunning(const std::string& name) const {
  platform::ProcessSpec spec;
  spec.captureOutput = false;
  if (systemd_) spec.argv = {"systemctl", "is-active", "--quiet", name};
  else spec.argv = {"/etc/init.d/" + name, "status"};
  auto r = platform::runProcess(spec);
  return r && r->exitCode == 0;
}

Status Services::act(const std::string& name, const std::string& action) const {
  // A daemon started by an init script keeps the script's standard output open, so the output
  // goes to a file (read back for the error text) instead of a pipe that would never close.
  char path[] = "/run/drovanel-agent-service.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return Error(fmt::format("{} {}: temporary file: {}", action, name, errnoText()));
  ::close(fd);
  std::vector<std::string> command = systemd_ ? std::vector<std::string>{"systemctl", action, name}
                                              : std::vector<std::string>{"/etc/init.d/" + name, action};
  std::vector<std::string> argv{"bash", "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>&1 </dev/null", "bash", path};
  argv.insert(argv.end(), command.begin(), command.end());
  platform::ProcessSpec spec;
  spec.argv = argv;
  spec.captureOutput = false;
  auto r = platform::runProcess(spec);
  std::string text = readFile(path).value_or("");
  ::unlink(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!r) return Error::wrap(fmt::format("{} {}", action, name), r.error());
  if (r->exitCode != 0) {
    return Error(fmt::format("{} {} failed ({}){}{}", action, name, platform::describeExit(*r), text.empty() ? "" : ": ", text));
  }
  return {};
}

Status Services::start(const std::string& name) const { return act(name, "start"); }
Status Services::stop(const std::string& name) const { return isRunning(name) ? act(name, "stop") : Status{}; }
Status Services::restart(const std::string& name) const { return act(name, "restart"); }
Status Services::reloadOrStart(const std::string& name) const {
  return isRunning(name) ? act(name, "reload") : act(name, "start");
}
Status Services::ensureRunning(const std::string& name) const {
  return isRunning(name) ? Status{} : act(name, "start");
}

Status acquireAgentLock(const std::string& lockFile) {
  ::mkdir(dirOf(lockFile).c_str(), 0755);
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("open lock {}: {}", lockFile, errnoText()));
  // The descriptor stays open (and the lock held) until the process ends.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Error(fmt::format("lock {}: {}", lockFile, errnoText()));
  }
  return {};
}

void progress(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace drovanel::agent
