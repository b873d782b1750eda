#pragma once
// The applying half of the agent: files written atomically with their exact owner and mode,
// commands run without a shell, the services of the mail stack, and the lock that keeps two
// agent runs apart. Everything here changes the host; the planning half (mailstack.hpp) does not.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace drovanel::agent {

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// uid and gid of a user or group name from the system's databases.
Result<uid_t> userId(const std::string& name);
Result<gid_t> groupId(const std::string& name);
// root:group
Result<Owner> rootAndGroup(const std::string& group);
// user:user's group
Result<Owner> userAndGroup(const std::string& user);

std::optional<std::string> readFile(const std::string& path);
bool exists(const std::string& path);

// Writes content to path through a temporary file in the same directory (owner and mode set,
// synced, renamed over the old one), so a reader sees the old or the new file, never half of one.
// Nothing is written when the file already has that content, owner and mode. True when written.
Result<bool> writeFileAtomic(const std::string& path, const std::string& content, mode_t mode, Owner owner);

// Creates the directory (not its parents) or corrects its owner and mode. True when changed.
Result<bool> ensureDirectory(const std::string& path, mode_t mode, Owner owner);

// How much of a failed command's output its error carries: the end, where the reason is.
inline constexpr std::size_t kErrorTailLines = 40;
inline constexpr std::size_t kErrorTailBytes = 4096;

// The last maxLines lines of text, at most maxBytes of them (cut at a line start where one
// fits), trailing blank space removed; a line redrawn with carriage returns shows its last
// state. "...\n" in front when something was left out.
std::string outputTail(std::string_view text, std::size_t maxLines = kErrorTailLines, std::size_t maxBytes = kErrorTailBytes);

// "<program> failed (<how>)" and the tail of output: after ": " when it is one line, on the
// lines below otherwise.
std::string failureText(const std::string& program, const platform::ProcessResult& r, std::string_view output);

// Runs argv; an error when it cannot start or fails, naming argv[0] and carrying the tail of its
// output (standard output, then standard error). The result keeps the two apart for parsing.
Result<platform::ProcessResult> run(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt);
// Runs argv with extra environment variables ("KEY=VALUE") for it alone; errors as run().
Result<platform::ProcessResult> runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv);
// As runWithEnv, with standard error merged into standard output in the order they were
// written (result.out): for tools like apt-get and dpkg, which report a maintainer script's
// failure on standard output and only the summary on standard error.
Result<platform::ProcessResult> runMerged(const std::vector<std::string>& env, const std::vector<std::string>& argv);

// Debian's way of keeping package scripts from starting daemons: a policy file
// (/usr/sbin/policy-rc.d) that answers 101, "action forbidden", which invoke-rc.d and
// deb-systemd-invoke (so init scripts and systemd units alike) respect. Held while packages are
// installed, so a daemon never starts on its stock configuration before the agent has written
// its own. A policy the host has already is left alone; one this agent wrote and could not
// remove (the run was killed) is taken over and removed. Removed when this ends, and on SIGTERM,
// SIGINT and SIGHUP. One at a time per process.
class ServiceStartsHeld {
 public:
  explicit ServiceStartsHeld(std::string policyFile);
  ~ServiceStartsHeld();
  ServiceStartsHeld(const ServiceStartsHeld&) = delete;
  ServiceStartsHeld& operator=(const ServiceStartsHeld&) = delete;

  // Writes the policy unless the host has its own.
  Status hold();
  // Removes the policy this wrote; nothing when the host had its own.
  Status release();
  bool wroteOwn() const { return own_; }

  static const std::string& policyText();

 private:
  std::string path_;
  bool own_ = false;
};

// The services of the mail stack: through systemd when it runs the host, through the init
// scripts otherwise (containers, the test sandbox).
class Services {
 public:
  Services();
  bool usesSystemd() const { return systemd_; }
  bool isRunning(const std::string& name) const;
  // Which of these run, asked in one go: one systemctl call, or the init scripts' status
  // checks side by side (each takes a tenth of a second or more, and a plan lists six).
  std::set<std::string> running(const std::vector<std::string>& names) const;
  Status start(const std::string& name) const;
  Status stop(const std::string& name) const;
  // Reloads a running service, starts a stopped one.
  Status reloadOrStart(const std::string& name) const;
  Status reload(const std::string& name) const;
  Status restart(const std::string& name) const;
  // Starts it when it is stopped; nothing otherwise.
  Status ensureRunning(const std::string& name) const;

 private:
  Status act(const std::string& name, const std::string& action) const;
  bool systemd_ = false;
};

// One agent run at a time: an exclusive lock held until the process ends.
Status acquireAgentLock(const std::string& lockFile);

// Prints one progress line on standard output at once (the panel shows the output file live).
void progress(const std::string& line);

}  // namespace drovanel::agent
