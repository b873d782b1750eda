#include "command.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/names.hpp"

namespace drovanel::agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Arguments are shown in error lines only when they are names; quoting keeps odd bytes visible.
std::string shown(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s.substr(0, 80)) {
    if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (s.size() > 80) out += "...";
  return out + "\"";
}


std::variant<Command, UsageError> parseCommand(std::string_view json) {
  auto cmd = contract::parseCommand(json);
  if (!cmd) return UsageError{cmd.error().message()};
  return std::move(*cmd);
}

std::variant<DomainName, UsageError> parseDomain(std::string_view s) {
  if (!platform::isValidDomainName(s)) return UsageError{fmt::format("invalid domain {}", shown(s))};
  return DomainName{lower(s)};
}

std::variant<SubdomainName, UsageError> parseSubdomain(std::string_view s) {
  if (!platform::isValidHostName(s) || s.size() > 63 * 2) {
    return UsageError{fmt::format("invalid subdomain {}", shown(s))};
  }
  return SubdomainName{lower(s)};
}

std::variant<MailboxName, UsageError> parseMailbox(std::string_view s) {
  if (!platform::isValidLocalPart(s)) return UsageError{fmt::format("invalid mailbox name {}", shown(s))};
  return MailboxName{lower(s)};
}

std::variant<EmailAddress, UsageError> parseEmail(std::string_view s, std::string_view what) {
  if (!platform::isValidEmailAddress(s)) return UsageError{fmt::format("invalid {} address {}", what, shown(s))};
  std::size_t at = s.rfind('@');
  return EmailAddress{std::string(s.substr(0, at)) + "@" + lower(s.substr(at + 1))};
}

std::variant<RelayEndpoint, UsageError> parseRelayEndpoint(std::string_view s) {
  if (s.empty()) return RelayEndpoint{};
  if (!platform::isValidRelayEndpoint(s)) return UsageError{fmt::format("invalid relay endpoint {}", shown(s))};
  // "[host]" and "[host]:port" are Postfix's own form (no MX lookup) and are kept; a bare host
  // is a smarthost too, so it gets the brackets and, without a port, the submission port.
  if (s.front() == '[') return RelayEndpoint{std::string(s)};
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return RelayEndpoint{fmt::format("[{}]:587", lower(s))};
  return RelayEndpoint{fmt::format("[{}]:{}", lower(s.substr(0, colon)), s.substr(colon + 1))};
}

std::variant<Password, UsageError> parseBase64Password(std::string_view s) {
  auto decoded = crypto::base64Decode(s);
  if (!decoded) return UsageError{"password is not valid base64"};
  const std::string& p = *decoded;
  if (p.empty()) return UsageError{"password is empty"};
  if (p.size() > 256) return UsageError{"password is longer than 256 bytes"};
  if (std::any_of(p.begin(), p.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; })) {
    return UsageError{"password holds a NUL byte or a line break"};
  }
  return Password{p};
}

std::variant<HeaderText, UsageError> parseHeaderText(std::string_view s, std::string_view what) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return UsageError{fmt::format("{} holds a line break", what)};
  if (s.find('\0') != std::string_view::npos) return UsageError{fmt::format("{} holds a NUL byte", what)};
  if (s.size() > 998) return UsageError{fmt::format("{} is longer than 998 bytes", what)};
  return HeaderText{std::string(s)};
}

#define PARSE(var, expr)                                 \
  auto var##_ = (expr);                                  \
  if (auto* e = std::get_if<UsageError>(&var##_)) return *e; \
  auto var = std::get<0>(std::move(var##_))

std::variant<Args, UsageError> parseNoArgs(const std::vector<std::string>&) { return NoArgs{}; }

std::variant<Args, UsageError> parseDomainArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(sub, parseSubdomain(a[1]));
  return DomainArgs{domain, sub};
}

std::variant<Args, UsageError> parseCertificateArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(sub, parseSubdomain(a[1]));
  PARSE(email, parseEmail(a[2], "e-mail"));
  return CertificateArgs{domain, sub, email};
}

std::variant<Args, UsageError> parseDomainOnlyArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  return DomainOnlyArgs{domain};
}

std::variant<Args, UsageError> parseMailboxArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(user, parseMailbox(a[1]));
  PARSE(password, parseBase64Password(a[2]));
  return MailboxArgs{domain, user, password};
}

namespace {
std::variant<RelayArgs, UsageError> parseRelay(const std::string& endpointText, const std::string& user,
                                               const std::string& password) {
  const std::vector<std::string> a{endpointText, user, password};
  PARSE(endpoint, parseRelayEndpoint(a[0]));
  // A relay that trusts this host's address needs no login: user and password both empty.
  if (!a[0].empty() && !(a[1].empty() && a[2].empty())) {
    // The relay's user and password go into a Postfix map line "relayhost user:password".
    if (a[1].empty() || a[1].find_first_of(": \t\r\n") != std::string::npos || a[1].size() > 256) {
      return UsageError{"relay user name must be non-empty, without blanks or colons"};
    }
    if (a[2].empty() || a[2].find_first_of(std::string("\r\n\0", 3)) != std::string::npos || a[2].size() > 256) {
      return UsageError{"relay password must be non-empty, on one line"};
    }
  }
  return RelayArgs{std::nullopt, endpoint, a[1], a[2]};
}
}  // namespace

std::variant<Args, UsageError> parseRelayArgs(const std::vector<std::string>& a) {
  auto r = parseRelay(a[0], a[1], a[2]);
  if (auto* e = std::get_if<UsageError>(&r)) return *e;
  return std::get<RelayArgs>(std::move(r));
}

std::variant<Args, UsageError> parseDomainRelayArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  auto r = parseRelay(a[1], a[2], a[3]);
  if (auto* e = std::get_if<UsageError>(&r)) return *e;
  auto relay = std::get<RelayArgs>(std::move(r));
  relay.domain = domain;
  return relay;
}

std::variant<Args, UsageError> parseOptionalDomainArgs(const std::vector<std::string>& a) {
  if (a.empty()) return OptionalDomainArgs{};
  PARSE(domain, parseDomain(a[0]));
  return OptionalDomainArgs{domain};
}

std::variant<Args, UsageError> parseSendTestArgs(const std::vector<std::string>& a) {
  PARSE(from, parseEmail(a[0], "sender"));
  PARSE(to, parseEmail(a[1], "recipient"));
  PARSE(subject, parseHeaderText(a[2], "subject"));
  if (a[3].find('\0') != std::string::npos) return UsageError{"body holds a NUL byte"};
  if (a[3].size() > 1024 * 1024) return UsageError{"body is longer than 1 MiB"};
  std::string replyTo;
  if (!a[4].empty()) {
    PARSE(reply, parseEmail(a[4], "reply-to"));
    replyTo = reply.value;
  }
  return SendTestArgs{from, to, subject, a[3], replyTo};
}

#undef PARSE

}  // namespace drovanel::agent
