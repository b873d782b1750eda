/*
 * Implements the agent's functions: server and mail-domain setup, mailboxes, certificates, relays,
 * monitoring, log download and a test message, plus the table that names them and the code that
 * dispatches to them. prepare looks a command's function up in the table, checks the argument
 * count and lets the function's parser build typed Args; invoke then calls the handler with that
 * same function name. Functions that change configuration observe the host, plan against that
 * observation and apply the plan through planAndApply. In check mode they print a PlanReport of
 * what would change instead. Reading functions print a contract document on standard output, and
 * every function reports its steps through progress lines.
 */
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

#include "antivirus.hpp"
#include "apply.hpp"
#include "backup.hpp"
#include "contract/contract.hpp"
#include "filter_functions.hpp"
#include "host.hpp"
#include "logfilter.hpp"
#include "mailboxes.hpp"
#include "maildb.hpp"
#include "mailstack.hpp"
#include "password.hpp"
#include "plan.hpp"
#include "queue.hpp"
#include "platform/crypto.hpp"
#include "platform/names.hpp"
#include "platform/settings.hpp"
#include "tls.hpp"

namespace fs = std::filesystem;

namespace drovanel::agent {

namespace {

// Budget shared by all log files of one downloadLogs call, 50 × 1024 × 1024 = 52,428,800 bytes;
// the newest files spend it first.
constexpr std::size_t kMaxLogBytes = 50u * 1024 * 1024;
// Read and write timeout of the test message's SMTP socket; SmtpClient::connect turns it into a
// timeval of 30 seconds.
constexpr int kSmtpTimeoutMs = 30000;

Status fail(const std::string& message) { return Error(message); }

// Evaluates expr once and returns its error from the enclosing function when it failed. It only
// tests the value and calls error(), so it serves for Status as well as Result<bool> and
// Result<std::string> below.
#define TRY(expr)                         \
  do {                                    \
    auto _r = (expr);                     \
    if (!_r) return _r.error();           \
  } while (0)

// The panel's configuration file holds the settings shared with the agent (server name, ACME
// server); sudo runs the agent with a reset environment, so it is read here: the agent's own
// environment first, then the file.
env::Settings panelSettings(const Layout& layout) {
  return env::loadSettings(env::processEnvironment(), {layout.panelConfig});
}

// True only when dpkg-query ran, exited 0 and reports the status "install ok installed". A failed
// run, an unknown package or a package removed with its configuration kept all count as not
// installed.
bool packageInstalled(const std::string& name) {
  platform::ProcessSpec spec;
  // The -f=${Status} format makes dpkg-query print only the package's status words, which the
  // search below reads.
  spec.argv = {"dpkg-query", "-W", "-f=${Status}", name};
  auto r = platform::runProcess(spec);
  return r && r->exitCode == 0 && r->out.find("install ok installed") != std::string::npos;
}

}  // namespace

// Plans the command on what the host holds now and applies it; in check mode prints the planned
// changes instead. True when the changes were applied (the caller prints its own lines then).
Result<bool> planAndApply(const Context& ctx, std::string_view fn, const Args& args, Observed host) {
  // The plan is made against the Observed passed by value, so callers can first set facts of their
  // own on it (a password hash, a reload command, a renewal flag).
  auto p = plan(host, fn, args);
  if (!p) return p.error();
  // apply also receives the check flag; in check mode its list of changes is what the report below
  // prints.
  auto changes = apply(*p, ctx.layout, ctx.check);
  if (!changes) return changes.error();
  if (ctx.check) {
    // The middle field tells whether anything would change: an empty change list reports false.
    contract::PlanReport report{std::string(fn), !changes->empty(), std::move(*changes)};
    std::cout << contract::print(report) << std::endl;
    // False tells the caller that nothing was applied, so it prints none of its success lines.
    return false;
  }
  return true;
}

namespace {

// Check mode for what is not a configuration change: the one action it would take.
Status printCheck(std::string_view fn, std::vector<contract::PlannedChange> changes) {
  contract::PlanReport report{std::string(fn), !changes.empty(), std::move(changes)};
  std::cout << contract::print(report) << std::endl;
  return {};
}

// The init script returns before MariaDB takes connections on a slow machine.
Status waitForMariadb(const Layout& layout) {
  // 300 tries spaced 100 ms apart give MariaDB about 30 seconds, plus whatever each open attempt
  // itself takes.
  constexpr int kTries = 300;
  std::string last;
  for (int i = 0; i < kTries; ++i) {
    // Only the success of opening counts; the handle is discarded at the end of each iteration.
    auto db = MailDb::open(layout.mysqlSocket, "");
    if (db) return {};
    // Kept so the final error says why the last attempt failed.
    last = db.error().message();
    ::usleep(100'000);
  }
  return Error("MariaDB does not take connections: " + last);
}

// The group comes first because useradd --gid vmail needs it. Each step runs only when the account
// is missing, so repeated setups leave the existing account alone.
Status ensureVmailAccount() {
  if (!groupId("vmail")) TRY(run({"groupadd", "--system", "vmail"}));
  if (!userId("vmail")) {
    TRY(run({"useradd", "--system", "--gid", "vmail", "--home-dir", "/var/vmail", "--no-create-home", "--shell",
             "/usr/sbin/nologin", "vmail"}));
  }
  return {};
}

// ---- setupServer -------------------------------------------------------------------------

// Packages dpkg left unpacked or half-configured (an install that failed or was cut short).
bool dpkgHasPending() {
  // dpkg --audit prints nothing when every package is fully configured, so any output means
  // pending work; a run that fails at all counts as none.
  platform::ProcessSpec spec;
  spec.argv = {"dpkg", "--audit"};
  auto r = platform::runProcess(spec);
  return r && !r->out.empty();
}

// Installs the missing mail packages with the services of their scripts held: a daemon must not
// start on its stock configuration (Dovecot's fails without a snakeoil certificate, and a failed
// start fails the whole install). What an earlier run left half-configured is finished first,
// so a retry after any failure converges. The agent's configuration and the service starts
// come afterwards.
Status installPackages(const Context& ctx, const std::vector<std::string>& missing, bool pending, const std::string& host) {
  // Service starts are held before any dpkg or apt run; a failure returns early through TRY, so
  // release() below is reached only when every step succeeded.
  ServiceStartsHeld held(ctx.layout.root + "/usr/sbin/policy-rc.d");
  TRY(held.hold());
  std::vector<std::string> env{"DEBIAN_FRONTEND=noninteractive"};
  if (pending) {
    progress("Finishing the configuration of packages an earlier install left half-done");
    // --force-confold keeps configuration files already on disk instead of the package's new
    // versions, so files the agent wrote are not replaced.
    TRY(runMerged(env, {"dpkg", "--configure", "-a", "--force-confold"}));
  }
  if (!missing.empty()) {
    std::string list;
    // A space-separated list, used only in the progress line.
    for (const auto& p : missing) list += (list.empty() ? "" : " ") + p;
    progress("Installing packages: " + list);
    // Answers the postfix package's install questions in advance so the noninteractive install
    // does not stop on them; the mail name is the server's host name.
    TRY(run({"debconf-set-selections"}, fmt::format("postfix postfix/main_mailer_type select Internet Site\n"
                                                    "postfix postfix/mailname string {}\n", host)));
    // A failed update is only reported: the install below still runs with the package lists at
    // hand.
    if (auto u = runMerged(env, {"apt-get", "update", "-q"}); !u) progress("apt-get update failed, using the package lists at hand");
    std::vector<std::string> install{"apt-get", "install", "-y", "-q", "-o", "Dpkg::Options::=--force-confold"};
    install.insert(install.end(), missing.begin(), missing.end());
    TRY(runMerged(env, install));
    progress("Packages installed");
  }
  // The final status is release()'s own: a failure to release fails the whole install.
  return held.release();
}

// rspamd signs now; an OpenDKIM left from before would sign with any domain's key from the
// header From:, so it is stopped and kept from starting at boot (its package stays).
Status retireOpendkim(const Context& ctx) {
  // Nothing to do unless the opendkim package is installed.
  if (!packageInstalled("opendkim")) return {};
  Services services;
  if (services.isRunning("opendkim")) {
    TRY(services.stop("opendkim"));
    progress("OpenDKIM stopped: rspamd signs the mail now");
  }
  const bool systemd = services.usesSystemd();
  if (systemd) {
    auto enabled = platform::runProcess(platform::ProcessSpec{{"systemctl", "is-enabled", "--quiet", "opendkim"}});
    // Acts only when is-enabled --quiet exits 0; disable --now both stops the service and removes
    // it from boot.
    if (enabled && enabled->exitCode == 0) TRY(run({"systemctl", "disable", "--now", "opendkim"}));
  } else if (exists(ctx.layout.root + "/etc/init.d/opendkim")) {
    std::error_code ec;
    bool linked = false;
    // Without systemd, a boot start is a link in rc2.d whose name starts with S and ends in
    // opendkim. A missing directory sets ec and yields no entries, so nothing is disabled then.
    for (const auto& e : fs::directory_iterator(ctx.layout.root + "/etc/rc2.d", ec)) {
      if (e.path().filename().string().starts_with("S") && e.path().filename().string().ends_with("opendkim")) linked = true;
    }
    if (linked) TRY(run({"update-rc.d", "opendkim", "disable"}));
  }
  return {};
}

// Order matters: packages and the vmail account come first, then MariaDB must take connections
// before the host is observed, because the plan reads and writes lookups there. Only after that
// come the configuration, the OpenDKIM retirement and the antivirus state.
Status setupServer(const Context& ctx, std::string_view fn, const Args& args) {
  // Read first because the postfix install answers use it as the mail name.
  std::string host = serverHostName(ctx.layout);
  std::vector<std::string> missing;
  for (const auto& p : mailPackages()) {
    if (!packageInstalled(p)) missing.push_back(p);
  }
  // Checked in both modes: check mode lists it as a step, real mode finishes it before installing.
  const bool pending = dpkgHasPending();
  if (ctx.check) {
    // Without the packages and the vmail account, the rest of the plan is what it would be
    // after they are there.
    std::vector<contract::PlannedChange> pre;
    if (pending) pre.push_back({"package", "half-configured packages", "configure"});
    for (const auto& p : missing) pre.push_back({"package", p, "install"});
    if (!userId("vmail")) pre.push_back({"account", "vmail", "create"});
    // In check mode this plan is made against the host as it is now, without the packages or
    // MariaDB that the real run would set up first.
    auto p = plan(observe(ctx.layout), fn, args);
    if (!p) return p.error();
    auto changes = apply(*p, ctx.layout, true);
    if (!changes) return changes.error();
    pre.insert(pre.end(), changes->begin(), changes->end());
    return printCheck(fn, std::move(pre));
  }
  // Install work runs only when a package is missing or dpkg has unfinished configuration.
  if (missing.empty() && !pending) progress("Packages: all installed");
  else TRY(installPackages(ctx, missing, pending, host));
  TRY(ensureVmailAccount());
  TRY(ensureSrsSecret(ctx.layout));
  // The mail stack's lookups live in MariaDB: it runs before the plan reads and writes them.
  Services services;
  TRY(services.ensureRunning("mariadb"));
  TRY(waitForMariadb(ctx.layout));
  progress("MariaDB is running");
  progress("Writing the mail configuration for " + host);
  Observed observed = observe(ctx.layout);
  // Both legacy facts are taken before observed is moved into planAndApply.
  const bool legacy = observed.legacy.present;
  const std::size_t migrated = observed.legacy.domains.size();
  TRY(planAndApply(ctx, fn, args, std::move(observed)));
  if (legacy) {
    // Plural only when the count is not 1, e.g. "of 1 domain" or "of 3 domains".
    progress(fmt::format("Mail domains, mailboxes and aliases of {} domain{} moved from files into the database", migrated, migrated == 1 ? "" : "s"));
  }
  TRY(retireOpendkim(ctx));
  // A missing antivirus state file is read as an empty string, and what parseAntivirusState makes
  // of that is passed to keepAntivirus.
  TRY(keepAntivirus(ctx, parseAntivirusState(readFile(ctx.layout.antivirusState).value_or(""))));
  progress("Postfix, Dovecot, rspamd and Redis are running");
  progress("Mail server setup complete");
  return {};
}

// ---- mail domains ------------------------------------------------------------------------

Status setupEmailServer(const Context& ctx, std::string_view fn, const Args& args) {
  // std::get throws unless args holds DomainArgs; the table pairs this handler only with
  // parseDomainArgs, which keeps that true.
  const auto& a = std::get<DomainArgs>(args);
  const std::string& domain = a.domain.value;
  const std::string& sub = a.sub.value;
  Observed host = observe(ctx.layout, domain);
  // Printed only for a real run and only when the base setup is present.
  if (!ctx.check && host.basePresent) progress("Setting up mail for " + domain + " (mail host " + sub + "." + domain + ")");
  auto applied = planAndApply(ctx, fn, args, std::move(host));
  if (!applied) return applied.error();
  // Check mode, or a run that applied nothing, ends here without the DNS lines.
  if (!*applied) return {};
  progress("Mail domain added to the mail database");
  auto pem = readFile(ctx.layout.dkimKeyFile(domain));
  // A missing key file becomes an error result, which drops only the DKIM line below.
  auto pub = pem ? dkimPublicKeyFromPem(*pem) : Result<std::string>(Error("no key"));
  progress("Services reloaded");
  progress("DNS records to publish:");
  // For domain example.org with sub mail this prints "example.org MX 10 mail.example.org".
  progress(fmt::format("  {} MX 10 {}.{}", domain, sub, domain));
  if (pub) progress(fmt::format("  {}._domainkey.{} TXT \"{}\"", ctx.layout.dkimSelector, domain, dkimRecordValue(*pub)));
  progress("Mail domain " + domain + " is ready");
  return {};
}

// Calls plan and apply itself rather than planAndApply, because it needs the plan's moves and
// deletes for its progress lines.
Status removeEmailServer(const Context& ctx, std::string_view fn, const Args& args) {
  const std::string& domain = std::get<DomainArgs>(args).domain.value;
  Observed host = observe(ctx.layout, domain);
  // Taken before planning, so the last line can tell a removed domain from one that was never
  // configured.
  const bool known = host.domains.count(domain) > 0;
  auto p = plan(host, fn, args);
  if (!p) return p.error();
  auto changes = apply(*p, ctx.layout, ctx.check);
  if (!changes) return changes.error();
  if (ctx.check) return printCheck(fn, std::move(*changes));
  // Only the move of this domain's own mail directory is reported, with where the mail now lies.
  for (const auto& m : p->moves) {
    if (m.from == ctx.layout.domainMail(domain)) progress("Mail of " + domain + " kept in " + m.to + " (root only)");
  }
  // Any file deletion in the plan is reported as the domain's DKIM key being deleted.
  if (!p->deletes.empty()) progress("DKIM key of " + domain + " deleted");
  progress(known ? "Mail domain " + domain + " removed" : "Mail domain " + domain + " was not configured; nothing to remove");
  return {};
}

// ---- mailboxes ---------------------------------------------------------------------------

Status mailboxCommand(const Context& ctx, std::string_view fn, const Args& args) {
  // Serves both addUser and changePassword; fn tells them apart.
  const auto& a = std::get<MailboxArgs>(args);
  const std::string address = a.user.value + "@" + a.domain.value;
  Observed host = observe(ctx.layout, a.domain.value);
  // Hashed only for a mailbox the command can act on: hashing is slow on purpose.
  const auto& entries = host.mailboxes[a.domain.value];
  const bool add = fn == "addUser";
  // Hashes only when the command can act: for addUser (add true) the mailbox must be absent (count
  // 0), for changePassword it must exist (count 1). In every other case passwordHash stays as
  // observed and the plan decides.
  if (host.basePresent && host.domains.count(a.domain.value) && entries.count(address) != add) {
    // Check mode gets a placeholder, so it never spends the slow hash on the password.
    auto hash = ctx.check ? Result<std::string>(std::string("(new hash)")) : hashMailboxPassword(a.password.value);
    if (!hash) return hash.error();
    host.passwordHash = *hash;
  }
  auto applied = planAndApply(ctx, fn, args, std::move(host));
  if (!applied) return applied.error();
  if (*applied) progress(add ? "Mailbox " + address + " created" : "Password of " + address + " changed");
  return {};
}

// Sums the sizes of regular files below path. Unreadable directories are skipped and an entry
// whose type or size cannot be read is skipped too; a missing path sets ec in the constructor and
// gives 0.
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

// Counts regular files below path with the same skipping rules as directorySize; a missing
// directory gives 0.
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

// Counts regular files whose directory is named cur or new, the Maildir message folders. Because
// the walk is recursive, subfolders' cur and new count too, while tmp never does.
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

Status listUsers(const Context& ctx, std::string_view, const Args& args) {
  const std::string& domain = std::get<DomainOnlyArgs>(args).domain.value;
  const Layout& l = ctx.layout;
  Observed host = observe(l, domain);
  // The base setup is checked before the domain, so a fresh host gets the setupServer hint first.
  if (!host.basePresent) return fail("the mail server is not set up yet: run setupServer first");
  if (!host.domains.count(domain)) return fail(fmt::format("unknown mail domain {}: run setupEmailServer first", domain));
  contract::UserList doc{domain, {}};
  const auto& quotas = host.quotas[domain];
  for (const auto& [address, hash] : host.mailboxes[domain]) {
    std::string user = address.substr(0, address.find('@'));
    std::string home = l.mailboxHome(domain, user);
    auto quota = quotas.find(address);
    // A mailbox with no recorded quota is reported with 0.
    doc.users.push_back({address, user, directorySize(home), countMessages(home + "/Maildir"),
                         quota == quotas.end() ? 0 : quota->second, messageBytes(home + "/Maildir")});
  }
  std::cout << contract::print(doc) << std::endl;
  return {};
}

Status getDkimRecord(const Context& ctx, std::string_view, const Args& args) {
  const std::string& domain = std::get<DomainOnlyArgs>(args).domain.value;
  const Layout& l = ctx.layout;
  // Only domains the host knows are served, even if a key file exists for another one.
  if (!observe(l).domains.count(domain)) return fail(fmt::format("unknown mail domain {}", domain));
  auto pem = readFile(l.dkimKeyFile(domain));
  if (!pem) return fail(fmt::format("no DKIM key for {}: run setupEmailServer", domain));
  auto pub = dkimPublicKeyFromPem(*pem);
  // Adds the domain to the key's parse error.
  if (!pub) return Error::wrap("DKIM key of " + domain, pub.error());
  // The record name is "<selector>._domainkey.<domain>", built from the layout's selector.
  contract::DkimRecord doc{domain, l.dkimSelector, l.dkimSelector + "._domainkey." + domain, dkimRecordValue(*pub)};
  std::cout << contract::print(doc) << std::endl;
  return {};
}

// ---- certificates ------------------------------------------------------------------------

contract::CertificateRecord certificateRecord(const std::string& name, const std::string& file, const std::string& usedBy,
                                              std::time_t now) {
  // On an unreadable file only name, path and error are set, and the caller treats such a record
  // as failed.
  contract::CertificateRecord rec;
  rec.name = name;
  rec.path = file;
  auto pem = readFile(file);
  auto info = pem ? readCertificate(*pem) : Result<CertificateInfo>(Error("unreadable"));
  if (!info) {
    rec.error = "cannot read the certificate";
    return rec;
  }
  // The certificate's names joined by ", ".
  for (const auto& n : info->names) rec.names += (rec.names.empty() ? "" : ", ") + n;
  rec.issuer = info->issuer;
  rec.self_signed = info->selfSigned;
  rec.not_before = rfc3339(info->notBefore);
  rec.not_after = rfc3339(info->notAfter);
  // Measured against the caller's now, so every record of one listing uses the same instant.
  rec.days_left = daysUntil(info->notAfter, now);
  rec.used_by = usedBy;
  return rec;
}

Status createCertificate(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<CertificateArgs>(args);
  const std::string& domain = a.domain.value;
  // For sub mail and domain example.org the host is mail.example.org, the name certbot is asked
  // for.
  const std::string host = a.sub.value + "." + domain;
  const Layout& l = ctx.layout;
  {
    // Scoped so this first observation is dropped; both checks fail before anything is requested.
    Observed before = observe(l, domain);
    if (!before.basePresent) return fail("the mail server is not set up yet: run setupServer first");
    if (!before.domains.count(domain)) return fail(fmt::format("unknown mail domain {}: run setupEmailServer first", domain));
  }
  // Stored on the observed host so the plan can use the init system's reload.
  const std::string reload = Services().usesSystemd() ? "systemctl reload postfix dovecot"
                                                      : "/etc/init.d/postfix reload; /etc/init.d/dovecot reload";
  // --cert-name host below makes certbot keep the certificate under letsencryptLive/<host>, where
  // this path finds its chain.
  const std::string chain = l.letsencryptLive + "/" + host + "/fullchain.pem";
  if (ctx.check) {
    Observed now = observe(l, domain);
    now.reloadCommand = reload;
    auto p = plan(now, fn, args);
    if (!p) return p.error();
    auto changes = apply(*p, l, true);
    if (!changes) return changes.error();
    // The certbot request comes first in the list, before the configuration changes.
    changes->insert(changes->begin(), {"certificate", host, "request"});
    return printCheck(fn, std::move(*changes));
  }
  const env::Settings settings = panelSettings(l);
  // --keep-until-expiring lets certbot keep a certificate that is not close to expiry rather than
  // fail on it.
  std::vector<std::string> argv{"certbot", "certonly", "--standalone", "--non-interactive", "--agree-tos",
                                "--keep-until-expiring", "--email", a.email.value, "-d", host, "--cert-name", host};
  // An empty ACME_SERVER_URL leaves certbot on its default server; ACME_CA_BUNDLE, when set,
  // reaches certbot through REQUESTS_CA_BUNDLE.
  std::string server = settings.get("ACME_SERVER_URL");
  if (!server.empty()) {
    argv.push_back("--server");
    argv.push_back(server);
  }
  std::vector<std::string> envs;
  std::string caBundle = settings.get("ACME_CA_BUNDLE");
  if (!caBundle.empty()) envs.push_back("REQUESTS_CA_BUNDLE=" + caBundle);
  progress("Requesting a certificate for " + host + (server.empty() ? "" : " from " + server));
  // Read before certbot runs, so certificateRenewed below is true only when the chain's content
  // changed.
  const auto oldChain = readFile(chain);
  auto r = runWithEnv(envs, argv);
  if (!r) return r.error();
  if (!r->out.empty()) std::cout << r->out << std::flush;
  Observed now = observe(l, domain);
  now.reloadCommand = reload;
  now.certificateRenewed = readFile(chain) != oldChain;
  TRY(planAndApply(ctx, fn, args, std::move(now)));
  progress("Postfix and Dovecot now use the certificate of " + host);
  return {};
}

Status getCertificates(const Context& ctx, std::string_view, const Args& args) {
  const auto& a = std::get<DomainArgs>(args);
  const std::string& domain = a.domain.value;
  std::string host = a.sub.value + "." + domain;
  Observed h = observe(ctx.layout);
  if (!h.basePresent) return fail("the mail server is not set up yet: run setupServer first");
  std::time_t now = std::time(nullptr);
  // tls is the choice over all domains, which is what the services use; own is the choice made for
  // this domain alone. One of own counts as in use when the full choice picked the same host name.
  auto tls = chooseTls(ctx.layout, h.hostName, h.live, h.domains);
  auto own = chooseTls(ctx.layout, h.hostName, h.live, {domain}).named;
  contract::CertificateList doc{domain, host, {}};
  bool hostHasOwn = false;
  for (const auto& n : own) {
    bool selected = std::any_of(tls.named.begin(), tls.named.end(), [&](const auto& t) { return t.hostName == n.hostName; });
    hostHasOwn |= n.hostName == host;
    doc.certificates.push_back(certificateRecord(n.hostName, n.certFile, selected ? "postfix, dovecot" : "", now));
  }
  // When no certificate carries the exact host name, the default certificate is listed as what
  // serves the host.
  if (!hostHasOwn) doc.certificates.push_back(certificateRecord("default", tls.defaultCert, "postfix, dovecot (for " + host + ")", now));
  std::cout << contract::print(doc) << std::endl;
  return {};
}

// ---- relay -------------------------------------------------------------------------------

Status setupOutboundRelay(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<RelayArgs>(args);
  const Layout& l = ctx.layout;
  // A domain relay observes that domain; the host relay observes the host without one.
  auto applied = planAndApply(ctx, fn, args, a.domain ? observe(l, a.domain->value) : observe(l));
  if (!applied) return applied.error();
  if (!*applied) return {};
  const std::string& endpoint = a.endpoint.relayhost;
  const std::string whose = a.domain ? "Mail from " + a.domain->value : "Outbound mail";
  // An empty relayhost means the relay was removed rather than set.
  if (endpoint.empty()) {
    progress(a.domain ? "Relay of " + a.domain->value + " removed: its mail goes the host's way"
                      : "Host relay removed: mail is delivered directly");
  } else {
    progress(whose + " goes through " + endpoint + (a.user.empty() ? "" : " as " + a.user) + ", TLS required");
  }
  return {};
}

// ---- monitoring --------------------------------------------------------------------------

std::set<int> listeningPorts() {
  // Reads the IPv4 and IPv6 tables; a missing file reads as empty, and each table's first line, a
  // header, is skipped.
  std::set<int> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(file).value_or(""));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is TCP LISTEN in these tables.
      if (state != "0A") continue;
      auto colon = local.rfind(':');
      // The port is the hex after the last colon of the local address: "00000000:0019" gives 0x19
      // = 25.
      if (colon != std::string::npos) out.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return out;
}

// With a domain: the host's services and that domain alone (its certificates and DKIM key);
// nothing of another mail domain.
Status healthcheck(const Context& ctx, std::string_view, const Args& args) {
  const auto& only = std::get<OptionalDomainArgs>(args).domain;
  const Layout& l = ctx.layout;
  std::time_t now = std::time(nullptr);
  contract::Healthcheck doc;
  bool ok = true;
  Services services;
  for (const std::string& name : contract::mailServices()) {
    std::string state = serviceState(services, name);
    // Only the state "failed" clears ok; any other state leaves it as it is.
    ok &= state != "failed";
    doc.services.push_back({name, std::move(state)});
  }
  // The antivirus counts only when enabled; then a stopped clamd fails the check.
  if (auto av = antivirusState(l); av.enabled) {
    ok &= av.running;
    doc.services.push_back({kClamdService, av.running ? "running" : "failed"});
    doc.antivirus = std::move(av);
  }
  auto listening = listeningPorts();
  const std::vector<std::pair<int, std::string>> wanted = {{25, "smtp"},  {587, "submission"}, {465, "submissions"},
                                                          {143, "imap"},  {993, "imaps"},      {l.milterPort, "filter milter"},
                                                          {l.controllerPort, "filter controller"}, {6379, "redis"}};
  for (const auto& [port, name] : wanted) {
    bool up = listening.count(port) > 0;
    ok &= up;
    doc.ports.push_back({port, name, up});
  }
  // The queue size is the count of files across the five queue directories.
  for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) doc.queue_size += countFiles(l.postfixQueue + "/" + q);
  doc.checked_at = rfc3339(now);
  struct statvfs vfs {};
  // The disk of the mail store when it exists, else the file system of /var.
  std::string diskPath = exists(l.vmail) ? l.vmail : l.root + "/var";
  if (::statvfs(diskPath.c_str(), &vfs) == 0) {
    auto freeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    auto totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // Free space as a whole percent, e.g. 30 GiB free of 120 GiB gives 25; a total of 0 gives 0
    // instead of dividing by zero.
    doc.disk = contract::DiskState{diskPath, freeBytes, totalBytes, totalBytes ? static_cast<int>(freeBytes * 100 / totalBytes) : 0};
  }
  Observed h = observe(l);
  auto tls = chooseTls(l, h.hostName, h.live, h.domains);
  auto certEntry = [&](const std::string& name, const std::string& file) {
    auto rec = certificateRecord(name, file, "", now);
    // An unreadable certificate is listed with 0 days, no date and not self-signed, and it clears
    // ok like an expired one.
    doc.certificates.push_back({name, rec.error ? 0L : rec.days_left, rec.error ? "" : rec.not_after, rec.error ? false : rec.self_signed});
    if (rec.error || rec.days_left < 0) ok = false;
  };
  certEntry("default", tls.defaultCert);
  auto shown = [&](const std::string& name) {
    // Without a domain every name is shown; with example.org, both example.org and names such as
    // mail.example.org are. The default certificate is always listed.
    return !only || name == only->value || name.ends_with("." + only->value);
  };
  for (const auto& n : tls.named) {
    if (shown(n.hostName)) certEntry(n.hostName, n.certFile);
  }
  for (const auto& d : h.domains) {
    if (only && d != only->value) continue;
    bool present = false;
    // A key counts as present only when its public key can be derived from the file.
    if (auto pem = readFile(l.dkimKeyFile(d))) present = dkimPublicKeyFromPem(*pem).ok();
    ok &= present;
    doc.dkim.push_back({d, l.dkimSelector, present});
  }
  // The last day's send limit hits (every one the filter keeps: one noisy domain must not hide
  // the others'), of the one domain when asked for one; none when Redis is down (its port shows
  // that already).
  constexpr std::time_t kDay = 24 * 60 * 60;
  // When reading fails, send_limit_hits keeps its default.
  if (auto hits = readSendLimitHits(only ? only->value : "", now - kDay, kSendLimitHitsKept)) doc.send_limit_hits = std::move(*hits);
  doc.ok = ok;
  std::cout << contract::print(doc) << std::endl;
  return {};
}

// With a domain: only the lines about that domain's addresses and the services' state.
Status downloadLogs(const Context& ctx, std::string_view, const Args& args) {
  const auto& only = std::get<OptionalDomainArgs>(args).domain;
  // The hosted domains are observed only when filtering for one domain.
  const std::set<std::string> hosted = only ? observe(ctx.layout).domains : std::set<std::string>{};
  // The newest files first, each read from its end, until the budget is spent; then printed
  // oldest first so the text reads in time order.
  struct Part {
    std::string path;
    std::string text;
  };
  std::vector<std::pair<std::time_t, std::string>> files;
  for (const std::string& base : {ctx.layout.postfixLog, ctx.layout.dovecotLog, ctx.layout.mailLog}) {
    // The rotated file and the current one of each log; only regular files are kept.
    for (const std::string& path : {base + ".1", base}) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back({st.st_mtime, path});
    }
  }
  // Newest modification time first, so the budget goes to the latest lines.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t budget = kMaxLogBytes;
  std::vector<Part> parts;
  for (const auto& [mtime, path] : files) {
    if (budget == 0) break;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    // Takes the file's tail: with 10 MiB of budget left and a 30 MiB file, the last 10 MiB are
    // read.
    std::size_t take = std::min<std::size_t>(budget, size > 0 ? static_cast<std::size_t>(size) : 0);
    std::fseek(f, size - static_cast<long>(take), SEEK_SET);
    std::string text(take, '\0');
    std::size_t got = std::fread(text.data(), 1, take, f);
    std::fclose(f);
    text.resize(got);
    // When less than the whole file was read, the cut first line is dropped; a text without any
    // newline becomes empty.
    if (got < static_cast<std::size_t>(size)) {
      auto nl = text.find('\n');  // start at a whole line
      text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    }
    // The budget is charged with the bytes read, before filtering, so filtering out lines never
    // lets more be read.
    budget -= std::min(budget, got);
    if (only) text = filterLogForDomain(text, only->value, hosted);
    parts.push_back({path, std::move(text)});
  }
  // Reversed to oldest first, so the output reads in time order.
  std::reverse(parts.begin(), parts.end());
  // Every part gets a "==> path <==" header and ends with a newline, so the next header starts on
  // its own line.
  for (const auto& p : parts) std::cout << "==> " << p.path << " <==\n" << p.text << (p.text.ends_with('\n') || p.text.empty() ? "" : "\n");
  if (parts.empty()) std::cout << "No mail logs yet\n";
  std::cout.flush();
  return {};
}

// ---- test message ------------------------------------------------------------------------

class SmtpClient {
 public:
  // The destructor closes the socket on every return path of sendTest.
  ~SmtpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status connect(const std::string& ip, int port) {
    // SOCK_CLOEXEC keeps the socket out of any process started afterwards.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    // 30000 / 1000 = 30 seconds for each send and receive; a receive that times out fails
    // readLine.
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
      // Lines such as "250-SIZE" continue a reply and "250 OK" ends it; a line shorter than four
      // characters also ends it.
      if (l->size() < 4 || (*l)[3] != '-') break;
    }
    // The code is the first line's three digits, e.g. 250 from "250-mail.example.org"; a reply
    // shorter than three characters is an error.
    if (reply.size() < 3 || std::atoi(reply.substr(0, 3).c_str()) != expect) {
      while (!reply.empty() && reply.back() == '\n') reply.pop_back();
      return Error("the local Postfix answered: " + reply);
    }
    return reply;
  }
  Status sendAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL makes a closed peer show up as an error here rather than a SIGPIPE.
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
  // buf_ keeps the bytes after the returned line for the next call, since one recv can hold
  // several lines.
  Result<std::string> readLine() {
    while (true) {
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      // Gives up once more than 64 KiB have arrived without a CRLF.
      if (buf_.size() > 64 * 1024) return Error("the local Postfix sent an overlong line");
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 means the peer closed; -1 with any error other than EINTR, a timeout included, ends the
      // read.
      if (n <= 0) return Error("the local Postfix closed the connection or timed out");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  std::string buf_;
};

Status sendTest(const Context& ctx, std::string_view fn, const Args& args) {
  const auto& a = std::get<SendTestArgs>(args);
  const std::string& from = a.from.value;
  const std::string& to = a.to.value;
  // Check mode builds no message and opens no connection.
  if (ctx.check) return printCheck(fn, {{"message", to, "send"}});
  auto random = crypto::randomBytes(12);
  if (!random) return random.error();
  TestMessage m;
  m.from = from;
  m.to = to;
  m.replyTo = a.replyTo;
  m.subject = a.subject.value;
  m.body = a.body;
  m.date = std::time(nullptr);
  // 12 random bytes give 24 hex characters before the '@'; after it comes the part of from that
  // follows its last '@', or the whole address when from has no '@'.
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
  // The lone dot ends the DATA section.
  data += ".\r\n";
  SmtpClient smtp;
  TRY(smtp.connect("127.0.0.1", 25));
  // An empty line sends nothing and only reads the server's 220 greeting.
  TRY(smtp.exchange("", 220));
  TRY(smtp.exchange("EHLO localhost", 250));
  TRY(smtp.exchange("MAIL FROM:<" + from + ">", 250));
  TRY(smtp.exchange("RCPT TO:<" + to + ">", 250));
  TRY(smtp.exchange("DATA", 354));
  TRY(smtp.sendAll(data));
  // Reads the answer to the data just sent; it carries the queue id.
  auto queued = smtp.exchange("", 250);
  if (!queued) return queued.error();
  // The message is queued already: the answer to QUIT changes nothing.
  (void)smtp.exchange("QUIT", 221);
  std::string id;
  // The queue id follows "queued as " (10 characters) up to a space, CR or LF.
  auto pos = queued->find("queued as ");
  if (pos != std::string::npos) {
    id = queued->substr(pos + 10);
    id = id.substr(0, id.find_first_of(" \r\n"));
  }
  progress(fmt::format("Test message from {} to {} queued as {}", from, to, id.empty() ? "(unknown id)" : id));
  return {};
}

}  // namespace

const std::vector<Function>& functions() {
  // Built once on first use. Each entry holds a name, the least and most argument counts prepare
  // checks, a flag, the parser and the handler.
  static const std::vector<Function> table = {
      {"setupServer", 0, 0, false, parseNoArgs, setupServer},
      {"setupEmailServer", 2, 2, false, parseDomainArgs, setupEmailServer},
      {"setupEmailServerMultidomain", 2, 2, false, parseDomainArgs, setupEmailServer},
      {"removeEmailServer", 2, 2, false, parseDomainArgs, removeEmailServer},
      {"createCertificate", 3, 3, false, parseCertificateArgs, createCertificate},
      {"getCertificates", 2, 2, true, parseDomainArgs, getCertificates},
      {"listUsers", 1, 1, true, parseDomainOnlyArgs, listUsers},
      {"addUser", 3, 4, false, parseMailboxArgs, mailboxCommand},
      {"removeUser", 2, 2, false, parseRemoveUserArgs, removeUser},
      {"setQuota", 3, 3, false, parseQuotaArgs, setQuota},
      {"setAliases", 2, 2, false, parseAliasesArgs, setAliases},
      {"setDomainAliases", 2, 2, false, parseDomainAliasesArgs, setDomainAliases},
      {"importUsers", 2, 2, false, parseImportArgs, importUsers},
      {"changePassword", 3, 3, false, parseMailboxArgs, mailboxCommand},
      {"setupOutboundRelay", 4, 4, false, parseDomainRelayArgs, setupOutboundRelay},
      {"setupDefaultRelay", 3, 3, false, parseRelayArgs, setupOutboundRelay},
      {"healthcheck", 0, 1, true, parseOptionalDomainArgs, healthcheck},
      {"downloadLogs", 0, 1, true, parseOptionalDomainArgs, downloadLogs},
      {"sendTest", 5, 5, false, parseSendTestArgs, sendTest},
      {"getDkimRecord", 1, 1, true, parseDomainOnlyArgs, getDkimRecord},
      {"listQueue", 0, 0, true, parseNoArgs, listQueue},
      {"queueAction", 2, 2, false, parseQueueArgs, queueAction},
      {"restartService", 1, 1, false, parseServiceArgs, restartService},
      {"backupConfigure", 2, 4, false, parseBackupConfigArgs, backupConfigure},
      // A backup only reads the mail stack (restic keeps its own repository lock), so a long one
      // does not hold every other function up.
      {"backupRun", 0, 3, true, parseBackupRunArgs, backupRun},
      {"backupCheck", 0, 0, true, parseNoArgs, backupCheck},
      {"backupList", 0, 0, true, parseNoArgs, backupList},
      {"backupRestore", 2, 3, false, parseBackupRestoreArgs, backupRestore},
      {"getFilterSettings", 1, 1, true, parseDomainOnlyArgs, getFilterSettings},
      {"setFilterSettings", 2, 2, false, parseFilterSettingsArgs, setFilterSettings},
      {"filterHistory", 1, 1, true, parseDomainOnlyArgs, filterHistory},
      {"sendLimitHits", 1, 1, true, parseDomainOnlyArgs, sendLimitHits},
      {"setAntivirus", 1, 1, false, parseAntivirusArgs, setAntivirus},
      {"getAntivirus", 0, 0, true, parseNoArgs, getAntivirus},
  };
  return table;
}

std::variant<Invocation, UsageError> prepare(const Command& cmd) {
  const auto& table = functions();
  auto it = std::find_if(table.begin(), table.end(), [&](const Function& f) { return f.name == cmd.fn; });
  if (it == table.end()) return UsageError{fmt::format("unknown function {}", shown(cmd.fn))};
  // Counts are checked before parsing, so every parser can rely on the table's bounds.
  if (cmd.args.size() < it->minArgs || cmd.args.size() > it->maxArgs) {
    const std::string count = it->minArgs == it->maxArgs ? std::to_string(it->minArgs)
                                                         : fmt::format("{} to {}", it->minArgs, it->maxArgs);
    // Plural unless exactly one argument is expected, e.g. "addUser takes 3 to 4 arguments, got
    // 2".
    return UsageError{fmt::format("{} takes {} argument{}, got {}", cmd.fn, count, it->maxArgs == 1 && it->minArgs == 1 ? "" : "s", cmd.args.size())};
  }
  auto args = it->parse(cmd.args);
  if (auto* e = std::get_if<UsageError>(&args)) return *e;
  // The Invocation points into the static table, which lives for the rest of the program.
  return Invocation{&*it, std::get<Args>(std::move(args)), cmd.check};
}

// The handler gets the function's name, so handlers shared by several names (mailboxCommand,
// setupEmailServer, setupOutboundRelay) can tell them apart.
Status invoke(const Context& ctx, const Invocation& inv) { return inv.function->run(ctx, inv.function->name, inv.args); }

}  // namespace drovanel::agent
