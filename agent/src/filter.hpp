#pragma once
// The mail filter's part of the stack, as plain data: rspamd (milter for every message: inbound
// scoring, DKIM signing bound to the logged-in sender, the send limit), Redis behind it,
// postscreen in front of port 25, and the Dovecot sieve scripts that file junk and teach the
// filter. Pure, like mailstack.hpp.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout.hpp"

namespace drovanel::agent {

// A mail domain's filter: scores at which a message gets the spam header, is filed into Junk,
// is refused; greylisting of unknown senders; messages a mailbox may send per hour.
struct FilterSettings {
  double addHeader = 5;
  double junk = 6;
  double reject = 15;
  bool greylist = false;
  int sendLimit = 300;
  bool operator==(const FilterSettings&) const = default;
};

// DNS blocklists for postscreen from the DNSBL_ZONES setting the panel's DNS check also reads:
// "zone[=filter][*weight]" entries separated by commas or spaces (Postfix's own notation; a
// missing weight is 1, one of 0 or less allowlists), as the value of postscreen_dnsbl_sites. An
// entry postscreen could not read is an error.
struct DnsblSites {
  std::string sites;  // "" when off
  int threshold = 2;
};
std::optional<DnsblSites> parseDnsblZones(const std::string& setting, std::string* error = nullptr);
inline constexpr const char* kDefaultDnsblZones = "zen.spamhaus.org*2";

// main.cf settings and master.cf lines the filter adds to the base configuration.
std::vector<std::pair<std::string, std::string>> filterPostfixSettings(const Layout& layout, const DnsblSites& dnsbl);
std::vector<std::string> filterMasterServices();

// The filter's files: path to content (each rewritten whole).
std::string rspamdLocalLua(const Layout& layout);
std::string rspamdSettings(const std::map<std::string, FilterSettings>& domains);
std::string rspamdDkimSigning(const Layout& layout);
std::string rspamdControllerConfig(const std::string& passwordHash);
// Local overrides of rspamd's stock modules: file name under local.d to content.
std::vector<std::pair<std::string, std::string>> rspamdLocalFiles(const Layout& layout);
// "domain value" maps the filter's own rules read.
std::string junkMap(const std::map<std::string, FilterSettings>& domains);
std::string sendLimitMap(const std::map<std::string, FilterSettings>& domains);

// Dovecot: the sieve plugins and scripts (junk into Junk, learning on moves into and out of it).
std::string dovecotFilterConfig(const Layout& layout);
std::string junkSieve();
std::string learnSieve(bool spam);
std::string learnProgram(const Layout& layout);

// The per-domain settings the agent keeps (JSON object of domain to settings); unknown or
// unreadable entries take the defaults.
std::map<std::string, FilterSettings> parseFilterState(const std::string& text);
std::string printFilterState(const std::map<std::string, FilterSettings>& domains);

// The controller's password file holds one line "Password: <secret>" (an HTTP header as it is,
// for the learning program); the secret alone, or "" when the text is not such a line.
std::string controllerSecret(const std::string& fileText);

// Where the filter remembers mailboxes that reached their send limit: a Redis list, newest
// first, of "<unix time> <limit> <mailbox>" entries, at most kSendLimitHitsKept of them.
inline constexpr const char* kSendLimitHitsKey = "drovanel_limit_hits";
inline constexpr int kSendLimitHitsKept = 1000;

// Virus scanning: rspamd's antivirus rule (clamd on its local socket, infected mail refused),
// or, when off, no rule at all; and the agent's record of the administrator's choice.
std::string rspamdAntivirus(bool on);
inline constexpr const char* kClamdSocket = "/var/run/clamav/clamd.ctl";
bool parseAntivirusState(const std::string& text);
std::string printAntivirusState(bool on);

}  // namespace drovanel::agent
