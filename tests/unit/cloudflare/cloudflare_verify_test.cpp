#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudflare/verify.hpp"
#include "fixtures/dns_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace drovanel::cloudflare {
namespace {

using platform::MXRecord;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Texts = Result<std::vector<std::string>>;

const Error kNoSuchName("lookup example.com: Domain name not found");

void expectCheck(const DNSCheckResult& c, bool pass, const std::string& actual, const std::string& detail) {
  EXPECT_EQ(c.pass, pass);
  EXPECT_EQ(c.actual, actual);
  EXPECT_EQ(c.detail, detail);
}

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
    auto r = checkA("mail.example.com", c.publicIP, c.addresses);
    EXPECT_EQ(r.record, "A");
    EXPECT_EQ(r.name, "mail.example.com");
    EXPECT_EQ(r.expected, c.publicIP);
    expectCheck(r, c.pass, c.actual, c.detail);
  }
}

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
    EXPECT_EQ(r.expected, "mail.example.com (priority 10)");
    expectCheck(r, c.pass, c.actual, c.detail);
  }
}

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
    expectCheck(r, c.pass, c.actual, c.pass ? "" : "No SPF record containing ip4:203.0.113.5");
  }
  expectCheck(checkSPF("example.com", "203.0.113.5", kNoSuchName), false, "", kNoSuchName.message());
}

TEST(CheckDMARC, NeedsTheMarkerInItsLetterCase) {
  auto pass = checkDMARC("example.com", std::vector<std::string>{"v=spf1 -all", "v=DMARC1; p=none"});
  EXPECT_EQ(pass.name, "_dmarc.example.com");
  EXPECT_EQ(pass.expected, "v=DMARC1; ...");
  expectCheck(pass, true, "v=DMARC1; p=none", "");
  expectCheck(checkDMARC("example.com", std::vector<std::string>{"v=dmarc1; p=none"}), false, "",
              "No DMARC TXT record found");
  expectCheck(checkDMARC("example.com", kNoSuchName), false, "", kNoSuchName.message());
}

constexpr const char* kKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAw1zX";
const DKIMKey kDKIM{"mail._domainkey.example.com", kKey};

TEST(CheckDKIM, PassesWhenATextAtTheNameHoldsTheKey) {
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
    EXPECT_EQ(r.expected, "v=DKIM1; ... p=MIIBIjANBgkqhkiG...");
    expectCheck(r, c.pass, c.actual, c.detail);
  }
}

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

  DNSVerifyResponse verify(platform::LookupControl ctl, const Result<DKIMKey>& dkim = kDKIM) {
    return verifyDNS(*resolver_, "example.com", "mail", "203.0.113.5", dkim, ctl);
  }

  testing::TempDir dir_;
  testing::FakeDNSServer dns_;
  std::shared_ptr<platform::Resolver> resolver_;
};

TEST_F(VerifyDNSTest, AllRecordsInPlaceInTheAnswersOrder) {
  publishAllRecords();
  auto r = verify({Clock::now() + milliseconds(10000), {}});
  EXPECT_EQ(toJson(r).dump(),
            R"j({"results":[)j"
            R"j({"record":"A","name":"mail.example.com","expected":"203.0.113.5","actual":"203.0.113.5","pass":true,"detail":""},)j"
            R"j({"record":"MX","name":"example.com","expected":"mail.example.com (priority 10)","actual":"mail.example.com (priority 10)","pass":true,"detail":""},)j"
            R"j({"record":"SPF","name":"example.com","expected":"v=spf1 ... ip4:203.0.113.5 ...","actual":"v=spf1 ip4:203.0.113.5 -all","pass":true,"detail":""},)j"
            R"j({"record":"DMARC","name":"_dmarc.example.com","expected":"v=DMARC1; ...","actual":"v=DMARC1; p=quarantine; rua=mailto:postmaster@example.com","pass":true,"detail":""},)j"
            R"j({"record":"DKIM","name":"mail._domainkey.example.com","expected":"v=DKIM1; ... p=MIIBIjANBgkqhkiG...","actual":"v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAw1zX","pass":true,"detail":""}],)j"
            R"j("all_pass":true})j");
}

// Without the agent's key the DKIM check fails on its own; its name is not asked for.
TEST_F(VerifyDNSTest, NoKeyFromTheAgentFailsOnlyTheDKIMCheck) {
  publishAllRecords();
  auto r = verify({Clock::now() + milliseconds(10000), {}}, Error("agent error: exit status 1: no key"));
  ASSERT_EQ(r.results.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.results[i].pass) << r.results[i].record;
  expectCheck(r.results[4], false, "", "agent error: exit status 1: no key");
  EXPECT_EQ(dns_.queries("mail._domainkey.example.com"), 0);
  EXPECT_FALSE(r.allPass);
}

TEST_F(VerifyDNSTest, OnlyTheMissingDMARCFails) {
  dns_.addA("mail.example.com", "203.0.113.5");
  dns_.addMX("example.com", 10, "mail.example.com");
  dns_.addTXT("example.com", {"v=spf1 ip4:203.0.113.5 -all"});
  dns_.addTXT("mail._domainkey.example.com", {std::string("v=DKIM1; p=") + kKey});
  auto r = verify({Clock::now() + milliseconds(10000), {}});
  ASSERT_EQ(r.results.size(), 5u);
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
  EXPECT_EQ(dns_.queries("_dmarc.example.com"), 0);
  EXPECT_FALSE(r.allPass);
}

// The client goes away while the first lookup waits for its answer.
TEST_F(VerifyDNSTest, ClientGoneStopsEveryRemainingLookup) {
  publishAllRecords();
  dns_.setDelay("mail.example.com", milliseconds(10000));
  auto r = verify({Clock::now() + milliseconds(20000), [this] { return dns_.queries("mail.example.com") > 0; }});
  EXPECT_EQ(r.results[0].detail, "lookup mail.example.com: DNS query cancelled");
  EXPECT_EQ(r.results[1].detail, "lookup example.com: DNS query cancelled");
  EXPECT_EQ(r.results[2].detail, "lookup example.com: DNS query cancelled");
  EXPECT_EQ(r.results[3].detail, "lookup _dmarc.example.com: DNS query cancelled");
  EXPECT_EQ(r.results[4].detail, "lookup mail._domainkey.example.com: DNS query cancelled");
  EXPECT_EQ(dns_.queries("example.com"), 0);
}

}  // namespace
}  // namespace drovanel::cloudflare
