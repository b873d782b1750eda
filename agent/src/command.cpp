#include "command.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/names.hpp"

namespace drovanel::agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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

template <class T>
bool failed(const std::variant<T, UsageError>& v, UsageError& out) {
  if (auto* e = std::get_if<UsageError>(&v)) {
    out = *e;
    return true;
  }
  return false;
}

}  // namespace

std::variant<Command, UsageError> parseCommand(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return UsageError{"command is not a JSON object"};
  Command cmd;
  auto fn = doc.find("fn");
  if (fn == doc.end() || !fn->is_string()) return UsageError{"command has no function name (fn)"};
  cmd.fn = fn->get<std::string>();
  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_array()) return UsageError{"command arguments (args) are not an array"};
    for (const auto& a : *args) {
      if (!a.is_string()) return UsageError{"command arguments (args) must all be strings"};
      cmd.args.push_back(a.get<std::string>());
    }
  }
  auto local = doc.find("local");
  if (local != doc.end() && !local->is_null()) {
    if (!local->is_boolean()) return UsageError{"command flag local is not a boolean"};
    cmd.local = local->get<bool>();
  }
  return cmd;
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

const std::vector<FunctionInfo>& functionTable() {
  static const std::vector<FunctionInfo> table = {
      {"setupServer", 0},
      {"setupEmailServer", 2},
      {"setupEmailServerMultidomain", 2},
      {"removeEmailServer", 2},
      {"createCertificate", 3},
      {"getCertificates", 2},
      {"listUsers", 1},
      {"addUser", 3},
      {"changePassword", 3},
      {"setupOutboundRelay", 3},
      {"healthcheck", 0},
      {"downloadLogs", 0},
      {"sendTest", 5},
      {"getDkimRecord", 1},
  };
  return table;
}

bool isReadOnly(std::string_view fn) {
  return fn == "listUsers" || fn == "getCertificates" || fn == "getDkimRecord" || fn == "healthcheck" ||
         fn == "downloadLogs";
}

std::variant<std::monostate, UsageError> validateCommand(const Command& cmd) {
  const auto& table = functionTable();
  auto it = std::find_if(table.begin(), table.end(), [&](const FunctionInfo& f) { return f.name == cmd.fn; });
  if (it == table.end()) return UsageError{fmt::format("unknown function {}", shown(cmd.fn))};
  if (cmd.args.size() != it->argc) {
    return UsageError{fmt::format("{} takes {} argument{}, got {}", cmd.fn, it->argc, it->argc == 1 ? "" : "s", cmd.args.size())};
  }
  const auto& a = cmd.args;
  UsageError e;
  const std::string& fn = cmd.fn;
  if (fn == "setupEmailServer" || fn == "setupEmailServerMultidomain" || fn == "removeEmailServer" ||
      fn == "getCertificates" || fn == "createCertificate") {
    if (failed(parseDomain(a[0]), e) || failed(parseSubdomain(a[1]), e)) return e;
    if (fn == "createCertificate" && failed(parseEmail(a[2], "e-mail"), e)) return e;
  } else if (fn == "listUsers" || fn == "getDkimRecord") {
    if (failed(parseDomain(a[0]), e)) return e;
  } else if (fn == "addUser" || fn == "changePassword") {
    if (failed(parseDomain(a[0]), e) || failed(parseMailbox(a[1]), e) || failed(parseBase64Password(a[2]), e)) return e;
  } else if (fn == "setupOutboundRelay") {
    if (failed(parseRelayEndpoint(a[0]), e)) return e;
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
  } else if (fn == "sendTest") {
    if (failed(parseEmail(a[0], "sender"), e) || failed(parseEmail(a[1], "recipient"), e) ||
        failed(parseHeaderText(a[2], "subject"), e)) {
      return e;
    }
    if (a[3].find('\0') != std::string::npos) return UsageError{"body holds a NUL byte"};
    if (a[3].size() > 1024 * 1024) return UsageError{"body is longer than 1 MiB"};
    if (!a[4].empty() && failed(parseEmail(a[4], "reply-to"), e)) return e;
  }
  return std::monostate{};
}

}  // namespace drovanel::agent
