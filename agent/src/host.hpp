#pragma once
// The applying half of the agent: files written atomically with their exact owner and mode,
// commands run without a shell, the services of the mail stack, and the lock that keeps two
// agent runs apart. Everything here changes the host; the planning half (mailstack.hpp) does not.

#include <sys/types.h>

#include <optional>
#include <string>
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

// Runs argv; an error (with the command's standard error) when it cannot start or fails.
Result<platform::ProcessResult> run(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt);
// Runs argv with extra environment variables ("KEY=VALUE") for it alone.
Result<platform::ProcessResult> runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv);

// The services of the mail stack: through systemd when it runs the host, through the init
// scripts otherwise (containers, the test sandbox).
class Services {
 public:
  Services();
  bool usesSystemd() const { return systemd_; }
  bool isRunning(const std::string& name) const;
  Status start(const std::string& name) const;
  Status stop(const std::string& name) const;
  // Reloads a running service, starts a stopped one.
  Status reloadOrStart(const std::string& name) const;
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
