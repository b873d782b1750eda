/*
 * Builds every path the agent uses from one root prefix. Layout::under fills each field by joining
 * a fixed relative path onto the root, or onto a directory field assigned above it. The per-domain
 * methods join a domain, and for mailboxes a user name, onto those fields. hostLayout is the
 * layout under the empty root, so its paths are the host's absolute paths. A nonempty root, such
 * as a sandbox directory, moves every path beneath it together.
 */
#include "layout.hpp"

namespace drovanel::agent {

// The root is prefixed as given. Example: root "/tmp/box" gives panelConfig
// "/tmp/box/etc/drovanel-email/config", and a root ending in '/' doubles the slash. Derived fields
// read fields set earlier, so postfixDir must be assigned before domainsMap and the other maps
// under it.
Layout Layout::under(const std::string& root) {
  Layout l;
  l.root = root;
  l.panelConfig = root + "/etc/drovanel-email/config";
  l.lockFile = root + "/run/lock/drovanel-agent.lock";
  l.postfixConfigDir = root + "/etc/postfix";
  l.postfixDir = l.postfixConfigDir + "/drovanel";
  l.domainsMap = l.postfixDir + "/domains";
  l.mailboxesMap = l.postfixDir + "/mailboxes";
  l.senderLoginMap = l.postfixDir + "/senders";
  l.senderRelayMap = l.postfixDir + "/sender_relay";
  l.relayPasswordMap = l.postfixDir + "/relay_passwd";
  l.relayTlsMap = l.postfixDir + "/relay_tls";
  l.sniMap = l.postfixDir + "/sni";
  l.aliasesDir = l.postfixDir + "/aliases";
  l.aliasDomainsMap = l.postfixDir + "/alias_domains";
  l.virtualAliasMap = l.postfixDir + "/virtual";
  l.srsMap = l.postfixDir + "/srs.regexp";
  l.postsrsdDefaults = root + "/etc/default/postsrsd";
  l.postsrsdSecret = root + "/etc/postsrsd.secret";
  l.quotaWarningScript = root + "/etc/dovecot/drovanel-quota-warning";
  l.postfixQueue = root + "/var/spool/postfix";
  l.postfixPrivate = l.postfixQueue + "/private";
  l.dovecotConf = root + "/etc/dovecot/dovecot.conf";
  l.dovecotPasswdDir = root + "/etc/dovecot/drovanel";
  l.dovecotRemovedDir = l.dovecotPasswdDir + "/removed";
  l.dovecotDh = root + "/usr/share/dovecot/dh.pem";
  l.opendkimConf = root + "/etc/opendkim.conf";
  l.opendkimDir = root + "/etc/opendkim";
  l.keyTable = l.opendkimDir + "/key.table";
  l.signingTable = l.opendkimDir + "/signing.table";
  l.dkimKeysDir = l.opendkimDir + "/keys";
  l.rspamdDir = root + "/etc/rspamd";
  l.rspamdLocalDir = l.rspamdDir + "/local.d";
  l.rspamdOverrideDir = l.rspamdDir + "/override.d";
  l.filterDir = l.rspamdDir + "/drovanel";
  l.filterState = l.filterDir + "/domains.json";
  l.controllerAuth = l.filterDir + "/controller-auth";
  l.filterSendersMap = l.filterDir + "/senders.map";
  l.junkMap = l.filterDir + "/junk.map";
  l.sendLimitMap = l.filterDir + "/send_limit.map";
  l.antivirusState = l.filterDir + "/antivirus";
  l.clamavDbDir = root + "/var/lib/clamav";
  l.sieveDir = root + "/etc/dovecot/sieve";
  l.sieveBinDir = l.sieveDir + "/bin";
  l.tlsDir = root + "/etc/ssl/drovanel";
  l.defaultCert = l.tlsDir + "/mail.crt";
  l.defaultKey = l.tlsDir + "/mail.key";
  l.letsencryptDir = root + "/etc/letsencrypt";
  l.letsencryptLive = l.letsencryptDir + "/live";
  l.renewalHooksDir = l.letsencryptDir + "/renewal-hooks";
  l.renewalDeployDir = l.renewalHooksDir + "/deploy";
  l.renewalHook = l.renewalDeployDir + "/drovanel-mail";
  l.vmail = root + "/var/vmail";
  l.removed = l.vmail + "/.removed";
  l.postfixLog = root + "/var/log/postfix.log";
  l.dovecotLog = root + "/var/log/dovecot.log";
  l.mailLog = root + "/var/log/mail.log";
  l.mysqlSocket = root + "/run/mysqld/mysqld.sock";
  l.sqlMapsDir = l.postfixDir + "/sql";
  l.dovecotSqlConf = root + "/etc/dovecot/drovanel-sql.conf.ext";
  l.mailStateDir = root + "/var/lib/drovanel-agent/mailstack";
  return l;
}

const Layout& hostLayout() {
  // Built on first call and returned as the same reference afterwards.
  static const Layout layout = Layout::under("");
  return layout;
}

// The domain is joined as given, with no check. Example: "example.org" gives dovecotPasswdDir +
// "/example.org.passwd".
std::string Layout::passwdFile(const std::string& domain) const { return dovecotPasswdDir + "/" + domain + ".passwd"; }
std::string Layout::exportedPasswd(const std::string& domain) const { return mailStateDir + "/" + domain + ".passwd"; }
// Exported aliases go in an "aliases" subdirectory of mailStateDir, while exported passwd files
// sit directly in it.
std::string Layout::exportedAliases(const std::string& domain) const { return mailStateDir + "/aliases/" + domain; }
std::string Layout::exportedDomains() const { return mailStateDir + "/domains"; }
std::string Layout::exportedAliasDomains() const { return mailStateDir + "/alias_domains"; }
std::string Layout::sqlMap(const std::string& name) const { return sqlMapsDir + "/" + name + ".cf"; }
std::string Layout::aliasesFile(const std::string& domain) const { return aliasesDir + "/" + domain; }
std::string Layout::dkimKeyDir(const std::string& domain) const { return dkimKeysDir + "/" + domain; }
// The file name comes from dkimSelector, a field under() does not assign. Example: "example.org"
// gives "<dkimKeysDir>/example.org/<selector>.private".
std::string Layout::dkimKeyFile(const std::string& domain) const { return dkimKeyDir(domain) + "/" + dkimSelector + ".private"; }
std::string Layout::domainMail(const std::string& domain) const { return vmail + "/" + domain; }
// Under the host layout, "example.org" and "alice" give "/var/vmail/example.org/alice".
std::string Layout::mailboxHome(const std::string& domain, const std::string& user) const {
  return domainMail(domain) + "/" + user;
}

}  // namespace drovanel::agent
