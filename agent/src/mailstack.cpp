#include "mailstack.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "filter.hpp"
#include "platform/crypto.hpp"

namespace drovanel::agent {

const std::vector<std::string>& mailPackages() {
  static const std::vector<std::string> packages = {
      "postfix", "dovecot-imapd", "dovecot-lmtpd", "mariadb-server", "certbot", "libsasl2-modules", "ca-certificates",
      "rspamd", "redis-server", "dovecot-sieve", "curl"};
  return packages;
}

std::vector<std::pair<std::string, std::string>> postfixMainSettings(const Layout& layout, const std::string& hostName,
                                                                     const TlsChoice& tls) {
  const std::string hashOf = "hash:";
  return {
      {"myhostname", hostName},
      // Mail domains are virtual: the host's own name only for local system mail.
      {"mydestination", "localhost"},
      // Only the host itself may relay without logging in.
      {"mynetworks", "127.0.0.1/32 [::1]/128"},
      {"inet_interfaces", "all"},
      {"virtual_mailbox_domains", hashOf + layout.domainsMap},
      {"virtual_mailbox_maps", hashOf + layout.mailboxesMap},
      {"virtual_transport", "lmtp:unix:private/dovecot-lmtp"},
      // Which login may use which envelope sender (submission refuses the others).
      {"smtpd_sender_login_maps", hashOf + layout.senderLoginMap},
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

std::vector<std::string> postfixMasterServices() {
  return {
      "submission/inet=submission inet n - y - - smtpd",
      "submissions/inet=submissions inet n - y - - smtpd",
  };
}

std::vector<std::string> postfixMasterParameters() {
  std::vector<std::string> out;
  for (const std::string service : {"submission", "submissions"}) {
    auto p = [&](const std::string& kv) { out.push_back(service + "/inet/" + kv); };
    p("syslog_name=postfix/" + service);
    if (service == "submissions") p("smtpd_tls_wrappermode=yes");
    else p("smtpd_tls_security_level=encrypt");
    p("smtpd_sasl_auth_enable=yes");
    p("smtpd_tls_auth_only=yes");
    p("smtpd_client_restrictions=permit_sasl_authenticated,reject");
    p("smtpd_sender_restrictions=reject_sender_login_mismatch");
    p("smtpd_relay_restrictions=permit_sasl_authenticated,reject");
    p("milter_macro_daemon_name=ORIGINATING");
  }
  return out;
}

std::string dovecotConfig(const Layout& layout, const DovecotInputs& in) {
  std::ostringstream o;
  o << "# Written by drovanel-agent, which rewrites this file whole: changes made here do not last.\n"
       "protocols = imap lmtp\n"
       "mail_location = maildir:~/Maildir\n"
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
  if (!in.dhFile.empty()) o << "ssl_dh = <" << in.dhFile << "\n";
  for (const auto& n : in.tls.named) {
    o << "local_name " << n.hostName << " {\n  ssl_cert = <" << n.certFile << "\n  ssl_key = <" << n.keyFile << "\n}\n";
  }
  o << "\n# One passwd-file per mail domain; mail belongs to vmail under /var/vmail/<domain>/<user>.\n"
       "passdb {\n"
       "  driver = passwd-file\n"
    << "  args = scheme=SHA512-CRYPT username_format=%u " << layout.dovecotPasswdDir << "/%d.passwd\n"
    << "}\n"
       "userdb {\n"
       "  driver = passwd-file\n"
    << "  args = username_format=%u " << layout.dovecotPasswdDir << "/%d.passwd\n"
    << "  default_fields = uid=vmail gid=vmail home=" << layout.vmail << "/%d/%n\n"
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
       "}\n"
       "protocol lmtp {\n"
    << "  postmaster_address = postmaster@" << in.hostName << "\n"
    << "}\n"
    << dovecotFilterConfig(layout);
  return o.str();
}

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

std::string printMap(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) out += k + " " + v + "\n";
  return out;
}

std::string sniMap(const std::vector<NamedCertificate>& named) {
  std::string out;
  for (const auto& n : named) out += fmt::format("{} {} {}\n", n.hostName, n.keyFile, n.certFile);
  return out;
}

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

std::string printPasswd(const std::map<std::string, std::string>& entries) {
  std::string out;
  for (const auto& [address, hash] : entries) out += address + ":" + hash + "::::::\n";
  return out;
}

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
    if (key.size() < 2 || key[0] != '@' || endpoint.empty()) continue;
    Relay& relay = r.domains[key.substr(1)];
    relay.endpoint = endpoint;
    login(key, relay);
  }
  return r;
}

std::string senderRelayMap(const RelaySettings& r) {
  std::map<std::string, std::string> entries;
  for (const auto& [domain, relay] : r.domains) {
    if (!relay.endpoint.empty()) entries["@" + domain] = relay.endpoint;
  }
  return printMap(entries);
}

std::string relayPasswordMap(const RelaySettings& r) {
  std::map<std::string, std::string> entries;
  if (!r.host.endpoint.empty() && !r.host.user.empty()) entries[r.host.endpoint] = r.host.user + ":" + r.host.password;
  for (const auto& [domain, relay] : r.domains) {
    if (!relay.endpoint.empty() && !relay.user.empty()) entries["@" + domain] = relay.user + ":" + relay.password;
  }
  return printMap(entries);
}

std::string relayTlsMap(const RelaySettings& r) {
  std::map<std::string, std::string> entries;
  if (!r.host.endpoint.empty()) entries[r.host.endpoint] = "encrypt";
  for (const auto& [domain, relay] : r.domains) {
    if (!relay.endpoint.empty()) entries[relay.endpoint] = "encrypt";
  }
  return printMap(entries);
}

std::string mainCfRelayhost(const std::string& mainCf) {
  std::string value;
  std::istringstream in(mainCf);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("relayhost")) continue;
    auto rest = line.substr(9);
    auto eq = rest.find_first_not_of(" \t");
    if (eq == std::string::npos || rest[eq] != '=') continue;
    auto start = rest.find_first_not_of(" \t", eq + 1);
    value = start == std::string::npos ? "" : rest.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  }
  return value;
}

std::string dkimRecordValue(const std::string& publicKeyBase64) {
  return "v=DKIM1; h=sha256; k=rsa; p=" + publicKeyBase64;
}

std::string rfc5322Date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string encodeHeaderText(const std::string& text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain && text.size() <= 900 && text.find("=?") == std::string::npos) return text;
  // Encoded words of at most 45 bytes of text each (60 in base64), never splitting a UTF-8
  // sequence, folded onto continuation lines.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + 45);
    while (end < text.size() && end > i + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + crypto::base64Encode(std::string_view(text).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string buildTestMessage(const TestMessage& m) {
  std::string body = m.body;
  // One line-end convention inside the body before it is encoded.
  std::string normalized;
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
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace drovanel::agent
