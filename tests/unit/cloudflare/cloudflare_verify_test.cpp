/*
 * Unit tests for the mail DNS verification. Single checks get a lookup result or error directly,
 * while a fixture runs verifyDNS through a real resolver against a fake local DNS server and, for
 * MTA-STS, a local HTTPS server. Each check yields a DNSCheckResult with record, name, expected,
 * actual, pass, detail and status. verifyDNS returns nine of them in a fixed order (A, MX, SPF,
 * DMARC, DKIM, PTR, DNSBL, MTA-STS, TLS-RPT) plus allPass. The LookupControl passed in carries one
 * deadline and a cancel callback shared by every lookup, so a slow or abandoned lookup makes the
 * later ones fail without ever being sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "cloudflare/verify.hpp"
#include "fixtures/dns_server.hpp"
#include "fixtures/local_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace drovanel::cloudflare {
namespace {

using platform::MXRecord;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Texts = Result<std::vector<std::string>>;

// A failed lookup result shared by the tables below; checks handed it report empty actual and copy
// its message into detail.
const Error kNoSuchName("lookup example.com: Domain name not found");

// Compares only the three fields whose values vary by case; each test checks record, name and
// expected on its own.
void expectCheck(const DNSCheckResult& c, bool pass, const std::string& actual, const std::string& detail) {
  EXPECT_EQ(c.pass, pass);
  EXPECT_EQ(c.actual, actual);
  EXPECT_EQ(c.detail, detail);
}

// checkA passes when any returned address equals the public IP. actual then holds just that
// address; on a miss it lists every address in lookup order, joined by ", ".
TEST(CheckA, PassesOnTheExpectedAddressAmongOthers) {
  struct Case {
    const char* what;
    std::string publicIP;
    Texts addresses;
    bool pass;
    std::string actual;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"extra IPv6 address", "203.0.113.5", std::vector<std::string>{"2001:db8::25", "203.0.113.5"}, true,
       "203.0.113.5", ""},
      {"other addresses only", "203.0.113.5", std::vector<std::string>{"198.51.100.1", "2001:db8::25"}, false,
       "198.51.100.1, 2001:db8::25", "Does not resolve to expected IP"},
      {"empty public IP", "", std::vector<std::string>{"203.0.113.5"}, false, "203.0.113.5",
       "Does not resolve to expected IP"},
      {"lookup failed", "203.0.113.5", kNoSuchName, false, "", kNoSuchName.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The check takes a finished lookup result, not a resolver, so these cases need no DNS server.
    auto r = checkA("mail.example.com", c.publicIP, c.addresses);
    EXPECT_EQ(r.record, "A");
    EXPECT_EQ(r.name, "mail.example.com");
    EXPECT_EQ(r.expected, c.publicIP);
    expectCheck(r, c.pass, c.actual, c.detail);
  }
}

// The MX host is compared after its trailing dot is dropped and in exact letter case, unlike the
// PTR check further down; actual reports the matching record's own preference.
TEST(CheckMX, MatchesTheMailHostExactlyWhateverItsPreference) {
  using MXs = Result<std::vector<MXRecord>>;
  struct Case {
    const char* what;
    MXs records;
    bool pass;
    std::string actual;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"preference 20", std::vector<MXRecord>{{"mail.example.com.", 20}}, true, "mail.example.com (priority 20)", ""},
      {"first match after another host",
       std::vector<MXRecord>{{"backup.example.net.", 5}, {"mail.example.com.", 10}}, true,
       "mail.example.com (priority 10)", ""},
      {"letter case differs", std::vector<MXRecord>{{"Mail.Example.com.", 10}, {"other.example.net.", 20}}, false,
       "Mail.Example.com, other.example.net", "No MX record pointing to mail.example.com"},
      {"lookup failed", kNoSuchName, false, "", kNoSuchName.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = checkMX("example.com", "mail.example.com", c.records);
    EXPECT_EQ(r.record, "MX");
    EXPECT_EQ(r.name, "example.com");
    // expected always shows priority 10, even in the case where the only record has preference 20
    // and still passes.
    EXPECT_EQ(r.expected, "mail.example.com (priority 10)");
    expectCheck(r, c.pass, c.actual, c.detail);
  }
}

// The "v=spf1" marker must open the text in lower case, while the ip4 mechanism may sit anywhere
// after it; other TXT texts at the name are skipped.
TEST(CheckSPF, NeedsTheMarkerAndTheMechanismAnywhere) {
  struct Case {
    const char* what;
    Texts texts;
    bool pass;
    std::string actual;
  };
  const std::vector<Case> cases = {
      {"other mechanisms first", std::vector<std::string>{"site-verify=1", "v=spf1 mx a ip4:203.0.113.5 -all"}, true,
       "v=spf1 mx a ip4:203.0.113.5 -all"},
      {"longer address with the same beginning", std::vector<std::string>{"v=spf1 ip4:203.0.113.50 -all"}, true,
       "v=spf1 ip4:203.0.113.50 -all"},
      {"upper-case marker", std::vector<std::string>{"V=SPF1 ip4:203.0.113.5 -all"}, false, ""},
      {"marker not at the start", std::vector<std::string>{" v=spf1 ip4:203.0.113.5 -all"}, false, ""},
      {"other address", std::vector<std::string>{"v=spf1 ip4:198.51.100.1 -all"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = checkSPF("example.com", "203.0.113.5", c.texts);
    EXPECT_EQ(r.record, "SPF");
    EXPECT_EQ(r.expected, "v=spf1 ... ip4:203.0.113.5 ...");
    // On failure actual stays empty, unlike the A and MX checks, which list what they found.
    expectCheck(r, c.pass, c.actual, c.pass ? "" : "No SPF record containing ip4:203.0.113.5");
  }
  expectCheck(checkSPF("example.com", "203.0.113.5", kNoSuchName), false, "", kNoSuchName.message());
}

// The lookup name is the domain with "_dmarc." in front; only a text starting with the exact
// "v=DMARC1" marker counts, so the SPF text in the passing case is passed over.
TEST(CheckDMARC, NeedsTheMarkerInItsLetterCase) {
  auto pass = checkDMARC("example.com", std::vector<std::string>{"v=spf1 -all", "v=DMARC1; p=none"});
  EXPECT_EQ(pass.name, "_dmarc.example.com");
  EXPECT_EQ(pass.expected, "v=DMARC1; ...");
  expectCheck(pass, true, "v=DMARC1; p=none", "");
  expectCheck(checkDMARC("example.com", std::vector<std::string>{"v=dmarc1; p=none"}), false, "",
              "No DMARC TXT record found");
  expectCheck(checkDMARC("example.com", kNoSuchName), false, "", kNoSuchName.message());
}

// The key the DKIM check must find after "p=" in a TXT text at the DKIM name.
constexpr const char* kKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAw1zX";
// The first field is the name the DKIM TXT lookup asks for, as the assertion at 151 shows.
const DKIMKey kDKIM{"mail._domainkey.example.com", kKey};

TEST(CheckDKIM, PassesWhenATextAtTheNameHoldsTheKey) {
  // Extra tags before "p=" do not stop a match.
  const std::string full = std::string("v=DKIM1; h=sha256; k=rsa; p=") + kKey;
  // A key published as several strings reaches us joined; DNS editors often add spaces.
  const std::string spaced = std::string("v=DKIM1; k=rsa; p=") + std::string(kKey).substr(0, 20) + " " +
                             std::string(kKey).substr(20);
  struct Case {
    const char* what;
    Texts texts;
    bool pass;
    std::string actual;
    std::string detail;
  };
  // "key without p=" fails even though the key text is present, so the key has to follow the p=
  // tag. "another key" shares its opening with kKey and still fails.
  const std::vector<Case> cases = {
      {"exact record", std::vector<std::string>{"other text", full}, true, full, ""},
      {"spaces inside the key", std::vector<std::string>{spaced}, true, spaced, ""},
      {"another key", std::vector<std::string>{"v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAother"},
       false, "", "No DKIM record containing the mail server's key"},
      {"key without p=", std::vector<std::string>{std::string("v=DKIM1; k=rsa; ") + kKey}, false, "",
       "No DKIM record containing the mail server's key"},
      {"lookup failed", kNoSuchName, false, "", kNoSuchName.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = checkDKIM("example.com", kDKIM, c.texts);
    EXPECT_EQ(r.record, "DKIM");
    EXPECT_EQ(r.name, "mail._domainkey.example.com");
    // expected shows only the first 16 characters of the key followed by "...".
    EXPECT_EQ(r.expected, "v=DKIM1; ... p=MIIBIjANBgkqhkiG...");
    expectCheck(r, c.pass, c.actual, c.detail);
  }
}

// When the agent returns an error instead of a key, the check fails with that error and ignores
// the texts it was given. Its expected also drops the p= part.
TEST(CheckDKIM, FailsWithTheAgentsErrorWhenThereIsNoKey) {
  const Error agentError("agent error: exit status 1: no DKIM key for example.com");
  auto r = checkDKIM("example.com", agentError, std::vector<std::string>{"v=DKIM1; p=anything"});
  EXPECT_EQ(r.record, "DKIM");
  EXPECT_EQ(r.expected, "v=DKIM1; ...");
  expectCheck(r, false, "", agentError.message());
}

// The whole verification against a real resolver asking a local DNS server.
class VerifyDNSTest : public ::testing::Test {
 protected:
  VerifyDNSTest() {
    // c-ares reads CARES_HOSTS from the process environment itself; no resolver runs yet.
    ::setenv("CARES_HOSTS", dir_.write("hosts", "127.0.0.1 localhost\n").c_str(), 1);
    // The resolver is given the fake server as its only nameserver. dir_ and dns_ are declared
    // before resolver_, so both are constructed by the time this body runs.
    resolver_ = platform::newResolver(platform::ResolverConfig{{dns_.address()}, true});
  }

  void publishAllRecords() {
    dns_.addA("mail.example.com", "203.0.113.5");
    dns_.addAAAA("mail.example.com", "2001:db8::25");
    dns_.addMX("example.com", 10, "mail.example.com");
    dns_.addTXT("example.com", {"v=spf1 ip4:203.0.113.5", " -all"});
    dns_.addTXT("_dmarc.example.com", {"v=DMARC1; p=quarantine; rua=mailto:postmaster@example.com"});
    dns_.addTXT("mail._domainkey.example.com", {"v=DKIM1; k=rsa; p=", kKey});
  }

  // The host label "mail" and the domain make the mail host mail.example.com. wider_ is read on
  // each call, so a test may change it between calls.
  DNSVerifyResponse verify(platform::LookupControl ctl, const Result<DKIMKey>& dkim = kDKIM) {
    return verifyDNS(*resolver_, "example.com", "mail", "203.0.113.5", dkim, ctl, wider_);
  }

  // The blocklist is one the fake DNS server answers for, not a real one.
  WiderChecks wider_ = [] {
    WiderChecks w;
    // One blocklist zone with weight 2 and no answer filter.
    w.dnsblZones = "bl.example.net*2";
    return w;
  }();

  testing::TempDir dir_;
  testing::FakeDNSServer dns_;
  // Shared so TEST_F bodies can also call its lookups directly, as the reverse DNS test does.
  std::shared_ptr<platform::Resolver> resolver_;
};

// Pins the JSON form: field order, the status string next to pass, and absent MTA-STS and TLS-RPT
// records reported as info with all_pass still true.
TEST_F(VerifyDNSTest, AllRecordsInPlaceInTheAnswersOrder) {
  publishAllRecords();
  dns_.addPTR("203.0.113.5", "mail.example.com");
  // A deadline ten seconds ahead and an empty cancel callback.
  auto r = verify({Clock::now() + milliseconds(10000), {}});
  EXPECT_EQ(toJson(r).dump(),
            R"j({"results":[)j"
            R"j({"record":"A","name":"mail.example.com","expected":"203.0.113.5","actual":"203.0.113.5","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"MX","name":"example.com","expected":"mail.example.com (priority 10)","actual":"mail.example.com (priority 10)","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"SPF","name":"example.com","expected":"v=spf1 ... ip4:203.0.113.5 ...","actual":"v=spf1 ip4:203.0.113.5 -all","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"DMARC","name":"_dmarc.example.com","expected":"v=DMARC1; ...","actual":"v=DMARC1; p=quarantine; rua=mailto:postmaster@example.com","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"DKIM","name":"mail._domainkey.example.com","expected":"v=DKIM1; ... p=MIIBIjANBgkqhkiG...","actual":"v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAw1zX","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"PTR","name":"5.113.0.203.in-addr.arpa","expected":"mail.example.com","actual":"mail.example.com","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"DNSBL","name":"203.0.113.5","expected":"listed on none of bl.example.net","actual":"listed on none of bl.example.net","pass":true,"detail":"","status":"pass"},)j"
            R"j({"record":"MTA-STS","name":"_mta-sts.example.com","expected":"v=STSv1; id=...; and a policy at https://mta-sts.example.com/.well-known/mta-sts.txt naming mail.example.com","actual":"","pass":false,"detail":"No MTA-STS record published; it is optional","status":"info"},)j"
            R"j({"record":"TLS-RPT","name":"_smtp._tls.example.com","expected":"v=TLSRPTv1; rua=mailto:...","actual":"","pass":false,"detail":"No TLS-RPT record published; it is optional","status":"info"}],)j"
            R"j("all_pass":true})j");
}

// Without the agent's key the DKIM check fails on its own; its name is not asked for.
TEST_F(VerifyDNSTest, NoKeyFromTheAgentFailsOnlyTheDKIMCheck) {
  // DKIM is index 4 and its failure makes allPass false, so it counts toward the overall result,
  // unlike the wider checks.
  publishAllRecords();
  auto r = verify({Clock::now() + milliseconds(10000), {}}, Error("agent error: exit status 1: no key"));
  ASSERT_EQ(r.results.size(), 9u);
  // Indices 0 to 3 are A, MX, SPF and DMARC.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.results[i].pass) << r.results[i].record;
  expectCheck(r.results[4], false, "", "agent error: exit status 1: no key");
  EXPECT_EQ(dns_.queries("mail._domainkey.example.com"), 0);
  EXPECT_FALSE(r.allPass);
}

// No DMARC text is published; the resolver's error reads "lookup <name>: <reason>" and becomes the
// detail.
TEST_F(VerifyDNSTest, OnlyTheMissingDMARCFails) {
  dns_.addA("mail.example.com", "203.0.113.5");
  dns_.addMX("example.com", 10, "mail.example.com");
  dns_.addTXT("example.com", {"v=spf1 ip4:203.0.113.5 -all"});
  dns_.addTXT("mail._domainkey.example.com", {std::string("v=DKIM1; p=") + kKey});
  auto r = verify({Clock::now() + milliseconds(10000), {}});
  ASSERT_EQ(r.results.size(), 9u);
  EXPECT_TRUE(r.results[0].pass);
  EXPECT_TRUE(r.results[1].pass);
  EXPECT_TRUE(r.results[2].pass);
  expectCheck(r.results[3], false, "", "lookup _dmarc.example.com: Domain name not found");
  EXPECT_TRUE(r.results[4].pass);
  EXPECT_FALSE(r.allPass);
}

// The five lookups share one deadline: the slow address lookup uses up most of it, so the MX
// lookup, as slow as the first and well within the budget on its own, runs out of time, and the
// TXT lookups after it fail without being asked.
TEST_F(VerifyDNSTest, SlowFirstLookupLeavesLessTimeToTheRest) {
  // Delays A and MX by 1000 ms each against a 1600 ms budget. A answers at about 1000 ms, leaving
  // about 600 ms for MX, which then times out at the deadline. Every later check reports the same
  // timeout text.
  publishAllRecords();
  dns_.setDelay("mail.example.com", milliseconds(1000));
  dns_.setDelay("example.com", milliseconds(1000));
  auto r = verify({Clock::now() + milliseconds(1600), {}});
  EXPECT_TRUE(r.results[0].pass) << r.results[0].detail;
  const std::string timeout = "Timeout while contacting DNS servers";
  EXPECT_EQ(r.results[1].detail, "lookup example.com: " + timeout);
  EXPECT_EQ(r.results[2].detail, "lookup example.com: " + timeout);
  EXPECT_EQ(r.results[3].detail, "lookup _dmarc.example.com: " + timeout);
  EXPECT_EQ(r.results[4].detail, "lookup mail._domainkey.example.com: " + timeout);
  EXPECT_EQ(r.results[5].detail, "lookup 5.113.0.203.in-addr.arpa: " + timeout);
  EXPECT_EQ(r.results[6].detail, "lookup 5.113.0.203.bl.example.net: " + timeout);
  EXPECT_EQ(r.results[7].detail, "lookup _mta-sts.example.com: " + timeout);
  EXPECT_EQ(r.results[8].detail, "lookup _smtp._tls.example.com: " + timeout);
  // The PTR, DNSBL, MTA-STS and TLS-RPT checks show a timeout as a warning.
  for (int i = 5; i < 9; ++i) EXPECT_EQ(r.results[i].status, kStatusWarn) << r.results[i].record;
  // No query reached the DMARC name, so the timeouts after MX come from the spent deadline, not
  // from the server.
  EXPECT_EQ(dns_.queries("_dmarc.example.com"), 0);
  EXPECT_FALSE(r.allPass);
}

// The client goes away while the first lookup waits for its answer.
TEST_F(VerifyDNSTest, ClientGoneStopsEveryRemainingLookup) {
  publishAllRecords();
  dns_.setDelay("mail.example.com", milliseconds(10000));
  // The cancel callback reports the client gone once the fake server has seen the A query, so that
  // lookup is dropped well before its 10 second delay or the 20 second deadline ends.
  auto r = verify({Clock::now() + milliseconds(20000), [this] { return dns_.queries("mail.example.com") > 0; }});
  EXPECT_EQ(r.results[0].detail, "lookup mail.example.com: DNS query cancelled");
  EXPECT_EQ(r.results[1].detail, "lookup example.com: DNS query cancelled");
  EXPECT_EQ(r.results[2].detail, "lookup example.com: DNS query cancelled");
  EXPECT_EQ(r.results[3].detail, "lookup _dmarc.example.com: DNS query cancelled");
  EXPECT_EQ(r.results[4].detail, "lookup mail._domainkey.example.com: DNS query cancelled");
  EXPECT_EQ(r.results[5].detail, "lookup 5.113.0.203.in-addr.arpa: DNS query cancelled");
  EXPECT_EQ(r.results[8].detail, "lookup _smtp._tls.example.com: DNS query cancelled");
  // The MX name was never asked, so cancellation also stops lookups not yet started.
  EXPECT_EQ(dns_.queries("example.com"), 0);
}

// ---- The wider checks ----

TEST(ParseDNSBLZones, ReadsZonesFiltersAndWeights) {
  // Entries are split by commas or whitespace. Each reads zone, an optional "=filter" and an
  // optional "*weight". The weight may be negative and defaults to 1, and an empty setting gives
  // an empty list.
  auto zones = parseDNSBLZones("zen.spamhaus.org*2, bl.example.net=127.0.0.[2..11]*3  list.dnswl.org=127.0.[0..255].[1;2]*-2");
  ASSERT_TRUE(zones.ok()) << zones.error().message();
  ASSERT_EQ(zones->size(), 3u);
  EXPECT_EQ((*zones)[0].zone, "zen.spamhaus.org");
  EXPECT_EQ((*zones)[0].filter, "");
  EXPECT_EQ((*zones)[0].weight, 2);
  EXPECT_EQ((*zones)[1].filter, "127.0.0.[2..11]");
  EXPECT_EQ((*zones)[1].weight, 3);
  EXPECT_EQ((*zones)[2].zone, "list.dnswl.org");
  EXPECT_EQ((*zones)[2].weight, -2);
  EXPECT_EQ(parseDNSBLZones("bl.example.net")->front().weight, 1);
  EXPECT_TRUE(parseDNSBLZones("")->empty());

  // In order: a weight that is not a number, a zone with illegal characters, a filter of three
  // octets, and an empty filter.
  for (const char* bad : {"zen.spamhaus.org*two", "not a zone!*1", "bl.example.net=127.0.0*1", "bl.example.net=*2"}) {
    SCOPED_TRACE(bad);
    auto r = parseDNSBLZones(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("DNSBL_ZONES: invalid"));
  }
}

// A filter has four dot-separated parts: a number, an inclusive range [a..b], or a list [x;y]. An
// empty filter matches any answer.
TEST(DNSBLFilter, MatchesOctetsRangesAndLists) {
  struct Case {
    const char* filter;
    const char* address;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      {"127.0.0.[2..11]", "127.0.0.11", true},
      {"127.0.0.[2..11]", "127.0.0.12", false},
      {"127.0.[0..255].[1;3]", "127.0.9.3", true},
      {"127.0.[0..255].[1;3]", "127.0.9.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsblFilterMatches(c.filter, c.address), c.match) << c.filter << " " << c.address;
  }
}

TEST_F(VerifyDNSTest, ReverseDNSMustNameTheMailHost) {
  dns_.addPTR("203.0.113.5", "Mail.Example.com");
  dns_.addPTR("203.0.113.6", "host-6.provider.example");
  dns_.addPTR("203.0.113.6", "other.provider.example");
  struct Case {
    const char* ip;
    bool pass;
    std::string actual;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // DNS names do not depend on letter case.
      {"203.0.113.5", true, "Mail.Example.com", ""},
      {"203.0.113.6", false, "host-6.provider.example, other.provider.example",
       "Reverse DNS of 203.0.113.6 does not name mail.example.com"},
      {"203.0.113.7", false, "", "lookup 7.113.0.203.in-addr.arpa: Domain name not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto r = checkPTR(c.ip, "mail.example.com", resolver_->lookupPTR(c.ip, {Clock::now() + milliseconds(5000), {}}));
    EXPECT_EQ(r.record, "PTR");
    EXPECT_EQ(r.expected, "mail.example.com");
    // A failed reverse check is a warning rather than a fail.
    EXPECT_EQ(r.status, c.pass ? kStatusPass : kStatusWarn);
    expectCheck(r, c.pass, c.actual, c.detail);
  }
  // An empty IP is rejected with its own detail; the empty list passed here is not used to decide
  // the result.
  auto noIP = checkPTR("", "mail.example.com", std::vector<std::string>{});
  expectCheck(noIP, false, "", "The host record's public IP is not an IP address");
}

// The domain's own records are all in place; only the blocklist setting and answers change.
TEST_F(VerifyDNSTest, BlocklistsWarnWhenTheyListTheAddress) {
  // Each blocklist is asked for an A record at the reversed IP under its zone. An answer marks the
  // address as listed, unless it is the refusal code or falls outside the zone's filter.
  publishAllRecords();
  dns_.addA("5.113.0.203.listing.example.net", "127.0.0.2");
  dns_.addA("5.113.0.203.refusing.example.net", "127.255.255.254");
  dns_.addA("5.113.0.203.allow.example.net", "127.0.10.2");
  struct Case {
    const char* zones;
    const char* status;
    std::string expected;
    std::string actual;
    std::string detail;
  };
  // Zones with negative weight are left out of the blocklist check, so a setting with only such
  // zones reads as none configured. A setting that fails to parse gives a warning carrying the
  // parser's message.
  const std::vector<Case> cases = {
      {"clean.example.net*2", kStatusPass, "listed on none of clean.example.net", "listed on none of clean.example.net",
       ""},
      {"clean.example.net, listing.example.net*2", kStatusWarn,
       "listed on none of clean.example.net, listing.example.net", "listed on listing.example.net (127.0.0.2)",
       "203.0.113.5 is listed on 1 of 2 blocklists"},
      // The answer is outside the codes this zone is trusted for.
      {"listing.example.net=127.0.0.[3..11]*2", kStatusPass, "listed on none of listing.example.net",
       "listed on none of listing.example.net", ""},
      {"refusing.example.net", kStatusWarn, "listed on none of refusing.example.net", "",
       "refusing.example.net refused the query (127.255.255.254); blocklists refuse queries that come through "
       "public resolvers"},
      // An allowlist that knows the address is not a blocklist that lists it.
      {"allow.example.net*-2", kStatusInfo, "", "", "No DNS blocklists are configured (DNSBL_ZONES)"},
      {"", kStatusInfo, "", "", "No DNS blocklists are configured (DNSBL_ZONES)"},
      {"bl.example.net*x", kStatusWarn, "", "", "DNSBL_ZONES: invalid weight in \"bl.example.net*x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zones);
    // Changed before each call; verify passes the current wider_ to verifyDNS.
    wider_.dnsblZones = c.zones;
    auto r = verify({Clock::now() + milliseconds(10000), {}});
    ASSERT_EQ(r.results.size(), 9u);
    const auto& bl = r.results[6];
    EXPECT_EQ(bl.record, "DNSBL");
    EXPECT_EQ(bl.name, "203.0.113.5");
    EXPECT_EQ(bl.status, c.status);
    EXPECT_EQ(bl.expected, c.expected);
    expectCheck(bl, c.status == kStatusPass, c.actual, c.detail);
    // A listed host is a warning to act on, not a missing record of the domain.
    EXPECT_TRUE(r.allPass);
  }
  // The negative-weight zone was never queried.
  EXPECT_EQ(dns_.queries("5.113.0.203.allow.example.net"), 0);
}

// MTA-STS and TLS-RPT of several domains, each with its policy on a local HTTPS server that the
// panel trusts through its CA file.
class TransportSecurityTest : public VerifyDNSTest {
 protected:
  // The handler serves the body stored for the request path, 404 for unknown paths, and for bodies
  // starting with "redirect:" a 302 to the text after those nine characters.
  TransportSecurityTest()
      : web_([this](http::Request& req, http::Response& res) {
          auto it = policies_.find(req.path);
          if (it == policies_.end()) {
            res.status = 404;
            return;
          }
          if (it->second.starts_with("redirect:")) {
            res.status = 302;
            res.setHeader("Location", it->second.substr(9));
            return;
          }
          res.setHeader("Content-Type", "text/plain");
          res.body = it->second;
        }) {
    // Points the policy fetch at the local server, its CA file and its URL layout, in place of the
    // public mta-sts host address.
    wider_.http = platform::defaultHttpClient();
    wider_.caFile = web_.caFile();
    wider_.policyURL = [this](const std::string& domain) { return policyURL(domain); };
  }

  std::string policyURL(const std::string& domain) const {
    return web_.url() + "/" + domain + "/.well-known/mta-sts.txt";
  }
  void publishPolicy(const std::string& domain, const std::string& body) {
    policies_["/" + domain + "/.well-known/mta-sts.txt"] = body;
  }
  // Like verify, but for any domain, with kDKIM and a ten second deadline.
  DNSVerifyResponse verifyDomain(const std::string& domain) {
    return verifyDNS(*resolver_, domain, "mail", "203.0.113.5", kDKIM, {Clock::now() + milliseconds(10000), {}},
                     wider_);
  }

  std::map<std::string, std::string> policies_;  // written before the server is asked
  // Declared after policies_, so the map outlives the server whose handler reads it through this.
  testing::LocalServer web_;
};

TEST_F(TransportSecurityTest, MTASTSNeedsARecordAndAPolicyNamingTheMailHost) {
  // "{}" becomes the domain at 476, so the mx line names mail.<domain>.
  const std::string enforce = "version: STSv1\nmode: enforce\nmx: mail.{}\nmax_age: 604800\n";
  struct Case {
    const char* domain;
    std::vector<std::string> txt;  // the _mta-sts TXT records
    std::string policy;            // "" for none; "{}" stands for the domain
    const char* status;
    std::string actual;
    std::string detail;  // "{}" stands for the policy's address
  };
  // In the ok case actual joins the record and the policy summary with "; ", giving ";;" after a
  // record that ends in a semicolon. The wild case shows CRLF line ends are accepted and that the
  // mx pattern *.wild.example covers mail.wild.example.
  const std::vector<Case> cases = {
      {"none.example", {}, "", kStatusInfo, "", "No MTA-STS record published; it is optional"},
      {"other.example", {"v=spf1 -all"}, "", kStatusInfo, "", "No MTA-STS record published; it is optional"},
      {"ok.example", {"v=STSv1; id=20240101T000000;"}, enforce, kStatusPass,
       "v=STSv1; id=20240101T000000;; policy mode enforce", ""},
      {"wild.example", {"v=STSv1; id=1"},
       "version: STSv1\r\nmode: testing\r\nmx: backup.example.net\r\nmx: *.wild.example\r\nmax_age: 86400\r\n",
       kStatusPass, "v=STSv1; id=1; policy mode testing", ""},
      {"elsewhere.example", {"v=STSv1; id=1"},
       "version: STSv1\nmode: enforce\nmx: mx.provider.example\nmax_age: 86400\n", kStatusWarn,
       "v=STSv1; id=1; policy mode enforce, mx mx.provider.example",
       "The policy does not name mail.elsewhere.example as an mx"},
      {"badmode.example", {"v=STSv1; id=1"}, "version: STSv1\nmode: strict\nmx: mail.badmode.example\nmax_age: 1\n",
       kStatusWarn, "v=STSv1; id=1", "The policy's mode is not enforce, testing or none"},
      {"nopolicy.example", {"v=STSv1; id=1"}, "", kStatusWarn, "v=STSv1; id=1",
       "The policy could not be fetched: fetch {}: answered HTTP 404"},
      // Senders must not follow a redirect for the policy, so neither does the check.
      {"moved.example", {"v=STSv1; id=1"}, "redirect:/ok.example/.well-known/mta-sts.txt", kStatusWarn,
       "v=STSv1; id=1", "The policy could not be fetched: fetch {}: answered HTTP 302"},
      {"noid.example", {"v=STSv1;"}, enforce, kStatusWarn, "v=STSv1;",
       "The MTA-STS record needs an id of 1 to 32 letters and digits"},
      {"twice.example", {"v=STSv1; id=1", "v=STSv1; id=2"}, enforce, kStatusWarn, "v=STSv1; id=1, v=STSv1; id=2",
       "More than one MTA-STS record; senders ignore them all"},
  };
  // Every domain's records and policies are published before any verification, so the handler only
  // ever reads a finished map.
  for (const auto& c : cases) {
    for (const auto& t : c.txt) dns_.addTXT(std::string("_mta-sts.") + c.domain, {t});
    if (!c.policy.empty()) publishPolicy(c.domain, fmt::format(fmt::runtime(c.policy), c.domain));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto r = verifyDomain(c.domain);
    const auto& sts = r.results[7];
    EXPECT_EQ(sts.record, "MTA-STS");
    EXPECT_EQ(sts.name, std::string("_mta-sts.") + c.domain);
    EXPECT_EQ(sts.status, c.status);
    // The detail's "{}" becomes the policy URL of that domain, as the local server serves it.
    expectCheck(sts, c.status == kStatusPass, c.actual, fmt::format(fmt::runtime(c.detail), policyURL(c.domain)));
  }
}

// A single TLS-RPT text needs rua= with mailto: or https: addresses; an ftp address or no rua
// gives the same warning.
TEST_F(TransportSecurityTest, TLSRPTNeedsOneRecordWithReportAddresses) {
  struct Case {
    const char* domain;
    std::vector<std::string> txt;
    const char* status;
    std::string detail;
  };
  const std::string bad = "The TLS-RPT record needs rua= with mailto: or https: addresses for the reports";
  const std::vector<Case> cases = {
      {"none.example", {}, kStatusInfo, "No TLS-RPT record published; it is optional"},
      {"ok.example", {"v=TLSRPTv1; rua=mailto:tls@ok.example,https://reports.example.net/tls"}, kStatusPass, ""},
      {"ftp.example", {"v=TLSRPTv1; rua=ftp://reports.example.net"}, kStatusWarn, bad},
      {"norua.example", {"v=TLSRPTv1;"}, kStatusWarn, bad},
      {"twice.example", {"v=TLSRPTv1; rua=mailto:a@x.example", "v=TLSRPTv1; rua=mailto:b@x.example"}, kStatusWarn,
       "More than one TLS-RPT record; senders ignore them all"},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.txt) dns_.addTXT(std::string("_smtp._tls.") + c.domain, {t});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto r = verifyDomain(c.domain).results[8];
    EXPECT_EQ(r.record, "TLS-RPT");
    EXPECT_EQ(r.name, std::string("_smtp._tls.") + c.domain);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail, c.detail);
    // actual lists every TLS-RPT text found, joined by ", ".
    EXPECT_EQ(r.actual, c.txt.empty() ? "" : c.txt.size() == 1 ? c.txt[0] : c.txt[0] + ", " + c.txt[1]);
  }
}

// A slow reverse zone uses up what is left of the one deadline: the wider checks after it fail
// without being asked, and no policy is fetched.
TEST_F(TransportSecurityTest, WiderChecksShareTheOneDeadline) {
  publishAllRecords();
  dns_.addPTR("203.0.113.5", "mail.example.com");
  // The PTR answer is held back 5 seconds against a 1.5 second budget, so the reverse lookup uses
  // up the rest of the deadline.
  dns_.setDelay("5.113.0.203.in-addr.arpa", milliseconds(5000));
  dns_.addTXT("_mta-sts.example.com", {"v=STSv1; id=1"});
  publishPolicy("example.com", "version: STSv1\nmode: enforce\nmx: mail.example.com\nmax_age: 86400\n");
  auto r = verify({Clock::now() + milliseconds(1500), {}});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.results[i].pass) << r.results[i].record;
  const std::string timeout = "Timeout while contacting DNS servers";
  EXPECT_EQ(r.results[5].detail, "lookup 5.113.0.203.in-addr.arpa: " + timeout);
  EXPECT_EQ(r.results[6].detail, "lookup 5.113.0.203.bl.example.net: " + timeout);
  EXPECT_EQ(r.results[7].detail, "lookup _mta-sts.example.com: " + timeout);
  EXPECT_EQ(r.results[8].detail, "lookup _smtp._tls.example.com: " + timeout);
  EXPECT_EQ(dns_.queries("_mta-sts.example.com"), 0);
  // allPass stays true because only the wider checks failed.
  EXPECT_TRUE(r.allPass);
}

TEST_F(TransportSecurityTest, PolicyFetchAfterTheDeadlineAsksNothing) {
  int asked = 0;
  testing::LocalServer counting([&asked](http::Request&, http::Response& res) {
    ++asked;
    res.body = "version: STSv1\n";
  });
  // The deadline is already 1 ms in the past when the fetch starts.
  auto r = fetchMTASTSPolicy(*platform::defaultHttpClient(), counting.url() + "/.well-known/mta-sts.txt",
                             counting.caFile(), {Clock::now() - milliseconds(1), {}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("time ran out"));
  // The handler never ran, so the fetch checks the deadline before sending anything.
  EXPECT_EQ(asked, 0);
}

TEST(MTASTSPolicyURL, IsTheWellKnownAddressOfTheMTASTSHost) {
  EXPECT_EQ(mtaSTSPolicyURL("example.com"), "https://mta-sts.example.com/.well-known/mta-sts.txt");
}

}  // namespace
}  // namespace drovanel::cloudflare
