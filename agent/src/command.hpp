#pragma once
// The one command the agent reads on standard input, and the typed arguments each function takes.
// Everything from the command is checked here, before any function runs: a function never sees a
// raw string it has not parsed.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace drovanel::agent {

// A bad command: unknown function, wrong argument count, invalid argument. The agent exits 2.
struct UsageError {
  std::string message;
};

struct Command {
  std::string fn;
  std::vector<std::string> args;
  bool local = false;
};

// Parses {"fn":...,"args":[...],"local":true} exactly as the panel encodes it.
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

// The functions and their argument counts.
struct FunctionInfo {
  std::string_view name;
  std::size_t argc;
};
const std::vector<FunctionInfo>& functionTable();

// Functions that change nothing on the host.
bool isReadOnly(std::string_view fn);

// Checks the function name, the argument count and every argument of the command; the first
// problem found is returned.
std::variant<std::monostate, UsageError> validateCommand(const Command& cmd);

}  // namespace drovanel::agent
