/*
 * Observes the mail host and brings it to a plan. observe gathers the host name, the mail
 * database's rows, legacy flat files, keys, live certificates and stored settings into Observed.
 * apply walks a Plan in a fixed order: directories, moves, deletes, keys, database statements,
 * files with their map or sieve indexes, then Postfix's main.cf and master.cf settings. It
 * finishes by reloading, restarting or starting services that changed files named. Each step
 * records a PlannedChange; with check set the steps only record, and the list is the report. One
 * Owners cache per apply call shares user and group lookups across all steps.
 */
#include "apply.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "filter.hpp"
#include "host.hpp"
#include "maildb.hpp"
#include "platform/crypto.hpp"
#include "platform/names.hpp"
#include "platform/settings.hpp"
#include "tls.hpp"

namespace fs = std::filesystem;

namespace drovanel::agent {

namespace {

constexpr int kSelfSignedDays = 3650;
constexpr int kDkimBits = 2048;

using Changes = std::vector<contract::PlannedChange>;

// Dovecot notices a changed passwd-file by its modification time in whole seconds (and its
// size), and looks at most once a second. So the agent returns only once the second in which it
// wrote the file is over: a login after that sees the new file, and the next write, even of a
// hash of the same length, carries a later time.
void waitForTheNextSecond() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Sleeps until 10 ms into the next second: at tv_nsec 400,000,000 the pause is 610 ms; at
  // tv_nsec 0 it is 1 s and 10 ms.
  const long nanos = 1'000'000'000L - now.tv_nsec + 10'000'000L;
  const timespec pause{nanos / 1'000'000'000L, nanos % 1'000'000'000L};
  ::nanosleep(&pause, nullptr);
}

// Owner names to ids, looked up once each. A name the system does not know is an error in a
// run; in check mode the file is reported as needing its owner set.
class Owners {
 public:
  // Both ids must resolve; failed lookups are cached too, so an unknown name is looked up once per
  // Owners.
  std::optional<Owner> resolve(const OwnerSpec& spec) {
    auto uid = lookup(users_, spec.user, true);
    auto gid = lookup(groups_, spec.group, false);
    if (!uid || !gid) return std::nullopt;
    return Owner{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
  }
  // The run-mode form of resolve: the same lookups, with an unknown user or group reported as
  // NotFound.
  Result<Owner> require(const OwnerSpec& spec) {
    auto o = resolve(spec);
    if (!o) return Error(fmt::format("no system user or group {}:{}", spec.user, spec.group), ErrorKind::NotFound);
    return *o;
  }

 private:
  // The user flag picks the user or the group lookup; the cache entry is written on the first call
  // for a name, found or not.
  std::optional<long> lookup(std::map<std::string, std::optional<long>>& cache, const std::string& name, bool user) {
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    std::optional<long> id;
    if (user) {
      if (auto r = userId(name)) id = *r;
    } else if (auto r = groupId(name)) {
      id = *r;
    }
    return cache[name] = id;
  }
  std::map<std::string, std::optional<long>> users_, groups_;
};

// "create", "owner/mode" or "" when the directory is as wanted.
std::string directoryDifference(const DirSpec& d, std::optional<Owner> owner) {
  struct stat st {};
  // lstat, so a symlink at the path is judged itself rather than its target; any failure, not only
  // a missing path, counts as create.
  if (::lstat(d.path.c_str(), &st) != 0) return "create";
  // An unresolved owner always reads as a difference, so check mode reports owner/mode for names
  // the system does not know; 07777 keeps only permission bits.
  if (!owner || st.st_uid != owner->uid || st.st_gid != owner->gid || (st.st_mode & 07777) != d.mode) return "owner/mode";
  return "";
}

// "create", "update", "owner/mode" or "" when the file is as wanted.
std::string fileDifference(const FileSpec& f, std::optional<Owner> owner) {
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) return "create";
  // A file written only if absent is never updated or re-owned once present.
  if (f.onlyIfAbsent) return "";
  auto old = readFile(f.path);
  // Content is compared before ownership, so a file wrong in both reports update, and the write
  // that follows passes owner and mode too.
  if (!old || *old != f.content) return "update";
  if (!owner || st.st_uid != owner->uid || st.st_gid != owner->gid || (st.st_mode & 07777) != f.mode) return "owner/mode";
  return "";
}

// A sieve script compiled beside itself as root: Dovecot runs it as vmail, which may not write
// next to it.
Status compileSieve(const FileSpec& f) {
  if (auto r = run({"sievec", f.path}); !r) return r.error();
  return {};
}

Status postmap(const FileSpec& f, Owner owner) {
  std::vector<std::string> argv{"postmap"};
  // The Sni index gets -F, and the hash: prefix has postmap write path.db beside the source.
  if (f.index == MapIndex::Sni) argv.push_back("-F");
  argv.push_back("hash:" + f.path);
  if (auto r = run(argv); !r) return r.error();
  const std::string db = f.path + ".db";
  // The .db gets its source file's owner and mode, since postmap runs as root.
  if (::chown(db.c_str(), owner.uid, owner.gid) != 0) return Error(fmt::format("chown {}: {}", db, std::strerror(errno)));
  if (::chmod(db.c_str(), f.mode) != 0) return Error(fmt::format("chmod {}: {}", db, std::strerror(errno)));
  return {};
}

std::vector<std::string> postconfCommand(const Layout& layout) { return {"postconf", "-c", layout.postfixConfigDir}; }

// "name = value" lines of postconf into a map ("name =" is an empty value).
std::map<std::string, std::string> parsePostconf(const std::string& text) {
  std::map<std::string, std::string> have;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first " = ": "mydestination = a, b" maps mydestination to "a, b"; a line ending
    // in '=', as "relayhost =", maps the word before its first space to the empty value.
    auto eq = line.find(" = ");
    if (eq != std::string::npos) have[line.substr(0, eq)] = line.substr(eq + 3);
    else if (!line.empty() && line.back() == '=') have[line.substr(0, line.find(' '))] = "";
  }
  return have;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Status applyPostconf(const Plan& plan, const Layout& layout, bool check, Changes& changes) {
  if (plan.postconf.empty()) return {};
  auto query = postconfCommand(layout);
  // All planned names go into one query, so postconf starts once however many settings there are.
  for (const auto& [k, v] : plan.postconf) query.push_back(k);
  auto current = run(query);
  if (!current) return current.error();
  auto have = parsePostconf(current->out);
  auto set = postconfCommand(layout);
  set.push_back("-e");
  for (const auto& [k, v] : plan.postconf) {
    // operator[] inserts an empty value for a name the output lacked, so such a name planned as
    // empty counts as equal and is not set.
    if (have[k] == v) continue;
    set.push_back(k + "=" + v);
    changes.push_back({"postconf", k, "set"});
  }
  // The command has four words before any setting (postconf, -c, the directory, -e), so more than
  // four means at least one change.
  if (!check && set.size() > 4) {
    if (auto r = run(set); !r) return r.error();
  }
  return {};
}

// master.cf: each service line (postconf -M) and each of its parameters (postconf -P) that
// differs, set in one call each.
Status applyMaster(const Plan& plan, const Layout& layout, bool check, Changes& changes) {
  if (plan.masterServices.empty() && plan.masterParameters.empty()) return {};
  auto listed = postconfCommand(layout);
  listed.push_back("-M");
  auto services = run(listed);
  if (!services) return services.error();
  std::map<std::string, std::vector<std::string>> haveServices;  // "name/type" to the eight fields
  std::istringstream in(services->out);
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    // Lines with fewer than eight words are skipped; a service is keyed by its first two fields,
    // as "smtp/inet".
    if (w.size() < 8) continue;
    haveServices[w[0] + "/" + w[1]] = std::vector<std::string>(w.begin(), w.begin() + 8);
  }
  auto setServices = postconfCommand(layout);
  setServices.push_back("-M");
  for (const auto& s : plan.masterServices) {
    auto eq = s.find('=');
    // A plan entry reads "name/type=fields"; its fields are split on whitespace and compared word
    // by word, so spacing does not count, and a service not listed compares against an empty
    // vector.
    if (haveServices[s.substr(0, eq)] == words(s.substr(eq + 1))) continue;
    setServices.push_back(s);
    changes.push_back({"master.cf", s.substr(0, eq), "set"});
  }
  auto params = postconfCommand(layout);
  params.push_back("-P");
  auto current = run(params);
  if (!current) return current.error();
  auto have = parsePostconf(current->out);
  auto setParams = postconfCommand(layout);
  setParams.push_back("-P");
  for (const auto& p : plan.masterParameters) {
    auto eq = p.find('=');
    // Unlike main.cf settings, a parameter absent from the listing is always set.
    if (auto it = have.find(p.substr(0, eq)); it != have.end() && it->second == p.substr(eq + 1)) continue;
    setParams.push_back(p);
    changes.push_back({"master.cf", p.substr(0, eq), "set"});
  }
  // Changes are recorded in check mode too; only the two set commands are skipped.
  if (check) return {};
  // Four words again means nothing to set.
  if (setServices.size() > 4) {
    if (auto r = run(setServices); !r) return r.error();
  }
  if (setParams.size() > 4) {
    if (auto r = run(setParams); !r) return r.error();
  }
  return {};
}

// The filter controller's password, made once: the secret in its file, rspamd's controller
// section with the hash rspamd checks it against. Kept while both exist; the file's owner and
// mode are corrected.
Status applyControllerPassword(const KeySpec& k, Owners& owners, bool check, Changes& changes) {
  const auto text = readFile(k.keyFile);
  // The pair is kept only when the key file yields a secret and rspamd's controller file exists;
  // otherwise both are made anew, so losing either replaces the password.
  if (text && !controllerSecret(*text).empty() && exists(k.certFile)) {
    auto owner = owners.resolve(k.owner);
    struct stat st {};
    bool same = ::stat(k.keyFile.c_str(), &st) == 0 && owner && st.st_uid == owner->uid && st.st_gid == owner->gid &&
                (st.st_mode & 07777) == k.mode;
    if (same) return {};
    changes.push_back({"key", k.keyFile, "owner/mode"});
    if (check) return {};
    if (!owner) return owners.require(k.owner).error();
    // Rewriting the same text is how owner and mode are corrected.
    if (auto r = writeFileAtomic(k.keyFile, *text, k.mode, *owner); !r) return r.error();
    return {};
  }
  changes.push_back({"key", k.keyFile, "create"});
  if (check) return {};
  auto owner = owners.require(k.owner);
  if (!owner) return owner.error();
  // The secret is 24 random bytes written as hex.
  auto random = crypto::randomBytes(24);
  if (!random) return random.error();
  const std::string secret = crypto::hex(*random);
  // rspamadm takes the password only as an argument: a root-run moment on a host whose
  // tenants have no shell, and the secret is new.
  auto hashed = run({"rspamadm", "pw", "-e", "-q", "-p", secret});
  if (!hashed) return Error("hash the filter's controller password: rspamadm failed");
  std::string hash = hashed->out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == ' ')) hash.pop_back();
  if (hash.empty() || hash.find_first_of("\"\n") != std::string::npos) return Error("rspamadm printed no password hash");
  auto rspamdOwner = owners.require(OwnerSpec{"root", "_rspamd"});
  if (!rspamdOwner) return rspamdOwner.error();
  // The controller file is written first, owned by root and group _rspamd at 0640, then the key
  // file with the spec's owner and mode.
  if (auto r = writeFileAtomic(k.certFile, rspamdControllerConfig(hash), 0640, *rspamdOwner); !r) return r.error();
  if (auto r = writeFileAtomic(k.keyFile, "Password: " + secret + "\n", k.mode, *owner); !r) return r.error();
  progress("A password of its own for the filter's controller: made");
  return {};
}

Status applyKey(const KeySpec& k, Owners& owners, bool check, Changes& changes) {
  if (k.kind == KeyKind::SelfSigned) {
    // A self-signed pair is left as it is once both files exist; their owner and mode are not
    // checked.
    if (exists(k.keyFile) && exists(k.certFile)) return {};
    changes.push_back({"key", k.certFile, "create"});
    if (check) return {};
    progress("Making a self-signed certificate for " + k.name + " (used until a real one exists)");
    auto made = makeSelfSigned(k.name, kSelfSignedDays);
    if (!made) return made.error();
    auto owner = owners.require(k.owner);
    if (!owner) return owner.error();
    // The private key is written 0600 and the certificate 0644, both to the spec's owner, whatever
    // mode the spec holds.
    if (auto r = writeFileAtomic(k.keyFile, made->keyPem, 0600, *owner); !r) return r.error();
    if (auto r = writeFileAtomic(k.certFile, made->certPem, 0644, *owner); !r) return r.error();
    return {};
  }
  if (k.kind == KeyKind::ControllerPassword) return applyControllerPassword(k, owners, check, changes);
  auto owner = owners.resolve(k.owner);
  // An existing key file counts only if a public key can be derived from its PEM; otherwise a new
  // key replaces it.
  if (auto pem = readFile(k.keyFile); pem && dkimPublicKeyFromPem(*pem)) {
    // Kept (its DNS record may already be published); owner and mode corrected only.
    struct stat st {};
    bool same = ::stat(k.keyFile.c_str(), &st) == 0 && owner && st.st_uid == owner->uid && st.st_gid == owner->gid &&
                (st.st_mode & 07777) == k.mode;
    if (!same) changes.push_back({"key", k.keyFile, "owner/mode"});
    // In check mode the owner/mode difference is recorded but nothing is written or reported.
    if (check) return {};
    progress("DKIM key for " + k.name + ": present");
    if (same) return {};
    if (!owner) return owners.require(k.owner).error();
    if (auto r = writeFileAtomic(k.keyFile, *pem, k.mode, *owner); !r) return r.error();
    return {};
  }
  changes.push_back({"key", k.keyFile, "create"});
  if (check) return {};
  if (!owner) return owners.require(k.owner).error();
  progress(fmt::format("Making the DKIM key for {} (RSA {}, selector mail)", k.name, kDkimBits));
  auto key = generateRsaKey(kDkimBits);
  if (!key) return key.error();
  if (auto r = writeFileAtomic(k.keyFile, key->privatePem, k.mode, *owner); !r) return r.error();
  return {};
}

// The rows of the mail database: every domain and alias domain, and the mailboxes and aliases of
// forDomain (or of every domain).
void observeMailDb(Observed& o, const Layout& layout, const std::string& forDomain, bool allRows) {
  // A missing SQL file or one without a password gives an empty password, which is replaced by 24
  // random bytes in hex and marks it as just made.
  o.db.readerPassword = readerPasswordIn(readFile(layout.dovecotSqlConf).value_or(""));
  const bool madeNow = o.db.readerPassword.empty();
  if (madeNow) {
    if (auto random = crypto::randomBytes(24)) o.db.readerPassword = crypto::hex(*random);
  }
  // Without the socket or a connection, reachable, schema and every row set stay empty.
  if (!exists(layout.mysqlSocket)) return;
  auto db = MailDb::open(layout.mysqlSocket, "");
  if (!db) return;
  o.db.reachable = true;
  auto tables = (*db)->query(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name IN ('domains', 'mailboxes', 'aliases', 'alias_domains')",
      {layout.mailDatabase});
  // The schema counts as present only when the number of the four named tables found equals
  // mailDbTables().size().
  o.db.schema = tables && !tables->empty() && (*tables)[0][0] == std::to_string(mailDbTables().size());
  if (!o.db.schema) return;
  if (!(*db)->execute("USE `" + layout.mailDatabase + "`")) return;
  // The empty name is bound as a parameter, so every row with a non-empty name is read.
  if (auto rows = (*db)->query("SELECT name FROM domains WHERE name <> ?", {""})) {
    for (const auto& r : *rows) o.domains.insert(r[0].value_or(""));
  }
  if (auto rows = (*db)->query("SELECT alias, domain FROM alias_domains WHERE alias <> ?", {""})) {
    for (const auto& r : *rows) o.aliasDomains[r[0].value_or("")] = r[1].value_or("");
  }
  // Mailboxes and aliases are read for every domain with allRows, else only for forDomain, else
  // not at all.
  if (allRows || !forDomain.empty()) {
    const std::string where = allRows ? "domain <> ?" : "domain = ?";
    const std::string key = allRows ? "" : forDomain;
    if (auto rows = (*db)->query("SELECT domain, address, password, quota_mb FROM mailboxes WHERE " + where, {key})) {
      for (const auto& r : *rows) {
        const std::string d = r[0].value_or(""), address = r[1].value_or("");
        o.mailboxes[d][address] = r[2].value_or("");
        // A quota of zero, or one that is not a number and so parses as 0, is not recorded.
        const std::uint64_t quota = std::strtoull(r[3].value_or("0").c_str(), nullptr, 10);
        if (quota > 0) o.quotas[d][address] = quota;
      }
    }
    if (auto rows = (*db)->query("SELECT domain, source, destinations FROM aliases WHERE " + where, {key})) {
      for (const auto& r : *rows) {
        std::vector<std::string> dests;
        std::istringstream in(r[2].value_or(""));
        // Destinations are a comma-separated list; empty items, as in "a@x,,b@x", are dropped.
        for (std::string dest; std::getline(in, dest, ',');) {
          if (!dest.empty()) dests.push_back(dest);
        }
        o.aliases[r[0].value_or("")][r[1].value_or("")] = std::move(dests);
      }
    }
  }
  // Whether Postfix and Dovecot can read with the password their files hold.
  if (!madeNow) {
    // Skipped when the password was just made, since no file holds it yet; otherwise readerWorks
    // means the reader account could connect and count domains.
    auto reader = MailDb::open(layout.mysqlSocket, layout.mailDatabase, layout.mailReader, o.db.readerPassword);
    o.db.readerWorks = reader && (*reader)->query("SELECT COUNT(*) FROM domains WHERE name <> ?", {""});
  }
}

// A host set up before the database: the agent's flat files, imported by setupServer.
void observeLegacy(Observed& o, const Layout& layout) {
  // The legacy files count as present only when the domains map can be read.
  auto domains = readFile(layout.domainsMap);
  if (!domains) return;
  LegacyFiles& lf = o.legacy;
  lf.present = true;
  for (const auto& [domain, value] : parseMap(*domains)) {
    // Names that are not valid host names are skipped, together with their passwd and aliases
    // files.
    if (!platform::isValidHostName(domain)) continue;
    lf.domains.insert(domain);
    if (auto text = readFile(layout.passwdFile(domain))) {
      lf.mailboxes[domain] = parsePasswd(*text);
      lf.quotas[domain] = parsePasswdQuotas(*text);
      lf.paths.push_back(layout.passwdFile(domain));
    }
    if (auto text = readFile(layout.aliasesFile(domain))) lf.aliases[domain] = parseAliases(*text);
  }
  lf.aliasDomains = parseMap(readFile(layout.aliasDomainsMap).value_or(""));
  // Each map and its postmap .db are added to paths when they exist, beside the passwd files read
  // above and the aliases directory.
  for (const auto& map : {layout.domainsMap, layout.mailboxesMap, layout.senderLoginMap, layout.aliasDomainsMap, layout.virtualAliasMap}) {
    for (const auto& path : {map, map + ".db"}) {
      if (exists(path)) lf.paths.push_back(path);
    }
  }
  if (exists(layout.aliasesDir)) lf.paths.push_back(layout.aliasesDir);
  // The rows to compare with are every domain's.
  if (o.db.schema) {
    // A separate Observed read with allRows replaces the domain-scoped rows in o, so the import
    // compares with every domain's rows.
    Observed all;
    observeMailDb(all, layout, "", true);
    o.mailboxes = all.mailboxes;
    o.quotas = all.quotas;
    o.aliases = all.aliases;
  }
}

// The statements of a plan: the structural ones first, then the rows in one transaction.
Status applySql(const Plan& plan, const Layout& layout, bool check, Changes& changes) {
  if (plan.sql.empty()) return {};
  for (const auto& s : plan.sql) {
    // Consecutive statements with the same kind, target and action are reported once.
    if (!changes.empty() && changes.back().kind == s.kind && changes.back().target == s.target && changes.back().action == s.action) continue;
    changes.push_back({s.kind, s.target, s.action});
  }
  if (check) return {};
  auto db = MailDb::open(layout.mysqlSocket, "");
  if (!db) return Error::wrap("the mail database", db.error());
  for (const auto& s : plan.sql) {
    // Structural statements run first, each on its own, outside the transaction.
    if (!s.structural) continue;
    // An account statement carries the read-only account's password: its error says which.
    if (auto r = (*db)->execute(s.text, s.params); !r) {
      // Its error is replaced by one naming only action and target, so the password in the
      // statement is not repeated.
      return s.kind == "account" ? Error(fmt::format("the mail database: {} {} failed", s.action, s.target))
                                 : Error::wrap("the mail database", r.error());
    }
  }
  if (auto r = (*db)->execute("USE `" + layout.mailDatabase + "`"); !r) return Error::wrap("the mail database", r.error());
  if (auto r = (*db)->begin(); !r) return r.error();
  // All row statements commit together; the first failure rolls them all back.
  for (const auto& s : plan.sql) {
    if (s.structural) continue;
    if (auto r = (*db)->execute(s.text, s.params); !r) {
      (*db)->rollback();
      return Error::wrap("the mail database: " + s.target, r.error());
    }
  }
  if (auto r = (*db)->commit(); !r) return r.error();
  return {};
}

}  // namespace

std::string serverHostName(const Layout& layout) {
  // sudo runs the agent with a reset environment: the panel's file holds the shared settings.
  const env::Settings settings = env::loadSettings(env::processEnvironment(), {layout.panelConfig});
  std::string name = settings.get("SERVER_NAME");
  // An empty or invalid SERVER_NAME falls back to the system host name, and an invalid one of
  // those to localhost.
  if (platform::isValidHostName(name)) return name;
  char buf[256] = {};
  // One byte is kept back so the zero-filled buffer stays terminated even if gethostname
  // truncates.
  if (::gethostname(buf, sizeof buf - 1) == 0 && platform::isValidHostName(buf)) return buf;
  return "localhost";
}

Observed observe(const Layout& layout, const std::string& forDomain, bool allRows) {
  Observed o;
  o.layout = layout;
  o.hostName = serverHostName(layout);
  if (auto vmail = userAndGroup("vmail")) {
    o.vmailUid = vmail->uid;
    o.vmailGid = vmail->gid;
  }
  // basePresent needs both Postfix's directory and the mail database schema.
  o.basePresent = exists(layout.postfixDir);
  observeMailDb(o, layout, forDomain, allRows);
  o.basePresent = o.basePresent && o.db.schema;
  // The legacy scan comes after the database one because it reads o.db.schema.
  observeLegacy(o, layout);
  for (const auto& domain : o.domains) {
    if (exists(layout.dkimKeyFile(domain))) o.dkimKeys.insert(domain);
  }
  std::error_code ec;
  // A missing directory only sets ec; each subdirectory with a valid host name holding both
  // fullchain.pem and privkey.pem is a live certificate.
  for (const auto& entry : fs::directory_iterator(layout.letsencryptLive, ec)) {
    std::string name = entry.path().filename().string();
    if (!platform::isValidHostName(name)) continue;
    std::string cert = entry.path().string() + "/fullchain.pem";
    std::string key = entry.path().string() + "/privkey.pem";
    if (exists(cert) && exists(key)) o.live.push_back({name, cert, key});
  }
  o.dhPresent = exists(layout.dovecotDh);
  o.filter = parseFilterState(readFile(layout.filterState).value_or(""));
  o.antivirus = parseAntivirusState(readFile(layout.antivirusState).value_or(""));
  {
    const env::Settings settings = env::loadSettings(env::processEnvironment(), {layout.panelConfig});
    // Without DNSBL_ZONES the default list is parsed; a parse error is kept in dnsblError and
    // leaves dnsbl as it was.
    auto zones = parseDnsblZones(settings.lookup("DNSBL_ZONES").value_or(kDefaultDnsblZones), &o.dnsblError);
    if (zones) o.dnsbl = *zones;
  }
  o.relays = parseRelaySettings(mainCfRelayhost(readFile(layout.postfixConfigDir + "/main.cf").value_or("")),
                                readFile(layout.senderRelayMap).value_or(""), readFile(layout.relayPasswordMap).value_or(""));
  // Only with a domain named: its mail, passwd, DKIM and aliases paths that already exist.
  if (!forDomain.empty()) {
    for (const auto& path : {layout.domainMail(forDomain), layout.passwdFile(forDomain), layout.dkimKeyDir(forDomain),
                             layout.aliasesFile(forDomain)}) {
      if (exists(path)) o.existing.insert(path);
    }
  }
  o.now = std::time(nullptr);
  return o;
}

Result<Changes> apply(const Plan& plan, const Layout& layout, bool check) {
  Changes changes;
  Owners owners;
  // Services named by changed files; they are reloaded, restarted or started at the end.
  std::set<std::string> notified;

  for (const auto& d : plan.dirs) {
    // Directories come first, so files and keys below them have a place to go.
    auto owner = owners.resolve(d.owner);
    std::string action = directoryDifference(d, owner);
    if (action.empty()) continue;
    changes.push_back({"directory", d.path, action});
    if (check) continue;
    // An unknown owner is only an error when something must be written.
    if (!owner) return owners.require(d.owner).error();
    if (auto r = ensureDirectory(d.path, d.mode, *owner); !r) return r.error();
  }
  for (const auto& m : plan.moves) {
    changes.push_back({"move", m.from, "move to " + m.to});
    if (check) continue;
    // A failed rename, such as EXDEV across file systems, stops the run with errno's text.
    if (::rename(m.from.c_str(), m.to.c_str()) != 0) {
      return Error(fmt::format("move {} aside: {}", m.from, std::strerror(errno)));
    }
  }
  for (const auto& d : plan.deletes) {
    changes.push_back({"key", d, "delete"});
    if (check) continue;
    std::error_code ec;
    // remove_all deletes whole trees; a path already gone is no error.
    fs::remove_all(d, ec);
    if (ec) return Error(fmt::format("delete {}: {}", d, ec.message()));
  }
  for (const auto& k : plan.keys) {
    if (auto st = applyKey(k, owners, check, changes); !st) return st.error();
  }
  if (auto st = applySql(plan, layout, check, changes); !st) return st.error();
  bool settle = false;
  for (const auto& f : plan.files) {
    auto owner = owners.resolve(f.owner);
    std::string action = fileDifference(f, owner);
    // For a sieve script the extension is replaced, so /x/default.sieve gives /x/default.svbin;
    // for a map .db is appended to the path.
    const std::string indexFile = f.path.substr(0, f.index == MapIndex::Sieve ? f.path.rfind('.') : f.path.size()) +
                                  (f.index == MapIndex::Sieve ? ".svbin" : ".db");
    // A map or script is indexed again when its file changes or its index is missing; a missing
    // index alone is reported as action index.
    bool index = f.index != MapIndex::None && (!action.empty() || !exists(indexFile));
    if (action.empty() && !index) continue;
    changes.push_back({"file", f.path, action.empty() ? "index" : action});
    if (!f.notify.empty()) notified.insert(f.notify);
    // One settling file is enough to wait for the next second once all files are written.
    settle |= f.settle;
    if (check) continue;
    if (!action.empty()) {
      if (!owner) return owners.require(f.owner).error();
      if (auto r = writeFileAtomic(f.path, f.content, f.mode, *owner); !r) return r.error();
    }
    if (index) {
      if (!owner) return owners.require(f.owner).error();
      if (auto st = f.index == MapIndex::Sieve ? compileSieve(f) : postmap(f, *owner); !st) return st.error();
    }
  }
  const std::size_t before = changes.size();
  if (auto st = applyPostconf(plan, layout, check, changes); !st) return st.error();
  if (auto st = applyMaster(plan, layout, check, changes); !st) return st.error();
  // Any postconf or master.cf change notifies postfix.
  if (changes.size() > before) notified.insert("postfix");
  if (settle && !check) waitForTheNextSecond();

  Services services;
  std::vector<std::string> names;
  for (const auto& s : plan.services) {
    // Only services that may need an action are asked whether they run.
    if (plan.startStopped || s.reload || notified.count(s.name)) names.push_back(s.name);
  }
  const std::set<std::string> up = services.running(names);
  for (const auto& s : plan.services) {
    const bool changed = s.reload || notified.count(s.name);
    const bool running = up.count(s.name) > 0;
    if (changed) {
      // A changed service restarts when its spec says so, else reloads if running and starts if
      // not; an unchanged one starts only when the plan starts stopped services.
      changes.push_back({"service", s.name, s.restartOnChange ? "restart" : (running ? "reload" : "start")});
    } else if (plan.startStopped && !running) {
      changes.push_back({"service", s.name, "start"});
    } else {
      continue;
    }
    if (check) continue;
    Status st = changed ? (s.restartOnChange ? services.restart(s.name) : running ? services.reload(s.name) : services.start(s.name))
                        : services.start(s.name);
    if (!st) return st.error();
  }
  return changes;
}

}  // namespace drovanel::agent
