// One domain's view of the mail logs: another domain's addresses, logins and clients never show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logfilter.hpp"

namespace drovanel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two tenants on one host: a.test (alice) and b.test (bob), each sending and receiving, as
// Postfix, OpenDKIM and Dovecot write them.
const char* kLog =
    "Dec 16 03:00:00 mx postfix/master[100]: daemon started -- version 3.7.11, configuration /etc/postfix\n"
    "Dec 16 03:00:01 mx postfix/smtpd[201]: connect from unknown[198.51.100.7]\n"
    "Dec 16 03:00:01 mx postfix/smtpd[201]: 4A1B2C3D4E: client=unknown[198.51.100.7], sasl_method=PLAIN, sasl_username=alice@a.test\n"
    "Dec 16 03:00:01 mx postfix/cleanup[202]: 4A1B2C3D4E: message-id=<m1@a.test>\n"
    "Dec 16 03:00:01 mx opendkim[90]: 4A1B2C3D4E: DKIM-Signature field added (s=mail, d=a.test)\n"
    "Dec 16 03:00:01 mx postfix/qmgr[203]: 4A1B2C3D4E: from=<alice@a.test>, size=512, nrcpt=1 (queue active)\n"
    "Dec 16 03:00:02 mx postfix/smtp[204]: 4A1B2C3D4E: to=<carol@outside.test>, relay=relay-a.example[192.0.2.1]:587, status=sent (250 ok)\n"
    "Dec 16 03:00:02 mx postfix/qmgr[203]: 4A1B2C3D4E: removed\n"
    "Dec 16 03:00:03 mx postfix/smtpd[205]: 5F6E7D8C9B: client=unknown[203.0.113.9], sasl_method=PLAIN, sasl_username=bob@b.test\n"
    "Dec 16 03:00:03 mx postfix/qmgr[203]: 5F6E7D8C9B: from=<bob@b.test>, size=400, nrcpt=1 (queue active)\n"
    "Dec 16 03:00:03 mx postfix/smtp[204]: 5F6E7D8C9B: to=<dave@outside.test>, relay=mx.outside.test[192.0.2.50]:25, status=sent\n"
    "Dec 16 03:00:03 mx postfix/qmgr[203]: 5F6E7D8C9B: removed\n"
    // bob writes to alice: alice's delivery shows, bob's login and address do not.
    "Dec 16 03:00:04 mx postfix/smtpd[205]: 6A7B8C9D0E: client=unknown[203.0.113.9], sasl_method=PLAIN, sasl_username=bob@b.test\n"
    "Dec 16 03:00:04 mx postfix/qmgr[203]: 6A7B8C9D0E: from=<bob@b.test>, size=400, nrcpt=1 (queue active)\n"
    "Dec 16 03:00:04 mx postfix/lmtp[206]: 6A7B8C9D0E: to=<alice@a.test>, relay=mx[private/dovecot-lmtp], status=sent\n"
    "Dec 16 03:00:05 mx postfix/smtpd[207]: NOQUEUE: reject: RCPT from unknown[203.0.113.9]: 550 5.1.1 <nobody@b.test>: Recipient address rejected; from=<x@outside.test> to=<nobody@b.test>\n"
    "Dec 16 03:00:06 imap-login: Info: Login: user=<alice@a.test>, method=PLAIN, rip=198.51.100.7, lip=192.0.2.10\n"
    "Dec 16 03:00:06 imap-login: Info: Login: user=<bob@b.test>, method=PLAIN, rip=203.0.113.9, lip=192.0.2.10\n"
    "Dec 16 03:00:06 lmtp(bob@b.test)<300><abc>: Info: msgid=<m2@b.test>: saved mail to INBOX\n"
    "Dec 16 03:00:07 imap-login: Info: Disconnected (no auth attempts in 0 secs): user=<>, rip=203.0.113.9, lip=192.0.2.10\n"
    "Dec 16 03:00:08 master: Info: Dovecot v2.3.19.1 (9b53102964) starting up for imap, lmtp\n"
    "Dec 16 03:00:09 mx postfix/postfix-script[400]: refreshing the Postfix mail system\n"
    "Dec 16 03:00:10 mx 4ddLQp2k1Jz9sQv: unrelated\n";

// The hosted domains let the filter tell another tenant's addresses apart from outside ones.
const std::set<std::string> kHosted{"a.test", "b.test"};

TEST(LogFilter, KeepsTheDomainsMessagesAndTheServicesState) {
  // a.test sees the lines that name its own addresses, the lines carrying the queue IDs of
  // messages that involve it, and lines naming no address at all.
  const std::string a = filterLogForDomain(kLog, "a.test", kHosted);
  EXPECT_THAT(a, HasSubstr("sasl_username=alice@a.test"));
  EXPECT_THAT(a, HasSubstr("d=a.test"));
  EXPECT_THAT(a, HasSubstr("to=<carol@outside.test>"));
  // "removed" names no address, but its queue ID belongs to alice's message, so it is kept.
  EXPECT_THAT(a, HasSubstr("4A1B2C3D4E: removed"));
  // In bob's message to alice, only the delivery line to alice shows; the lines naming bob are
  // dropped.
  EXPECT_THAT(a, HasSubstr("6A7B8C9D0E: to=<alice@a.test>"));
  EXPECT_THAT(a, HasSubstr("user=<alice@a.test>"));
  // Service start and reload lines name no tenant and show to every domain.
  EXPECT_THAT(a, HasSubstr("daemon started"));
  EXPECT_THAT(a, HasSubstr("Dovecot v2.3.19.1"));
  EXPECT_THAT(a, HasSubstr("refreshing the Postfix mail system"));
  // Nothing of b.test: no address, login, message or client address of its users.
  EXPECT_THAT(a, Not(HasSubstr("b.test")));
  // That client address appears only on lines about b.test's users, so none of them reached
  // a.test's view.
  EXPECT_THAT(a, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(a, Not(HasSubstr("dave@")));
  EXPECT_THAT(a, Not(HasSubstr("5F6E7D8C9B")));
  // A connect line has neither a queue ID nor an address, so it is dropped even though the client
  // is alice's.
  EXPECT_THAT(a, Not(HasSubstr("connect from")));

  // The domain argument matches case-insensitively ("B.test").
  const std::string b = filterLogForDomain(kLog, "B.test", kHosted);
  EXPECT_THAT(b, HasSubstr("sasl_username=bob@b.test"));
  EXPECT_THAT(b, HasSubstr("user=<bob@b.test>"));
  EXPECT_THAT(b, HasSubstr("to=<dave@outside.test>"));
  EXPECT_THAT(b, Not(HasSubstr("a.test")));
  EXPECT_THAT(b, Not(HasSubstr("198.51.100.7")));
  EXPECT_THAT(b, Not(HasSubstr("4A1B2C3D4E")));
}

TEST(LogFilter, ALineNamingAnotherHostedDomainIsLeftOutEvenInTheDomainsMessage) {
  // A single queue ID with recipients at a.test, b.test, sub.a.test and outside.
  const std::string log =
      "Dec 16 03:00:01 mx postfix/qmgr[1]: ABCDEF1234: from=<alice@a.test>, size=1, nrcpt=2 (queue active)\n"
      "Dec 16 03:00:01 mx postfix/lmtp[2]: ABCDEF1234: to=<bob@b.test>, relay=mx[private/dovecot-lmtp], status=sent\n"
      "Dec 16 03:00:01 mx postfix/lmtp[2]: ABCDEF1234: to=<alice2@a.test>, relay=mx[private/dovecot-lmtp], status=sent\n"
      "Dec 16 03:00:01 mx postfix/lmtp[2]: ABCDEF1234: to=<x@sub.a.test>, status=sent\n"
      "Dec 16 03:00:02 mx postfix/smtp[3]: ABCDEF1234: to=<eve@outside.test>, status=sent\n";
  // sub.a.test is a hosted domain of its own, not part of a.test.
  const std::string a = filterLogForDomain(log, "a.test", {"a.test", "b.test", "sub.a.test"});
  EXPECT_THAT(a, HasSubstr("to=<alice2@a.test>"));
  // A line naming another hosted domain is dropped even inside a.test's own message.
  EXPECT_THAT(a, Not(HasSubstr("b.test")));
  // A subdomain is not matched as a.test by its suffix.
  EXPECT_THAT(a, Not(HasSubstr("sub.a.test")));
  EXPECT_THAT(a, HasSubstr("to=<eve@outside.test>"));  // its own message to the outside
  // An empty log gives an empty view.
  EXPECT_EQ(filterLogForDomain("", "a.test", kHosted), "");
}

}  // namespace
}  // namespace drovanel::agent
