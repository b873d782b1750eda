#include "plan.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "filter.hpp"
#include "platform/names.hpp"

namespace drovanel::agent {

namespace {

const OwnerSpec kRoot{};
const OwnerSpec kVmail{"vmail", "vmail"};
const OwnerSpec kDovecotGroup{"root", "dovecot"};
const OwnerSpec kRspamd{"_rspamd", "_rspamd"};
const OwnerSpec kRspamdGroup{"root", "_rspamd"};
const OwnerSpec kVmailGroup{"root", "vmail"};
const OwnerSpec kPostfixGroup{"root", "postfix"};

std::string timestamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Status requireBase(const Observed& host) {
  if (!host.basePresent) return Error("the mail server is not set up yet: run setupServer first");
  return {};
}

Status requireDomain(const Observed& host, const std::string& domain) {
  if (auto st = requireBase(host); !st) return st;
  if (!host.domains.count(domain)) return Error(fmt::format("unknown mail domain {}: run setupEmailServer first", domain));
  return {};
}

std::string addressOf(const std::string& user, const std::string& domain) { return user + "@" + domain; }

// The filter's files: rspamd's local configuration, the maps its rules read (each domain's
// settings, defaults for a domain without its own) and Dovecot's sieve scripts.
void addFilter(Plan& p, const Observed& host, const std::set<std::string>& domains, const std::string& senders) {
  const Layout& l = host.layout;
  std::map<std::string, FilterSettings> settings;
  for (const auto& d : domains) {
    auto it = host.filter.find(d);
    settings[d] = it == host.filter.end() ? FilterSettings{} : it->second;
  }
  for (const auto& [name, content] : rspamdLocalFiles(l)) {
    p.files.push_back({l.rspamdLocalDir + "/" + name, content, 0644, kRoot, MapIndex::None, false, false, "rspamd"});
  }
  p.files.push_back({l.rspamdLocalDir + "/settings.conf", rspamdSettings(settings), 0644, kRoot, MapIndex::None, false, false, "rspamd"});
  p.files.push_back({l.rspamdDir + "/rspamd.local.lua", rspamdLocalLua(l), 0644, kRoot, MapIndex::None, false, false, "rspamd"});
  // rspamd reads its maps again by itself when they change.
  p.files.push_back({l.filterSendersMap, senders, 0640, kRspamdGroup, MapIndex::None, false, false, ""});
  p.files.push_back({l.junkMap, junkMap(settings), 0640, kRspamdGroup, MapIndex::None, false, false, ""});
  p.files.push_back({l.sendLimitMap, sendLimitMap(settings), 0640, kRspamdGroup, MapIndex::None, false, false, ""});
  p.files.push_back({l.filterState, printFilterState(settings), 0600, kRoot, MapIndex::None, false, false, ""});
  p.files.push_back({l.antivirusState, printAntivirusState(host.antivirus), 0600, kRoot, MapIndex::None, false, false, ""});
  p.files.push_back({l.rspamdLocalDir + "/antivirus.conf", rspamdAntivirus(host.antivirus), 0644, kRoot, MapIndex::None, false, false, "rspamd"});
  p.files.push_back({l.sieveDir + "/junk.sieve", junkSieve(), 0644, kRoot, MapIndex::Sieve, false, false, "dovecot"});
  p.files.push_back({l.sieveDir + "/learn-spam.sieve", learnSieve(true), 0644, kRoot, MapIndex::Sieve, false, false, "dovecot"});
  p.files.push_back({l.sieveDir + "/learn-ham.sieve", learnSieve(false), 0644, kRoot, MapIndex::Sieve, false, false, "dovecot"});
  p.files.push_back({l.sieveBinDir + "/drovanel-learn", learnProgram(l), 0755, kRoot, MapIndex::None, false, false, ""});
}

// The tables and the read-only account, where they are not as wanted yet.
void addMailDb(Plan& p, const Observed& host) {
  const Layout& l = host.layout;
  if (!host.db.schema) {
    p.sql.push_back({"CREATE DATABASE IF NOT EXISTS `" + l.mailDatabase + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", {},
                     "table", l.mailDatabase, "create", true});
    p.sql.push_back({"USE `" + l.mailDatabase + "`", {}, "table", l.mailDatabase, "create", true});
    for (std::size_t i = 0; i < mailDbSchema().size(); ++i) {
      p.sql.push_back({mailDbSchema()[i], {}, "table", mailDbTables()[i], "create", true});
    }
  }
  if (!host.db.readerWorks) {
    // The password is the agent's own random hex (checked where it is read or made), the only
    // value written into these statements: MariaDB takes no parameter for it.
    const std::string account = "'" + l.mailReader + "'@'localhost'";
    const std::string& pw = host.db.readerPassword;
    p.sql.push_back({"CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY '" + pw + "'", {}, "account", l.mailReader, "create", true});
    p.sql.push_back({"ALTER USER " + account + " IDENTIFIED BY '" + pw + "'", {}, "account", l.mailReader, "password", true});
    p.sql.push_back({"GRANT SELECT ON `" + l.mailDatabase + "`.* TO " + account, {}, "account", l.mailReader, "grant select", true});
  }
}

// Everything derived from the agent's own state (domains, DKIM keys, certificates, relays): the
// base configuration of Postfix, Dovecot and the filter. Directories come first so the
// domain-specific ones a function adds after them have parents.
void addBase(Plan& p, const Observed& host, const std::set<std::string>& domains, const RelaySettings* relayOverride = nullptr) {
  const Layout& l = host.layout;
  // Mail of removed domains sits below a root-only folder: Dovecot (as vmail) cannot reach it,
  // so neither can whoever sets the same domain up later.
  p.dirs.insert(p.dirs.begin(), {{l.vmail, 0750, kVmail},
                                 {l.removed, 0700, kRoot},
                                 {l.postfixDir, 0755, kRoot},
                                 {l.sqlMapsDir, 0750, kPostfixGroup},
                                 {l.dovecotPasswdDir, 0750, kDovecotGroup},
                                 {l.opendkimDir, 0755, kRoot},
                                 {l.dkimKeysDir, 0750, kRspamd},
                                 {l.tlsDir, 0755, kRoot},
                                 {l.rspamdLocalDir, 0755, kRoot},
                                 {l.rspamdOverrideDir, 0755, kRoot},
                                 {l.filterDir, 0755, kRoot},  // its files guard themselves (the learning program, as vmail, reads one)
                                 {l.sieveDir, 0755, kRoot},
                                 {l.sieveBinDir, 0755, kRoot}});
  p.keys.insert(p.keys.begin(), KeySpec{KeyKind::SelfSigned, l.defaultKey, l.defaultCert, host.hostName, 0600, kRoot});
  // The filter's controller password: the agent and the learning program (run by Dovecot as
  // vmail) read it; rspamd's configuration holds only its hash.
  p.keys.insert(p.keys.begin() + 1, KeySpec{KeyKind::ControllerPassword, l.controllerAuth,
                                            l.rspamdOverrideDir + "/worker-controller.inc", "rspamd", 0640, kVmailGroup});
  addMailDb(p, host);

  TlsChoice tls = chooseTls(l, host.hostName, host.live, domains);
  p.postconf = postfixMainSettings(l, host.hostName, tls);
  for (auto& kv : filterPostfixSettings(l, host.dnsbl)) p.postconf.push_back(std::move(kv));
  p.masterServices = postfixMasterServices();
  for (auto& s : filterMasterServices()) p.masterServices.push_back(std::move(s));
  p.masterParameters = postfixMasterParameters();

  // The lookups' files hold the read-only account's password: for root and the mail system only.
  for (const auto& map : postfixSqlMaps(host.hostName)) {
    p.files.push_back({l.sqlMap(map.name), postfixSqlMapFile(l, map, host.db.readerPassword), 0640, kPostfixGroup, MapIndex::None,
                       false, false, "postfix"});
  }
  p.files.push_back({l.dovecotSqlConf, dovecotSqlConfig(l, host.db.readerPassword), 0640, kDovecotGroup, MapIndex::None, false,
                     false, "dovecot"});
  p.files.push_back({l.sniMap, sniMap(tls.named), 0600, kRoot, MapIndex::Sni, false, false, "postfix"});
  // Replies to forwarded mail come back to SRS addresses under the server's name, which Postfix
  // takes as an alias domain (see the alias_domains table).
  p.files.push_back({l.srsMap, srsAcceptMap(host.hostName), 0644, kRoot, MapIndex::None, false, false, "postfix"});
  // Mail of the hosted domains keeps its sender through the local_senders table, so postsrsd's
  // settings do not change with the domains.
  p.files.push_back({l.postsrsdDefaults, postsrsdDefaults(host.hostName, {}), 0644, kRoot, MapIndex::None, false, false, "postsrsd"});
  p.files.push_back({l.quotaWarningScript, quotaWarningScript(host.hostName), 0755, kRoot, MapIndex::None, false, false, "dovecot"});
  // Relays of domains that are no longer configured go with them.
  RelaySettings relays = relayOverride ? *relayOverride : host.relays;
  std::erase_if(relays.domains, [&](const auto& r) { return !domains.count(r.first); });
  p.files.push_back({l.senderRelayMap, senderRelayMap(relays), 0640, kPostfixGroup, MapIndex::Hash, false, false, "postfix"});
  p.files.push_back({l.relayPasswordMap, relayPasswordMap(relays), 0600, kRoot, MapIndex::Hash, false, false, "postfix"});
  p.files.push_back({l.relayTlsMap, relayTlsMap(relays), 0640, kPostfixGroup, MapIndex::Hash, false, false, "postfix"});

  DovecotInputs din;
  din.hostName = host.hostName;
  din.vmailUid = host.vmailUid;
  din.vmailGid = host.vmailGid;
  if (host.dhPresent) din.dhFile = l.dovecotDh;
  din.quotaWarningScript = l.quotaWarningScript;
  din.tls = tls;
  p.files.push_back({l.dovecotConf, dovecotConfig(l, din), 0644, kRoot, MapIndex::None, false, false, "dovecot"});

  // A mailbox may always send as an address of its own domain (the filter's rule says so): the
  // map lists only the addresses a login may use beyond that, none so far.
  addFilter(p, host, domains, "");
  // postsrsd reads its settings only at start; Postfix asks it about every sender. MariaDB
  // serves Postfix's and Dovecot's lookups, so it runs before them.
  p.services = {{"mariadb", false, false}, {"redis-server", false, false}, {"rspamd", false, false}, {"dovecot", false, false},
                {"postsrsd", true, false}, {"postfix", false, false}};
}

void forceReload(Plan& p, const std::string& name) {
  for (auto& s : p.services) {
    if (s.name == name) s.reload = true;
  }
}

// setupServer: the base, and on a host set up before the database, its files' rows imported
// (rows the tables hold already win) and the files moved aside.
Result<Plan> planSetupServer(const Observed& host) {
  Plan p;
  if (!host.legacy.present) {
    addBase(p, host, host.domains);
    return p;
  }
  const Layout& l = host.layout;
  Observed before = host, after = host;
  if (!host.db.schema) {
    before.domains.clear(), before.mailboxes.clear(), before.quotas.clear(), before.aliases.clear(), before.aliasDomains.clear();
    after = before;
  }
  for (const auto& d : host.legacy.domains) {
    after.domains.insert(d);
    auto& boxes = after.mailboxes[d];
    if (auto it = host.legacy.mailboxes.find(d); it != host.legacy.mailboxes.end()) {
      for (const auto& [address, hash] : it->second) {
        if (boxes.emplace(address, hash).second) {
          if (auto q = host.legacy.quotas.find(d); q != host.legacy.quotas.end() && q->second.count(address)) {
            after.quotas[d][address] = q->second.at(address);
          }
        }
      }
    }
    if (auto it = host.legacy.aliases.find(d); it != host.legacy.aliases.end() && !after.aliases.count(d)) after.aliases[d] = it->second;
  }
  for (const auto& [alias, d] : host.legacy.aliasDomains) {
    if (host.legacy.domains.count(d)) after.aliasDomains.emplace(alias, d);
  }
  addBase(p, after, after.domains);
  addRowChanges(p, before, after, host.legacy.domains);
  // Domains the files name come with their folders, as setupEmailServer makes them.
  for (const auto& d : host.legacy.domains) p.dirs.push_back({l.domainMail(d), 0750, kVmail});
  const std::string aside = fmt::format("{}/migrated-{}", l.postfixDir, timestamp(host.now));
  p.dirs.push_back({aside, 0700, kRoot});
  for (const auto& path : host.legacy.paths) {
    p.moves.push_back({path, aside + "/" + path.substr(path.rfind('/') + 1)});
  }
  return p;
}

Result<Plan> planSetupEmailServer(const Observed& host, const DomainArgs& a) {
  if (auto st = requireBase(host); !st) return st.error();
  const Layout& l = host.layout;
  const std::string& d = a.domain.value;
  if (auto it = host.aliasDomains.find(d); it != host.aliasDomains.end() && host.domains.count(it->second)) {
    return Error(fmt::format("{} is an alias domain of {}: remove it there first", d, it->second));
  }
  Observed next = host;
  next.domains.insert(d);
  Plan p;
  addBase(p, next, next.domains);
  p.dirs.push_back({l.domainMail(d), 0750, kVmail});
  p.dirs.push_back({l.dkimKeyDir(d), 0750, kRspamd});
  p.keys.push_back({KeyKind::Dkim, l.dkimKeyFile(d), "", d, 0600, kRspamd});
  addRowChanges(p, host, next, {d});
  return p;
}

Result<Plan> planRemoveEmailServer(const Observed& host, const DomainArgs& a) {
  if (auto st = requireBase(host); !st) return st.error();
  const Layout& l = host.layout;
  const std::string& d = a.domain.value;
  Plan p;
  // Mail is never deleted: the maildirs move aside, out of reach.
  const std::string stamp = timestamp(host.now);
  if (host.existing.count(l.domainMail(d))) {
    p.moves.push_back({l.domainMail(d), fmt::format("{}/{}-{}", l.removed, d, stamp)});
  }
  // The key goes with the domain: whoever sets the domain up again gets a new one.
  if (host.existing.count(l.dkimKeyDir(d))) p.deletes.push_back(l.dkimKeyDir(d));
  // Its mailboxes, aliases and alias domains go with it: whoever sets the domain up later starts
  // clean.
  Observed next = host;
  next.domains.erase(d);
  next.mailboxes.erase(d);
  next.quotas.erase(d);
  next.aliases.erase(d);
  std::erase_if(next.aliasDomains, [&](const auto& e) { return e.second == d; });
  addBase(p, next, next.domains);
  addRowChanges(p, host, next, {d});
  return p;
}

Result<Plan> planMailbox(const Observed& host, const MailboxArgs& a, bool add) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const Layout& l = host.layout;
  const std::string address = a.user.value + "@" + d;
  Observed next = host;
  auto& entries = next.mailboxes[d];
  if (add && entries.count(address)) return Error(fmt::format("mailbox {} already exists", address));
  if (!add && !entries.count(address)) return Error(fmt::format("mailbox {} does not exist", address));
  if (add && host.aliases.count(d) && host.aliases.at(d).count(a.user.value)) {
    return Error(fmt::format("{} is an alias: remove the alias first", address));
  }
  entries[address] = host.passwordHash;
  if (add && a.quotaMb > 0) next.quotas[d][address] = a.quotaMb;
  Plan p;
  if (add) {
    p.dirs.push_back({l.domainMail(d), 0750, kVmail});
    p.dirs.push_back({l.mailboxHome(d, a.user.value), 0700, kVmail});
  }
  addRowChanges(p, host, next, {d});
  return p;
}

Result<Plan> planRemoveUser(const Observed& host, const RemoveUserArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const Layout& l = host.layout;
  const std::string address = addressOf(a.user.value, d);
  Observed next = host;
  if (!next.mailboxes[d].erase(address)) return Error(fmt::format("mailbox {} not found", address), ErrorKind::NotFound);
  next.quotas[d].erase(address);
  // Aliases of the domain stop pointing at it; one left without a destination goes.
  if (auto it = next.aliases.find(d); it != next.aliases.end()) {
    for (auto& [source, dests] : it->second) std::erase(dests, address);
    std::erase_if(it->second, [](const auto& e) { return e.second.empty(); });
  }
  Plan p;
  addRowChanges(p, host, next, {d});
  if (host.existing.count(l.mailboxHome(d, a.user.value))) p.deletes.push_back(l.mailboxHome(d, a.user.value));
  return p;
}

Result<Plan> planSetQuota(const Observed& host, const QuotaArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const std::string address = addressOf(a.user.value, d);
  auto it = host.mailboxes.find(d);
  if (it == host.mailboxes.end() || !it->second.count(address)) {
    return Error(fmt::format("mailbox {} not found", address), ErrorKind::NotFound);
  }
  Observed next = host;
  if (a.quotaMb > 0) next.quotas[d][address] = a.quotaMb;
  else next.quotas[d].erase(address);
  Plan p;
  addRowChanges(p, host, next, {d});
  return p;
}

// A chain of the domain's own aliases that comes back to where it started.
std::optional<std::string> aliasLoop(const std::string& domain, const AliasSet& aliases) {
  std::map<std::string, std::vector<std::string>> next;  // local part to local parts of this domain
  const std::string suffix = "@" + domain;
  for (const auto& [source, dests] : aliases) {
    if (source == "@") continue;
    for (const auto& dest : dests) {
      if (dest.ends_with(suffix)) next[source].push_back(dest.substr(0, dest.size() - suffix.size()));
    }
  }
  std::map<std::string, int> state;  // 1: on the current path, 2: done
  std::function<bool(const std::string&)> visit = [&](const std::string& n) {
    if (state[n] == 1) return true;
    if (state[n] == 2) return false;
    state[n] = 1;
    for (const auto& m : next[n]) {
      if (aliases.count(m) && visit(m)) return true;
    }
    state[n] = 2;
    return false;
  };
  for (const auto& [source, dests] : aliases) {
    if (source != "@" && visit(source)) return source + suffix;
  }
  return std::nullopt;
}

Result<Plan> planSetAliases(const Observed& host, const AliasesArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  auto boxes = host.mailboxes.find(d);
  for (const auto& [source, dests] : a.aliases) {
    if (source != "@" && boxes != host.mailboxes.end() && boxes->second.count(addressOf(source, d))) {
      return Error(fmt::format("{} is a mailbox and cannot be an alias", addressOf(source, d)));
    }
  }
  if (auto loop = aliasLoop(d, a.aliases)) return Error(fmt::format("the aliases loop back to {}", *loop));
  Observed next = host;
  next.aliases[d] = a.aliases;
  Plan p;
  addRowChanges(p, host, next, {d});
  return p;
}

Result<Plan> planSetDomainAliases(const Observed& host, const DomainAliasesArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  for (const auto& alias : a.aliasDomains) {
    if (host.domains.count(alias)) return Error(fmt::format("{} is a mail domain of its own", alias));
    if (auto it = host.aliasDomains.find(alias); it != host.aliasDomains.end() && it->second != d && host.domains.count(it->second)) {
      return Error(fmt::format("{} is an alias domain of {} already", alias, it->second));
    }
  }
  Observed next = host;
  std::erase_if(next.aliasDomains, [&](const auto& e) { return e.second == d; });
  for (const auto& alias : a.aliasDomains) next.aliasDomains[alias] = d;
  Plan p;
  addRowChanges(p, host, next, {d});
  // trivial-rewrite keeps its view of which domains are local until Postfix reloads.
  if (!p.sql.empty()) p.services.push_back({"postfix", false, true});
  return p;
}

// The lines with a hash (checked by the caller: new, not repeated) become mailboxes at once.
Result<Plan> planImport(const Observed& host, const ImportArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const Layout& l = host.layout;
  Observed next = host;
  auto& entries = next.mailboxes[d];
  Plan p;
  std::vector<std::string> users;
  for (const auto& line : a.lines) {
    if (!line.user) continue;
    const std::string address = addressOf(line.user->value, d);
    auto hash = host.passwordHashes.find(address);
    if (hash == host.passwordHashes.end() || entries.count(address)) continue;
    entries[address] = hash->second;
    if (line.quotaMb > 0) next.quotas[d][address] = line.quotaMb;
    users.push_back(line.user->value);
  }
  p.dirs.push_back({l.domainMail(d), 0750, kVmail});
  for (const auto& u : users) p.dirs.push_back({l.mailboxHome(d, u), 0700, kVmail});
  addRowChanges(p, host, next, {d});
  return p;
}


Result<Plan> planRelay(const Observed& host, const RelayArgs& a) {
  if (a.domain) {
    if (auto st = requireDomain(host, a.domain->value); !st) return st.error();
  } else if (auto st = requireBase(host); !st) {
    return st.error();
  }
  RelaySettings relays = host.relays;
  Relay wanted{a.endpoint.relayhost, a.endpoint.relayhost.empty() ? "" : a.user,
               a.endpoint.relayhost.empty() ? "" : a.password};
  if (a.domain) {
    if (wanted.endpoint.empty()) relays.domains.erase(a.domain->value);
    else relays.domains[a.domain->value] = wanted;
  } else {
    relays.host = wanted;
  }
  // A relay without a login falls back to the login kept for its endpoint: a domain's relay
  // must not log in with the host relay's account.
  if (!relays.host.user.empty()) {
    for (const auto& [domain, relay] : relays.domains) {
      if (relay.user.empty() && relay.endpoint == relays.host.endpoint) {
        return Error(fmt::format("the relay of {} is the host's relay {} without a login of its own: give it a login",
                                 domain, relay.endpoint));
      }
    }
  }
  Plan p;
  addBase(p, host, host.domains, &relays);
  if (!a.domain) p.postconf.emplace_back("relayhost", relays.host.endpoint);
  return p;
}

Result<Plan> planCertificate(const Observed& host, const CertificateArgs& a) {
  if (auto st = requireDomain(host, a.domain.value); !st) return st.error();
  const Layout& l = host.layout;
  Plan p;
  addBase(p, host, host.domains);
  // certbot renews by itself later; the hook makes the mail services pick the new files up.
  p.dirs.push_back({l.renewalHooksDir, 0755, kRoot});
  p.dirs.push_back({l.renewalDeployDir, 0755, kRoot});
  p.files.push_back({l.renewalHook,
                     "#!/bin/sh\n# Written by drovanel-agent: reload the mail services on renewal.\n" + host.reloadCommand + "\n",
                     0755, kRoot, MapIndex::None, false, false, ""});
  // A certificate renewed under the same path changes no configuration: the services still
  // have to read it again.
  if (host.certificateRenewed) {
    forceReload(p, "postfix");
    forceReload(p, "dovecot");
  }
  return p;
}

}  // namespace

void addRowChanges(Plan& p, const Observed& before, const Observed& after, const std::set<std::string>& domains) {
  auto rowsOf = [](const auto& byDomain, const std::string& d) {
    auto it = byDomain.find(d);
    return it == byDomain.end() ? typename std::decay_t<decltype(byDomain)>::mapped_type{} : it->second;
  };
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
    return out;
  };
  auto aliasAddress = [](const std::string& source, const std::string& d) { return source == "@" ? "@" + d : source + "@" + d; };
  for (const auto& d : domains) {
    const bool had = before.domains.count(d) > 0, has = after.domains.count(d) > 0;
    if (had && !has) {
      // Everything of the domain goes with its row, alias domains pointing to it too.
      for (const char* sql : {"DELETE FROM mailboxes WHERE domain = ?", "DELETE FROM aliases WHERE domain = ?",
                              "DELETE FROM alias_domains WHERE domain = ?", "DELETE FROM domains WHERE name = ?"}) {
        p.sql.push_back({sql, {d}, "row", "domain " + d, "delete"});
      }
      continue;
    }
    if (!has) continue;
    if (!had) p.sql.push_back({"INSERT INTO domains (name) VALUES (?)", {d}, "row", "domain " + d, "insert"});

    const auto boxesBefore = rowsOf(before.mailboxes, d), boxesAfter = rowsOf(after.mailboxes, d);
    const auto quotasBefore = rowsOf(before.quotas, d), quotasAfter = rowsOf(after.quotas, d);
    auto quotaOf = [](const std::map<std::string, std::uint64_t>& q, const std::string& address) -> std::uint64_t {
      auto it = q.find(address);
      return it == q.end() ? 0 : it->second;
    };
    for (const auto& [address, hash] : boxesBefore) {
      if (!boxesAfter.count(address)) p.sql.push_back({"DELETE FROM mailboxes WHERE address = ?", {address}, "row", "mailbox " + address, "delete"});
    }
    for (const auto& [address, hash] : boxesAfter) {
      const std::string quota = std::to_string(quotaOf(quotasAfter, address));
      auto old = boxesBefore.find(address);
      if (old == boxesBefore.end()) {
        p.sql.push_back({"INSERT INTO mailboxes (address, domain, local_part, password, quota_mb) VALUES (?, ?, ?, ?, ?)",
                         {address, d, address.substr(0, address.find('@')), hash, quota}, "row", "mailbox " + address, "insert"});
      } else if (old->second != hash) {
        p.sql.push_back({"UPDATE mailboxes SET password = ?, quota_mb = ? WHERE address = ?", {hash, quota, address}, "row",
                         "mailbox " + address, "password"});
      } else if (quotaOf(quotasBefore, address) != quotaOf(quotasAfter, address)) {
        p.sql.push_back({"UPDATE mailboxes SET quota_mb = ? WHERE address = ?", {quota, address}, "row", "mailbox " + address, "quota"});
      }
    }

    const auto aliasesBefore = rowsOf(before.aliases, d), aliasesAfter = rowsOf(after.aliases, d);
    for (const auto& [source, dests] : aliasesBefore) {
      if (!aliasesAfter.count(source)) {
        p.sql.push_back({"DELETE FROM aliases WHERE address = ?", {aliasAddress(source, d)}, "row", "alias " + aliasAddress(source, d), "delete"});
      }
    }
    for (const auto& [source, dests] : aliasesAfter) {
      auto old = aliasesBefore.find(source);
      if (old != aliasesBefore.end() && old->second == dests) continue;
      p.sql.push_back({"REPLACE INTO aliases (address, domain, source, destinations) VALUES (?, ?, ?, ?)",
                       {aliasAddress(source, d), d, source, joined(dests)}, "row", "alias " + aliasAddress(source, d),
                       old == aliasesBefore.end() ? "insert" : "update"});
    }
  }
  // Alias domains that point to one of the domains, before or after.
  for (const auto& [alias, d] : before.aliasDomains) {
    if (!domains.count(d) || !after.domains.count(d)) continue;
    auto now = after.aliasDomains.find(alias);
    if (now == after.aliasDomains.end()) p.sql.push_back({"DELETE FROM alias_domains WHERE alias = ?", {alias}, "row", "alias domain " + alias, "delete"});
  }
  for (const auto& [alias, d] : after.aliasDomains) {
    if (!domains.count(d)) continue;
    auto old = before.aliasDomains.find(alias);
    if (old != before.aliasDomains.end() && old->second == d) continue;
    p.sql.push_back({"REPLACE INTO alias_domains (alias, domain) VALUES (?, ?)", {alias, d}, "row", "alias domain " + alias,
                     old == before.aliasDomains.end() ? "insert" : "update"});
  }
}

TlsChoice chooseTls(const Layout& layout, const std::string& hostName, const std::vector<NamedCertificate>& live,
                    const std::set<std::string>& domains) {
  TlsChoice tls;
  tls.defaultCert = layout.defaultCert;
  tls.defaultKey = layout.defaultKey;
  for (const auto& n : live) {
    bool ours = std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
      return n.hostName == d || (n.hostName.size() > d.size() && n.hostName.ends_with("." + d));
    });
    if (ours) tls.named.push_back(n);
  }
  std::sort(tls.named.begin(), tls.named.end(), [](const auto& a, const auto& b) { return a.hostName < b.hostName; });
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

Result<Plan> plan(const Observed& host, std::string_view fn, const Args& args) {
  if (!host.dnsblError.empty()) return Error(host.dnsblError);
  if (fn == "setupServer") {
    auto p = planSetupServer(host);
    if (p) p->startStopped = true;
    return p;
  }
  if (fn == "setupEmailServer" || fn == "setupEmailServerMultidomain") return planSetupEmailServer(host, std::get<DomainArgs>(args));
  if (fn == "removeEmailServer") return planRemoveEmailServer(host, std::get<DomainArgs>(args));
  if (fn == "addUser") return planMailbox(host, std::get<MailboxArgs>(args), true);
  if (fn == "changePassword") return planMailbox(host, std::get<MailboxArgs>(args), false);
  if (fn == "removeUser") return planRemoveUser(host, std::get<RemoveUserArgs>(args));
  if (fn == "setQuota") return planSetQuota(host, std::get<QuotaArgs>(args));
  if (fn == "setAliases") return planSetAliases(host, std::get<AliasesArgs>(args));
  if (fn == "setDomainAliases") return planSetDomainAliases(host, std::get<DomainAliasesArgs>(args));
  if (fn == "importUsers") return planImport(host, std::get<ImportArgs>(args));
  if (fn == "setupOutboundRelay" || fn == "setupDefaultRelay") return planRelay(host, std::get<RelayArgs>(args));
  if (fn == "createCertificate") return planCertificate(host, std::get<CertificateArgs>(args));
  return Error(fmt::format("{} changes nothing on the host", fn));
}

}  // namespace drovanel::agent
