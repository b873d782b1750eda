/*
 * Turns the command read on standard input, and each of its string arguments, into the typed
 * values of command.hpp or into a UsageError whose message goes back to the panel. The scalar
 * parsers (domain, mailbox, address, password, quota, relay, JSON lists) validate through the
 * platform helpers and lower-case names. The per-function parsers chain them with the PARSE macro,
 * which returns the first failure, so arguments are checked in order and only the first bad one is
 * reported. Import CSV is the exception: each line carries its own error and the command as a
 * whole still parses.
 */
#include "command.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/names.hpp"

namespace drovanel::agent {

namespace {

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 0x7f from reaching
// std::tolower as negative values, which it does not accept.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Arguments are shown in error lines only when they are names; quoting keeps odd bytes visible.
std::string shown(std::string_view s) {
  std::string out = "\"";
  // Only the first 80 bytes are looked at. A quote or backslash gets a backslash in front, control
  // bytes and DEL become \xNN, and every other byte, those above 0x7f too, is copied. Example: a,
  // newline, b comes out as "a\x0ab".
  for (unsigned char c : s.substr(0, 80)) {
    if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  // A 100-byte argument shows its first 80 bytes followed by "...", so the reader can see it was
  // cut.
  if (s.size() > 80) out += "...";
  return out + "\"";
}


std::variant<Command, UsageError> parseCommand(std::string_view json) {
  auto cmd = contract::parseCommand(json);
  // The contract parser's error text is passed on as the usage message.
  if (!cmd) return UsageError{cmd.error().message()};
  return std::move(*cmd);
}

std::variant<DomainName, UsageError> parseDomain(std::string_view s) {
  if (!platform::isValidDomainName(s)) return UsageError{fmt::format("invalid domain {}", shown(s))};
  // Lower-casing happens only after validation, so an error line shows the argument as it was
  // given.
  return DomainName{lower(s)};
}

std::variant<SubdomainName, UsageError> parseSubdomain(std::string_view s) {
  // Never more than 126 bytes, even where the host-name check would allow more.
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
  // An empty string is accepted without validation and means no relay.
  if (s.empty()) return RelayEndpoint{};
  if (!platform::isValidRelayEndpoint(s)) return UsageError{fmt::format("invalid relay endpoint {}", shown(s))};
  // "[host]" and "[host]:port" are Postfix's own form (no MX lookup) and are kept; a bare host
  // is a smarthost too, so it gets the brackets and, without a port, the submission port.
  if (s.front() == '[') return RelayEndpoint{std::string(s)};
  // Examples: "smtp.example.net" becomes "[smtp.example.net]:587", and "Relay.Example.net:2525"
  // becomes "[relay.example.net]:2525". A bracketed endpoint is kept exactly as given, case
  // included.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return RelayEndpoint{fmt::format("[{}]:587", lower(s))};
  return RelayEndpoint{fmt::format("[{}]:{}", lower(s.substr(0, colon)), s.substr(colon + 1))};
}

std::variant<Password, UsageError> parseBase64Password(std::string_view s) {
  // Decoding comes first; the decoded bytes then pass the same checks as a password given in the
  // clear.
  auto decoded = crypto::base64Decode(s);
  if (!decoded) return UsageError{"password is not valid base64"};
  return parsePlainPassword(*decoded);
}

std::variant<Password, UsageError> parsePlainPassword(std::string_view text) {
  const std::string p(text);
  // A password is 1 to 256 bytes with no NUL, CR or LF. The checks run in that order, so an empty
  // password is reported as empty.
  if (p.empty()) return UsageError{"password is empty"};
  if (p.size() > 256) return UsageError{"password is longer than 256 bytes"};
  if (std::any_of(p.begin(), p.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; })) {
    return UsageError{"password holds a NUL byte or a line break"};
  }
  return Password{p};
}

std::variant<HeaderText, UsageError> parseHeaderText(std::string_view s, std::string_view what) {
  // Line breaks are checked first, so a value with one is reported as such even when it is also
  // too long. 998 bytes is the longest line the mail message format allows.
  if (s.find_first_of("\r\n") != std::string_view::npos) return UsageError{fmt::format("{} holds a line break", what)};
  if (s.find('\0') != std::string_view::npos) return UsageError{fmt::format("{} holds a NUL byte", what)};
  if (s.size() > 998) return UsageError{fmt::format("{} is longer than 998 bytes", what)};
  return HeaderText{std::string(s)};
}

// Declares var_ holding the parser's variant and returns its UsageError from the enclosing
// function, converted to that function's variant; otherwise it moves the value out into var. Each
// use needs a name not used by another PARSE in the same scope, since it declares both var_ and
// var.
#define PARSE(var, expr)                                 \
  auto var##_ = (expr);                                  \
  if (auto* e = std::get_if<UsageError>(&var##_)) return *e; \
  auto var = std::get<0>(std::move(var##_))

std::variant<Args, UsageError> parseNoArgs(const std::vector<std::string>&) { return NoArgs{}; }

// Like the other fixed-count parsers, it indexes the vector directly: the caller passes at least
// as many entries as are read here.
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
  // The fourth argument is optional; without it the quota stays 0, meaning no quota.
  std::uint64_t quota = 0;
  if (a.size() > 3) {
    PARSE(q, parseQuotaMb(a[3]));
    quota = q;
  }
  return MailboxArgs{domain, user, password, quota};
}

std::variant<std::uint64_t, UsageError> parseQuotaMb(std::string_view s) {
  // Up to 1 PiB: enough for any mailbox, far from overflowing once turned into bytes.
  constexpr std::uint64_t kMaxQuotaMb = 1ull << 30;
  // One to ten decimal digits, so std::stoull cannot throw or overflow, since ten digits stay
  // below 10^10. Leading zeros pass: "007" is 7.
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return UsageError{fmt::format("invalid quota {}: a whole number of MiB, 0 for none", shown(s))};
  }
  std::uint64_t v = std::stoull(std::string(s));
  // Example: "1073741824" passes as exactly 2^30, and "1073741825" is refused.
  if (v > kMaxQuotaMb) return UsageError{fmt::format("quota {} MiB is larger than {}", v, kMaxQuotaMb)};
  return v;
}

std::variant<AliasSet, UsageError> parseAliasesJson(std::string_view text) {
  constexpr std::size_t kMaxAliases = 10000;
  constexpr std::size_t kMaxDestinations = 100;
  // Parsing runs without exceptions: bad JSON comes back discarded and turns into the usage error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return UsageError{"aliases must be a JSON array of {\"source\", \"destinations\"}"};
  // The limit applies to the array as given, before any of its items is checked.
  if (j.size() > kMaxAliases) return UsageError{fmt::format("more than {} aliases", kMaxAliases)};
  AliasSet out;
  for (const auto& item : j) {
    // An item must have exactly these two keys, so one with an extra key is refused as well.
    if (!item.is_object() || item.size() != 2 || !item.contains("source") || !item.contains("destinations") ||
        !item["source"].is_string() || !item["destinations"].is_array()) {
      return UsageError{"each alias must be {\"source\": string, \"destinations\": [string, ...]}"};
    }
    const std::string source = item["source"].get<std::string>();
    // "@" stands for the catch-all and is kept as it is; any other source goes through
    // parseMailbox and so is lower-cased.
    std::string key = "@";
    if (source != "@") {
      PARSE(local, parseMailbox(source));
      key = local.value;
    }
    // Duplicates are found after lower-casing: "Sales" and "sales" in one list are the same alias
    // and are refused.
    if (out.count(key)) return UsageError{fmt::format("alias {} is given twice", shown(key))};
    const auto& dests = item["destinations"];
    if (dests.empty()) return UsageError{fmt::format("alias {} has no destination", shown(key))};
    // The 100 are counted as given, repeats included.
    if (dests.size() > kMaxDestinations) return UsageError{fmt::format("alias {} has more than {} destinations", shown(key), kMaxDestinations)};
    std::vector<std::string> list;
    for (const auto& d : dests) {
      if (!d.is_string()) return UsageError{fmt::format("a destination of alias {} is not a string", shown(key))};
      PARSE(address, parseEmail(d.get<std::string>(), "destination"));
      std::string value = lower(address.value);
      if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
    }
    // Every key ends up with at least one destination.
    out[key] = std::move(list);
  }
  return out;
}

std::variant<std::vector<std::string>, UsageError> parseDomainListJson(std::string_view text) {
  constexpr std::size_t kMaxDomains = 1000;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return UsageError{"alias domains must be a JSON array of domain names"};
  // The limit counts entries as given, before repeats are dropped.
  if (j.size() > kMaxDomains) return UsageError{fmt::format("more than {} alias domains", kMaxDomains)};
  std::vector<std::string> out;
  for (const auto& item : j) {
    if (!item.is_string()) return UsageError{"alias domains must be a JSON array of domain names"};
    PARSE(domain, parseDomain(item.get<std::string>()));
    if (std::find(out.begin(), out.end(), domain.value) == out.end()) out.push_back(domain.value);
  }
  // Sorting makes the same set of domains always give the same list, whatever order it came in.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// Splits one CSV line into fields; nullopt when a quote is left open or stray text follows one.
std::optional<std::vector<std::string>> csvFields(std::string_view line) {
  // Starts with one empty field, so an empty line yields [""] and "a," yields ["a", ""].
  std::vector<std::string> fields(1);
  std::size_t i = 0;
  bool fieldStart = true;
  while (i < line.size()) {
    char c = line[i];
    // A quote opens a quoted field only at a field's start; anywhere else it is an ordinary
    // character, so a"b stays a"b.
    if (fieldStart && c == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') {
          // A doubled quote inside quotes is one quote: "a""b" gives a"b.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        fields.back() += line[i++];
      }
      // After the closing quote only a comma or the end of the line may follow: "a"x gives
      // nullopt.
      if (i < line.size() && line[i] != ',') return std::nullopt;
      fieldStart = false;
      continue;
    }
    if (c == ',') {
      fields.emplace_back();
      fieldStart = true;
    } else {
      fields.back() += c;
      fieldStart = false;
    }
    ++i;
  }
  return fields;
}
}  // namespace

std::vector<ImportLine> parseImportCsv(std::string_view csv) {
  std::vector<ImportLine> out;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < csv.size()) {
    // Lines are split at LF and a trailing CR is dropped, so CRLF files work; a final newline adds
    // no extra line.
    std::size_t end = csv.find('\n', start);
    if (end == std::string_view::npos) end = csv.size();
    std::string_view line = csv.substr(start, end - start);
    start = end + 1;
    // Every line is counted, blank ones too, so number matches the line in the file even though
    // blank lines are left out.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines of only spaces and tabs are skipped. Fields are not trimmed in any other way.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    ImportLine l;
    l.number = number;
    auto fields = csvFields(line);
    if (!fields) {
      l.error = "a quoted field is not closed";
    } else if (fields->size() < 2 || fields->size() > 3) {
      l.error = "expected username,password[,quota_mb]";
    } else {
      auto user = parseMailbox((*fields)[0]);
      auto password = parsePlainPassword((*fields)[1]);
      std::variant<std::uint64_t, UsageError> quota = std::uint64_t{0};
      if (fields->size() == 3) quota = parseQuotaMb((*fields)[2]);
      // All three fields are parsed, but only the first failure, in the order user, password,
      // quota, becomes the line's error. The values are set only when none of them failed.
      if (auto* e = std::get_if<UsageError>(&user)) l.error = e->message;
      else if (auto* e2 = std::get_if<UsageError>(&password)) l.error = e2->message;
      else if (auto* e3 = std::get_if<UsageError>(&quota)) l.error = e3->message;
      else {
        l.user = std::get<MailboxName>(user);
        l.password = std::get<Password>(std::move(password));
        l.quotaMb = std::get<std::uint64_t>(quota);
      }
    }
    // A bad line is kept with its error instead of failing the whole import.
    out.push_back(std::move(l));
  }
  return out;
}

namespace {
std::variant<RelayArgs, UsageError> parseRelay(const std::string& endpointText, const std::string& user,
                                               const std::string& password) {
  // Login fields are checked only when there is an endpoint and at least one of user and password
  // is given, and then both are required: "bob" with an empty password is refused. With no
  // endpoint, the user and password are passed on unchecked.
  const std::vector<std::string> a{endpointText, user, password};
  // The endpoint is parsed first, so an invalid endpoint is reported before anything about the
  // login.
  PARSE(endpoint, parseRelayEndpoint(a[0]));
  // A relay that trusts this host's address needs no login: user and password both empty.
  if (!a[0].empty() && !(a[1].empty() && a[2].empty())) {
    // The relay's user and password go into a Postfix map line "relayhost user:password".
    if (a[1].empty() || a[1].find_first_of(": \t\r\n") != std::string::npos || a[1].size() > 256) {
      return UsageError{"relay user name must be non-empty, without blanks or colons"};
    }
    // The password may hold colons and blanks, but no NUL, CR or LF. The length-3 std::string is
    // what puts the NUL among the searched characters; a plain literal would end before it.
    if (a[2].empty() || a[2].find_first_of(std::string("\r\n\0", 3)) != std::string::npos || a[2].size() > 256) {
      return UsageError{"relay password must be non-empty, on one line"};
    }
  }
  // The domain is left empty here; parseDomainRelayArgs fills it in for the per-domain form.
  return RelayArgs{std::nullopt, endpoint, a[1], a[2]};
}
}  // namespace

std::variant<Args, UsageError> parseRelayArgs(const std::vector<std::string>& a) {
  auto r = parseRelay(a[0], a[1], a[2]);
  if (auto* e = std::get_if<UsageError>(&r)) return *e;
  return std::get<RelayArgs>(std::move(r));
}

std::variant<Args, UsageError> parseDomainRelayArgs(const std::vector<std::string>& a) {
  // The domain is parsed first, so a bad domain is reported before any relay error.
  PARSE(domain, parseDomain(a[0]));
  auto r = parseRelay(a[1], a[2], a[3]);
  if (auto* e = std::get_if<UsageError>(&r)) return *e;
  auto relay = std::get<RelayArgs>(std::move(r));
  relay.domain = domain;
  return relay;
}

std::variant<Args, UsageError> parseOptionalDomainArgs(const std::vector<std::string>& a) {
  // No argument at all means the whole host.
  if (a.empty()) return OptionalDomainArgs{};
  PARSE(domain, parseDomain(a[0]));
  return OptionalDomainArgs{domain};
}

std::variant<Args, UsageError> parseSendTestArgs(const std::vector<std::string>& a) {
  PARSE(from, parseEmail(a[0], "sender"));
  PARSE(to, parseEmail(a[1], "recipient"));
  PARSE(subject, parseHeaderText(a[2], "subject"));
  // The body may hold line breaks, but no NUL and no more than 1 MiB (1048576 bytes).
  if (a[3].find('\0') != std::string::npos) return UsageError{"body holds a NUL byte"};
  if (a[3].size() > 1024 * 1024) return UsageError{"body is longer than 1 MiB"};
  std::string replyTo;
  // An empty fifth argument means no Reply-To, but the argument must still be there.
  if (!a[4].empty()) {
    PARSE(reply, parseEmail(a[4], "reply-to"));
    replyTo = reply.value;
  }
  return SendTestArgs{from, to, subject, a[3], replyTo};
}

std::variant<Args, UsageError> parseRemoveUserArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(user, parseMailbox(a[1]));
  return RemoveUserArgs{domain, user};
}

std::variant<Args, UsageError> parseQuotaArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(user, parseMailbox(a[1]));
  PARSE(quota, parseQuotaMb(a[2]));
  return QuotaArgs{domain, user, quota};
}

std::variant<Args, UsageError> parseAliasesArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(aliases, parseAliasesJson(a[1]));
  return AliasesArgs{domain, std::move(aliases)};
}

std::variant<Args, UsageError> parseDomainAliasesArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  PARSE(list, parseDomainListJson(a[1]));
  // Both sides are lower-cased by parseDomain, so "Example.com" listed as an alias of
  // "example.com" is still caught.
  if (std::find(list.begin(), list.end(), domain.value) != list.end()) {
    return UsageError{fmt::format("{} cannot be an alias of itself", domain.value)};
  }
  return DomainAliasesArgs{domain, std::move(list)};
}

std::variant<Args, UsageError> parseImportArgs(const std::vector<std::string>& a) {
  PARSE(domain, parseDomain(a[0]));
  // The CSV is decoded before any line is read. A NUL anywhere in it fails the whole command,
  // while a bad line only carries its own error in lines.
  auto csv = crypto::base64Decode(a[1]);
  if (!csv) return UsageError{"the CSV is not valid base64"};
  if (csv->find('\0') != std::string::npos) return UsageError{"the CSV holds a NUL byte"};
  return ImportArgs{domain, parseImportCsv(*csv)};
}

#undef PARSE

}  // namespace drovanel::agent
