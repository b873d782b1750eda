#pragma once
// The planning half of every function that changes the host: from what the host holds now
// (Observed) and the typed command, the state the mail stack should have (Plan). Pure: nothing
// here reads or writes the host, so it is tested on plain values and temporary roots.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "layout.hpp"
#include "filter.hpp"
#include "maildb.hpp"
#include "mailstack.hpp"
#include "platform/error.hpp"

namespace drovanel::agent {

// Owner by name; the applying half looks the ids up.
struct OwnerSpec {
  std::string user = "root";
  std::string group = "root";
  bool operator==(const OwnerSpec&) const = default;
};

struct DirSpec {
  std::string path;
  mode_t mode = 0755;
  OwnerSpec owner;
};

enum class MapIndex { None, Hash, Sni, Sieve };  // a Postfix lookup table and how postmap indexes it; a sieve script sievec compiles

struct FileSpec {
  std::string path;
  std::string content;
  mode_t mode = 0644;
  OwnerSpec owner;
  MapIndex index = MapIndex::None;
  bool onlyIfAbsent = false;  // created when missing, left alone otherwise
  bool settle = false;        // Dovecot must see its change: return only after its second is over
  std::string notify;         // the service that must reload or restart when it changes
};

// A file moved aside (mail of a removed domain is never deleted, only put out of reach).
struct MoveSpec {
  std::string from;
  std::string to;
};

// Keys made on the host when absent: a domain's DKIM key, the self-signed certificate.
// ControllerPassword: the filter controller's password file (keyFile) and rspamd's controller
// section with its hash (certFile), made together.
enum class KeyKind { Dkim, SelfSigned, ControllerPassword };
struct KeySpec {
  KeyKind kind = KeyKind::Dkim;
  std::string keyFile;
  std::string certFile;  // SelfSigned only
  std::string name;      // the domain or host name
  mode_t mode = 0600;
  OwnerSpec owner;
};

// A service of the stack: reloaded (or restarted) once at the end when something it reads
// changed, else started if it is stopped.
struct ServiceSpec {
  std::string name;
  bool restartOnChange = false;  // for a daemon that reads its configuration only at start
  bool reload = false;           // reload even when no planned file changed
};

// A statement on the mail database and the change it stands for (check mode prints that, never
// the statement). Structural ones (tables, the read-only account) run first, each on its own;
// the rows change together in one transaction.
struct SqlStatement {
  std::string text;
  SqlRow params;
  std::string kind = "row";  // "table", "account" or "row"
  std::string target;
  std::string action;
  bool structural = false;
};

struct Plan {
  std::vector<DirSpec> dirs;
  std::vector<MoveSpec> moves;
  // Directories deleted with everything in them, after the moves (a removed domain's DKIM key).
  std::vector<std::string> deletes;
  std::vector<KeySpec> keys;
  std::vector<FileSpec> files;
  std::vector<std::pair<std::string, std::string>> postconf;  // main.cf, notifies postfix
  std::vector<std::string> masterServices;                    // postconf -M
  std::vector<std::string> masterParameters;                  // postconf -P
  std::vector<ServiceSpec> services;
  std::vector<SqlStatement> sql;
  // Start every listed service that is stopped (setupServer). Other functions only reload or
  // start the ones their change concerns: asking each service whether it runs costs a child
  // process per service, most of the time of adding a domain where init scripts answer.
  bool startStopped = false;
};

// The mail database as observe() found it.
struct MailDbState {
  bool reachable = false;    // the agent connected as root
  bool schema = false;       // every table exists
  bool readerWorks = false;  // the read-only account logs in with readerPassword and reads
  std::string readerPassword;  // from Dovecot's file, else made just before planning
};

// What a host set up before the database holds in its files; setupServer imports it.
struct LegacyFiles {
  bool present = false;
  std::set<std::string> domains;
  std::map<std::string, std::map<std::string, std::string>> mailboxes;
  std::map<std::string, std::map<std::string, std::uint64_t>> quotas;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> aliases;
  std::map<std::string, std::string> aliasDomains;
  std::vector<std::string> paths;  // the files and folders that exist, moved aside once imported
};

// What the planner needs to know of the host, read by observe() (or built by a test).
struct Observed {
  Layout layout;
  std::string hostName;
  unsigned vmailUid = 0;
  unsigned vmailGid = 0;
  bool basePresent = false;  // setupServer has run (the agent's Postfix folder and the tables exist)
  MailDbState db;
  LegacyFiles legacy;
  // The mail domains, and the mailboxes (address to hash), quotas and aliases of the domains
  // whose rows were read (the command's own, or all of them where a function needs that).
  std::set<std::string> domains;
  std::map<std::string, std::map<std::string, std::string>> mailboxes;
  std::map<std::string, std::map<std::string, std::uint64_t>> quotas;  // domain: address to MiB
  // Each domain's aliases, for the domains whose alias file exists; alias domain to domain.
  std::map<std::string, AliasSet> aliases;
  std::map<std::string, std::string> aliasDomains;
  std::set<std::string> dkimKeys;          // domains whose key file exists
  RelaySettings relays;                    // the host's relay and the mail domains' own
  std::map<std::string, FilterSettings> filter;  // mail domains' own filter settings
  bool antivirus = false;                  // virus scanning: off until the administrator turns it on
  DnsblSites dnsbl;                        // postscreen's blocklists (the DNSBL_ZONES setting)
  std::string dnsblError;                  // the setting is not valid: nothing changes
  std::vector<NamedCertificate> live;      // certificates under letsencrypt's live folder
  bool dhPresent = false;
  std::set<std::string> existing;          // the paths among those the plan may move that exist
  // Inputs made just before planning: a new password's hash (salted at random) and the time.
  std::string passwordHash;
  std::map<std::string, std::string> passwordHashes;  // importUsers: address to hash
  std::time_t now = 0;
  // A certificate the command just had issued or renewed in place: services reload.
  bool certificateRenewed = false;
  // The renewal hook's reload command.
  std::string reloadCommand;
};

// The certificate a client without a name gets: the server's own name's, else the only one,
// else the self-signed one.
TlsChoice chooseTls(const Layout& layout, const std::string& hostName, const std::vector<NamedCertificate>& live,
                    const std::set<std::string>& domains);

// The row statements that take the mail database from before to after for the given domains
// (their domain row, mailboxes, quotas, aliases and the alias domains pointing to them).
void addRowChanges(Plan& p, const Observed& before, const Observed& after, const std::set<std::string>& domains);

// The plan of a function that changes the host. An error is the function's failure (an unknown
// domain, a mailbox that exists); nothing has been changed then.
Result<Plan> plan(const Observed& host, std::string_view fn, const Args& args);

}  // namespace drovanel::agent
