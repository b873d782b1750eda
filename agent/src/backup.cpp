/*
 * Backs up the mail host with restic and restores it, as a whole, by domain or by mailbox, and
 * parses the arguments of those commands. A run exports the mail database's rows to files and
 * dumps the panel's MariaDB database. It then hands the source paths that exist to restic backup,
 * records the bytes each snapshot added in a JSON index, and applies the retention with forget and
 * prune. A restore stages the snapshot's paths, merges the saved mailbox lists, keys and aliases
 * into an observed picture of the host, and applies that through the same plan a setup uses before
 * merging messages. Every restic call needs the settings files that backupConfigure writes.
 */
#include "backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apply.hpp"
#include "contract/backup.hpp"
#include "host.hpp"
#include "mailstack.hpp"
#include "plan.hpp"
#include "platform/crypto.hpp"
#include "platform/settings.hpp"

namespace fs = std::filesystem;

namespace drovanel::agent {

namespace {

// Returns the error of a failed Result or Status from the enclosing function; the value of a
// success is dropped.
#define TRY(expr)                         \
  do {                                    \
    auto _r = (expr);                     \
    if (!_r) return _r.error();           \
  } while (0)

// Declares var from a parser's variant and returns its UsageError from the enclosing function when
// parsing failed; var##_ keeps the variant so that var can be moved out of it.
#define PARSE(var, expr)                                     \
  auto var##_ = (expr);                                      \
  if (auto* e = std::get_if<UsageError>(&var##_)) return *e; \
  auto var = std::get<0>(std::move(var##_))

// Prints the changes as a report of function fn, whose changed flag is true exactly when the list
// is not empty.
Status printPlanned(std::string_view fn, std::vector<contract::PlannedChange> changes) {
  contract::PlanReport report{std::string(fn), !changes.empty(), std::move(changes)};
  std::cout << contract::print(report) << std::endl;
  return {};
}

// Divides by 1024 until the value is below 1024 or has reached TiB. 1536 gives "1.5 KiB", while
// 500 is never divided and prints whole as "500 B".
std::string humanBytes(std::uint64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

// Accepts one to four ASCII digits, so stoi can never overflow (at most 9999) before the kMaxKeep
// check. "0" is allowed here; parseBackupRunArgs refuses the case where all three counts are zero.
std::variant<int, UsageError> parseKeep(std::string_view s, std::string_view what) {
  if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return UsageError{fmt::format("{} is not a number: {}", what, shown(s))};
  }
  int n = std::stoi(std::string(s));
  if (n > contract::kMaxKeep) return UsageError{fmt::format("{} is more than {}", what, contract::kMaxKeep)};
  return n;
}

// restic's environment: the repository, the password file, the cache, S3 credentials.
Result<std::vector<std::string>> resticEnvironment(const Layout& layout) {
  const auto paths = backupPaths(layout);
  auto text = readFile(paths.settingsFile);
  // Fails unless the settings file is readable and the password file exists. Only the repository
  // line and the two S3 credential lines are passed on; any other line of the settings file is
  // ignored.
  if (!text || !exists(paths.passwordFile)) return Error("no backup repository is set: run backupConfigure first");
  std::vector<std::string> env;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RESTIC_REPOSITORY=") || line.starts_with("AWS_ACCESS_KEY_ID=") ||
        line.starts_with("AWS_SECRET_ACCESS_KEY=")) {
      env.push_back(line);
    }
  }
  // The password goes to restic as a file path, not as a value, and the cache lies in the agent's
  // own folder below the layout's root.
  env.push_back("RESTIC_PASSWORD_FILE=" + paths.passwordFile);
  env.push_back("RESTIC_CACHE_DIR=" + paths.cacheDir);
  return env;
}

// args is taken by value so that restic can be put in front; the environment is handed to
// runWithEnv whole.
Result<platform::ProcessResult> restic(const std::vector<std::string>& env, std::vector<std::string> args) {
  args.insert(args.begin(), "restic");
  return runWithEnv(env, args);
}

// A missing file reads as "{}". parse runs without exceptions, so malformed JSON gives a discarded
// value that fails is_object and yields an empty map. Entries whose value is not an unsigned
// number are skipped.
std::map<std::string, std::uint64_t> readAddedIndex(const std::string& path) {
  std::map<std::string, std::uint64_t> out;
  auto j = nlohmann::json::parse(readFile(path).value_or("{}"), nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [id, v] : j.items()) {
    if (v.is_number_unsigned()) out[id] = v.get<std::uint64_t>();
  }
  return out;
}

// Only cur and new hold delivered messages; mergeMaildir skips tmp separately.
bool isMessageFolder(const fs::path& dir) {
  auto name = dir.filename().string();
  return name == "cur" || name == "new";
}

// Cuts the name at the first colon, so "abc:2,S" and "abc:2,RS" both give "abc" and a message
// matches whatever its flags. A name with no colon is kept whole.
std::string uniquePart(const std::string& fileName) { return fileName.substr(0, fileName.find(':')); }

// Dovecot's index and uid list files, which mergeMaildir never copies into a mailbox.
bool isDovecotIndex(const std::string& name) {
  return name.starts_with("dovecot.index") || name.starts_with("dovecot-uidlist") || name == "dovecot.list.index" ||
         name.starts_with("dovecot.list.index");
}

// An empty owner leaves ownership as it is; lchown changes a symlink itself rather than what it
// points to.
Status chownPath(const fs::path& p, std::optional<std::pair<unsigned, unsigned>> owner) {
  if (owner && ::lchown(p.c_str(), owner->first, owner->second) != 0) {
    return Error(fmt::format("cannot set the owner of {}: {}", p.string(), std::strerror(errno)));
  }
  return {};
}

// Copies a file keeping its mode and times.
Status copyFileKeepingTimes(const fs::path& from, const fs::path& to, std::optional<std::pair<unsigned, unsigned>> owner) {
  std::error_code ec;
  // Writes to a hidden temporary in the target's own folder and then renames it over the target.
  // The target is never seen half copied, and the rename stays within one file system.
  const fs::path tmp = to.parent_path() / (".restore-" + to.filename().string());
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(fmt::format("cannot copy {}: {}", from.string(), ec.message()));
  struct stat st {};
  // Mode bits and access and modification times come from the source; when stat fails, this step
  // is skipped.
  if (::stat(from.c_str(), &st) == 0) {
    ::chmod(tmp.c_str(), st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  // The owner is set before the rename, so the file appears in place already owned.
  TRY(chownPath(tmp, owner));
  fs::rename(tmp, to, ec);
  if (ec) return Error(fmt::format("cannot put {} in place: {}", to.string(), ec.message()));
  return {};
}

// Creates missing parents first, each with mode 0700 and the given owner; a folder that already
// exists keeps its mode and owner. EEXIST is tolerated for a folder made in between.
Status ensureDir(const fs::path& p, std::optional<std::pair<unsigned, unsigned>> owner) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return {};
  if (p.has_parent_path()) TRY(ensureDir(p.parent_path(), owner));
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("cannot create {}: {}", p.string(), std::strerror(errno)));
  }
  return chownPath(p, owner);
}

// Empty when either the vmail user or the vmail group is missing, which makes every chown step do
// nothing.
std::optional<std::pair<unsigned, unsigned>> vmailOwner() {
  auto uid = userId("vmail");
  auto gid = groupId("vmail");
  if (!uid || !gid) return std::nullopt;
  return std::make_pair(static_cast<unsigned>(*uid), static_cast<unsigned>(*gid));
}

// The panel's database: its name from the panel's settings, a plain identifier.
std::string panelDatabase(const Layout& layout) {
  // Falls back to drovanel_email. A name that is empty, longer than 64 characters, or holds
  // anything but letters, digits and underscores gives an empty string, which callers read as no
  // database. It also lets dumpPanelDatabase put the name between quotes in its query as it is.
  auto settings = env::loadSettings(env::processEnvironment(), {layout.panelConfig});
  std::string name = settings.get("DB_NAME", "drovanel_email");
  const bool plain = !name.empty() && name.size() <= 64 &&
                     std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  return plain ? name : std::string();
}

// Whether this socket exists is what dumpPanelDatabase takes as MariaDB running.
std::string mariadbSocket(const Layout& layout) { return layout.root + "/run/mysqld/mysqld.sock"; }

// The MariaDB client's login for the panel's database tools: the panel's own DB_USER and
// DB_PASSWORD over the local socket, handed over in a root-only option file that lives as long
// as this does (a password on a command line would be visible to every user of the host).
class MariadbLogin {
 public:
  // layout_ is held by reference, so the layout must outlive the login; the option file lies in
  // the agent's settings folder.
  MariadbLogin(const Layout& layout, const BackupPaths& paths) : layout_(layout), file_(paths.settingsDir + "/mariadb-client.cnf") {}
  // Removes the option file whether or not argv wrote one; copying is deleted so that it is
  // removed once.
  ~MariadbLogin() { ::unlink(file_.c_str()); }
  MariadbLogin(const MariadbLogin&) = delete;
  MariadbLogin& operator=(const MariadbLogin&) = delete;

  // argv for program with the login's options first.
  Result<std::vector<std::string>> argv(const std::string& program) {
    auto settings = env::loadSettings(env::processEnvironment(), {layout_.panelConfig});
    const std::string password = settings.get("DB_PASSWORD");
    // With no password no file is written, and the client logs in through the socket's own check.
    if (password.empty()) return std::vector<std::string>{program};  // root through the socket's own check
    std::string user = settings.get("DB_USER", "root");
    // The string is built with length 3 so that the NUL is among the characters searched. A line
    // break would end the option line and let the rest be read as another option.
    auto plain = [](const std::string& v) { return v.find_first_of(std::string("\n\r\0", 3)) == std::string::npos; };
    if (!plain(user) || !plain(password)) return Error("DB_USER or DB_PASSWORD holds a line break");
    // Wraps the value in double quotes and puts a backslash before each backslash or double quote
    // inside it.
    auto quoted = [](const std::string& v) {
      std::string out = "\"";
      for (char c : v) out += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
      return out + "\"";
    };
    // The folder is made at 0700 and the file written atomically at 0600 before its path is handed
    // to the client.
    TRY(ensureDirectory(fs::path(file_).parent_path().string(), 0700, Owner{}));
    TRY(writeFileAtomic(file_, fmt::format("[client]\nuser={}\npassword={}\nsocket={}\n", quoted(user), quoted(password),
                                           mariadbSocket(layout_)),
                        0600, Owner{}));
    return std::vector<std::string>{program, "--defaults-extra-file=" + file_};
  }

 private:
  const Layout& layout_;
  std::string file_;
};

// Dumps the panel's database as one consistent transaction; false when there is none to dump.
Result<bool> dumpPanelDatabase(const Layout& layout, const BackupPaths& paths) {
  const std::string db = panelDatabase(layout);
  std::error_code ec;
  // Any earlier dump is removed first, so a run that cannot dump never backs up a stale one.
  fs::remove(paths.dumpFile, ec);
  if (db.empty()) {
    progress("The panel's DB_NAME is not a plain name: its database is not in this backup");
    return false;
  }
  if (!exists(mariadbSocket(layout))) {
    progress("MariaDB is not running: the panel's database is not in this backup");
    return false;
  }
  MariadbLogin login(layout, paths);
  auto client = login.argv("mariadb");
  if (!client) return client.error();
  auto query = *client;
  // db holds only letters, digits and underscores, so it goes into the literal as it is. The query
  // prints 1 when the schema exists and 0 otherwise, and the search for '1' tells them apart.
  query.insert(query.end(), {"--batch", "--skip-column-names", "-e",
                             "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'"});
  auto has = run(query);
  if (!has) return has.error();
  if (has->out.find('1') == std::string::npos) {
    progress("The panel's database " + db + " does not exist yet: nothing to dump");
    return false;
  }
  progress("Dumping the panel's database " + db);
  auto dumper = login.argv("mariadb-dump");
  if (!dumper) return dumper.error();
  // --single-transaction reads InnoDB tables in one consistent snapshot without locking them.
  // --databases puts CREATE DATABASE and USE in the dump, so loading it needs no database name.
  dumper->insert(dumper->end(), {"--single-transaction", "--routines", "--triggers", "--databases", db});
  // The whole dump is held in memory and then written atomically at mode 0600.
  auto dump = run(*dumper);
  if (!dump) return dump.error();
  TRY(ensureDirectory(paths.dumpDir, 0700, Owner{}));
  TRY(writeFileAtomic(paths.dumpFile, dump->out, 0600, Owner{}));
  progress(fmt::format("Database dump: {}", humanBytes(dump->out.size())));
  return true;
}

// UTC time as yyyymmddThhmmssZ, used to name a staging subfolder.
std::string timestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A restored snapshot in a staging folder, removed when this ends.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  // The staged tree is removed on every exit, errors included; errors of the removal itself are
  // ignored.
  ~Staging() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return path_; }
  // The staged copy of a host path (one below the layout's root).
  std::string of(const Layout& l, const std::string& hostPath) const { return path_ + hostPath.substr(l.root.size()); }

 private:
  std::string path_;
};

// The snapshot's files below the given host paths, restored into the staging folder.
Status restoreInto(const std::vector<std::string>& env, const Layout& l, const std::string& snapshot,
                   const Staging& staging, const std::vector<std::string>& hostPaths) {
  // With no host paths no --include is given, so restic restores the whole snapshot, which is what
  // a restore of all relies on.
  std::vector<std::string> args{"restore", snapshot, "--target", staging.path()};
  // restic names files by their path at backup time: the host's own, without the layout's root.
  for (const auto& p : hostPaths) {
    args.push_back("--include");
    // Each path is cut by the root's length, so it must start with the layout's root; a path equal
    // to the root becomes "/".
    args.push_back(p.substr(l.root.size()).empty() ? "/" : p.substr(l.root.size()));
  }
  auto r = restic(env, args);
  if (!r) return r.error();
  return {};
}

// Both a host's and a snapshot's passwd-file entries of a domain; the host's win.
std::map<std::string, std::string> mergedEntries(const std::map<std::string, std::string>& live,
                                                 const std::map<std::string, std::string>& saved, std::size_t& added) {
  // Copies live and adds only the addresses it lacks, counting them in added, which this does not
  // reset. For example, live {a: h1} and saved {a: h2, b: h3} give {a: h1, b: h3} and add 1.
  auto out = live;
  for (const auto& [address, hash] : saved) {
    if (out.emplace(address, hash).second) ++added;
  }
  return out;
}

// Puts a domain's DKIM key of the snapshot in place (the published DNS record names it).
Status restoreDkimKey(const Layout& l, const Staging& staging, const std::string& domain) {
  // A snapshot without the key leaves the host's key untouched and is no error.
  auto key = readFile(staging.of(l, l.dkimKeyFile(domain)));
  if (!key) return {};
  // The key folders and the key file belong to _rspamd; the folders are made at 0750 and the file
  // at 0600.
  auto owner = userAndGroup("_rspamd");
  if (!owner) return owner.error();
  TRY(ensureDirectory(l.dkimKeysDir, 0750, *owner));
  TRY(ensureDirectory(l.dkimKeyDir(domain), 0750, *owner));
  auto written = writeFileAtomic(l.dkimKeyFile(domain), *key, 0600, *owner);
  if (!written) return written.error();
  // Reported only when writeFileAtomic says it changed the file.
  if (*written) progress("DKIM key of " + domain + " restored");
  return {};
}

// Merges every mailbox of a domain (or the one given) from the staging folder.
Result<MergeCount> restoreMail(const Layout& l, const Staging& staging, const std::string& domain, const std::string& onlyUser) {
  MergeCount total;
  // Without a vmail user or group, folders and files are made with no change of owner.
  const auto owner = vmailOwner();
  const fs::path saved = staging.of(l, l.domainMail(domain));
  std::error_code ec;
  // A snapshot without this domain's mail folder yields zero counts.
  if (!fs::is_directory(saved, ec)) return total;
  TRY(ensureDir(l.domainMail(domain), owner));
  for (const auto& entry : fs::directory_iterator(saved, ec)) {
    if (!entry.is_directory()) continue;
    const std::string user = entry.path().filename().string();
    // An empty onlyUser merges every user folder of the domain.
    if (!onlyUser.empty() && user != onlyUser) continue;
    auto n = mergeMaildir(entry.path().string(), l.mailboxHome(domain, user), owner);
    if (!n) return n.error();
    progress(fmt::format("{}@{}: {} messages restored, {} there already", user, domain, n->restored, n->present));
    total.restored += n->restored;
    total.present += n->present;
  }
  return total;
}

// Copies a staged tree over the host's (files replaced, nothing removed).
Status copyTree(const std::string& from, const std::string& to) {
  // A tree missing from the staging folder is no error.
  if (!exists(from)) return {};
  TRY(ensureDir(to, std::nullopt));
  // "/." copies the folder's contents, hidden files included, into to. cp -a keeps modes, owners
  // and times and never deletes files already in to.
  TRY(run({"cp", "-a", "--", from + "/.", to + "/"}));
  return {};
}

}  // namespace

// The mail database's rows as files in the snapshot, in the formats the agent's own files had
// before the database, so a restore reads a snapshot of either age the same way. Root only: the
// password hashes are among them.
Status exportMailRows(const Layout& l) {
  // Reads every domain's rows. Without the database schema nothing is exported, and the folder
  // keeps what it held.
  Observed host = observe(l, "", true);
  if (!host.db.schema) return {};
  std::error_code ec;
  // The folder is emptied first, so files of domains removed since then do not stay in it.
  fs::remove_all(l.mailStateDir, ec);
  if (ec) return Error(fmt::format("clear {}: {}", l.mailStateDir, ec.message()));
  TRY(ensureDirectory(fs::path(l.mailStateDir).parent_path().string(), 0700, Owner{}));
  TRY(ensureDirectory(l.mailStateDir, 0700, Owner{}));
  // exportedAliases is called only to get its folder; the domain name passed does not matter.
  TRY(ensureDirectory(fs::path(l.exportedAliases("x")).parent_path().string(), 0700, Owner{}));
  std::map<std::string, std::string> domains;
  for (const auto& d : host.domains) {
    // Each domain maps to OK, the format of the old domain map.
    domains[d] = "OK";
    TRY(writeFileAtomic(l.exportedPasswd(d), printPasswd(host.mailboxes[d], host.quotas[d]), 0600, Owner{}));
    // An alias file is written only for domains that have aliases.
    if (host.aliases.count(d)) TRY(writeFileAtomic(l.exportedAliases(d), printAliases(host.aliases[d]), 0600, Owner{}));
  }
  TRY(writeFileAtomic(l.exportedDomains(), printMap(domains), 0600, Owner{}));
  TRY(writeFileAtomic(l.exportedAliasDomains(), printMap(host.aliasDomains), 0600, Owner{}));
  return {};
}

// Every path lies below the layout's root. Only the dump folder is among the backup's sources; the
// settings, cache, index and staging paths are not.
BackupPaths backupPaths(const Layout& l) {
  BackupPaths p;
  p.settingsDir = l.root + "/etc/drovanel-agent";
  p.settingsFile = p.settingsDir + "/backup.conf";
  p.passwordFile = p.settingsDir + "/backup.password";
  p.cacheDir = l.root + "/var/cache/drovanel-agent/restic";
  p.addedIndex = l.root + "/var/lib/drovanel-agent/backup-added.json";
  p.dumpDir = l.root + "/var/backups/drovanel-email";
  p.dumpFile = p.dumpDir + "/panel-database.sql";
  p.stagingDir = l.root + "/var/lib/drovanel-agent/restore";
  return p;
}

// Only paths that exist are passed on, so restic is never given a missing source.
std::vector<std::string> backupSources(const Layout& l) {
  const auto paths = backupPaths(l);
  std::vector<std::string> all{l.vmail,        l.opendkimDir,  l.opendkimConf, l.letsencryptDir, l.postfixConfigDir,
                               l.root + "/etc/dovecot", l.tlsDir, l.root + "/etc/drovanel-email", paths.dumpDir, l.mailStateDir};
  std::vector<std::string> out;
  for (auto& p : all) {
    if (exists(p)) out.push_back(std::move(p));
  }
  return out;
}

// Matches messages by their unique part across cur and new. For each target maildir the names in
// its cur and new are read once into present, and every copied message is added to that set, so
// one held twice in the source counts once as restored and once as present. For example, a target
// new/abc makes a source cur/abc:2,S count as present.
Result<MergeCount> mergeMaildir(const std::string& from, const std::string& into, std::optional<std::pair<unsigned, unsigned>> owner) {
  MergeCount count;
  std::map<fs::path, std::set<std::string>> present;  // folder -> unique names it holds
  auto namesIn = [&](const fs::path& folder) -> std::set<std::string>& {
    auto it = present.find(folder);
    if (it != present.end()) return it->second;
    std::set<std::string> names;
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder / sub, ec)) names.insert(uniquePart(e.path().filename().string()));
    }
    return present.emplace(folder, std::move(names)).first->second;
  };
  TRY(ensureDir(into, owner));
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(from, ec);
  if (ec) return Error(fmt::format("cannot read {}: {}", from, ec.message()));
  // increment with ec reports an error while reading below from without throwing, and the loop
  // returns it as the failure.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error(fmt::format("cannot read {}: {}", from, ec.message()));
    const fs::path rel = fs::relative(it->path(), from);
    const fs::path target = fs::path(into) / rel;
    // Symlinks are neither followed nor copied.
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      TRY(ensureDir(target, owner));
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string name = rel.filename().string();
    const fs::path dir = rel.parent_path();
    // Files in tmp are never copied, as Maildir keeps deliveries still being written there.
    if (dir.filename() == "tmp") continue;
    if (isMessageFolder(dir)) {
      // The maildir is the parent of cur or new, so both share one set of names.
      const fs::path folder = fs::path(into) / dir.parent_path();
      auto& names = namesIn(folder);
      if (names.count(uniquePart(name))) {
        ++count.present;
        continue;
      }
      TRY(ensureDir(target.parent_path(), owner));
      TRY(copyFileKeepingTimes(it->path(), target, owner));
      names.insert(uniquePart(name));
      ++count.restored;
      continue;
    }
    // Other files (subscriptions, keywords, sieve scripts) only where the mailbox has none.
    if (isDovecotIndex(name) || exists(target.string())) continue;
    TRY(ensureDir(target.parent_path(), owner));
    TRY(copyFileKeepingTimes(it->path(), target, owner));
  }
  return count;
}

// ---- the argument parsers --------------------------------------------------------------------

std::variant<Args, UsageError> parseBackupConfigArgs(const std::vector<std::string>& a) {
  // Expects at least two arguments, the repository and the base64 password.
  if (!contract::isValidBackupRepository(a[0])) {
    return UsageError{fmt::format("invalid backup repository {}: use /a/directory, sftp:user@host:/path or "
                                  "s3:https://host/bucket", shown(a[0]))};
  }
  PARSE(password, parseBase64Password(a[1]));
  BackupConfigArgs out{a[0], password, "", ""};
  // An S3 key id of at most 128 letters and digits; an empty one passes and means no key.
  if (a.size() > 2) {
    const std::string& id = a[2];
    if (id.size() > 128 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      return UsageError{"invalid S3 access key id"};
    }
    out.s3KeyId = id;
  }
  // An empty secret argument counts as no secret.
  if (a.size() > 3 && !a[3].empty()) {
    PARSE(secret, parseBase64Password(a[3]));
    out.s3Secret = secret.value;
  }
  // The key id and the secret go together: one without the other is a usage error.
  if (out.s3KeyId.empty() != out.s3Secret.empty()) return UsageError{"an S3 access key id needs its secret and the other way round"};
  return out;
}

std::variant<Args, UsageError> parseBackupRunArgs(const std::vector<std::string>& a) {
  // Missing arguments keep the contract's defaults; the given ones replace them in the order
  // daily, weekly, monthly.
  BackupRunArgs out{contract::kDefaultKeepDaily, contract::kDefaultKeepWeekly, contract::kDefaultKeepMonthly};
  if (a.size() > 0) {
    PARSE(d, parseKeep(a[0], "keep_daily"));
    out.keepDaily = d;
  }
  if (a.size() > 1) {
    PARSE(w, parseKeep(a[1], "keep_weekly"));
    out.keepWeekly = w;
  }
  if (a.size() > 2) {
    PARSE(m, parseKeep(a[2], "keep_monthly"));
    out.keepMonthly = m;
  }
  // Counts of 0, 0 and 0 are refused.
  if (out.keepDaily + out.keepWeekly + out.keepMonthly == 0) return UsageError{"the retention would keep no snapshot"};
  return out;
}

std::variant<Args, UsageError> parseBackupRestoreArgs(const std::vector<std::string>& a) {
  // Expects the snapshot and the scope; the target is the third argument and is empty when absent.
  if (!contract::isValidSnapshotId(a[0])) return UsageError{fmt::format("invalid snapshot {}", shown(a[0]))};
  if (!contract::isValidRestoreScope(a[1])) return UsageError{fmt::format("invalid restore scope {}: mailbox, domain or all", shown(a[1]))};
  BackupRestoreArgs out{a[0], a[1], std::nullopt, std::nullopt};
  const std::string target = a.size() > 2 ? a[2] : "";
  if (out.scope == "all") {
    if (!target.empty()) return UsageError{"a restore of all takes no target"};
  } else if (out.scope == "domain") {
    PARSE(d, parseDomain(target));
    out.domain = d;
  } else {
    auto at = target.rfind('@');
    if (at == std::string::npos) return UsageError{fmt::format("invalid mailbox {}: user@domain", shown(target))};
    PARSE(user, parseMailbox(std::string_view(target).substr(0, at)));
    PARSE(d, parseDomain(std::string_view(target).substr(at + 1)));
    out.user = user;
    out.domain = d;
  }
  return out;
}

// ---- the functions ---------------------------------------------------------------------------

Status backupConfigure(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<BackupConfigArgs>(args);
  const auto paths = backupPaths(ctx.layout);
  // The settings file holds the repository and, when a key is given, both S3 lines; the password
  // lives in its own file.
  std::string settings = "RESTIC_REPOSITORY=" + a.repository + "\n";
  if (!a.s3KeyId.empty()) settings += "AWS_ACCESS_KEY_ID=" + a.s3KeyId + "\nAWS_SECRET_ACCESS_KEY=" + a.s3Secret + "\n";
  if (ctx.check) {
    std::vector<contract::PlannedChange> changes;
    // readFile yields no value for a missing file, which never equals the text, so a missing file
    // is listed as create.
    if (readFile(paths.settingsFile) != settings) changes.push_back({"file", paths.settingsFile, exists(paths.settingsFile) ? "update" : "create"});
    if (readFile(paths.passwordFile) != a.password.value) changes.push_back({"file", paths.passwordFile, exists(paths.passwordFile) ? "update" : "create"});
    return printPlanned(fn, std::move(changes));
  }
  TRY(ensureDirectory(paths.settingsDir, 0700, Owner{}));
  TRY(writeFileAtomic(paths.settingsFile, settings, 0600, Owner{}));
  TRY(writeFileAtomic(paths.passwordFile, a.password.value, 0600, Owner{}));
  auto env = resticEnvironment(ctx.layout);
  if (!env) return env.error();
  // A local repository's folder is made below the layout's root.
  if (a.repository.front() == '/') TRY(ensureDirectory(ctx.layout.root + a.repository, 0700, Owner{}));
  // An existing repository must open with this password; a missing one is created.
  auto opened = runWithEnv(*env, {"restic", "cat", "config"});
  // cat config succeeds only when the repository exists and the password opens it.
  if (opened) {
    progress("Backup repository " + a.repository + " opened");
    return {};
  }
  const std::string why = opened.error().message();
  // Only a failure naming a wrong password stops here. Any other failure is taken as a missing
  // repository and init is tried, and init's own failure is returned.
  if (why.find("wrong password") != std::string::npos) {
    return Error("the password does not open the repository at " + a.repository);
  }
  progress("Creating the backup repository " + a.repository);
  auto created = restic(*env, {"init"});
  if (!created) return Error::wrap("creating the repository", created.error());
  progress("Backup repository " + a.repository + " created");
  return {};
}

Status backupRun(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<BackupRunArgs>(args);
  const Layout& l = ctx.layout;
  const auto paths = backupPaths(l);
  auto env = resticEnvironment(l);
  if (!env) return env.error();
  if (ctx.check) {
    // Check mode runs neither restic nor the dump; it lists the dump, each source that exists now
    // and the retention.
    std::vector<contract::PlannedChange> changes{{"database", panelDatabase(l), "dump"}};
    for (const auto& p : backupSources(l)) changes.push_back({"backup", p, "save"});
    changes.push_back({"retention", fmt::format("daily {} weekly {} monthly {}", a.keepDaily, a.keepWeekly, a.keepMonthly), "forget"});
    return printPlanned(fn, std::move(changes));
  }
  const std::time_t started = std::time(nullptr);
  // The export and the dump come before the sources are gathered, because backupSources keeps only
  // paths that exist and the state and dump folders may exist only after these have run.
  TRY(exportMailRows(l));
  auto dumped = dumpPanelDatabase(l, paths);
  if (!dumped) return Error::wrap("dumping the panel's database", dumped.error());
  auto sources = backupSources(l);
  progress("Backing up: " + [&] {
    std::string list;
    for (const auto& s : sources) list += (list.empty() ? "" : ", ") + s;
    return list;
  }());
  // The drovanel tag marks the agent's snapshots; list and forget select by it.
  std::vector<std::string> backupArgs{"backup", "--json", "--tag", "drovanel"};
  backupArgs.insert(backupArgs.end(), sources.begin(), sources.end());
  auto saved = restic(*env, backupArgs);
  if (!saved) return Error::wrap("restic backup", saved.error());
  // The summary is the last JSON line restic prints.
  std::string snapshot;
  std::uint64_t added = 0, files = 0, processed = 0;
  std::istringstream lines(saved->out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not JSON objects, or not the summary, are skipped; if several summaries
    // appear, the last one wins.
    if (!j.is_object() || j.value("message_type", "") != "summary") continue;
    snapshot = j.value("snapshot_id", "");
    added = j.value("data_added", std::uint64_t{0});
    files = j.value("total_files_processed", std::uint64_t{0});
    processed = j.value("total_bytes_processed", std::uint64_t{0});
  }
  if (snapshot.empty()) return Error("restic backup printed no summary");
  progress(fmt::format("Snapshot {} saved: {} files, {}, {} new in the repository", snapshot.substr(0, 8), files,
                       humanBytes(processed), humanBytes(added)));
  auto index = readAddedIndex(paths.addedIndex);
  // The index is keyed by the id the summary prints; an entry with that id already in the index is
  // replaced.
  index[snapshot] = added;
  TRY(ensureDirectory(fs::path(paths.addedIndex).parent_path().string(), 0700, Owner{}));
  TRY(writeFileAtomic(paths.addedIndex, nlohmann::json(index).dump() + "\n", 0600, Owner{}));
  progress(fmt::format("Applying the retention: {} daily, {} weekly, {} monthly", a.keepDaily, a.keepWeekly, a.keepMonthly));
  // --group-by host applies the counts per host among the drovanel snapshots, and --prune then
  // removes data that no kept snapshot uses.
  auto forgot = restic(*env, {"forget", "--tag", "drovanel", "--group-by", "host", "--keep-daily", std::to_string(a.keepDaily),
                              "--keep-weekly", std::to_string(a.keepWeekly), "--keep-monthly", std::to_string(a.keepMonthly),
                              "--prune"});
  if (!forgot) return Error::wrap("restic forget", forgot.error());
  // The elapsed time is in whole seconds; a run without a dump says so.
  progress(fmt::format("Backup complete in {} s{}", std::time(nullptr) - started,
                       *dumped ? "" : " (without the panel's database)"));
  return {};
}

Status backupCheck(const Context& ctx, std::string_view fn, const Args&) {
  auto env = resticEnvironment(ctx.layout);
  if (!env) return env.error();
  // A different fifth of the data each week: all of it read within five weeks.
  const std::time_t now = std::time(nullptr);
  // Takes weeks since the epoch modulo 5, plus 1. A week number of 2800 gives 2800 % 5 + 1 = 1,
  // and the next week gives part 2.
  const long group = (now / (7 * 24 * 3600)) % 5 + 1;
  const std::string subset = fmt::format("--read-data-subset={}/5", group);
  if (ctx.check) return printPlanned(fn, {{"repository", "check", subset}});
  progress(fmt::format("Checking the repository, reading part {} of 5 of its data", group));
  auto r = restic(*env, {"check", subset});
  if (!r) return Error::wrap("restic check", r.error());
  progress("The repository is sound");
  return {};
}

Status backupList(const Context& ctx, std::string_view, const Args&) {
  auto env = resticEnvironment(ctx.layout);
  if (!env) return env.error();
  auto r = restic(*env, {"snapshots", "--json", "--tag", "drovanel"});
  if (!r) return r.error();
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  if (!j.is_array()) return Error("restic snapshots printed no list");
  const auto index = readAddedIndex(backupPaths(ctx.layout).addedIndex);
  contract::BackupSnapshotList doc;
  for (const auto& s : j) {
    // Entries without an id are skipped; a missing short_id is taken as the first eight characters
    // of the id.
    if (!s.is_object() || !s.contains("id")) continue;
    contract::BackupSnapshot snap;
    snap.id = s.value("id", "");
    snap.short_id = s.value("short_id", snap.id.substr(0, 8));
    snap.time = s.value("time", "");
    // restic names the snapshot of a run by its short id in the run's summary.
    if (auto it = index.find(snap.id); it != index.end()) snap.added_bytes = it->second;
    else if (auto shortIt = index.find(snap.short_id); shortIt != index.end()) snap.added_bytes = shortIt->second;
    doc.snapshots.push_back(std::move(snap));
  }
  // The time strings are compared as text; equal times keep restic's order.
  std::stable_sort(doc.snapshots.begin(), doc.snapshots.end(), [](const auto& x, const auto& y) { return x.time < y.time; });
  std::cout << contract::print(doc) << std::endl;
  return {};
}

Status backupRestore(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<BackupRestoreArgs>(args);
  const Layout& l = ctx.layout;
  const auto paths = backupPaths(l);
  auto env = resticEnvironment(l);
  if (!env) return env.error();
  // One picture of all domains, mailboxes and aliases. before keeps it unchanged so that
  // addRowChanges can compare it with the merged picture.
  Observed host = observe(l, "", true);
  if (!host.basePresent) return Error("the mail server is not set up yet: run setupServer first, then restore");
  const Observed before = host;
  const std::string domain = a.domain ? a.domain->value : "";
  const std::string user = a.user ? a.user->value : "";
  const std::string what = a.scope == "all" ? "the whole host" : a.scope == "domain" ? "mail domain " + domain : "mailbox " + user + "@" + domain;
  // A single mailbox is restored only into a domain the host already has.
  if (a.scope == "mailbox" && !host.domains.count(domain)) {
    return Error(fmt::format("mail domain {} is not set up here: restore the domain instead", domain));
  }
  if (ctx.check) return printPlanned(fn, {{"restore", what, "from snapshot " + a.snapshot}});

  const std::time_t started = std::time(nullptr);
  // Clears any earlier restore and recreates the folder at 0700; the timestamped subfolder is
  // removed when staging ends, on success or on error.
  TRY(ensureDirectory(fs::path(paths.stagingDir).parent_path().string(), 0700, Owner{}));
  std::error_code ec;
  fs::remove_all(paths.stagingDir, ec);
  TRY(ensureDirectory(paths.stagingDir, 0700, Owner{}));
  Staging staging(paths.stagingDir + "/" + timestampNow());
  progress(fmt::format("Restoring {} from snapshot {}", what, a.snapshot));
  std::vector<std::string> include;
  // Mailbox and domain scopes restore only their own paths, each in both the exported and the old
  // form. For all, include stays empty, so the whole snapshot is restored.
  if (a.scope == "mailbox") {
    include = {l.mailboxHome(domain, user), l.passwdFile(domain), l.exportedPasswd(domain)};
  } else if (a.scope == "domain") {
    include = {l.domainMail(domain), l.passwdFile(domain), l.dkimKeyDir(domain), l.aliasesFile(domain), l.exportedPasswd(domain),
               l.exportedAliases(domain)};
  }
  // A snapshot holds the rows as the export wrote them, or, taken before the database, the
  // agent's own files of the same format.
  auto staged = [&](const std::string& exported, const std::string& old) {
    // Prefers the exported file and falls back to the old one; it is empty when the snapshot has
    // neither.
    auto text = readFile(staging.of(l, exported));
    return text ? text : readFile(staging.of(l, old));
  };
  TRY(restoreInto(*env, l, a.snapshot, staging, include));

  // The domains coming back and their mailbox lists (a mailbox the host has keeps its password).
  std::set<std::string> domains;
  if (a.scope == "all") {
    // For all, the domains are those of the saved domain list; a missing list gives no domains.
    for (const auto& [d, v] : parseMap(staged(l.exportedDomains(), l.domainsMap).value_or(""))) domains.insert(d);
  } else {
    domains.insert(domain);
  }
  for (const auto& d : domains) {
    const auto savedText = staged(l.exportedPasswd(d), l.passwdFile(d)).value_or("");
    auto saved = parsePasswd(savedText);
    if (a.scope == "mailbox") {
      // Only the one address is kept, and the restore fails when neither the snapshot nor the host
      // has it.
      std::erase_if(saved, [&](const auto& e) { return e.first != user + "@" + d; });
      if (saved.empty() && !host.mailboxes[d].count(user + "@" + d)) {
        return Error(fmt::format("snapshot {} has no mailbox {}@{}", a.snapshot, user, d));
      }
    }
    std::size_t added = 0;
    // Mailboxes the host has keep their password hash; only missing ones come back.
    host.mailboxes[d] = mergedEntries(host.mailboxes[d], saved, added);
    // A quota comes back with its mailbox; one the host has set since stays.
    for (const auto& [address, mb] : parsePasswdQuotas(savedText)) {
      // emplace never replaces, so a quota the host has stays; only addresses in the saved list,
      // filtered above for a mailbox, bring their quota back.
      if (saved.count(address)) host.quotas[d].emplace(address, mb);
    }
    if (added) progress(fmt::format("{}: {} mailbox{} back in the mailbox list", d, added, added == 1 ? "" : "es"));
    if (a.scope != "mailbox") {
      TRY(restoreDkimKey(l, staging, d));
      // The domain is marked as having a key whether or not the snapshot held one.
      host.dkimKeys.insert(d);
      // The domain's aliases come back with it, unless it has aliases of its own by now.
      if (!host.aliases.count(d)) {
        if (auto text = staged(l.exportedAliases(d), l.aliasesFile(d))) host.aliases[d] = parseAliases(*text);
      }
    }
    // Every restored domain joins the host's domains, whether or not it was there before.
    host.domains.insert(d);
  }
  if (a.scope == "all") {
    // Certificates, the domains' own relays, the panel's files (its key for the secrets it
    // stores among them); the panel's settings file stays this host's own (database login).
    TRY(copyTree(staging.of(l, l.letsencryptDir), l.letsencryptDir));
    // Alias domains of the domains that came back (the plan keeps only those of hosted domains).
    for (const auto& [alias, d] : parseMap(staged(l.exportedAliasDomains(), l.aliasDomainsMap).value_or(""))) {
      // emplace keeps an alias domain the host already maps; only new aliases are added.
      host.aliasDomains.emplace(alias, d);
    }
    // Copies each top entry of the panel's folder except config. A missing staged folder sets ec
    // and leaves the loop with nothing to do.
    const std::string panelDir = l.root + "/etc/drovanel-email";
    const std::string stagedPanel = staging.of(l, panelDir);
    for (const auto& e : fs::directory_iterator(stagedPanel, ec)) {
      if (e.path().filename() == "config") continue;
      TRY(run({"cp", "-a", "--", e.path().string(), panelDir + "/"}));
    }
    // live comes from a fresh look at the host, taken after the certificates were copied, while
    // relays come from the snapshot's main.cf and relay maps; missing files read as empty.
    Observed fresh = observe(l);
    host.live = fresh.live;
    host.relays = parseRelaySettings(mainCfRelayhost(readFile(staging.of(l, l.postfixConfigDir + "/main.cf")).value_or("")),
                                     readFile(staging.of(l, l.senderRelayMap)).value_or(""),
                                     readFile(staging.of(l, l.relayPasswordMap)).value_or(""));
  }

  // The mail stack configured for what came back, through the same plan a setup makes.
  auto p = plan(host, "setupServer", NoArgs{});
  if (!p) return p.error();
  // Each restored domain's mail and key folders are added with their owners, so apply makes them
  // before mail is merged.
  for (const auto& d : domains) {
    p->dirs.push_back({l.domainMail(d), 0750, {"vmail", "vmail"}});
    p->dirs.push_back({l.dkimKeyDir(d), 0750, {"_rspamd", "_rspamd"}});
  }
  // Adds the changes of mailbox, alias and domain rows between before and the merged picture, for
  // the restored domains.
  addRowChanges(*p, before, host, domains);
  // Applied before any mail is merged, so domains and mailboxes are configured and their folders
  // exist first.
  auto changes = apply(*p, l, false);
  if (!changes) return changes.error();

  MergeCount total;
  for (const auto& d : domains) {
    // user is empty for the domain and all scopes, so every mailbox of each domain is merged.
    auto n = restoreMail(l, staging, d, user);
    if (!n) return n.error();
    total.restored += n->restored;
    total.present += n->present;
  }

  if (a.scope == "all") {
    const std::string dump = staging.of(l, paths.dumpFile);
    // Loaded last, through the panel's login, with the dump handed to the client; its CREATE
    // DATABASE and USE lines choose the database.
    if (auto sql = readFile(dump)) {
      progress("Loading the panel's database from the snapshot");
      MariadbLogin login(l, paths);
      auto client = login.argv("mariadb");
      if (!client) return client.error();
      auto loaded = run(*client, *sql);
      if (!loaded) return Error::wrap("loading the panel's database", loaded.error());
      progress("The panel's database is restored: restart the panel (systemctl restart drovanel-email)");
    } else {
      progress("The snapshot holds no dump of the panel's database");
    }
  }
  // The counts add up every domain's merge, and the elapsed time is in whole seconds.
  progress(fmt::format("Restore of {} complete in {} s: {} messages restored, {} there already", what,
                       std::time(nullptr) - started, total.restored, total.present));
  return {};
}

}  // namespace drovanel::agent
