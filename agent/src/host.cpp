/*
 * Applies changes to the host and reports whether anything changed. Owners come from the user and
 * group databases. Files are written through a temporary file that is renamed into place, and
 * directories get an exact owner and mode. Commands run through the platform process runner, and a
 * nonzero exit becomes an error built by failureText from the trimmed tail of their output.
 * ServiceStartsHeld writes a policy file and installs signal handlers that remove it if the run is
 * killed; release restores the previous handlers before unlinking. Services picks systemd or init
 * scripts once at construction and sends every action through act.
 */
#include "host.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace drovanel::agent {

namespace {

// Reads errno when called, so it must run before any other call that could overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// write may take fewer bytes than asked, so this loops until everything is written. An interrupted
// call retries without advancing.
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
  // The record must fit the 4096-byte buffer. Any lookup failure, including a buffer too small, is
  // reported as NotFound, the same as a missing user.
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
  // The uid is always 0 (root); only the group is looked up.
  return Owner{0, *gid};
}

Result<Owner> userAndGroup(const std::string& user) {
  auto uid = userId(user);
  if (!uid) return uid.error();
  // The gid is that of the group named like the user, not the primary group in the passwd record.
  // A user without such a group fails with NotFound.
  auto gid = groupId(user);
  if (!gid) return gid.error();
  return Owner{*uid, *gid};
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // A file that opens but is empty gives an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<bool> writeFileAtomic(const std::string& path, const std::string& content, mode_t mode, Owner owner) {
  struct stat st {};
  // The skip applies only when the existing regular file already has the exact mode bits, uid, gid
  // and content. Any difference in one of them rewrites the whole file.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      st.st_uid == owner.uid && st.st_gid == owner.gid) {
    auto old = readFile(path);
    if (old && *old == content) return false;
  }
  // 6 random bytes give 12 hex characters, e.g. "/etc/postfix/.main.cf.<hex>.tmp". O_EXCL refuses
  // a name that already exists, and O_NOFOLLOW refuses a symlink there. The file stays 0600 until
  // fchmod.
  auto suffix = crypto::randomBytes(6);
  if (!suffix) return suffix.error();
  std::string tmp = fmt::format("{}/.{}.{}.tmp", dirOf(path), path.substr(path.rfind('/') + 1), crypto::hex(*suffix));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("create {}: {}", tmp, errnoText()));
  // Owner, mode and fsync are applied before the rename, so the name never points at a file with
  // partial content or the wrong owner or mode. Each step runs only if the previous one succeeded.
  Status s = writeAll(fd, content);
  if (s && ::fchown(fd, owner.uid, owner.gid) != 0) s = Error("chown: " + errnoText());
  if (s && ::fchmod(fd, mode) != 0) s = Error("chmod: " + errnoText());
  if (s && ::fsync(fd) != 0) s = Error("fsync: " + errnoText());
  ::close(fd);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Error("rename: " + errnoText());
  // On any failure the temporary file is unlinked and the error carries "write <path>". Once the
  // rename has succeeded there is no failure path left.
  if (!s) {
    ::unlink(tmp.c_str());
    return Error::wrap("write " + path, s.error());
  }
  // Syncing the directory makes the rename durable. Its failure is ignored and the write still
  // counts as done.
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
  // lstat means a symlink, even one to a directory, fails the directory check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (::mkdir(path.c_str(), mode) != 0) return Error(fmt::format("create directory {}: {}", path, errnoText()));
    changed = true;
    // mkdir's mode is reduced by the umask, so the stat is redone and the chmod step below
    // corrects it. Example: mode 0775 with umask 022 creates 0755, then chmod sets 0775.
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

std::string outputTail(std::string_view text, std::size_t maxLines, std::size_t maxBytes) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A progress line redrawn in place: what the terminal would show last.
    if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto blank = [](std::string_view l) { return l.find_first_not_of(" \t") == std::string_view::npos; };
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  if (lines.empty()) return "";
  while (lines.back().back() == ' ' || lines.back().back() == '\t') lines.back().remove_suffix(1);
  // Example: "a\nbb\nccc\n\n", maxLines 2, maxBytes 10. The lines are [a, bb, ccc, ""]; the blank
  // line is dropped and first becomes 1. bytes is 3 + 4 = 7, the joined "bb\nccc" is 6 bytes, and
  // the result is "...\nbb\nccc".
  std::size_t first = lines.size() > maxLines ? lines.size() - maxLines : 0;
  std::size_t bytes = 0;
  for (std::size_t i = first; i < lines.size(); ++i) bytes += lines[i].size() + 1;
  while (bytes - 1 > maxBytes && first + 1 < lines.size()) bytes -= lines[first++].size() + 1;
  bool cut = first > 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  if (out.size() > maxBytes) {
    // One line longer than the budget: its end, from the start of a UTF-8 character.
    std::size_t from = out.size() - maxBytes;
    while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
    out.erase(0, from);
    cut = true;
  }
  // The "...\n" marker is not counted against maxBytes.
  return cut ? "...\n" + out : out;
}

std::string failureText(const std::string& program, const platform::ProcessResult& r, std::string_view output) {
  std::string head = fmt::format("{} failed ({})", program, platform::describeExit(r));
  std::string tail = outputTail(output);
  if (tail.empty()) return head;
  // An empty tail leaves just the head.
  return head + (tail.find('\n') == std::string::npos ? ": " : ":\n") + tail;
}

namespace {

// This process's environment with extra ("KEY=VALUE") set over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The name keeps its '=', so extra "PATH=..." replaces PATH but not PATHX. Example: extra
    // {"LANG=C"} drops the inherited LANG and appends "LANG=C" at the end.
    std::string_view name = kv.substr(0, kv.find('=') + 1);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); });
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Runs spec; program names the command in errors.
Result<platform::ProcessResult> runNamed(const platform::ProcessSpec& spec, const std::string& program) {
  auto r = platform::runProcess(spec);
  if (!r) return Error::wrap(program, r.error());
  // With a nonzero exit, standard output and standard error are joined for the message, with a
  // newline added between them when needed. On success the caller still gets the two streams
  // apart.
  if (r->exitCode != 0) {
    std::string output = r->out;
    if (!output.empty() && !r->err.empty() && output.back() != '\n') output += '\n';
    output += r->err;
    return Error(failureText(program, *r, output));
  }
  return r;
}

}  // namespace

Result<platform::ProcessResult> run(const std::vector<std::string>& argv, std::optional<std::string> input) {
  platform::ProcessSpec spec;
  spec.argv = argv;
  spec.input = std::move(input);
  // argv must not be empty; its first element names the command in errors.
  return runNamed(spec, argv.front());
}

Result<platform::ProcessResult> runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  spec.argv = argv;
  spec.environment = environmentWith(env);
  return runNamed(spec, argv.front());
}

Result<platform::ProcessResult> runMerged(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  // The shell only joins the two streams into one pipe and then becomes the command.
  spec.argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
  // "sh" fills $0, so the caller's argv becomes "$@". Errors name the caller's program, not
  // /bin/sh.
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.environment = environmentWith(env);
  return runNamed(spec, argv.front());
}

// ---- holding package scripts' service starts -----------------------------------------------

namespace {

// hold() recognises a policy file this agent wrote by this text, and takes such a file over
// instead of leaving it alone.
constexpr std::string_view kPolicyMarker = "# drovanel-agent: package scripts may not start services";

// The policy file a signal handler removes before the signal ends the process; written before
// the handlers are installed, so a handler never sees it half-written.
char heldPolicyPath[4096];
// The path lives in a fixed buffer and the flag is a sig_atomic_t, because the handler cannot
// allocate. The flag is raised only after the path has been copied.
volatile std::sig_atomic_t policyHeld = 0;
constexpr int kReleaseSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previousActions[std::size(kReleaseSignals)];

// After unlinking, the default action is restored and the signal raised again, so the process
// still ends by that signal.
extern "C" void releasePolicyOnSignal(int sig) {
  if (policyHeld) ::unlink(heldPolicyPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

const std::string& ServiceStartsHeld::policyText() {
  // Built once on first use. The 101 exit code is the answer that forbids the action.
  static const std::string text = fmt::format(
      "#!/bin/sh\n{} while drovanel-agent installs packages.\n"
      "# It writes its own configuration and starts them afterwards; this file is removed then.\n"
      "exit 101\n",
      kPolicyMarker);
  return text;
}

ServiceStartsHeld::ServiceStartsHeld(std::string policyFile) : path_(std::move(policyFile)) {}

ServiceStartsHeld::~ServiceStartsHeld() { (void)release(); }

Status ServiceStartsHeld::hold() {
  // A second hold while already owning does nothing. The length check runs first because the path
  // and its terminating NUL must fit in heldPolicyPath.
  if (own_) return {};
  if (path_.size() >= sizeof heldPolicyPath) return Error("policy file name too long: " + path_);
  if (exists(path_)) {
    auto text = readFile(path_);
    // The host's own policy stays as it is; one this agent left behind is taken over.
    if (!text || text->find(kPolicyMarker) == std::string::npos) return {};
  } else if (auto w = writeFileAtomic(path_, policyText(), 0755, Owner{::geteuid(), ::getegid()}); !w) {
    return Error::wrap("hold service starts", w.error());
  }
  own_ = true;
  std::memcpy(heldPolicyPath, path_.c_str(), path_.size() + 1);
  policyHeld = 1;
  struct sigaction sa {};
  sa.sa_handler = releasePolicyOnSignal;
  ::sigemptyset(&sa.sa_mask);
  // The previous handlers are saved so release can put them back. A file that is taken over is
  // owned without being rewritten.
  for (std::size_t i = 0; i < std::size(kReleaseSignals); ++i) ::sigaction(kReleaseSignals[i], &sa, &previousActions[i]);
  return {};
}

Status ServiceStartsHeld::release() {
  if (!own_) return {};
  // own_ is cleared first, so a later call, including the destructor's, does nothing even if the
  // unlink below fails.
  own_ = false;
  for (std::size_t i = 0; i < std::size(kReleaseSignals); ++i) ::sigaction(kReleaseSignals[i], &previousActions[i], nullptr);
  policyHeld = 0;
  // A file already gone (ENOENT) counts as released.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Error(fmt::format("remove {}: {}", path_, errnoText()));
  return {};
}

Services::Services() {
  struct stat st {};
  // Checked once. Every later call uses this choice.
  systemd_ = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool Services::isRunning(const std::string& name) const {
  platform::ProcessSpec spec;
  spec.captureOutput = false;
  if (systemd_) spec.argv = {"systemctl", "is-active", "--quiet", name};
  else spec.argv = {"/etc/init.d/" + name, "status"};
  auto r = platform::runProcess(spec);
  // A status check that cannot be run counts as not running.
  return r && r->exitCode == 0;
}

std::set<std::string> Services::running(const std::vector<std::string>& names) const {
  std::set<std::string> up;
  if (names.empty()) return up;
  platform::ProcessSpec spec;
  if (systemd_) {
    // One line per unit, in the order asked.
    spec.argv = {"systemctl", "is-active"};
    spec.argv.insert(spec.argv.end(), names.begin(), names.end());
    // systemctl exits nonzero when any unit is inactive, so its exit code is not checked, only its
    // output lines. A run that fails to start gives an empty set.
    auto r = platform::runProcess(spec);
    if (!r) return up;
    std::istringstream in(r->out);
    std::string state;
    for (const auto& name : names) {
      if (!std::getline(in, state)) break;
      if (state == "active") up.insert(name);
    }
    return up;
  }
  // The names are arguments of the script, never part of its text.
  spec.argv = {"bash", "-c",
               "for s; do ( /etc/init.d/\"$s\" status >/dev/null 2>&1 </dev/null; echo \"$? $s\" ) & done; wait", "bash"};
  spec.argv.insert(spec.argv.end(), names.begin(), names.end());
  auto r = platform::runProcess(spec);
  if (!r) return up;
  std::istringstream in(r->out);
  int code = -1;
  std::string name;
  while (in >> code >> name) {
    if (code == 0) up.insert(name);
  }
  return up;
}

Status Services::act(const std::string& name, const std::string& action) const {
  // A daemon started by an init script keeps the script's standard output open, so the output
  // goes to a file (read back for the error text) instead of a pipe that would never close.
  char path[] = "/run/drovanel-agent-service.XXXXXX";
  // mkstemp only reserves the name. The descriptor is closed and the shell redirects into the file
  // by name.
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
  // The file is read back and removed before the result is checked, so it is removed on every
  // path.
  std::string text = readFile(path).value_or("");
  ::unlink(path);
  if (!r) return Error::wrap(fmt::format("{} {}", action, name), r.error());
  if (r->exitCode != 0) return Error(failureText(fmt::format("{} {}", action, name), *r, text));
  return {};
}

Status Services::start(const std::string& name) const { return act(name, "start"); }
// Stopping a service that is not running succeeds without calling stop. restart and reload always
// act.
Status Services::stop(const std::string& name) const { return isRunning(name) ? act(name, "stop") : Status{}; }
Status Services::restart(const std::string& name) const { return act(name, "restart"); }
Status Services::reload(const std::string& name) const { return act(name, "reload"); }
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
  // std::endl flushes, so each line reaches the output file at once.
  std::cout << line << std::endl;
}

}  // namespace drovanel::agent
