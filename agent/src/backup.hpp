#pragma once
// Backups of the mail host with restic: what the host cannot get back elsewhere (mail, DKIM keys,
// certificates, the mail stack's and the panel's configuration, the panel's database as a dump)
// into one repository, and restores of a mailbox, a domain or the whole host from it.
//
// The repository's password reaches restic only through a root-only file named in its
// environment (RESTIC_PASSWORD_FILE); it is never on a command line, in a log line or printed.

#include <string>
#include <string_view>

#include "command.hpp"
#include "functions.hpp"
#include "layout.hpp"

namespace drovanel::agent {

// Where the agent keeps its backup settings and work files.
struct BackupPaths {
  std::string settingsDir;   // root only
  std::string settingsFile;  // RESTIC_REPOSITORY and S3 credentials, 0600
  std::string passwordFile;  // the repository's password, 0600
  std::string cacheDir;
  std::string addedIndex;    // bytes each snapshot added, by snapshot id
  std::string dumpDir;       // the panel's database dump, taken before each backup
  std::string dumpFile;
  std::string stagingDir;    // a snapshot is restored here first, then merged into place
};
BackupPaths backupPaths(const Layout& layout);

// What the backup holds: these paths below the layout's root, those that exist.
std::vector<std::string> backupSources(const Layout& layout);

struct MergeCount {
  std::size_t restored = 0;  // messages copied in
  std::size_t present = 0;   // messages the mailbox has already (by their unique name)
};
// Puts the messages of the maildir tree `from` (a mailbox's home as restored) beside those of
// `into`: a message whose unique name (its file name up to ":") is in the same folder's cur or
// new already is left out, so restoring twice adds nothing. Folders missing in `into` are
// created; Dovecot's index files are not copied (it rebuilds them). With an owner, everything
// created gets it (uid, gid).
Result<MergeCount> mergeMaildir(const std::string& from, const std::string& into, std::optional<std::pair<unsigned, unsigned>> owner);

Status backupConfigure(const Context& ctx, std::string_view fn, const Args& args);
Status backupRun(const Context& ctx, std::string_view fn, const Args& args);
Status backupCheck(const Context& ctx, std::string_view fn, const Args& args);
Status backupList(const Context& ctx, std::string_view fn, const Args& args);
Status backupRestore(const Context& ctx, std::string_view fn, const Args& args);

}  // namespace drovanel::agent
