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

using Mailboxes = std::map<std::string, std::map<std::string, std::string>>;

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

FileSpec passwdFileSpec(const Observed& host, const std::string& domain, const std::map<std::string, std::string>& entries,
                        bool settle) {
  auto q = host.quotas.find(domain);
  return FileSpec{host.layout.passwdFile(domain), printPasswd(entries, q == host.quotas.end() ? std::map<std::string, std::uint64_t>{} : q->second),
                  0640, kDovecotGroup, MapIndex::None, false, settle, ""};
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

// Everything derived from the agent's own state (domains, passwd-files, DKIM keys, certificates):
// the base configuration of Postfix, Dovecot and the filter and the maps built from that state.
// Directories come first so the domain-specific ones a function adds after them have parents.
void addBase(Plan& p, const Observed& host, const std::set<std::string>& domains, const Mailboxes& mailboxes,
             const RelaySettings* relayOverride = nullptr) {
  const Layout& l = host.layout;
  // Mail of removed domains sits below a root-only folder: Dovecot (as vmail) cannot reach it,
  // so neither can whoever sets the same domain up later.
  p.dirs.insert(p.dirs.begin(), {{l.vmail, 0750, kVmail},
                                 {l.removed, 0700, kRoot},
                                 {l.postfixDir, 0755, kRoot},
                                 {l.aliasesDir, 0755, kRoot},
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

  TlsChoice tls = chooseTls(l, host.hostName, host.live, domains);
  p.postconf = postfixMainSettings(l, host.hostName, tls);
  for (auto& kv : filterPostfixSettings(l, host.dnsbl)) p.postconf.push_back(std::move(kv));
  p.masterServices = postfixMasterServices();
  for (auto& s : filterMasterServices()) p.masterServices.push_back(std::move(s));
  p.masterParameters = postfixMasterParameters();

  std::map<std::string, std::string> domainEntries, mailboxEntries, senders;
  for (const auto& d : domains) {
    domainEntries[d] = "OK";
    auto it = mailboxes.find(d);
    if (it == mailboxes.end()) continue;
    for (const auto& [address, hash] : it->second) {
      const auto at = address.find('@');
      mailboxEntries[address] = address.substr(at + 1) + "/" + address.substr(0, at) + "/";
      senders[address] = address;
    }
  }
  // Maps that list mailboxes, senders or relays are for root and the mail system only (Postfix
  // opens them as root before it drops privileges; the postfix group covers proxymap).
  p.files.push_back({l.domainsMap, printMap(domainEntries), 0644, kRoot, MapIndex::Hash, false, false, ""});
  p.files.push_back({l.mailboxesMap, printMap(mailboxEntries), 0640, kPostfixGroup, MapIndex::Hash, false, false, ""});
  p.files.push_back({l.senderLoginMap, printMap(senders), 0640, kPostfixGroup, MapIndex::Hash, false, false, ""});
  p.files.push_back({l.sniMap, sniMap(tls.named), 0600, kRoot, MapIndex::Sni, false, false, "postfix"});
  // Aliases, catch-alls and alias domains of the configured domains.
  AliasInputs aliasInputs;
  aliasInputs.domains = domains;
  for (const auto& [d, entries] : mailboxes) {
    for (const auto& [address, hash] : entries) aliasInputs.mailboxes[d].insert(address);
  }
  std::map<std::string, std::string> aliasDomains;
  std::vector<std::string> unrewritten(domains.begin(), domains.end());
  for (const auto& [alias, d] : host.aliasDomains) {
    if (!domains.count(d)) continue;
    aliasDomains[alias] = d;
    unrewritten.push_back(alias);
  }
  std::sort(unrewritten.begin(), unrewritten.end());
  aliasInputs.aliasDomains = aliasDomains;
  for (const auto& [d, set] : host.aliases) {
    if (!domains.count(d)) continue;
    aliasInputs.aliases[d] = set;
    p.files.push_back({l.aliasesFile(d), printAliases(set), 0640, kRoot, MapIndex::None, false, false, ""});
  }
  // trivial-rewrite keeps its view of which domains are local until Postfix reloads.
  p.files.push_back({l.aliasDomainsMap, printMap(aliasDomains), 0644, kRoot, MapIndex::Hash, false, false, "postfix"});
  // Replies to forwarded mail come back to SRS addresses under the server's name: Postfix takes
  // that name as an alias domain whose only addresses are the SRS ones, unless it is a hosted
  // (or alias) domain itself, where it could not be both.
  p.files.push_back({l.srsMap, srsAcceptMap(host.hostName), 0644, kRoot, MapIndex::None, false, false, "postfix"});
  if (!domains.count(host.hostName) && !aliasDomains.count(host.hostName)) {
    for (auto& [k, v] : p.postconf) {
      if (k == "virtual_alias_domains") v = host.hostName + " " + v;
    }
  }
  p.files.push_back({l.virtualAliasMap, virtualAliasMap(aliasInputs), 0640, kPostfixGroup, MapIndex::Hash, false, false, ""});
  p.files.push_back({l.postsrsdDefaults, postsrsdDefaults(host.hostName, unrewritten), 0644, kRoot, MapIndex::None, false, false, "postsrsd"});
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

  addFilter(p, host, domains, printMap(senders));
  // postsrsd reads its settings only at start; Postfix asks it about every sender.
  p.services = {{"redis-server", false, false}, {"rspamd", false, false}, {"dovecot", false, false},
                {"postsrsd", true, false}, {"postfix", false, false}};
}

void forceReload(Plan& p, const std::string& name) {
  for (auto& s : p.services) {
    if (s.name == name) s.reload = true;
  }
}

Result<Plan> planSetupEmailServer(const Observed& host, const DomainArgs& a) {
  if (auto st = requireBase(host); !st) return st.error();
  const Layout& l = host.layout;
  const std::string& d = a.domain.value;
  if (auto it = host.aliasDomains.find(d); it != host.aliasDomains.end() && host.domains.count(it->second)) {
    return Error(fmt::format("{} is an alias domain of {}: remove it there first", d, it->second));
  }
  auto domains = host.domains;
  domains.insert(d);
  Plan p;
  addBase(p, host, domains, host.mailboxes);
  p.dirs.push_back({l.domainMail(d), 0750, kVmail});
  p.dirs.push_back({l.dkimKeyDir(d), 0750, kRspamd});
  // The domain's mailbox list: kept as it is when it exists already.
  auto it = host.mailboxes.find(d);
  p.files.push_back(passwdFileSpec(host, d, it == host.mailboxes.end() ? std::map<std::string, std::string>{} : it->second, false));
  p.keys.push_back({KeyKind::Dkim, l.dkimKeyFile(d), "", d, 0600, kRspamd});
  return p;
}

Result<Plan> planRemoveEmailServer(const Observed& host, const DomainArgs& a) {
  if (auto st = requireBase(host); !st) return st.error();
  const Layout& l = host.layout;
  const std::string& d = a.domain.value;
  auto domains = host.domains;
  domains.erase(d);
  auto mailboxes = host.mailboxes;
  mailboxes.erase(d);
  Plan p;
  // Mail is never deleted: the maildirs and the mailbox list move aside, out of reach.
  const std::string stamp = timestamp(host.now);
  if (host.existing.count(l.domainMail(d))) {
    p.moves.push_back({l.domainMail(d), fmt::format("{}/{}-{}", l.removed, d, stamp)});
  }
  if (host.existing.count(l.passwdFile(d))) {
    p.moves.push_back({l.passwdFile(d), fmt::format("{}/{}-{}.passwd", l.dovecotRemovedDir, d, stamp)});
  }
  // The key goes with the domain: whoever sets the domain up again gets a new one.
  if (host.existing.count(l.dkimKeyDir(d))) p.deletes.push_back(l.dkimKeyDir(d));
  // Its aliases and alias domains go with it: whoever sets the domain up later starts clean.
  Observed next = host;
  next.aliases.erase(d);
  std::erase_if(next.aliasDomains, [&](const auto& e) { return e.second == d; });
  if (host.existing.count(l.aliasesFile(d))) p.deletes.push_back(l.aliasesFile(d));
  addBase(p, next, domains, mailboxes);
  if (host.existing.count(l.passwdFile(d))) p.dirs.push_back({l.dovecotRemovedDir, 0700, kRoot});
  return p;
}

Result<Plan> planMailbox(const Observed& host, const MailboxArgs& a, bool add) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const Layout& l = host.layout;
  const std::string address = a.user.value + "@" + d;
  auto mailboxes = host.mailboxes;
  auto& entries = mailboxes[d];
  if (add && entries.count(address)) return Error(fmt::format("mailbox {} already exists", address));
  if (!add && !entries.count(address)) return Error(fmt::format("mailbox {} does not exist", address));
  if (add && host.aliases.count(d) && host.aliases.at(d).count(a.user.value)) {
    return Error(fmt::format("{} is an alias: remove the alias first", address));
  }
  entries[address] = host.passwordHash;
  Observed next = host;
  if (add && a.quotaMb > 0) next.quotas[d][address] = a.quotaMb;
  Plan p;
  if (add) {
    addBase(p, next, next.domains, mailboxes);
    p.dirs.push_back({l.domainMail(d), 0750, kVmail});
    p.dirs.push_back({l.mailboxHome(d, a.user.value), 0700, kVmail});
  }
  // Dovecot notices the change by the file's time in whole seconds.
  p.files.push_back(passwdFileSpec(next, d, entries, true));
  return p;
}

Result<Plan> planRemoveUser(const Observed& host, const RemoveUserArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const Layout& l = host.layout;
  const std::string address = addressOf(a.user.value, d);
  auto mailboxes = host.mailboxes;
  if (!mailboxes[d].erase(address)) return Error(fmt::format("mailbox {} not found", address), ErrorKind::NotFound);
  Observed next = host;
  next.quotas[d].erase(address);
  // Aliases of the domain stop pointing at it; one left without a destination goes.
  if (auto it = next.aliases.find(d); it != next.aliases.end()) {
    for (auto& [source, dests] : it->second) std::erase(dests, address);
    std::erase_if(it->second, [](const auto& e) { return e.second.empty(); });
  }
  Plan p;
  addBase(p, next, next.domains, mailboxes);
  p.files.push_back(passwdFileSpec(next, d, mailboxes[d], true));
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
  p.files.push_back(passwdFileSpec(next, d, it->second, true));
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
  addBase(p, next, next.domains, next.mailboxes);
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
  addBase(p, next, next.domains, next.mailboxes);
  return p;
}

// The lines with a hash (checked by the caller: new, not repeated) become mailboxes at once.
Result<Plan> planImport(const Observed& host, const ImportArgs& a) {
  const std::string& d = a.domain.value;
  if (auto st = requireDomain(host, d); !st) return st.error();
  const Layout& l = host.layout;
  auto mailboxes = host.mailboxes;
  auto& entries = mailboxes[d];
  Observed next = host;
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
  addBase(p, next, next.domains, mailboxes);
  p.dirs.push_back({l.domainMail(d), 0750, kVmail});
  for (const auto& u : users) p.dirs.push_back({l.mailboxHome(d, u), 0700, kVmail});
  p.files.push_back(passwdFileSpec(next, d, entries, true));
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
  addBase(p, host, host.domains, host.mailboxes, &relays);
  if (!a.domain) p.postconf.emplace_back("relayhost", relays.host.endpoint);
  return p;
}

Result<Plan> planCertificate(const Observed& host, const CertificateArgs& a) {
  if (auto st = requireDomain(host, a.domain.value); !st) return st.error();
  const Layout& l = host.layout;
  Plan p;
  addBase(p, host, host.domains, host.mailboxes);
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
    Plan p;
    addBase(p, host, host.domains, host.mailboxes);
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
