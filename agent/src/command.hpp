#pragma once
// The one command the agent reads on standard input, and the typed arguments each function takes.
// Everything from the command is checked here, before any function runs: a function never sees a
// raw string it has not parsed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/contract.hpp"
#include "contract/operations.hpp"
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
  std::uint64_t quotaMb = 0;  // addUser only; 0: no quota
};
struct RemoveUserArgs {
  DomainName domain;
  MailboxName user;
};
struct QuotaArgs {
  DomainName domain;
  MailboxName user;
  std::uint64_t quotaMb = 0;
};
// A domain's aliases: local part, or "@" for the catch-all, to its destination addresses.
using AliasSet = std::map<std::string, std::vector<std::string>>;
struct AliasesArgs {
  DomainName domain;
  AliasSet aliases;
};
struct DomainAliasesArgs {
  DomainName domain;
  std::vector<std::string> aliasDomains;  // valid, lower-cased, without repeats
};
// One line of an import: the mailbox it adds, or what is wrong with it.
struct ImportLine {
  std::size_t number = 0;  // 1 for the first line of the file
  std::optional<MailboxName> user;
  Password password;
  std::uint64_t quotaMb = 0;
  std::string error;  // set when user is empty
};
struct ImportArgs {
  DomainName domain;
  std::vector<ImportLine> lines;  // blank lines left out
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
struct QueueArgs {  // queueAction
  contract::QueueRequest request;
};
struct ServiceArgs {  // restartService: one of contract::mailServices()
  std::string name;
};

// A quota in MiB: decimal digits only, 0 meaning none.
std::variant<std::uint64_t, UsageError> parseQuotaMb(std::string_view s);
// A password given in the clear (an import line): the same rules as a decoded one.
std::variant<Password, UsageError> parsePlainPassword(std::string_view p);
// [{"source": "sales" | "@", "destinations": ["a@b.test", ...]}, ...]
std::variant<AliasSet, UsageError> parseAliasesJson(std::string_view json);
// ["alias.test", ...]
std::variant<std::vector<std::string>, UsageError> parseDomainListJson(std::string_view json);
// "username,password[,quota_mb]" lines; a field may be double-quoted ("" inside is one quote).
std::vector<ImportLine> parseImportCsv(std::string_view csv);

// backupConfigure: the repository and what opens it.
struct BackupConfigArgs {
  std::string repository;
  Password password;
  std::string s3KeyId;   // S3-compatible storage only
  std::string s3Secret;  // decoded from base64
};
// backupRun: how many daily, weekly and monthly snapshots the retention keeps.
struct BackupRunArgs {
  int keepDaily = 0;
  int keepWeekly = 0;
  int keepMonthly = 0;
};
// backupRestore: a snapshot and what of it comes back.
struct BackupRestoreArgs {
  std::string snapshot;  // an id or "latest"
  std::string scope;     // "mailbox", "domain" or "all"
  std::optional<DomainName> domain;  // mailbox and domain scopes
  std::optional<MailboxName> user;   // mailbox scope
};

struct FilterSettingsArgs {  // setFilterSettings: the settings given; the others stay as they are
  DomainName domain;
  std::optional<double> addHeader;
  std::optional<double> junk;
  std::optional<double> reject;
  std::optional<bool> greylist;
  std::optional<int> sendLimit;
};
struct AntivirusArgs {  // setAntivirus
  bool on = false;
};
using Args = std::variant<NoArgs, DomainArgs, CertificateArgs, DomainOnlyArgs, MailboxArgs, RelayArgs, SendTestArgs,
                          OptionalDomainArgs, QueueArgs, ServiceArgs, RemoveUserArgs, QuotaArgs, AliasesArgs,
                          DomainAliasesArgs, ImportArgs, BackupConfigArgs, BackupRunArgs, BackupRestoreArgs,
                          FilterSettingsArgs, AntivirusArgs>;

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
std::variant<Args, UsageError> parseRemoveUserArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseQuotaArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseAliasesArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseDomainAliasesArgs(const std::vector<std::string>& a);
std::variant<Args, UsageError> parseImportArgs(const std::vector<std::string>& a);  // csv in base64
// repository, password (base64)[, S3 key id, S3 secret (base64)]
std::variant<Args, UsageError> parseBackupConfigArgs(const std::vector<std::string>& a);
// [keep daily, keep weekly, keep monthly]
std::variant<Args, UsageError> parseBackupRunArgs(const std::vector<std::string>& a);
// snapshot, scope, target (user@domain, domain, or empty for all)
std::variant<Args, UsageError> parseBackupRestoreArgs(const std::vector<std::string>& a);

}  // namespace drovanel::agent
