#include "functions.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host.hpp"
#include "mailstack.hpp"
#include "password.hpp"
#include "platform/crypto.hpp"
#include "platform/settings.hpp"
#include "platform/names.hpp"
#include "tls.hpp"

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace drovanel::agent {

namespace {

constexpr std::size_t kMaxLogBytes = 50u * 1024 * 1024;
constexpr int kSelfSignedDays = 3650;
constexpr int kDkimBits = 2048;
constexpr int kSmtpTimeoutMs = 30000;

template <class T>
T arg(std::variant<T, UsageError> v) {
  return std::get<T>(std::move(v));  // validateCommand has checked every argument already
}

Status fail(const std::string& message) { return Error(message); }

#define TRY(expr)                         \
  do {                                    \
    auto _r = (expr);                     \
    if (!_r) return _r.error();           \
  } while (0)

// The panel's configuration file holds the settings shared with the agent (server name, ACME
// server); sudo runs the agent with a reset environment, so it is read here, once: the
// agent's own environment first, then the file. The only place the agent reads either.
const env::Settings& panelSettings() {
  static const env::Settings settings = env::loadSettings(env::processEnvironment(), {layout::kPanelConfig});
  return settings;
}

std::string serverHostName() {
  std::string name = panelSettings().get("SERVER_NAME");
  if (platform::isValidHostName(name)) return name;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && platform::isValidHostName(buf)) return buf;
  return "localhost";
}

std::string timestamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool packageInstalled(const std::string& name) {
  platform::ProcessSpec spec;
  spec.argv = {"dpkg-query", "-W", "-f=${Status}", name};
  auto r = platform::runProcess(spec);
  return r && r->exitCode == 0 && r->out.find("install ok installed") != std::string::npos;
}

bool baseConfigured() { return exists(layout::kPostfixDir) && exists(layout::kDovecotPasswdDir); }

Status requireBase() {
  if (!baseConfigured()) return fail("the mail server is not set up yet: run setupServer first");
  return {};
}

std::vector<std::string> configuredDomains() {
  std::vector<std::string> out;
  for (const auto& [domain, value] : parseMap(readFile(layout::kDomainsMap).value_or(""))) out.push_back(domain);
  return out;
}

bool isConfigured(const std::string& domain) {
  auto d = configuredDomains();
  return std::find(d.begin(), d.end(), domain) != d.end();
}

Status requireDomain(const std::string& domain) {
  TRY(requireBase());
  if (!isConfigured(domain)) return fail(fmt::format("unknown mail domain {}: run setupEmailServer first", domain));
  return {};
}

// Writes a Postfix lookup table and its indexed form; sni maps are indexed with -F.
Result<bool> writePostfixMap(const std::string& path, const std::string& content, mode_t mode, bool sni = false) {
  auto changed = writeFileAtomic(path, content, mode, Owner{0, 0});
  if (!changed) return changed.error();
  if (*changed || !exists(path + ".db")) {
    std::vector<std::string> argv{"postmap"};
    if (sni) argv.push_back("-F");
    argv.push_back("hash:" + path);
    TRY(run(argv));
    if (::chmod((path + ".db").c_str(), mode) != 0) return Error(fmt::format("chmod {}.db: {}", path, std::strerror(errno)));
    return true;
  }
  return false;
}

// Sets main.cf parameters that differ from the wanted value, in one postconf call.
Result<bool> applyPostconf(const std::vector<std::pair<std::string, std::string>>& wanted) {
  std::vector<std::string> query{"postconf"};
  for (const auto& [k, v] : wanted) query.push_back(k);
  auto current = run(query);
  if (!current) return current.error();
  std::map<std::string, std::string> have;
  std::istringstream in(current->out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (eq != std::string::npos) have[line.substr(0, eq)] = line.substr(eq + 3);
    else if (!line.empty() && line.back() == '=') have[line.substr(0, line.find(' '))] = "";
  }
  std::vector<std::string> set{"postconf", "-e"};
  for (const auto& [k, v] : wanted) {
    if (have[k] != v) set.push_back(k + "=" + v);
  }
  if (set.size() == 2) return false;
  TRY(run(set));
  return true;
}

Result<bool> applyPostfixMaster() {
  auto before = readFile("/etc/postfix/master.cf").value_or("");
  std::vector<std::string> services{"postconf", "-M"};
  for (const auto& s : postfixMasterServices()) services.push_back(s);
  TRY(run(services));
  std::vector<std::string> params{"postconf", "-P"};
  for (const auto& p : postfixMasterParameters()) params.push_back(p);
  TRY(run(params));
  return readFile("/etc/postfix/master.cf").value_or("") != before;
}

// Certificates under /etc/letsencrypt/live for the mail host names of configured domains.
std::vector<NamedCertificate> liveCertificates(const std::vector<std::string>& domains) {
  std::vector<NamedCertificate> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(layout::kLetsencryptLive, ec)) {
    std::string name = entry.path().filename().string();
    if (!platform::isValidHostName(name)) continue;
    bool ours = std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
      return name == d || (name.size() > d.size() && name.ends_with("." + d));
    });
    std::string cert = entry.path().string() + "/fullchain.pem";
    std::string key = entry.path().string() + "/privkey.pem";
    if (ours && exists(cert) && exists(key)) out.push_back({name, cert, key});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.hostName < b.hostName; });
  return out;
}

// The certificate a client without a name gets: the server's own name's, else the only one,
// else the self-signed one.
TlsChoice chooseTls(const std::string& hostName, const std::vector<std::string>& domains) {
  TlsChoice tls;
  tls.named = liveCertificates(domains);
  for (const auto& n : tls.named) {
    if (n.hostName == hostName) {
      tls.defaultCert = n.certFile;
      tls.defaultKey = n.keyFile;
      return tls;
    }
  }
  if (tls.named.size() == 1) {
    tls.defaultCert = tls.named[0].certFile;
    tls.defaultKey = tls.named[0].keyFile;
  }
  return tls;
}

Status ensureSelfSigned(const std::string& hostName) {
  TRY(ensureDirectory(layout::kTlsDir, 0755, Owner{0, 0}));
  if (exists(layout::kDefaultCert) && exists(layout::kDefaultKey)) return {};
  progress("Making a self-signed certificate for " + hostName + " (used until a real one exists)");
  auto made = makeSelfSigned(hostName, kSelfSignedDays);
  if (!made) return made.error();
  TRY(writeFileAtomic(layout::kDefaultKey, made->keyPem, 0600, Owner{0, 0}));
  TRY(writeFileAtomic(layout::kDefaultCert, made->certPem, 0644, Owner{0, 0}));
  return {};
}

Status ensureVmailAccount() {
  if (!groupId("vmail")) TRY(run({"groupadd", "--system", "vmail"}));
  if (!userId("vmail")) {
    TRY(run({"useradd", "--system", "--gid", "vmail", "--home-dir", layout::kVmail, "--no-create-home", "--shell",
             "/usr/sbin/nologin", "vmail"}));
  }
  return {};
}

struct Changes {
  bool postfix = false;
  bool dovecot = false;
  bool opendkim = false;
};

// Brings everything derived from the agent's own state (the domains map, the passwd-files, the
// DKIM keys, the certificates) to what it should be, then reloads only what changed.
Status converge(Changes changes = {}) {
  std::string host = serverHostName();
  auto vmail = userAndGroup("vmail");
  if (!vmail) return vmail.error();
  auto dovecotGroup = rootAndGroup("dovecot");
  if (!dovecotGroup) return dovecotGroup.error();
  auto dkimOwner = userAndGroup("opendkim");
  if (!dkimOwner) return dkimOwner.error();

  TRY(ensureDirectory(layout::kVmail, 0750, *vmail));
  TRY(ensureDirectory(layout::kRemoved, 0700, *vmail));
  TRY(ensureDirectory(layout::kPostfixDir, 0755, Owner{0, 0}));
  TRY(ensureDirectory(layout::kDovecotPasswdDir, 0750, *dovecotGroup));
  TRY(ensureDirectory(layout::kOpendkimDir, 0755, Owner{0, 0}));
  TRY(ensureDirectory(layout::kDkimKeysDir, 0750, *dkimOwner));
  TRY(ensureSelfSigned(host));

  auto domains = configuredDomains();
  TlsChoice tls = chooseTls(host, domains);

  // Postfix: main.cf, master.cf and the lookup tables.
  auto r = applyPostconf(postfixMainSettings(host, tls));
  if (!r) return r.error();
  changes.postfix |= *r;
  r = applyPostfixMaster();
  if (!r) return r.error();
  changes.postfix |= *r;
  std::map<std::string, std::string> domainEntries, mailboxes;
  for (const auto& d : domains) {
    domainEntries[d] = "OK";
    for (const auto& [address, hash] : parsePasswd(readFile(layout::passwdFile(d)).value_or(""))) {
      mailboxes[address] = address.substr(address.find('@') + 1) + "/" + address.substr(0, address.find('@')) + "/";
    }
  }
  TRY(writePostfixMap(layout::kDomainsMap, printMap(domainEntries), 0644));
  TRY(writePostfixMap(layout::kMailboxesMap, printMap(mailboxes), 0644));
  std::map<std::string, std::string> senders;
  for (const auto& [address, value] : mailboxes) senders[address] = address;
  TRY(writePostfixMap(layout::kSenderLoginMap, printMap(senders), 0644));
  r = writePostfixMap(layout::kSniMap, sniMap(tls.named), 0600, true);
  if (!r) return r.error();
  changes.postfix |= *r;
  if (!exists(layout::kRelayPasswordMap)) TRY(writePostfixMap(layout::kRelayPasswordMap, "", 0600));
  if (!exists(layout::kRelayTlsMap)) TRY(writePostfixMap(layout::kRelayTlsMap, "", 0644));

  // Dovecot: one whole file of the agent's own.
  DovecotInputs din;
  din.hostName = host;
  din.vmailUid = vmail->uid;
  din.vmailGid = vmail->gid;
  if (exists("/usr/share/dovecot/dh.pem")) din.dhFile = "/usr/share/dovecot/dh.pem";
  din.tls = tls;
  r = writeFileAtomic(layout::kDovecotConf, dovecotConfig(din), 0644, Owner{0, 0});
  if (!r) return r.error();
  changes.dovecot |= *r;

  // OpenDKIM: signs for every configured domain that has its key.
  std::vector<std::string> signing;
  for (const auto& d : domains) {
    if (exists(layout::dkimKeyFile(d))) signing.push_back(d);
  }
  for (const auto& [path, content] : {std::pair{layout::kOpendkimConf, opendkimConfig()},
                                      std::pair{layout::kKeyTable, keyTable(signing)},
                                      std::pair{layout::kSigningTable, signingTable(signing)}}) {
    r = writeFileAtomic(path, content, 0644, Owner{0, 0});
    if (!r) return r.error();
    changes.opendkim |= *r;
  }

  Services services;
  if (changes.opendkim) TRY(services.restart("opendkim"));
  else TRY(services.ensureRunning("opendkim"));
  if (changes.dovecot) TRY(services.reloadOrStart("dovecot"));
  else TRY(services.ensureRunning("dovecot"));
  if (changes.postfix) TRY(services.reloadOrStart("postfix"));
  else TRY(services.ensureRunning("postfix"));
  return {};
}

// ---- setupServer -------------------------------------------------------------------------

Status setupServer() {
  std::string host = serverHostName();
  std::vector<std::string> missing;
  for (const auto& p : mailPackages()) {
    if (!packageInstalled(p)) missing.push_back(p);
  }
  if (missing.empty()) {
    progress("Packages: all installed");
  } else {
    std::string list;
    for (const auto& p : missing) list += (list.empty() ? "" : " ") + p;
    progress("Installing packages: " + list);
    TRY(run({"debconf-set-selections"}, fmt::format("postfix postfix/main_mailer_type select Internet Site\n"
                                                    "postfix postfix/mailname string {}\n", host)));
    std::vector<std::string> env{"DEBIAN_FRONTEND=noninteractive"};
    if (auto u = runWithEnv(env, {"apt-get", "update", "-q"}); !u) progress("apt-get update failed, using the package lists at hand");
    std::vector<std::string> install{"apt-get", "install", "-y", "-q", "-o", "Dpkg::Options::=--force-confold"};
    install.insert(install.end(), missing.begin(), missing.end());
    TRY(runWithEnv(env, install));
    progress("Packages installed");
  }
  TRY(ensureVmailAccount());
  progress("Writing the mail configuration for " + host);
  TRY(converge());
  progress("Postfix, Dovecot and OpenDKIM are running");
  Services services;
  if (packageInstalled("mariadb-server")) {
    TRY(services.ensureRunning("mariadb"));
    progress("MariaDB is running");
  }
  progress("Mail server setup complete");
  return {};
}

// ---- mail domains ------------------------------------------------------------------------

Status ensureDkimKey(const std::string& domain) {
  auto owner = userAndGroup("opendkim");
  if (!owner) return owner.error();
  TRY(ensureDirectory(layout::kDkimKeysDir, 0750, *owner));
  TRY(ensureDirectory(layout::kDkimKeysDir + "/" + domain, 0750, *owner));
  std::string file = layout::dkimKeyFile(domain);
  if (auto pem = readFile(file); pem && dkimPublicKeyFromPem(*pem)) {
    // Keep the key (its DNS record may already be published); correct owner and mode only.
    TRY(writeFileAtomic(file, *pem, 0600, *owner));
    progress("DKIM key for " + domain + ": present");
    return {};
  }
  progress(fmt::format("Making the DKIM key for {} (RSA {}, selector {})", domain, kDkimBits, layout::kDkimSelector));
  auto key = generateRsaKey(kDkimBits);
  if (!key) return key.error();
  TRY(writeFileAtomic(file, key->privatePem, 0600, *owner));
  return {};
}

Status setupEmailServer(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  auto sub = arg(parseSubdomain(cmd.args[1])).value;
  TRY(requireBase());
  progress("Setting up mail for " + domain + " (mail host " + sub + "." + domain + ")");
  auto domains = parseMap(readFile(layout::kDomainsMap).value_or(""));
  domains[domain] = "OK";
  TRY(writePostfixMap(layout::kDomainsMap, printMap(domains), 0644));
  progress("Mail domain added to Postfix");
  auto vmail = userAndGroup("vmail");
  if (!vmail) return vmail.error();
  TRY(ensureDirectory(layout::kVmail + "/" + domain, 0750, *vmail));
  auto dovecotGroup = rootAndGroup("dovecot");
  if (!dovecotGroup) return dovecotGroup.error();
  std::string passwd = layout::passwdFile(domain);
  TRY(writeFileAtomic(passwd, readFile(passwd).value_or(""), 0640, *dovecotGroup));
  progress("Mailbox list ready for Dovecot");
  TRY(ensureDkimKey(domain));
  TRY(converge());
  auto pem = readFile(layout::dkimKeyFile(domain));
  auto pub = pem ? dkimPublicKeyFromPem(*pem) : Result<std::string>(Error("no key"));
  progress("Services reloaded");
  progress("DNS records to publish:");
  progress(fmt::format("  {} MX 10 {}.{}", domain, sub, domain));
  if (pub) progress(fmt::format("  {}._domainkey.{} TXT \"{}\"", layout::kDkimSelector, domain, dkimRecordValue(*pub)));
  progress("Mail domain " + domain + " is ready");
  return {};
}

Status removeEmailServer(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  TRY(requireBase());
  std::time_t now = std::time(nullptr);
  auto domains = parseMap(readFile(layout::kDomainsMap).value_or(""));
  bool known = domains.erase(domain) > 0;
  TRY(writePostfixMap(layout::kDomainsMap, printMap(domains), 0644));
  // Mail is never deleted: the maildirs and the mailbox list move aside.
  std::string maildir = layout::kVmail + "/" + domain;
  if (exists(maildir)) {
    std::string aside = fmt::format("{}/{}-{}", layout::kRemoved, domain, timestamp(now));
    if (::rename(maildir.c_str(), aside.c_str()) != 0) {
      return fail(fmt::format("move {} aside: {}", maildir, std::strerror(errno)));
    }
    progress("Mail of " + domain + " kept in " + aside);
  }
  std::string passwd = layout::passwdFile(domain);
  if (exists(passwd)) {
    std::string removedDir = layout::kDovecotPasswdDir + "/removed";
    TRY(ensureDirectory(removedDir, 0700, Owner{0, 0}));
    std::string aside = fmt::format("{}/{}-{}.passwd", removedDir, domain, timestamp(now));
    if (::rename(passwd.c_str(), aside.c_str()) != 0) return fail(fmt::format("move {} aside: {}", passwd, std::strerror(errno)));
  }
  TRY(converge());
  progress(known ? "Mail domain " + domain + " removed" : "Mail domain " + domain + " was not configured; nothing to remove");
  return {};
}

// ---- mailboxes ---------------------------------------------------------------------------

// Dovecot notices a changed passwd-file by its modification time in whole seconds (and its
// size), and looks at most once a second. So the agent returns only once the second in which it
// wrote the file is over: a login after that sees the new file, and the next write, even of a
// hash of the same length, carries a later time.
void waitForTheNextSecond() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long nanos = 1'000'000'000L - now.tv_nsec + 10'000'000L;
  const timespec pause{nanos / 1'000'000'000L, nanos % 1'000'000'000L};
  ::nanosleep(&pause, nullptr);
}

Status writePasswd(const std::string& domain, const std::map<std::string, std::string>& entries) {
  auto group = rootAndGroup("dovecot");
  if (!group) return group.error();
  TRY(writeFileAtomic(layout::passwdFile(domain), printPasswd(entries), 0640, *group));
  waitForTheNextSecond();
  return {};
}

Status addUser(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  auto user = arg(parseMailbox(cmd.args[1])).value;
  auto password = arg(parseBase64Password(cmd.args[2])).value;
  TRY(requireDomain(domain));
  std::string address = user + "@" + domain;
  auto entries = parsePasswd(readFile(layout::passwdFile(domain)).value_or(""));
  if (entries.count(address)) return fail(fmt::format("mailbox {} already exists", address));
  auto hash = hashMailboxPassword(password);
  if (!hash) return hash.error();
  entries[address] = *hash;
  auto vmail = userAndGroup("vmail");
  if (!vmail) return vmail.error();
  TRY(ensureDirectory(layout::kVmail + "/" + domain, 0750, *vmail));
  TRY(ensureDirectory(layout::kVmail + "/" + domain + "/" + user, 0700, *vmail));
  TRY(writePasswd(domain, entries));
  TRY(converge());
  progress("Mailbox " + address + " created");
  return {};
}

Status changePassword(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  auto user = arg(parseMailbox(cmd.args[1])).value;
  auto password = arg(parseBase64Password(cmd.args[2])).value;
  TRY(requireDomain(domain));
  std::string address = user + "@" + domain;
  auto entries = parsePasswd(readFile(layout::passwdFile(domain)).value_or(""));
  if (!entries.count(address)) return fail(fmt::format("mailbox {} does not exist", address));
  auto hash = hashMailboxPassword(password);
  if (!hash) return hash.error();
  entries[address] = *hash;
  TRY(writePasswd(domain, entries));
  progress("Password of " + address + " changed");
  return {};
}

std::uintmax_t directorySize(const std::string& path) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2) && !ec2) total += it->file_size(ec2);
  }
  return total;
}

std::size_t countFiles(const std::string& path) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2) && !ec2) ++n;
  }
  return n;
}

std::size_t countMessages(const std::string& maildir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(maildir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    std::string parent = it->path().parent_path().filename().string();
    if (it->is_regular_file(ec2) && !ec2 && (parent == "cur" || parent == "new")) ++n;
  }
  return n;
}

Status listUsers(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  TRY(requireDomain(domain));
  ordered_json users = ordered_json::array();
  for (const auto& [address, hash] : parsePasswd(readFile(layout::passwdFile(domain)).value_or(""))) {
    std::string user = address.substr(0, address.find('@'));
    std::string home = layout::kVmail + "/" + domain + "/" + user;
    users.push_back({{"address", address},
                     {"user", user},
                     {"size_bytes", directorySize(home)},
                     {"messages", countMessages(home + "/Maildir")}});
  }
  ordered_json doc = {{"domain", domain}, {"users", users}};
  std::cout << doc.dump() << std::endl;
  return {};
}

Status getDkimRecord(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  if (!isConfigured(domain)) return fail(fmt::format("unknown mail domain {}", domain));
  auto pem = readFile(layout::dkimKeyFile(domain));
  if (!pem) return fail(fmt::format("no DKIM key for {}: run setupEmailServer", domain));
  auto pub = dkimPublicKeyFromPem(*pem);
  if (!pub) return Error::wrap("DKIM key of " + domain, pub.error());
  ordered_json doc = {{"domain", domain},
                      {"selector", layout::kDkimSelector},
                      {"name", layout::kDkimSelector + "._domainkey." + domain},
                      {"value", dkimRecordValue(*pub)}};
  std::cout << doc.dump() << std::endl;
  return {};
}

// ---- certificates ------------------------------------------------------------------------

ordered_json certificateRecord(const std::string& name, const std::string& file, const std::string& usedBy, std::time_t now) {
  ordered_json rec = {{"name", name}, {"path", file}};
  auto pem = readFile(file);
  auto info = pem ? readCertificate(*pem) : Result<CertificateInfo>(Error("unreadable"));
  if (!info) {
    rec["error"] = "cannot read the certificate";
    return rec;
  }
  std::string names;
  for (const auto& n : info->names) names += (names.empty() ? "" : ", ") + n;
  rec["names"] = names;
  rec["issuer"] = info->issuer;
  rec["self_signed"] = info->selfSigned;
  rec["not_before"] = rfc3339(info->notBefore);
  rec["not_after"] = rfc3339(info->notAfter);
  rec["days_left"] = daysUntil(info->notAfter, now);
  rec["used_by"] = usedBy;
  return rec;
}

Status createCertificate(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  auto sub = arg(parseSubdomain(cmd.args[1])).value;
  auto email = arg(parseEmail(cmd.args[2], "e-mail")).value;
  TRY(requireDomain(domain));
  std::string host = sub + "." + domain;
  std::vector<std::string> argv{"certbot", "certonly", "--standalone", "--non-interactive", "--agree-tos",
                                "--keep-until-expiring", "--email", email, "-d", host, "--cert-name", host};
  std::string server = panelSettings().get("ACME_SERVER_URL");
  if (!server.empty()) {
    argv.push_back("--server");
    argv.push_back(server);
  }
  std::vector<std::string> envs;
  std::string caBundle = panelSettings().get("ACME_CA_BUNDLE");
  if (!caBundle.empty()) envs.push_back("REQUESTS_CA_BUNDLE=" + caBundle);
  progress("Requesting a certificate for " + host + (server.empty() ? "" : " from " + server));
  auto r = runWithEnv(envs, argv);
  if (!r) return r.error();
  if (!r->out.empty()) std::cout << r->out << std::flush;
  // certbot renews by itself later; the hook makes the mail services pick the new files up.
  TRY(ensureDirectory("/etc/letsencrypt/renewal-hooks", 0755, Owner{0, 0}));
  TRY(ensureDirectory("/etc/letsencrypt/renewal-hooks/deploy", 0755, Owner{0, 0}));
  std::string reload = Services().usesSystemd() ? "systemctl reload postfix dovecot"
                                                : "/etc/init.d/postfix reload; /etc/init.d/dovecot reload";
  TRY(writeFileAtomic(layout::kRenewalHook, "#!/bin/sh\n# Written by drovanel-agent: reload the mail services on renewal.\n" + reload + "\n",
                      0755, Owner{0, 0}));
  TRY(converge({true, true, false}));
  progress("Postfix and Dovecot now use the certificate of " + host);
  return {};
}

Status getCertificates(const Command& cmd) {
  auto domain = arg(parseDomain(cmd.args[0])).value;
  auto sub = arg(parseSubdomain(cmd.args[1])).value;
  TRY(requireBase());
  std::string host = sub + "." + domain;
  std::time_t now = std::time(nullptr);
  auto tls = chooseTls(serverHostName(), configuredDomains());
  ordered_json certs = ordered_json::array();
  bool hostHasOwn = false;
  for (const auto& n : liveCertificates({domain})) {
    bool selected = std::any_of(tls.named.begin(), tls.named.end(), [&](const auto& t) { return t.hostName == n.hostName; });
    hostHasOwn |= n.hostName == host;
    certs.push_back(certificateRecord(n.hostName, n.certFile, selected ? "postfix, dovecot" : "", now));
  }
  if (!hostHasOwn) {
    auto rec = certificateRecord("default", tls.defaultCert, "postfix, dovecot (for " + host + ")", now);
    certs.push_back(rec);
  }
  ordered_json doc = {{"domain", domain}, {"host", host}, {"certificates", certs}};
  std::cout << doc.dump() << std::endl;
  return {};
}

// ---- relay -------------------------------------------------------------------------------

Status setupOutboundRelay(const Command& cmd) {
  auto endpoint = arg(parseRelayEndpoint(cmd.args[0])).relayhost;
  TRY(requireBase());
  TRY(converge());
  const std::string& user = cmd.args[1];
  const std::string& password = cmd.args[2];
  bool changed = false;
  auto r = writePostfixMap(layout::kRelayPasswordMap, relayPasswordMap(endpoint, user, password), 0600);
  if (!r) return r.error();
  changed |= *r;
  r = writePostfixMap(layout::kRelayTlsMap, relayTlsMap(endpoint), 0644);
  if (!r) return r.error();
  changed |= *r;
  r = applyPostconf({{"relayhost", endpoint}});
  if (!r) return r.error();
  changed |= *r;
  if (changed) TRY(Services().reloadOrStart("postfix"));
  if (endpoint.empty()) progress("Outbound relay removed: mail is delivered directly");
  else progress("Outbound mail goes through " + endpoint + (user.empty() ? "" : " as " + user) + ", TLS required");
  return {};
}

// ---- monitoring --------------------------------------------------------------------------

std::set<int> listeningPorts() {
  std::set<int> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(file).value_or(""));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      auto colon = local.rfind(':');
      if (colon != std::string::npos) out.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return out;
}

Status healthcheck() {
  std::time_t now = std::time(nullptr);
  bool ok = true;
  Services services;
  ordered_json svc = ordered_json::array();
  for (const std::string name : {"postfix", "dovecot", "opendkim", "mariadb"}) {
    bool running = services.isRunning(name);
    ok &= running;
    svc.push_back({{"name", name}, {"state", running ? "running" : "stopped"}});
  }
  auto listening = listeningPorts();
  ordered_json ports = ordered_json::array();
  const std::vector<std::pair<int, std::string>> wanted = {{25, "smtp"},  {587, "submission"}, {465, "submissions"},
                                                          {143, "imap"},  {993, "imaps"},      {layout::kMilterPort, "dkim milter"}};
  for (const auto& [port, name] : wanted) {
    bool up = listening.count(port) > 0;
    ok &= up;
    ports.push_back({{"port", port}, {"name", name}, {"listening", up}});
  }
  std::size_t queue = 0;
  for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) queue += countFiles(layout::kPostfixQueue + "/" + q);

  ordered_json doc;
  doc["ok"] = false;
  doc["checked_at"] = rfc3339(now);
  doc["services"] = svc;
  doc["ports"] = ports;
  doc["queue_size"] = queue;
  struct statvfs vfs {};
  std::string diskPath = exists(layout::kVmail) ? layout::kVmail : "/var";
  if (::statvfs(diskPath.c_str(), &vfs) == 0) {
    auto freeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    auto totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    doc["disk_path"] = diskPath;
    doc["disk_free_bytes"] = freeBytes;
    doc["disk_total_bytes"] = totalBytes;
    doc["disk_free_percent"] = totalBytes ? static_cast<int>(freeBytes * 100 / totalBytes) : 0;
  }
  auto domains = configuredDomains();
  auto tls = chooseTls(serverHostName(), domains);
  ordered_json certs = ordered_json::array();
  auto certEntry = [&](const std::string& name, const std::string& file) {
    auto rec = certificateRecord(name, file, "", now);
    ordered_json flat = {{"name", name}, {"days_left", rec.value("days_left", 0L)},
                         {"not_after", rec.value("not_after", "")}, {"self_signed", rec.value("self_signed", false)}};
    if (!rec.contains("days_left") || rec["days_left"].get<long>() < 0) ok = false;
    certs.push_back(flat);
  };
  certEntry("default", tls.defaultCert);
  for (const auto& n : tls.named) certEntry(n.hostName, n.certFile);
  doc["certificates"] = certs;
  ordered_json dkim = ordered_json::array();
  for (const auto& d : domains) {
    bool present = false;
    if (auto pem = readFile(layout::dkimKeyFile(d))) present = dkimPublicKeyFromPem(*pem).ok();
    ok &= present;
    dkim.push_back({{"domain", d}, {"selector", layout::kDkimSelector}, {"key_present", present}});
  }
  doc["dkim"] = dkim;
  doc["ok"] = ok;
  std::cout << doc.dump() << std::endl;
  return {};
}

Status downloadLogs() {
  // The newest files first, each read from its end, until the budget is spent; then printed
  // oldest first so the text reads in time order.
  struct Part {
    std::string path;
    std::string text;
  };
  std::vector<std::pair<std::time_t, std::string>> files;
  for (const std::string& base : {layout::kPostfixLog, layout::kDovecotLog, std::string("/var/log/mail.log")}) {
    for (const std::string& path : {base + ".1", base}) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back({st.st_mtime, path});
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t budget = kMaxLogBytes;
  std::vector<Part> parts;
  for (const auto& [mtime, path] : files) {
    if (budget == 0) break;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::size_t take = std::min<std::size_t>(budget, size > 0 ? static_cast<std::size_t>(size) : 0);
    std::fseek(f, size - static_cast<long>(take), SEEK_SET);
    std::string text(take, '\0');
    std::size_t got = std::fread(text.data(), 1, take, f);
    std::fclose(f);
    text.resize(got);
    if (got < static_cast<std::size_t>(size)) {
      auto nl = text.find('\n');  // start at a whole line
      text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    }
    budget -= std::min(budget, got);
    parts.push_back({path, std::move(text)});
  }
  std::reverse(parts.begin(), parts.end());
  for (const auto& p : parts) std::cout << "==> " << p.path << " <==\n" << p.text << (p.text.ends_with('\n') || p.text.empty() ? "" : "\n");
  if (parts.empty()) std::cout << "No mail logs yet\n";
  std::cout.flush();
  return {};
}

// ---- test message ------------------------------------------------------------------------

class SmtpClient {
 public:
  ~SmtpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status connect(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    timeval tv{kSmtpTimeoutMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Error(fmt::format("connect to the local Postfix ({}:{}): {}", ip, port, std::strerror(errno)));
    }
    return {};
  }
  // Sends a line (unless empty) and reads the whole reply; an error unless its code is `expect`.
  Result<std::string> exchange(const std::string& line, int expect) {
    if (!line.empty()) {
      std::string out = line + "\r\n";
      TRY(sendAll(out));
    }
    std::string reply;
    while (true) {
      auto l = readLine();
      if (!l) return l.error();
      reply += *l + "\n";
      if (l->size() < 4 || (*l)[3] != '-') break;
    }
    if (reply.size() < 3 || std::atoi(reply.substr(0, 3).c_str()) != expect) {
      while (!reply.empty() && reply.back() == '\n') reply.pop_back();
      return Error("the local Postfix answered: " + reply);
    }
    return reply;
  }
  Status sendAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("send: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  Result<std::string> readLine() {
    while (true) {
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      if (buf_.size() > 64 * 1024) return Error("the local Postfix sent an overlong line");
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error("the local Postfix closed the connection or timed out");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  std::string buf_;
};

Status sendTest(const Command& cmd) {
  auto from = arg(parseEmail(cmd.args[0], "sender")).value;
  auto to = arg(parseEmail(cmd.args[1], "recipient")).value;
  auto subject = arg(parseHeaderText(cmd.args[2], "subject")).value;
  std::string replyTo = cmd.args[4].empty() ? "" : arg(parseEmail(cmd.args[4], "reply-to")).value;
  auto random = crypto::randomBytes(12);
  if (!random) return random.error();
  TestMessage m;
  m.from = from;
  m.to = to;
  m.replyTo = replyTo;
  m.subject = subject;
  m.body = cmd.args[3];
  m.date = std::time(nullptr);
  m.messageId = crypto::hex(*random) + "@" + from.substr(from.rfind('@') + 1);
  std::string message = buildTestMessage(m);
  // SMTP transparency: a line starting with a dot gets a second one.
  std::string data;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find("\r\n", start);
    std::string line = message.substr(start, end - start);
    if (!line.empty() && line[0] == '.') data += ".";
    data += line + "\r\n";
    start = end + 2;
  }
  data += ".\r\n";
  SmtpClient smtp;
  TRY(smtp.connect("127.0.0.1", 25));
  TRY(smtp.exchange("", 220));
  TRY(smtp.exchange("EHLO localhost", 250));
  TRY(smtp.exchange("MAIL FROM:<" + from + ">", 250));
  TRY(smtp.exchange("RCPT TO:<" + to + ">", 250));
  TRY(smtp.exchange("DATA", 354));
  TRY(smtp.sendAll(data));
  auto queued = smtp.exchange("", 250);
  if (!queued) return queued.error();
  // The message is queued already: the answer to QUIT changes nothing.
  (void)smtp.exchange("QUIT", 221);
  std::string id;
  auto pos = queued->find("queued as ");
  if (pos != std::string::npos) {
    id = queued->substr(pos + 10);
    id = id.substr(0, id.find_first_of(" \r\n"));
  }
  progress(fmt::format("Test message from {} to {} queued as {}", from, to, id.empty() ? "(unknown id)" : id));
  return {};
}

}  // namespace

Status runFunction(const Command& cmd) {
  const std::string& fn = cmd.fn;
  if (fn == "setupServer") return setupServer();
  if (fn == "setupEmailServer" || fn == "setupEmailServerMultidomain") return setupEmailServer(cmd);
  if (fn == "removeEmailServer") return removeEmailServer(cmd);
  if (fn == "addUser") return addUser(cmd);
  if (fn == "changePassword") return changePassword(cmd);
  if (fn == "listUsers") return listUsers(cmd);
  if (fn == "getDkimRecord") return getDkimRecord(cmd);
  if (fn == "createCertificate") return createCertificate(cmd);
  if (fn == "getCertificates") return getCertificates(cmd);
  if (fn == "setupOutboundRelay") return setupOutboundRelay(cmd);
  if (fn == "healthcheck") return healthcheck();
  if (fn == "downloadLogs") return downloadLogs();
  if (fn == "sendTest") return sendTest(cmd);
  return Error("unknown function " + fn);
}

}  // namespace drovanel::agent
