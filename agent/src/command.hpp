#pragma once
// The one command the agent reads on standard input, and the typed arguments each function takes.
// Everything from the command is checked here, before any function runs: a function never sees a
// raw string it has not parsed.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/contract.hpp"
#include "platform/error.hpp"

namespace drovanel::agent {

// A bad command: unknown function, wrong argument count, invalid argument. The agent exits 2.
struct UsageError {
  std::string message;
};

// The command as the panel encodes it (contract/contract.hpp).
using Command = contract::Command;

// Parses {"fn":...,"args":[...],"local":true,"check":true}.
std::variant<Command, UsageError> parseCommand(std::string_view json);

// A mail domain, lower-cased ("example.com").
struct DomainName {
  std::string value;
};
// A mailbox name, the part before the @ ("alice").
struct MailboxName {
  std::string value;
};
// The host label or labels in front of the domain ("mail", "mx.eu").
struct SubdomainName {
  std::string value;
};
struct EmailAddress {
  std::string value;
};
// A relay as Postfix's relayhost wants it: "[host]:port".
struct RelayEndpoint {
  std::string relayhost;
};
// A password as the panel sends it (base64 of UTF-8), decoded.
struct Password {
  std::string value;
};
// A one-line header value (subject): no line breaks.
struct HeaderText {
  std::string value;
};

std::variant<DomainName, UsageError> parseDomain(std::string_view s);
std::variant<SubdomainName, UsageError> parseSubdomain(std::string_view s);
std::variant<MailboxName, UsageError> parseMailbox(std::string_view s);
std::variant<EmailAddress, UsageError> parseEmail(std::string_view s, std::string_view what);
// Empty means "no relay".
std::variant<RelayEndpoint, UsageError> parseRelayEndpoint(std::string_view s);
std::variant<Password, UsageError> parseBase64Password(std::string_view s);
std::variant<HeaderText, UsageError> parseHeaderText(std::string_view s, std::string_view what);

// An argument as error lines show it: quoted, odd bytes escaped, at most 80 bytes.
std::string shown(std::string_view s);

// Each function's arguments, parsed once at the door.
struct NoArgs {};
struct DomainArgs {  // setupEmailServer, removeEmailServer, getCertificates
  DomainName domain;
  SubdomainName sub;
};
struct CertificateArgs {
  DomainName domain;
  SubdomainName sub;
  EmailAddress email;
};
struct DomainOnlyArgs {  // listUsers, getDkimRecord
  DomainName domain;
};
struct MailboxArgs {  // addUser, changePassword
  DomainName domain;
  MailboxName user;
  Password password;
};
struct RelayArgs {
  // setupOutboundRelay: only mail from this domain's senders uses the relay; setupDefaultRelay
  // (no domain): the host-wide relay for the rest.
  std::optional<DomainName> domain;
  RelayEndpoint endpoint;  // empty: no relay
  std::string user;        // both empty: the relay trusts this host's address
  std::string password;
};
struct OptionalDomainArgs {  // healthcheck, downloadLogs: one domain's view, or the whole host
  std::optional<DomainName> domain;
};
struct SendTestArgs {
  EmailAddress from;
  EmailAddress to;
  HeaderText subject;
  std::string body;
  std::string replyTo;  // empty: none
};
struct FilterSettingsArgs {  // setFilterSettings: the settings given; the others stay as they are
  DomainName domain;
  std::optional<double> addHeader;
  std::optional<double> junk;
  std::optional<double> reject;
  std::optional<bool> greylist;
  std::optional<int> sendLimit;
};
using Args = std::variant<NoArgs, DomainArgs, CertificateArgs, DomainOnlyArgs, MailboxArgs, RelayArgs, SendTestArgs,
                          OptionalDomainArgs, FilterSettingsArgs>;

// The argument parser of each kind of function.
std::variant<Args, UsageError> parseNoArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseDomainArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseCertificateArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseDomainOnlyArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseMailboxArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseRelayArgs(const std::vector<std::string>& a);        // endpoint, user, password
std::variant<Args, UsageError> parseDomainRelayArgs(const std::vector<std::string>& a);  // domain first
std::variant<Args, UsageError> parseOptionalDomainArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseSendTestArgs(const std::vector<std::string>& a);

}  // namespace drovanel::agent
