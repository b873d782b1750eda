#pragma once
// Every host path the agent reads or writes, in one value. The host's own layout is the default;
// tests put the same tree under a temporary root, so the planner is tried without root.

#include <string>

namespace drovanel::agent {

struct Layout {
  // Prefixed to every path below ("" on the host).
  std::string root;

  std::string panelConfig;
  std::string lockFile;
  std::string postfixConfigDir;  // main.cf and master.cf
  std::string postfixDir;        // the agent's own lookup tables
  // The flat maps and passwd-files the agent kept before the database: read once to move a
  // host's rows in (and from snapshots of that time).
  std::string domainsMap;
  std::string mailboxesMap;
  std::string senderLoginMap;
  std::string senderRelayMap;
  std::string relayPasswordMap;
  std::string relayTlsMap;
  std::string sniMap;
  std::string aliasesDir;       // one file per mail domain: its aliases ("source dest,dest")
  std::string aliasDomainsMap;  // alias domain to the mail domain it delivers to
  std::string virtualAliasMap;  // what Postfix read before the database
  std::string srsMap;           // lets the SRS addresses under the server's name in
  std::string postsrsdDefaults;
  std::string postsrsdSecret;
  std::string quotaWarningScript;
  std::string postfixPrivate;  // Dovecot's sockets inside Postfix's chroot
  std::string postfixQueue;
  std::string dovecotConf;
  std::string dovecotPasswdDir;
  std::string dovecotRemovedDir;
  std::string dovecotDh;
  std::string opendkimConf;
  std::string opendkimDir;
  std::string keyTable;
  std::string signingTable;
  std::string dkimKeysDir;
  // The filter: rspamd's local configuration, the agent's own files for it, Dovecot's sieve.
  std::string rspamdDir;
  std::string rspamdLocalDir;
  std::string rspamdOverrideDir;
  std::string filterDir;
  std::string filterState;
  std::string controllerAuth;
  std::string filterSendersMap;
  std::string junkMap;
  std::string sendLimitMap;
  std::string antivirusState;  // "on" or "off": the administrator's choice of virus scanning
  std::string clamavDbDir;
  std::string sieveDir;
  std::string sieveBinDir;
  std::string tlsDir;
  std::string defaultCert;
  std::string defaultKey;
  std::string letsencryptDir;
  std::string letsencryptLive;
  std::string renewalHooksDir;
  std::string renewalDeployDir;
  std::string renewalHook;
  std::string vmail;
  std::string removed;
  std::string postfixLog;
  std::string dovecotLog;
  std::string mailLog;
  // The mail stack's lookups (domains, mailboxes, aliases) live in a database of the agent's own;
  // Postfix and Dovecot read it through the files below, with an account that may only read.
  std::string mysqlSocket;
  std::string sqlMapsDir;      // Postfix's mysql: tables
  std::string dovecotSqlConf;  // Dovecot's passdb and userdb
  std::string mailStateDir;    // the rows as flat files, written for backups
  std::string mailDatabase = "drovanel_mail";
  std::string mailReader = "drovanel_mail_read";

  std::string dkimSelector = "mail";
  int milterPort = 11332;
  int controllerPort = 11334;

  // The tree below root ("" for the host's own paths).
  static Layout under(const std::string& root);

  std::string passwdFile(const std::string& domain) const;
  // A snapshot's copy of the rows: the same formats the agent's files had before the database.
  std::string exportedPasswd(const std::string& domain) const;
  std::string exportedAliases(const std::string& domain) const;
  std::string exportedDomains() const;
  std::string exportedAliasDomains() const;
  std::string sqlMap(const std::string& name) const;
  std::string aliasesFile(const std::string& domain) const;
  std::string dkimKeyDir(const std::string& domain) const;
  std::string dkimKeyFile(const std::string& domain) const;
  std::string domainMail(const std::string& domain) const;
  std::string mailboxHome(const std::string& domain, const std::string& user) const;
};

// The host's paths.
const Layout& hostLayout();

}  // namespace drovanel::agent
