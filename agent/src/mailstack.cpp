/*
 * Computes the mail stack's wanted configuration as strings and maps, touching nothing on the
 * host. Postfix main.cf and master.cf settings and Dovecot's whole configuration come from a
 * Layout plus a TLS choice. Flat map files (key value, passwd-file, aliases, relay maps) each have
 * a parse and print pair; printing goes through std::map and so sorts by key. Relay settings are
 * read from main.cf's relayhost and two maps, and written back out as three maps. A test message
 * builder puts together a CRLF message with an encoded subject and a base64 body.
 */
#include "mailstack.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "filter.hpp"
#include "platform/crypto.hpp"

namespace drovanel::agent {

// Built once on the first call; the returned reference stays valid for the rest of the program.
const std::vector<std::string>& mailPackages() {
  static const std::vector<std::string> packages = {
      "postfix", "dovecot-imapd", "dovecot-lmtpd", "mariadb-server", "certbot", "libsasl2-modules", "ca-certificates",
      "rspamd", "redis-server", "dovecot-sieve", "curl", "postsrsd", "postfix-mysql", "dovecot-mysql"};
  return packages;
}

// Each SQL lookup name becomes a map path through layout.sqlMap with proxy:mysql: in front; the
// default TLS certificate and key come straight from tls.
std::vector<std::pair<std::string, std::string>> postfixMainSettings(const Layout& layout, const std::string& hostName,
                                                                     const TlsChoice& tls) {
  const std::string hashOf = "hash:";
  // The lookups in MariaDB go through proxymap: smtpd and cleanup run chrooted, proxymap does not
  // and keeps its connections open.
  auto sql = [&](const std::string& name) { return "proxy:mysql:" + layout.sqlMap(name); };
  // smtpd_sasl_auth_enable stays no here and is set to yes per service in postfixMasterParameters,
  // so only the submission services offer a login.
  return {
      {"myhostname", hostName},
      // Mail domains are virtual: the host's own name only for local system mail.
      {"mydestination", "localhost"},
      // Only the host itself may relay without logging in.
      {"mynetworks", "127.0.0.1/32 [::1]/128"},
      {"inet_interfaces", "all"},
      {"virtual_mailbox_domains", sql("domains")},
      {"virtual_mailbox_maps", sql("mailboxes")},
      {"virtual_transport", "lmtp:unix:private/dovecot-lmtp"},
      {"virtual_alias_domains", sql("alias_domains")},
      {"virtual_alias_maps", sql("virtual") + " regexp:" + layout.srsMap},
      // Mail for a full mailbox is refused while the sender is still connected, not bounced.
      {"smtpd_recipient_restrictions", "check_policy_service unix:private/quota-status"},
      // Forwarded mail leaves with an SRS sender so it passes the next hop's SPF check.
      {"sender_canonical_maps", sql("local_senders") + " tcp:127.0.0.1:10001"},
      {"sender_canonical_classes", "envelope_sender"},
      {"recipient_canonical_maps", "tcp:127.0.0.1:10002"},
      {"recipient_canonical_classes", "envelope_recipient,header_recipient"},
      // Which login may use which envelope sender (submission refuses the others).
      {"smtpd_sender_login_maps", sql("senders")},
      {"smtpd_tls_cert_file", tls.defaultCert},
      {"smtpd_tls_key_file", tls.defaultKey},
      {"tls_server_sni_maps", hashOf + layout.sniMap},
      {"smtpd_tls_security_level", "may"},
      {"smtpd_tls_auth_only", "yes"},
      {"smtpd_sasl_type", "dovecot"},
      {"smtpd_sasl_path", "private/auth"},
      {"smtpd_sasl_auth_enable", "no"},
      {"smtpd_relay_restrictions", "permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination"},
      {"smtp_tls_security_level", "may"},
      // Relays log in with the login map's entry and require TLS through the policy map; the
      // maps are empty while no relay is set. A mail domain's own relay carries only mail whose
      // sender is of that domain, with that domain's login (looked up by sender first).
      {"sender_dependent_relayhost_maps", hashOf + layout.senderRelayMap},
      {"smtp_sender_dependent_authentication", "yes"},
      {"smtp_sasl_auth_enable", "yes"},
      {"smtp_sasl_password_maps", hashOf + layout.relayPasswordMap},
      {"smtp_sasl_security_options", "noanonymous"},
      {"smtp_sasl_tls_security_options", "noanonymous"},
      {"smtp_tls_policy_maps", hashOf + layout.relayTlsMap},
      {"maillog_file", layout.postfixLog},
  };
}

// Each entry is "service/type=line" for postconf -M; the y in the chroot column runs both smtpd
// instances chrooted.
std::vector<std::string> postfixMasterServices() {
  return {
      "submission/inet=submission inet n - y - - smtpd",
      "submissions/inet=submissions inet n - y - - smtpd",
  };
}

std::vector<std::string> postfixMasterParameters() {
  std::vector<std::string> out;
  // Each literal is copied into a std::string so the lambda can concatenate it; every service gets
  // eight "service/inet/key=value" entries, sixteen in all.
  for (const std::string service : {"submission", "submissions"}) {
    auto p = [&](const std::string& kv) { out.push_back(service + "/inet/" + kv); };
    p("syslog_name=postfix/" + service);
    // submissions wraps the whole connection in TLS from the start, while submission demands
    // STARTTLS before anything else.
    if (service == "submissions") p("smtpd_tls_wrappermode=yes");
    else p("smtpd_tls_security_level=encrypt");
    p("smtpd_sasl_auth_enable=yes");
    p("smtpd_tls_auth_only=yes");
    p("smtpd_client_restrictions=permit_sasl_authenticated,reject");
    // Works with smtpd_sender_login_maps from main.cf: a login may use only the envelope senders
    // that map lists for it.
    p("smtpd_sender_restrictions=reject_sender_login_mismatch");
    p("smtpd_relay_restrictions=permit_sasl_authenticated,reject");
    p("milter_macro_daemon_name=ORIGINATING");
  }
  return out;
}

// The first and last valid uid and gid are both set to vmail's, so vmail's ids are the only ones
// Dovecot accepts for a mailbox.
std::string dovecotConfig(const Layout& layout, const DovecotInputs& in) {
  std::ostringstream o;
  o << "# Written by drovanel-agent, which rewrites this file whole: changes made here do not last.\n"
       "protocols = imap lmtp\n"
       "mail_location = maildir:~/Maildir\n"
       "mail_plugins = $mail_plugins quota\n"
    << fmt::format("first_valid_uid = {}\nlast_valid_uid = {}\nfirst_valid_gid = {}\nlast_valid_gid = {}\n",
                   in.vmailUid, in.vmailUid, in.vmailGid, in.vmailGid)
    << "log_path = " << layout.dovecotLog << "\n"
    << "info_log_path = " << layout.dovecotLog << "\n"
    << "\n# Logins only over TLS, names lower-cased, no character that could reach a path.\n"
       "auth_mechanisms = plain login\n"
       "disable_plaintext_auth = yes\n"
       "auth_username_format = %Lu\n"
       "auth_username_chars = abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890.-_+@\n"
       "ssl = required\n"
       "ssl_min_protocol = TLSv1.2\n"
    << "ssl_cert = <" << in.tls.defaultCert << "\n"
    << "ssl_key = <" << in.tls.defaultKey << "\n";
  // Diffie-Hellman parameters are named only when the caller found a file; an empty dhFile leaves
  // the line out.
  if (!in.dhFile.empty()) o << "ssl_dh = <" << in.dhFile << "\n";
  // Writes one local_name block per named certificate, so Dovecot picks the pair by the name the
  // client asked for; any other name gets the default pair above.
  for (const auto& n : in.tls.named) {
    o << "local_name " << n.hostName << " {\n  ssl_cert = <" << n.certFile << "\n  ssl_key = <" << n.keyFile << "\n}\n";
  }
  // passdb and userdb read the same SQL config file. Its path is written with the first
  // layout.root.size() characters cut off, which expects it to begin with the layout root.
  o << "\n# Mailboxes, their passwords and quotas come from the agent's database (read-only account);\n"
       "# mail belongs to vmail under /var/vmail/<domain>/<user>.\n"
       "passdb {\n"
       "  driver = sql\n"
    << "  args = " << layout.dovecotSqlConf.substr(layout.root.size()) << "\n"
    << "}\n"
       "userdb {\n"
       "  driver = sql\n"
    << "  args = " << layout.dovecotSqlConf.substr(layout.root.size()) << "\n"
    << "}\n"
       "\n"
       "namespace inbox {\n"
       "  inbox = yes\n"
       "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = subscribe\n  }\n"
       "  mailbox Sent {\n    special_use = \\Sent\n    auto = subscribe\n  }\n"
       "  mailbox Trash {\n    special_use = \\Trash\n    auto = subscribe\n  }\n"
       "  mailbox Junk {\n    special_use = \\Junk\n    auto = subscribe\n  }\n"
       "}\n"
       "\n"
       "service imap-login {\n"
       "  inet_listener imap {\n    port = 143\n  }\n"
       "  inet_listener imaps {\n    port = 993\n    ssl = yes\n  }\n"
       "}\n"
       "# Postfix delivers through LMTP and asks Dovecot to check submission logins, both inside\n"
       "# its chroot.\n"
       "service lmtp {\n"
    << "  unix_listener " << layout.postfixPrivate << "/dovecot-lmtp {\n"
       "    mode = 0600\n    user = postfix\n    group = postfix\n  }\n"
       "}\n"
    << "service auth {\n"
    << "  unix_listener " << layout.postfixPrivate << "/auth {\n"
       "    mode = 0660\n    user = postfix\n    group = postfix\n  }\n"
       "  # The quota warning's delivery runs as vmail and looks its mailbox up here.\n"
       "  unix_listener auth-userdb {\n    mode = 0600\n    user = vmail\n    group = vmail\n  }\n"
       "}\n"
       "protocol lmtp {\n"
    << "  postmaster_address = postmaster@" << in.hostName << "\n"
    << "}\n"
       "protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n}\n"
       "\n# A mailbox's quota comes from its userdb row; without one there is no limit (the\n"
       "# count backend keeps no limit of its own in the maildir, unlike maildir++). Postfix\n"
       "# asks quota-status at RCPT, so mail for a full mailbox is refused during the dialogue.\n"
       "plugin {\n"
       "  quota = count:User quota\n"
       "  quota_vsizes = yes\n"
       "  quota_status_success = DUNNO\n"
       "  quota_status_nouser = DUNNO\n"
       "  quota_status_overquota = \"552 5.2.2 Mailbox is full\"\n";
  // The warning levels here and the quota-warning service further down are emitted under the same
  // condition, so a warning always names a configured service.
  if (!in.quotaWarningScript.empty()) {
    o << "  quota_warning = storage=95%% quota-warning 95 %u\n"
         "  quota_warning2 = storage=80%% quota-warning 80 %u\n";
  }
  // client_limit 1 makes each quota-status process serve one Postfix connection at a time.
  o << "}\n"
       "service quota-status {\n"
       "  executable = quota-status -p postfix\n"
    << "  unix_listener " << layout.postfixPrivate << "/quota-status {\n"
       "    mode = 0600\n    user = postfix\n    group = postfix\n  }\n"
       "  client_limit = 1\n"
       "}\n";
  if (!in.quotaWarningScript.empty()) {
    o << "service quota-warning {\n"
      << "  executable = script " << in.quotaWarningScript << "\n"
      << "  user = vmail\n"
         "  unix_listener quota-warning {\n    mode = 0600\n    user = vmail\n  }\n"
         "}\n";
  }
  // The filter's Dovecot part goes last, after every service block above.
  o << dovecotFilterConfig(layout);
  return o.str();
}

// Splits each line at its first space or tab: the key is what comes before it, and the value is
// the rest after the run of blanks, with trailing blanks kept. Blank lines and # lines are
// skipped. A key alone gets an empty value, and a repeated key keeps its last value. A line
// starting with a blank yields an empty key. Example: "@d.org<tab> [mx]:587" gives key "@d.org"
// and value "[mx]:587".
std::map<std::string, std::string> parseMap(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sep = line.find_first_of(" \t");
    std::string key = line.substr(0, sep);
    std::string value;
    if (sep != std::string::npos) {
      auto start = line.find_first_not_of(" \t", sep);
      if (start != std::string::npos) value = line.substr(start);
    }
    out[key] = value;
  }
  return out;
}

// std::map iterates sorted by key, so the same entries always print the same text.
std::string printMap(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) out += k + " " + v + "\n";
  return out;
}

// Each Postfix SNI line holds the host name, then the key file, then the certificate file.
std::string sniMap(const std::vector<NamedCertificate>& named) {
  std::string out;
  for (const auto& n : named) out += fmt::format("{} {} {}\n", n.hostName, n.keyFile, n.certFile);
  return out;
}

// Maps the text before the first colon to the text between the first and second colon. Lines with
// no colon are skipped, and with no second colon the hash runs to the end of the line. Example:
// "a@d:{X}h::::::" gives a@d mapped to {X}h.
std::map<std::string, std::string> parsePasswd(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto c1 = line.find(':');
    if (c1 == std::string::npos) continue;
    auto c2 = line.find(':', c1 + 1);
    out[line.substr(0, c1)] = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  }
  return out;
}

namespace {
// Shared by parsePasswdQuotas and printPasswd, so the field that is read is the same one that is
// written.
constexpr std::string_view kQuotaField = "userdb_quota_rule=*:storage=";
}

// Reads the digits right after the quota field and keeps them only when an M follows and the value
// is nonzero. At most 12 digits are read, which keeps mb below 10^12, far from uint64 overflow;
// with a thirteenth digit, that digit stands where M should be and the line is dropped. Example:
// "storage=500M" gives 500, while "storage=0M" or "storage=5G" gives nothing.
std::map<std::string, std::uint64_t> parsePasswdQuotas(const std::string& text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto c1 = line.find(':');
    auto field = line.find(kQuotaField);
    if (c1 == std::string::npos || field == std::string::npos) continue;
    std::size_t i = field + kQuotaField.size();
    std::uint64_t mb = 0;
    std::size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 12) mb = mb * 10 + static_cast<std::uint64_t>(line[i++] - '0'), ++digits;
    if (digits > 0 && i < line.size() && line[i] == 'M' && mb > 0) out[line.substr(0, c1)] = mb;
  }
  return out;
}

// Writes "address:hash" followed by six colons for the empty fields, then the quota field when the
// address has a nonzero quota. Example: quota 500 gives
// "a@d:{X}h::::::userdb_quota_rule=*:storage=500M". A quota whose address is missing from entries
// writes no line.
std::string printPasswd(const std::map<std::string, std::string>& entries, const std::map<std::string, std::uint64_t>& quotasMb) {
  std::string out;
  for (const auto& [address, hash] : entries) {
    out += address + ":" + hash + "::::::";
    if (auto q = quotasMb.find(address); q != quotasMb.end() && q->second > 0) out += fmt::format("{}{}M", kQuotaField, q->second);
    out += "\n";
  }
  return out;
}

// Parses through parseMap, then splits each value at commas and drops empty pieces: "a@x,,b@y,"
// gives [a@x, b@y]. A source left with no destination is omitted.
std::map<std::string, std::vector<std::string>> parseAliases(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [source, value] : parseMap(text)) {
    std::vector<std::string> dests;
    std::size_t start = 0;
    // The <= lets the piece after the last comma be taken; start passes size() only after that.
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      if (comma > start) dests.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
    if (!dests.empty()) out[source] = std::move(dests);
  }
  return out;
}

// Joins the destinations with commas and reuses printMap, so parseAliases can read the result
// back.
std::string printAliases(const std::map<std::string, std::vector<std::string>>& aliases) {
  std::map<std::string, std::string> entries;
  for (const auto& [source, dests] : aliases) {
    std::string v;
    for (const auto& d : dests) v += (v.empty() ? "" : ",") + d;
    entries[source] = v;
  }
  return printMap(entries);
}

std::string postsrsdDefaults(const std::string& hostName, const std::vector<std::string>& excludedDomains) {
  std::string excluded;
  for (const auto& d : excludedDomains) excluded += (excluded.empty() ? "" : ",") + d;
  return fmt::format(
      "# Written by drovanel-agent, which rewrites this file whole: changes made here do not last.\n"
      "SRS_DOMAIN={}\n"
      "SRS_EXCLUDE_DOMAINS={}\n"
      "SRS_SEPARATOR==\n"
      "SRS_SECRET=/etc/postsrsd.secret\n"
      "SRS_HASHLENGTH=4\n"
      "SRS_HASHMIN=4\n"
      "SRS_FORWARD_PORT=10001\n"
      "SRS_REVERSE_PORT=10002\n"
      "RUN_AS=postsrsd\n"
      "SRS_LISTEN_ADDR=127.0.0.1\n"
      "CHROOT=/var/lib/postsrsd\n",
      hostName, excluded);
}

// Escapes each dot so the regexp matches only a literal dot: mx.d.org gives
// /^(SRS[01][-+=][^@]+)@mx\.d\.org$/ ${1}@mx.d.org. The doubled braces in the format string yield
// the single ${1} back-reference, and the result is the matched address unchanged.
std::string srsAcceptMap(const std::string& hostName) {
  std::string escaped;
  for (char c : hostName) {
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  return fmt::format("/^(SRS[01][-+=][^@]+)@{}$/ ${{1}}@{}\n", escaped, hostName);
}

// Only the host name is filled in. The here-document is unquoted, so the shell expands $user and
// $percent, taken from the script's two arguments, inside the note.
std::string quotaWarningScript(const std::string& hostName) {
  // Dovecot passes the level and the mailbox (an address it has looked up); the note is
  // delivered straight into the mailbox, past the quota that caused it.
  return fmt::format(
      "#!/bin/sh\n"
      "# Written by drovanel-agent: a note to a mailbox's owner when it is nearly full.\n"
      "percent=$1\n"
      "user=$2\n"
      "/usr/lib/dovecot/dovecot-lda -d \"$user\" -o \"plugin/quota=count:User quota:noenforcing\" \\\n"
      "  -o log_path=/dev/stderr -o info_log_path=/dev/stderr -o stats_writer_socket_path= <<EOF\n"
      "From: postmaster@{}\n"
      "To: $user\n"
      "Subject: Your mailbox is $percent% full\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=UTF-8\n"
      "\n"
      "Your mailbox $user has used $percent% of its quota. Delete or move old mail;\n"
      "once it is full, new mail for it is refused.\n"
      "EOF\n",
      hostName);
}

// Takes main.cf's relayhost and attaches a login when the password map holds "user:password" under
// that endpoint. Each "@domain endpoint" line of the sender map becomes a domain relay keyed by
// the name without the @, with its login looked up under "@domain". The value splits at its first
// colon, so a password may contain colons; a value with no colon leaves the login empty.
RelaySettings parseRelaySettings(const std::string& relayhost, const std::string& senderRelayMapText,
                                 const std::string& passwordMapText) {
  RelaySettings r;
  const auto logins = parseMap(passwordMapText);
  auto login = [&](const std::string& key, Relay& relay) {
    auto it = logins.find(key);
    if (it == logins.end()) return;
    auto colon = it->second.find(':');
    if (colon == std::string::npos) return;
    relay.user = it->second.substr(0, colon);
    relay.password = it->second.substr(colon + 1);
  };
  r.host.endpoint = relayhost;
  if (!relayhost.empty()) login(relayhost, r.host);
  for (const auto& [key, endpoint] : parseMap(senderRelayMapText)) {
    // Skips keys that are not "@" followed by at least one character, and lines that have no
    // endpoint.
    if (key.size() < 2 || key[0] != '@' || endpoint.empty()) continue;
    Relay& relay = r.domains[key.substr(1)];
    relay.endpoint = endpoint;
    login(key, relay);
  }
  return r;
}

// Domain relays with an empty endpoint are left out of the map.
std::string senderRelayMap(const RelaySettings& r) {
  std::map<std::string, std::string> entries;
  for (const auto& [domain, relay] : r.domains) {
    if (!relay.endpoint.empty()) entries["@" + domain] = relay.endpoint;
  }
  return printMap(entries);
}

// Writes a login only where both the endpoint and the user are set; a relay with no user gets no
// line.
std::string relayPasswordMap(const RelaySettings& r) {
  std::map<std::string, std::string> entries;
  if (!r.host.endpoint.empty() && !r.host.user.empty()) entries[r.host.endpoint] = r.host.user + ":" + r.host.password;
  for (const auto& [domain, relay] : r.domains) {
    if (!relay.endpoint.empty() && !relay.user.empty()) entries["@" + domain] = relay.user + ":" + relay.password;
  }
  return printMap(entries);
}

// Keys are endpoints, not domains, so relays that share an endpoint produce a single "encrypt"
// line.
std::string relayTlsMap(const RelaySettings& r) {
  std::map<std::string, std::string> entries;
  if (!r.host.endpoint.empty()) entries[r.host.endpoint] = "encrypt";
  for (const auto& [domain, relay] : r.domains) {
    if (!relay.endpoint.empty()) entries[relay.endpoint] = "encrypt";
  }
  return printMap(entries);
}

// Reads every line that starts with relayhost and has only blanks before the =; the last such line
// wins, with trailing blanks trimmed. Names such as relayhost_x fail the = check. Example:
// "relayhost = [smtp.d.org]:587 " gives "[smtp.d.org]:587", and "relayhost =" gives "".
std::string mainCfRelayhost(const std::string& mainCf) {
  std::string value;
  std::istringstream in(mainCf);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("relayhost")) continue;
    // 9 is the length of "relayhost".
    auto rest = line.substr(9);
    auto eq = rest.find_first_not_of(" \t");
    if (eq == std::string::npos || rest[eq] != '=') continue;
    auto start = rest.find_first_not_of(" \t", eq + 1);
    value = start == std::string::npos ? "" : rest.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  }
  return value;
}

// Only the key varies; the version, hash and key type tags are fixed.
std::string dkimRecordValue(const std::string& publicKeyBase64) {
  return "v=DKIM1; h=sha256; k=rsa; p=" + publicKeyBase64;
}

// Formats in UTC with fixed English names, whatever the locale. Example: t = 0 gives "Thu, 01 Jan
// 1970 00:00:00 +0000".
std::string rfc5322Date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string encodeHeaderText(const std::string& text) {
  // Counts only printable ASCII, 0x20 to 0x7e; a tab or any byte from 0x7f up forces encoding.
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  // Plain text is still encoded when it is longer than 900 characters, so it can be folded, or
  // when it holds "=?", which could be read as the start of an encoded word.
  if (plain && text.size() <= 900 && text.find("=?") == std::string::npos) return text;
  // Encoded words of at most 45 bytes of text each (60 in base64), never splitting a UTF-8
  // sequence, folded onto continuation lines.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + 45);
    while (end < text.size() && end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    // 45 bytes encode to exactly 60 base64 characters, so each word with its =?UTF-8?B? and ?=
    // markers is at most 72 characters.
    out += "=?UTF-8?B?" + crypto::base64Encode(std::string_view(text).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Headers come in a fixed order, with Reply-To only when it is set. From, To and the message ID go
// in as given; the subject passes through encodeHeaderText and the date through rfc5322Date.
std::string buildTestMessage(const TestMessage& m) {
  std::string body = m.body;
  // One line-end convention inside the body before it is encoded.
  std::string normalized;
  // Turns each CR, LF or CRLF into one CRLF, so an existing CRLF is not doubled: a CR b LF c CRLF
  // becomes a CRLF b CRLF c CRLF.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      normalized += "\r\n";
    } else if (body[i] == '\n') {
      normalized += "\r\n";
    } else {
      normalized += body[i];
    }
  }
  std::string encoded = crypto::base64Encode(normalized);
  std::string out;
  out += "From: " + m.from + "\r\n";
  out += "To: " + m.to + "\r\n";
  if (!m.replyTo.empty()) out += "Reply-To: " + m.replyTo + "\r\n";
  out += "Subject: " + encodeHeaderText(m.subject) + "\r\n";
  out += "Date: " + rfc5322Date(m.date) + "\r\n";
  out += "Message-ID: <" + m.messageId + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  // Writes base64 lines of at most 76 characters, each ended by CRLF; an empty body gives no lines
  // after the blank one.
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace drovanel::agent
