// The configuration the agent plans for the mail stack, checked as data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "mailstack.hpp"
#include "tls.hpp"

namespace drovanel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The host's default certificate and key, with no named certificates.
TlsChoice selfSigned() {
  TlsChoice tls;
  tls.defaultCert = hostLayout().defaultCert;
  tls.defaultKey = hostLayout().defaultKey;
  return tls;
}

// Collects the planned settings into a map. operator[] returns "" for a setting that is absent, so
// absence is checked with count.
std::map<std::string, std::string> mainSettings(const TlsChoice& tls = selfSigned()) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : postfixMainSettings(hostLayout(), "mail.example.com", tls)) out[k] = v;
  return out;
}

TEST(PostfixMain, IsAVirtualDomainServerThatOnlyTheHostMayRelayThrough) {
  auto s = mainSettings();
  EXPECT_EQ(s["myhostname"], "mail.example.com");
  // Only loopback may relay without logging in.
  EXPECT_EQ(s["mynetworks"], "127.0.0.1/32 [::1]/128");
  // Hosted domains are virtual, so only localhost is a local destination.
  EXPECT_EQ(s["mydestination"], "localhost");
  EXPECT_THAT(s["smtpd_relay_restrictions"], HasSubstr("reject_unauth_destination"));
  // Mail for hosted mailboxes is handed to Dovecot's LMTP socket inside Postfix's spool.
  EXPECT_EQ(s["virtual_transport"], "lmtp:unix:private/dovecot-lmtp");
  // The lookups go through proxymap (smtpd and cleanup are chrooted away from MariaDB's socket).
  EXPECT_EQ(s["virtual_mailbox_domains"], "proxy:mysql:/etc/postfix/drovanel/sql/domains.cf");
  // The senders map lets reject_sender_login_mismatch tie an address to its login.
  EXPECT_EQ(s["smtpd_sender_login_maps"], "proxy:mysql:/etc/postfix/drovanel/sql/senders.cf");
  // Aliases come from the database first, then from the SRS regexp map.
  EXPECT_EQ(s["virtual_alias_maps"], "proxy:mysql:/etc/postfix/drovanel/sql/virtual.cf regexp:/etc/postfix/drovanel/srs.regexp");
  // Hosted senders are answered by the database before postsrsd is asked.
  EXPECT_EQ(s["sender_canonical_maps"], "proxy:mysql:/etc/postfix/drovanel/sql/local_senders.cf tcp:127.0.0.1:10001");
  // SASL login is offered only after TLS is up.
  EXPECT_EQ(s["smtpd_tls_auth_only"], "yes");
  EXPECT_EQ(s["smtpd_sasl_type"], "dovecot");
  EXPECT_EQ(s["smtpd_tls_cert_file"], "/etc/ssl/drovanel/mail.crt");
  EXPECT_EQ(s["maillog_file"], "/var/log/postfix.log");
  // The relayhost belongs to setupOutboundRelay alone: a new base setup never clears it.
  EXPECT_EQ(s.count("relayhost"), 0u);
}

// A chosen certificate and key go into main.cf unchanged.
TEST(PostfixMain, UsesTheChosenDefaultCertificate) {
  TlsChoice tls;
  tls.defaultCert = "/etc/letsencrypt/live/mail.example.com/fullchain.pem";
  tls.defaultKey = "/etc/letsencrypt/live/mail.example.com/privkey.pem";
  auto s = mainSettings(tls);
  EXPECT_EQ(s["smtpd_tls_cert_file"], tls.defaultCert);
  EXPECT_EQ(s["smtpd_tls_key_file"], tls.defaultKey);
}

TEST(PostfixMaster, SubmissionPortsRequireTlsAndLogin) {
  // Each parameter reads "service/type/parameter=value".
  auto params = postfixMasterParameters();
  auto has = [&](const std::string& p) { return std::find(params.begin(), params.end(), p) != params.end(); };
  // Port 587 must switch to TLS, and port 465 speaks TLS from the start.
  EXPECT_TRUE(has("submission/inet/smtpd_tls_security_level=encrypt"));
  EXPECT_TRUE(has("submissions/inet/smtpd_tls_wrappermode=yes"));
  // On both ports, only logged-in clients may relay, and only as addresses their login owns.
  for (const std::string svc : {"submission", "submissions"}) {
    EXPECT_TRUE(has(svc + "/inet/smtpd_sasl_auth_enable=yes"));
    EXPECT_TRUE(has(svc + "/inet/smtpd_relay_restrictions=permit_sasl_authenticated,reject"));
    EXPECT_TRUE(has(svc + "/inet/smtpd_sender_restrictions=reject_sender_login_mismatch"));
  }
  // Each service entry reads "service/type=" followed by its whole master.cf line.
  EXPECT_THAT(postfixMasterServices(), ::testing::ElementsAre("submission/inet=submission inet n - y - - smtpd",
                                                              "submissions/inet=submissions inet n - y - - smtpd"));
}

TEST(DovecotConfig, SqlLookupsTlsOnlyAndPostfixSockets) {
  DovecotInputs in;
  in.hostName = "mail.example.com";
  // The vmail IDs become both first and last valid UID, so Dovecot accepts that one UID only.
  in.vmailUid = 998;
  in.vmailGid = 997;
  in.dhFile = "/usr/share/dovecot/dh.pem";
  in.tls = selfSigned();
  // Each named certificate becomes a local_name block.
  in.tls.named = {{"mail.example.org", "/le/org/fullchain.pem", "/le/org/privkey.pem"}};
  std::string conf = dovecotConfig(hostLayout(), in);
  EXPECT_THAT(conf, HasSubstr("passdb {\n  driver = sql\n  args = /etc/dovecot/drovanel-sql.conf.ext\n}"));
  EXPECT_THAT(conf, HasSubstr("userdb {\n  driver = sql\n  args = /etc/dovecot/drovanel-sql.conf.ext\n}"));
  EXPECT_THAT(conf, HasSubstr("first_valid_uid = 998\nlast_valid_uid = 998\nfirst_valid_gid = 997\n"));
  EXPECT_THAT(conf, HasSubstr("ssl = required\n"));
  EXPECT_THAT(conf, HasSubstr("disable_plaintext_auth = yes\n"));
  // The "<" prefix makes Dovecot read the DH parameters from the file.
  EXPECT_THAT(conf, HasSubstr("ssl_dh = </usr/share/dovecot/dh.pem\n"));
  EXPECT_THAT(conf, HasSubstr("local_name mail.example.org {\n  ssl_cert = </le/org/fullchain.pem\n  ssl_key = </le/org/privkey.pem\n}\n"));
  EXPECT_THAT(conf, HasSubstr("unix_listener /var/spool/postfix/private/dovecot-lmtp {"));
  EXPECT_THAT(conf, HasSubstr("unix_listener /var/spool/postfix/private/auth {"));
  EXPECT_THAT(conf, HasSubstr("port = 993\n    ssl = yes"));
  // No character of a login name may reach a mailbox's path as a separator.
  auto chars = conf.substr(conf.find("auth_username_chars = "));
  chars = chars.substr(0, chars.find('\n'));
  EXPECT_THAT(chars, Not(HasSubstr("/")));
}

TEST(Maps, RoundTripAndStaySorted) {
  // Comments and blank lines are skipped and tabs also separate; printing sorts keys and uses a
  // single space.
  auto m = parseMap("# comment\nb.com OK\na.com\tOK\n\n");
  EXPECT_EQ(printMap(m), "a.com OK\nb.com OK\n");
  // Only the hash is kept per user, and printing adds back the six empty fields in key order.
  auto p = parsePasswd("bob@a.com:{SHA512-CRYPT}$6$x$y::::::\nalice@a.com:{SHA512-CRYPT}$6$s$h::::::\n");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p["alice@a.com"], "{SHA512-CRYPT}$6$s$h");
  EXPECT_EQ(printPasswd(p), "alice@a.com:{SHA512-CRYPT}$6$s$h::::::\nbob@a.com:{SHA512-CRYPT}$6$x$y::::::\n");
}

// A quota travels in the passwd-file line, where Dovecot's userdb reads it; the hash stays intact.
TEST(Maps, PasswdCarriesTheQuota) {
  std::map<std::string, std::string> hashes{{"alice@a.com", "{SHA512-CRYPT}$6$s$h"}, {"bob@a.com", "{SHA512-CRYPT}$6$x$y"}};
  // A quota of 0 means no rule; 250 becomes "userdb_quota_rule=*:storage=250M" in the extra field.
  std::string text = printPasswd(hashes, {{"bob@a.com", 250}, {"alice@a.com", 0}});
  EXPECT_EQ(text, "alice@a.com:{SHA512-CRYPT}$6$s$h::::::\n"
                  "bob@a.com:{SHA512-CRYPT}$6$x$y::::::userdb_quota_rule=*:storage=250M\n");
  // Reading hashes ignores the quota field.
  EXPECT_EQ(parsePasswd(text), hashes);
  // Only non-zero quotas are read back.
  EXPECT_EQ(parsePasswdQuotas(text), (std::map<std::string, std::uint64_t>{{"bob@a.com", 250}}));
}

TEST(Relay, DomainRelaysAreKeyedBySenderAndTheHostRelayByEndpoint) {
  RelaySettings r;
  // A password containing a space and a colon is kept as it is.
  r.host = {"[smart.example]:587", "host", "pass word:x"};
  r.domains["a.test"] = {"[relay-a.example]:2525", "alice", "pw"};
  r.domains["b.test"] = {"[relay-b.example]:587", "", ""};  // trusts this host's address
  // Domain relays are keyed "@domain".
  EXPECT_EQ(senderRelayMap(r), "@a.test [relay-a.example]:2525\n@b.test [relay-b.example]:587\n");
  // b.test has no credentials, so it gets no line; keys sort "@" entries before "[" endpoints.
  EXPECT_EQ(relayPasswordMap(r), "@a.test alice:pw\n[smart.example]:587 host:pass word:x\n");
  // Every relay endpoint, the domains' and the host's, is forced to use TLS.
  EXPECT_EQ(relayTlsMap(r), "[relay-a.example]:2525 encrypt\n[relay-b.example]:587 encrypt\n[smart.example]:587 encrypt\n");
  // Read back from what the host holds, they are the same settings.
  EXPECT_EQ(parseRelaySettings("[smart.example]:587", senderRelayMap(r), relayPasswordMap(r)), r);
  // No relays give empty maps.
  EXPECT_EQ(relayPasswordMap(RelaySettings{}), "");
  EXPECT_EQ(relayTlsMap(RelaySettings{}), "");
}

TEST(Relay, RelayhostIsReadFromMainCf) {
  // Only the exact key "relayhost" counts; "relayhost_x" does not.
  EXPECT_EQ(mainCfRelayhost("myhostname = a\nrelayhost = [r.example]:587\nrelayhost_x = y\n"), "[r.example]:587");
  // The last assignment wins, and an empty one clears the relayhost.
  EXPECT_EQ(mainCfRelayhost("relayhost = [old]:587\nrelayhost =\n"), "");
  EXPECT_EQ(mainCfRelayhost("myhostname = a\n"), "");
}

TEST(PostfixMain, ADomainsRelayCarriesOnlyItsSendersMail) {
  auto settings = postfixMainSettings(Layout::under(""), "mail.a.test", TlsChoice{"/c", "/k", {}});
  std::map<std::string, std::string> s(settings.begin(), settings.end());
  // Postfix picks a relay by the sender's address and authenticates by sender too, so one domain's
  // relay never carries another's mail.
  EXPECT_EQ(s["sender_dependent_relayhost_maps"], "hash:/etc/postfix/drovanel/sender_relay");
  EXPECT_EQ(s["smtp_sender_dependent_authentication"], "yes");
  EXPECT_EQ(s["smtp_sasl_password_maps"], "hash:/etc/postfix/drovanel/relay_passwd");
}

TEST(Sni, NamesKeyThenChain) {
  // Each line reads "name key chain": the key comes first.
  EXPECT_EQ(sniMap({{"mail.a.com", "/c.pem", "/k.pem"}}), "mail.a.com /k.pem /c.pem\n");
}

TEST(TestMessage, IsWellFormed) {
  // The fields are from, to, reply-to, subject, body, Unix time and Message-ID.
  TestMessage m{"postmaster@example.com", "bob@example.org", "owner@example.net", "Grüße ✓", "one\n.two\r\nthree",
                1781506620, "abc@example.com"};
  std::string text = buildTestMessage(m);
  EXPECT_THAT(text, HasSubstr("From: postmaster@example.com\r\nTo: bob@example.org\r\nReply-To: owner@example.net\r\n"));
  // A non-ASCII subject goes out as a base64 UTF-8 encoded word.
  EXPECT_THAT(text, HasSubstr("Subject: =?UTF-8?B?R3LDvMOfZSDinJM=?=\r\n"));
  EXPECT_THAT(text, HasSubstr("Date: Mon, 15 Jun 2026 06:57:00 +0000\r\n"));
  EXPECT_THAT(text, HasSubstr("Message-ID: <abc@example.com>\r\n"));
  EXPECT_THAT(text, HasSubstr("Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"));
  // The body travels in base64 with CRLF line ends inside.
  EXPECT_THAT(text, HasSubstr("b25lDQoudHdvDQp0aHJlZQ==\r\n"));
  // An empty reply-to leaves the header out.
  m.replyTo.clear();
  EXPECT_THAT(buildTestMessage(m), Not(HasSubstr("Reply-To")));
}

TEST(TestMessage, LongUtf8SubjectsFoldWithoutSplittingACharacter) {
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "é";
  // Forty "é" make 80 bytes, too many for one encoded word, so the subject folds onto a
  // continuation line that opens a new encoded word.
  std::string encoded = encodeHeaderText(subject);
  EXPECT_THAT(encoded, HasSubstr("?=\r\n =?UTF-8?B?"));
  // Plain ASCII text passes through unchanged.
  EXPECT_EQ(encodeHeaderText("Plain subject"), "Plain subject");
}

TEST(Dkim, RecordCarriesThePublicKeyOfTheStoredPrivateKey) {
  auto key = generateRsaKey(1024);
  ASSERT_TRUE(key.ok());
  // The public key derived from the stored PEM must equal the one produced when the key was made.
  auto pub = dkimPublicKeyFromPem(key->privatePem);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, key->publicDerBase64);
  EXPECT_EQ(dkimRecordValue(*pub), "v=DKIM1; h=sha256; k=rsa; p=" + *pub);
  // Text that is not a key is an error.
  EXPECT_FALSE(dkimPublicKeyFromPem("not a key").ok());
}

TEST(Certificates, SelfSignedOneReadsBack) {
  auto made = makeSelfSigned("mail.example.com", 10);
  ASSERT_TRUE(made.ok());
  auto info = readCertificate(made->certPem);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->names, std::vector<std::string>{"mail.example.com"});
  EXPECT_TRUE(info->selfSigned);
  // A certificate made for 10 days spans exactly 10 days.
  EXPECT_EQ(daysUntil(info->notAfter, info->notBefore), 10);
  // 86401 seconds before 0 is just over one day back, and the result is -2, so partial days round
  // down, toward negative infinity.
  EXPECT_EQ(daysUntil(0, 86400 + 1), -2);
}

}  // namespace
}  // namespace drovanel::agent
