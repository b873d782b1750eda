#pragma once
// The planning half of the agent: what the mail stack's configuration should be, computed as
// plain data from the agent's inputs. Nothing here touches the host, so all of it is tested
// without root.

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "layout.hpp"

namespace drovanel::agent {


// Packages setupServer installs.
const std::vector<std::string>& mailPackages();

// A certificate chosen for one host name (Postfix SNI map, Dovecot local_name).
struct NamedCertificate {
  std::string hostName;
  std::string certFile;
  std::string keyFile;
};

struct TlsChoice {
  std::string defaultCert;
  std::string defaultKey;
  std::vector<NamedCertificate> named;
};

// main.cf settings of the base configuration, in the order they are applied.
std::vector<std::pair<std::string, std::string>> postfixMainSettings(const Layout& layout, const std::string& hostName,
                                                                     const TlsChoice& tls);
// master.cf services (postconf -M) and their parameters (postconf -P).
std::vector<std::string> postfixMasterServices();
std::vector<std::string> postfixMasterParameters();

struct DovecotInputs {
  std::string hostName;
  std::string quotaWarningScript;  // empty: no quota warnings
  unsigned vmailUid = 0;
  unsigned vmailGid = 0;
  std::string dhFile;  // empty when the system has none
  TlsChoice tls;
};
std::string dovecotConfig(const Layout& layout, const DovecotInputs& in);

// Flat "key value" map files: parse and print (sorted, one entry a line).
std::map<std::string, std::string> parseMap(const std::string& text);
std::string printMap(const std::map<std::string, std::string>& entries);

std::string sniMap(const std::vector<NamedCertificate>& named);

// Dovecot passwd-file: "address:{SCHEME}hash::::::" lines, address to hash; a mailbox with a
// quota carries it in the extra fields ("userdb_quota_rule=*:storage=<n>M").
std::map<std::string, std::string> parsePasswd(const std::string& text);
std::map<std::string, std::uint64_t> parsePasswdQuotas(const std::string& text);  // address to MiB
std::string printPasswd(const std::map<std::string, std::string>& entries,
                        const std::map<std::string, std::uint64_t>& quotasMb = {});

// A domain's alias file ("source dest,dest" lines; "@" is the catch-all).
std::map<std::string, std::vector<std::string>> parseAliases(const std::string& text);
std::string printAliases(const std::map<std::string, std::vector<std::string>>& aliases);

// postsrsd's settings: SRS addresses under the host's name; mail from the hosted domains (and
// their alias domains) keeps its sender.
std::string postsrsdDefaults(const std::string& hostName, const std::vector<std::string>& excludedDomains);

// A regexp table that accepts the SRS addresses under the server's name (replies and bounces to
// forwarded mail); Postfix's cleanup turns them back into the original sender through postsrsd
// before the alias lookup.
std::string srsAcceptMap(const std::string& hostName);

// Run by Dovecot (as vmail) when a mailbox crosses a warning level: delivers a note to the owner.
std::string quotaWarningScript(const std::string& hostName);

// Outbound relays: the host's (Postfix relayhost) and one per mail domain, used only by mail whose
// envelope sender is of that domain (sender_dependent_relayhost_maps keyed "@domain").
struct Relay {
  std::string endpoint;  // "[host]:port"; empty: none
  std::string user;      // empty: the relay trusts this host's address
  std::string password;
  bool operator==(const Relay&) const = default;
};
struct RelaySettings {
  Relay host;
  std::map<std::string, Relay> domains;
  bool operator==(const RelaySettings&) const = default;
};
// Read back from main.cf's relayhost and the agent's two relay maps.
RelaySettings parseRelaySettings(const std::string& relayhost, const std::string& senderRelayMapText,
                                 const std::string& passwordMapText);
// "@domain [host]:port" lines.
std::string senderRelayMap(const RelaySettings& r);
// SASL logins: a domain's keyed "@domain" (looked up by sender first), the host relay's keyed by
// its endpoint.
std::string relayPasswordMap(const RelaySettings& r);
// TLS required towards every relay.
std::string relayTlsMap(const RelaySettings& r);
// The relayhost value in main.cf text ("" when unset).
std::string mainCfRelayhost(const std::string& mainCf);

// The DNS TXT value of a domain's DKIM key.
std::string dkimRecordValue(const std::string& publicKeyBase64);

struct TestMessage {
  std::string from;
  std::string to;
  std::string replyTo;  // may be empty
  std::string subject;
  std::string body;
  std::time_t date = 0;
  std::string messageId;  // without the angle brackets
};
// An RFC 5322 message with CRLF line ends: UTF-8 subject as an encoded word, body in base64.
std::string buildTestMessage(const TestMessage& m);
// The subject as it goes into the header: as it is when plain ASCII, else RFC 2047 words.
std::string encodeHeaderText(const std::string& text);
// "Tue, 15 Dec 2026 06:57:00 +0000"
std::string rfc5322Date(std::time_t t);

}  // namespace drovanel::agent
