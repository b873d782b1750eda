/*
 * Tests the resolver against a local fake DNS server and a hosts file written for each test. The
 * fixture writes the hosts file, points c-ares at it through the environment and only then builds
 * a resolver that asks the fake server alone. Every lookup takes a LookupControl holding a
 * deadline and an optional cancel test, and the cases cover hosts-file use, record order and
 * spelling, absence versus failure, reverse names, deadlines and cancellation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/dns_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/dns.hpp"
#include "platform/env.hpp"

namespace drovanel::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A resolver that asks only the local DNS fake and reads a hosts file of the test's own.
class ResolverTest : public ::testing::Test {
 protected:
  // dir_, hosts_ and dns_ are built before this body runs, in declaration order, so the fake
  // server's address is known here; the hosts file maps pinned.example.com and its short alias to
  // 192.0.2.10.
  ResolverTest() {
    hosts_ = dir_.write("hosts", "127.0.0.1 localhost\n# a comment\n192.0.2.10 pinned.example.com pinned\n");
    // c-ares reads CARES_HOSTS from the process environment itself; no resolver runs yet.
    ::setenv("CARES_HOSTS", hosts_.c_str(), 1);
    resolver_ = newResolver(ResolverConfig{{dns_.address()}, true});
  }

  // Builds a control whose deadline is the given budget from now and whose cancel test is empty,
  // so only time can end the lookup.
  static LookupControl within(milliseconds budget) { return LookupControl{Clock::now() + budget, {}}; }

  testing::TempDir dir_;
  std::string hosts_;
  testing::FakeDNSServer dns_;
  // Declared last, so it is destroyed first, before the fake server it asks.
  std::shared_ptr<Resolver> resolver_;
};

TEST_F(ResolverTest, HostsFileAnswersBeforeDNS) {
  dns_.addA("pinned.example.com", "198.51.100.1");
  // The fake also answers this name with another address, yet the hosts entry wins and the server
  // is never asked.
  auto addrs = resolver_->lookupHost("pinned.example.com", within(milliseconds(5000)));
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  EXPECT_THAT(*addrs, ElementsAre("192.0.2.10"));
  EXPECT_EQ(dns_.queries("pinned.example.com"), 0);
}

TEST_F(ResolverTest, HostLookupReturnsIPv4AndIPv6) {
  dns_.addA("mail.example.com", "203.0.113.5");
  dns_.addAAAA("mail.example.com", "2001:db8::25");
  auto addrs = resolver_->lookupHost("mail.example.com", within(milliseconds(5000)));
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  EXPECT_THAT(*addrs, ::testing::UnorderedElementsAre("203.0.113.5", "2001:db8::25"));
}

TEST_F(ResolverTest, UnknownNameFailsWithTheResolversText) {
  auto addrs = resolver_->lookupHost("nope.example.com", within(milliseconds(5000)));
  ASSERT_FALSE(addrs.ok());
  // The error text is the looked-up name after "lookup " followed by the resolver's message, the
  // same for host and MX lookups.
  EXPECT_EQ(addrs.error().message(), "lookup nope.example.com: Domain name not found");
  auto mx = resolver_->lookupMX("nope.example.com", within(milliseconds(5000)));
  ASSERT_FALSE(mx.ok());
  EXPECT_EQ(mx.error().message(), "lookup nope.example.com: Domain name not found");
}

// Added with the higher preference first; the result is sorted by ascending preference, and
// hostnames keep their case and gain a trailing dot.
TEST_F(ResolverTest, MXRecordsComeOrderedByPreferenceWithTheirSpelling) {
  dns_.addMX("example.com", 20, "Backup.example.com");
  dns_.addMX("example.com", 10, "mail.example.com");
  auto mx = resolver_->lookupMX("example.com", within(milliseconds(5000)));
  ASSERT_TRUE(mx.ok()) << mx.error().message();
  ASSERT_EQ(mx->size(), 2u);
  EXPECT_EQ((*mx)[0].host, "mail.example.com.");
  EXPECT_EQ((*mx)[0].preference, 10);
  EXPECT_EQ((*mx)[1].host, "Backup.example.com.");
  EXPECT_EQ((*mx)[1].preference, 20);
}

TEST_F(ResolverTest, TXTRecordOfSeveralStringsIsTheirConcatenation) {
  // The strings of one record are joined with nothing between them, so the trailing space of the
  // first keeps the words apart; separate records stay separate entries, in the order they were
  // added.
  dns_.addTXT("example.com", {"v=spf1 ip4:203.0.113.5 ", "include:_spf.example.net -all"});
  dns_.addTXT("example.com", {"google-site-verification=abc"});
  auto txt = resolver_->lookupTXT("example.com", within(milliseconds(5000)));
  ASSERT_TRUE(txt.ok()) << txt.error().message();
  EXPECT_THAT(*txt, ElementsAre("v=spf1 ip4:203.0.113.5 include:_spf.example.net -all",
                                "google-site-verification=abc"));
}

TEST_F(ResolverTest, NameWithoutRecordsOfTheTypeFails) {
  dns_.addA("example.com", "203.0.113.5");
  auto txt = resolver_->lookupTXT("example.com", within(milliseconds(5000)));
  ASSERT_FALSE(txt.ok());
  EXPECT_THAT(txt.error().message(), HasSubstr("lookup example.com: "));
}

// Callers tell "no such record" (a domain that publishes nothing) from a lookup that failed.
TEST_F(ResolverTest, AbsentNamesAndRecordsAreNotFoundButTimeoutsAreNot) {
  dns_.addA("example.com", "203.0.113.5");
  dns_.addTXT("slow.example.com", {"late"});
  dns_.setDelay("slow.example.com", milliseconds(3000));
  // A name that exists without TXT records and a name that does not exist are both NotFound, while
  // a lookup whose 200 ms budget runs out against a 3 second delay is some other error.
  EXPECT_TRUE(resolver_->lookupTXT("example.com", within(milliseconds(5000))).error().is(ErrorKind::NotFound));
  EXPECT_TRUE(resolver_->lookupTXT("nope.example.com", within(milliseconds(5000))).error().is(ErrorKind::NotFound));
  EXPECT_FALSE(
      resolver_->lookupTXT("slow.example.com", within(milliseconds(200))).error().is(ErrorKind::NotFound));
}

TEST(ReverseNames, IPv4OctetsAndIPv6NibblesInReverseOrder) {
  EXPECT_EQ(reversedAddress("203.0.113.5"), "5.113.0.203");
  EXPECT_EQ(reverseLookupName("203.0.113.5"), "5.113.0.203.in-addr.arpa");
  // Worked IPv6 name: 2001:db8::25 expands to 32 hex digits, 20010db8 then zeros ending in 0025,
  // written one per label from the last digit back, hence 5.2 first and 8.b.d.0.1.0.0.2 last.
  EXPECT_EQ(reverseLookupName("2001:db8::25"),
            "5.2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_EQ(reversedAddress("mail.example.com"), std::nullopt);
  EXPECT_EQ(reverseLookupName(""), std::nullopt);
}

// PTR lookups return every name without the final dot; the failing case shows the error naming the
// reverse name, not the address.
TEST_F(ResolverTest, PTRGivesEveryNameWithoutTheFinalDot) {
  dns_.addPTR("203.0.113.5", "mail.example.com");
  dns_.addPTR("203.0.113.5", "www.example.com");
  dns_.addPTR("2001:db8::25", "mail6.example.com");
  auto v4 = resolver_->lookupPTR("203.0.113.5", within(milliseconds(5000)));
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_THAT(*v4, ::testing::UnorderedElementsAre("mail.example.com", "www.example.com"));
  auto v6 = resolver_->lookupPTR("2001:db8::25", within(milliseconds(5000)));
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_THAT(*v6, ElementsAre("mail6.example.com"));
  auto none = resolver_->lookupPTR("198.51.100.1", within(milliseconds(5000)));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "lookup 1.100.51.198.in-addr.arpa: Domain name not found");
}

// Blocklist answers come from DNS alone: a hosts-file entry must not make an address look listed.
TEST_F(ResolverTest, ALookupAsksDNSAndNotTheHostsFile) {
  // The fake gives this name other addresses than the hosts file does; lookupA returns only the
  // fake's IPv4 answers and leaves out the AAAA record.
  dns_.addA("pinned.example.com", "198.51.100.7");
  dns_.addA("pinned.example.com", "198.51.100.8");
  dns_.addAAAA("pinned.example.com", "2001:db8::7");
  auto a = resolver_->lookupA("pinned.example.com", within(milliseconds(5000)));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_THAT(*a, ElementsAre("198.51.100.7", "198.51.100.8"));
  EXPECT_TRUE(resolver_->lookupA("nope.example.com", within(milliseconds(5000))).error().is(ErrorKind::NotFound));
}

TEST_F(ResolverTest, SlowAnswerRunsIntoTheDeadline) {
  dns_.addTXT("slow.example.com", {"late"});
  dns_.setDelay("slow.example.com", milliseconds(3000));
  auto txt = resolver_->lookupTXT("slow.example.com", within(milliseconds(300)));
  ASSERT_FALSE(txt.ok());
  EXPECT_EQ(txt.error().message(), "lookup slow.example.com: Timeout while contacting DNS servers");
}

TEST_F(ResolverTest, PassedDeadlineFailsWithoutAsking) {
  dns_.addTXT("example.com", {"x"});
  // A deadline already past fails with the same timeout text, and the fake counts no query for the
  // name.
  auto txt = resolver_->lookupTXT("example.com", LookupControl{Clock::now() - milliseconds(1), {}});
  ASSERT_FALSE(txt.ok());
  EXPECT_EQ(txt.error().message(), "lookup example.com: Timeout while contacting DNS servers");
  EXPECT_EQ(dns_.queries("example.com"), 0);
}

// The cancel test turns true once the question has reached the server: the lookup is then in
// flight, and it must stop instead of taking the (slow) answer.
TEST_F(ResolverTest, CancelStopsALookupInFlight) {
  dns_.addMX("example.com", 10, "mail.example.com");
  dns_.setDelay("example.com", milliseconds(10000));
  // The deadline is 20 seconds and the answer is held back 10, so only the cancel test, which
  // turns true once the fake has counted the query, can end the lookup with the cancelled error.
  LookupControl ctl{Clock::now() + milliseconds(20000), [this] { return dns_.queries("example.com") > 0; }};
  auto mx = resolver_->lookupMX("example.com", ctl);
  ASSERT_FALSE(mx.ok());
  EXPECT_EQ(mx.error().message(), "lookup example.com: DNS query cancelled");
}

}  // namespace
}  // namespace drovanel::platform
