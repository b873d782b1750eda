// A mail domain's DNS through the running panel: the token, the records kept in Cloudflare (a
// local fake of its API) and the live verification (a local DNS server).

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/cloudflare_fake.hpp"
#include "fixtures/dns_server.hpp"
#include "integration/support/panel_fixture.hpp"
#include "models/cloudflare.hpp"
#include "models/emailserver.hpp"
#include "models/server.hpp"
#include "fixtures/tempdir.hpp"

namespace drovanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// The only token registered with the fake Cloudflare in SetUp, and the one every passing call
// sends.
constexpr const char* kToken = "cf-token-5f1e9a";

// c-ares reads the hosts file that CARES_HOSTS names from the process environment itself; it is
// set once, before any test (and so any thread of the panel) runs, and never changed after.
class HostsFile : public ::testing::Environment {
 public:
  // The hosts file maps only localhost; the returned path is put into CARES_HOSTS, overwriting any
  // value already set.
  void SetUp() override { ::setenv("CARES_HOSTS", dir_.write("hosts", "127.0.0.1 localhost\n").c_str(), 1); }

 private:
  // Owns the directory that holds the hosts file, so the file lives as long as the environment
  // does.
  testing::TempDir dir_;
};
// Registering at static initialisation makes SetUp run before the first test; gtest owns the
// environment from then on, and the pointer is kept only so that the call runs.
[[maybe_unused]] const auto* const kHostsFile = ::testing::AddGlobalTestEnvironment(new HostsFile);

// One DNS route: its HTTP method and the path part after /api/email-servers/<id>/.
struct Endpoint {
  const char* method;
  const char* op;
};
// All ten routes, used to check rules that every one of them keeps.
const Endpoint kAllEndpoints[] = {
    {"GET", "dns"},           {"POST", "save-dns-api-token"}, {"POST", "test-dns-api-token"},
    {"GET", "get-all-records"}, {"POST", "add-record"},         {"POST", "add-mx-records"},
    {"POST", "add-spf-record"}, {"POST", "add-dmarc-record"},   {"POST", "add-dkim-record"},
    {"GET", "verify-dns"},
};

// The key the fake agent holds for every domain (tests/fixtures/bin/fake-agent).
constexpr const char* kFakeDkimKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAfakeDkimKeyForTests0123456789";

// cf_ and dns_ are declared before fx_, so they are built first and destroyed after it, and the
// panel stops before its fakes do.
class DNSTest : public ::testing::Test {
 protected:
  // Both accounts and every setting are in place before start(); the two domains are then created
  // directly through the models.
  void SetUp() override {
    fx_.prepareInstalledHost();
    fx_.settings().set("CLOUDFLARE_API_URL", cf_.baseURL());
    fx_.settings().set("CA_BUNDLE_FILE", cf_.caFile());
    // Points the panel's resolver at the local DNS server instead of the system's.
    fx_.settings().set("DROVANEL_TEST_DNS_SERVERS", dns_.address());
    // A blocklist the fake DNS server answers for.
    fx_.settings().set("DNSBL_ZONES", "bl.example.net*2");
    owner_ = fx_.createAccount("owner@example.com");
    other_ = fx_.createAccount("other@example.com");
    fx_.start();
    // mine_ belongs to owner_ and theirs_ to other_. Only example.com gets a zone below, so
    // example.org has none in the fake.
    mine_ = models::CreateEmailServer(fx_.db(), "example.com", "mail", owner_.id)->ID;
    theirs_ = models::CreateEmailServer(fx_.db(), "example.org", "mail", other_.id)->ID;
    cf_.addToken(kToken);
    zone_ = cf_.addZone("example.com");
  }
  void TearDown() override {
    fx_.stop();
  }

  testing::HttpResult call(const std::string& method, const std::string& op, const std::string& body = "",
                           std::string id = "") {
    // The id is a string so that malformed ids can be sent; by default it is the owner's own
    // domain. The owner's cookie is sent every time.
    if (id.empty()) id = std::to_string(mine_);
    return fx_.request(method, "/api/email-servers/" + id + "/" + op, body, {{"Cookie", owner_.cookie()}});
  }
  // Writes the token through the model, bypassing the HTTP route and its checks.
  void saveToken(const std::string& token) { ASSERT_TRUE(models::SaveCloudflareToken(fx_.db(), mine_, token).ok()); }
  // Creates the owner's host row with its public IP; MX, SPF and verification need it.
  void addHostRecord(const std::string& ip = "203.0.113.5") {
    ASSERT_TRUE(models::CreateOrUpdateServer(fx_.db(), owner_.id, "mx1", ip).ok());
  }
  // The bodies of the records the panel asked Cloudflare to create, in order.
  std::vector<std::string> createdBodies() const {
    std::vector<std::string> out;
    // Only POSTs to this zone's dns_records count; token checks and listings are left out.
    for (const auto& s : cf_.requests("POST", "/zones/" + zone_ + "/dns_records")) out.push_back(s.body);
    return out;
  }

  testing::FakeCloudflare cf_;
  testing::FakeDNSServer dns_;
  testing::PanelFixture fx_;
  testing::PanelFixture::Account owner_, other_;
  std::uint64_t mine_ = 0, theirs_ = 0;
  std::string zone_;
};

TEST_F(DNSTest, MailDomainLookupFailsBeforeAnyTokenOrCloudflareCall) {
  // The other domain has a token and a host, so "forbidden" cannot stem from either being missing.
  ASSERT_TRUE(models::SaveCloudflareToken(fx_.db(), theirs_, kToken).ok());
  ASSERT_TRUE(models::CreateOrUpdateServer(fx_.db(), other_.id, "mx", "203.0.113.9").ok());
  // A non-numeric or negative id is invalid, an unknown one is not found, and another owner's is
  // forbidden; all four cases end in 400.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "invalid ID"},
      {"-1", "invalid ID"},
      {"999999", "email server not found"},
      {std::to_string(theirs_), "forbidden"},
  };
  for (const auto& e : kAllEndpoints) {
    for (const auto& [id, message] : cases) {
      SCOPED_TRACE(std::string(e.method) + " " + e.op + " " + id);
      // The body holds every member any route reads, so no route fails on its body before the id
      // is checked.
      auto r = call(e.method, e.op, R"({"api_key":"x","type":"A","name":"a","content":"1.2.3.4"})", id);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json(), json({{"error", message}}));
    }
  }
  // No request reached Cloudflare, the agent, or the DNS server for the other domain.
  EXPECT_TRUE(cf_.requests().empty());
  EXPECT_TRUE(fx_.agentCommands().empty());
  EXPECT_EQ(dns_.queries("mail.example.org"), 0);
  // The other owner's token is unchanged by the save attempts.
  EXPECT_EQ(models::GetCloudflareByEmailServerID(fx_.db(), theirs_)->APIKey, kToken);
}

TEST_F(DNSTest, EndpointsNeedASession) {
  auto r = fx_.get("/api/email-servers/" + std::to_string(mine_) + "/dns");
  EXPECT_EQ(r.status, 401);
}

TEST_F(DNSTest, PageShowsTheTokenRowButNeverTheToken) {
  auto before = call("GET", "dns");
  ASSERT_EQ(before.status, 200);
  auto page = json::parse(before.body);
  // Before a token or host exists, both rows are null and has_token is false.
  EXPECT_EQ(page["cloudflare"], nullptr);
  EXPECT_EQ(page["has_token"], false);
  EXPECT_EQ(page["server"], nullptr);
  EXPECT_EQ(page["email_server"]["id"], mine_);

  // A missing key, an empty key and a body that is not JSON all give the same error.
  for (const char* body : {"{}", R"({"api_key":""})", "not json"}) {
    auto r = call("POST", "save-dns-api-token", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json(), json({{"error", "API key is required"}})) << body;
  }

  auto saved = call("POST", "save-dns-api-token", std::string(R"({"api_key":")") + kToken + R"("})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // ordered_json keeps the response's member order, so the check below sees the real order;
  // api_key is not among the members.
  auto row = nlohmann::ordered_json::parse(saved.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "email_server_id", "created_at", "updated_at"));
  EXPECT_EQ(row["email_server_id"], mine_);

  addHostRecord();
  auto after = call("GET", "dns");
  ASSERT_EQ(after.status, 200);
  EXPECT_THAT(after.body, Not(HasSubstr("api_key")));
  EXPECT_THAT(after.body, Not(HasSubstr(kToken)));
  auto withToken = nlohmann::ordered_json::parse(after.body);
  keys.clear();
  for (auto& [k, v] : withToken.items()) keys.push_back(k);
  // The page body has no api_key member and no token text, only has_token.
  EXPECT_THAT(keys, ElementsAre("cloudflare", "email_server", "has_token", "server"));
  EXPECT_EQ(withToken["has_token"], true);
  // The page shows the same cloudflare row the save created.
  EXPECT_EQ(withToken["cloudflare"]["id"], row["id"]);
  EXPECT_EQ(withToken["server"]["public_ip"], "203.0.113.5");
}

TEST_F(DNSTest, TokenTestSaysWhetherCloudflareAcceptsTheToken) {
  saveToken(kToken);
  auto valid = call("POST", "test-dns-api-token");
  ASSERT_EQ(valid.status, 200);
  // The exact body, with its key order and trailing newline.
  EXPECT_EQ(valid.body, R"({"message":"Token is valid","valid":true})"
                        "\n");
  // The token is sent as a Bearer authorization header.
  EXPECT_EQ(cf_.requests("GET", "/user/tokens/verify").back().authorization, std::string("Bearer ") + kToken);

  saveToken("revoked-token");
  auto revoked = call("POST", "test-dns-api-token");
  ASSERT_EQ(revoked.status, 200);
  // A rejected token is still a 200 answer, with valid false and Cloudflare's error as the
  // message.
  EXPECT_EQ(revoked.json(), json({{"message", "cloudflare API error: Invalid API Token"}, {"valid", false}}));
}

TEST_F(DNSTest, EndpointsThatNeedTheTokenSayWhenNoneIsSaved) {
  addHostRecord();
  for (const auto& e : kAllEndpoints) {
    const std::string op = e.op;
    // The page and the save need no token; verify-dns works without one, as the verification tests
    // show.
    if (op == "dns" || op == "save-dns-api-token" || op == "verify-dns") continue;
    SCOPED_TRACE(op);
    auto r = call(e.method, op, R"({"type":"A","name":"a.example.com","content":"192.0.2.1"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), json({{"error", "No Cloudflare token saved"}}));
  }
  // The missing token is noticed before any call to Cloudflare.
  EXPECT_TRUE(cf_.requests().empty());
}

TEST_F(DNSTest, ZoneUnknownToCloudflareOrToTheToken) {
  addHostRecord();
  // A domain without a zone in the account, and a known zone asked for with an invalid token.
  const auto noZone = models::CreateEmailServer(fx_.db(), "nozone.example", "mail", owner_.id)->ID;
  ASSERT_TRUE(models::SaveCloudflareToken(fx_.db(), noZone, kToken).ok());
  // Now noZone has a valid token but no zone, while mine_ has a zone but an invalid token; both
  // yield the same error.
  saveToken("not-a-valid-token");
  const Endpoint zoneOps[] = {{"GET", "get-all-records"}, {"POST", "add-record"},       {"POST", "add-mx-records"},
                              {"POST", "add-spf-record"},  {"POST", "add-dmarc-record"}, {"POST", "add-dkim-record"}};
  for (const auto id : {noZone, mine_}) {
    for (const auto& e : zoneOps) {
      SCOPED_TRACE(std::to_string(id) + " " + e.op);
      auto r = call(e.method, e.op, R"({"type":"A","name":"a","content":"192.0.2.1"})", std::to_string(id));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.json(), json({{"error", "Could not find zone for domain"}}));
    }
  }
  // No record was created for either domain.
  EXPECT_TRUE(createdBodies().empty());
}

TEST_F(DNSTest, MailRecordsAreCreatedExactly) {
  saveToken(kToken);
  addHostRecord("203.0.113.5");
  // The mail host's address record is there already: its creation fails, the MX still comes.
  cf_.addRecord(zone_, json{{"type", "A"}, {"name", "mail.example.com"}, {"content", "203.0.113.5"}, {"ttl", 1}});

  auto mx = call("POST", "add-mx-records");
  // The A record's creation failed as a duplicate, yet the route still answers 201 with the MX
  // record.
  ASSERT_EQ(mx.status, 201) << mx.body;
  auto mxRecord = mx.json();
  EXPECT_FALSE(mxRecord["id"].get<std::string>().empty());
  mxRecord.erase("id");
  // The MX record points the bare domain at mail.<domain> with priority 10, ttl 1 (the API's
  // automatic value) and no proxying.
  EXPECT_EQ(mxRecord, json({{"type", "MX"}, {"name", "example.com"}, {"content", "mail.example.com"}, {"ttl", 1},
                            {"proxied", false}, {"priority", 10}}));

  ASSERT_EQ(call("POST", "add-spf-record").status, 201);
  // The DMARC route ignores its body, so a non-JSON body does not fail it.
  ASSERT_EQ(call("POST", "add-dmarc-record", "ignored body").status, 201);
  EXPECT_THAT(createdBodies(),
              ElementsAre(R"({"type":"A","name":"mail.example.com","content":"203.0.113.5","ttl":1,"proxied":false})",
                          R"({"type":"MX","name":"example.com","content":"mail.example.com","ttl":1,"proxied":false,"priority":10})",
                          R"({"type":"TXT","name":"example.com","content":"v=spf1 ip4:203.0.113.5 -all","ttl":1,"proxied":false})",
                          R"({"type":"TXT","name":"_dmarc.example.com","content":"v=DMARC1; p=quarantine; rua=mailto:postmaster@example.com","ttl":1,"proxied":false})"));

  auto again = call("POST", "add-spf-record");
  // A duplicate SPF record is not skipped; Cloudflare's refusal becomes a 500 carrying its
  // message.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json(),
            json({{"error", "Failed to create SPF record: cloudflare API error: An identical record already exists."}}));

  auto all = call("GET", "get-all-records");
  ASSERT_EQ(all.status, 200);
  auto list = all.json();
  // The pre-existing A record, MX, SPF and DMARC; neither rejected create added a record.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["type"], "MX");
  EXPECT_EQ(list[1]["priority"], 10);
  EXPECT_FALSE(list[1].contains("zone_id"));  // only the record's own members
}

// The key is the one the mail server signs with, as the agent gives it.
TEST_F(DNSTest, DKIMRecordIsCreatedWithTheAgentsKey) {
  saveToken(kToken);
  // No host record is set up here: DKIM needs the agent's key, not the host.
  auto r = call("POST", "add-dkim-record", "ignored body");
  ASSERT_EQ(r.status, 201) << r.body;
  auto record = r.json();
  EXPECT_FALSE(record["id"].get<std::string>().empty());
  // The TXT value is the fixed prefix followed by the agent's public key.
  const std::string value = std::string("v=DKIM1; h=sha256; k=rsa; p=") + kFakeDkimKey;
  EXPECT_EQ(createdBodies().back(), R"({"type":"TXT","name":"mail._domainkey.example.com","content":")" + value +
                                        R"(","ttl":1,"proxied":false})");
  // The agent is asked for the domain's DKIM record by domain name.
  EXPECT_EQ(fx_.agentCommands().back(), R"({"fn":"getDkimRecord","args":["example.com"]})");

  auto again = call("POST", "add-dkim-record");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json(),
            json({{"error", "Failed to create DKIM record: cloudflare API error: An identical record already exists."}}));
}

TEST_F(DNSTest, DKIMRecordNeedsAKeyFromTheAgent) {
  saveToken(kToken);
  // One agent reply: its stdout, stderr and exit code, plus the error the route must answer with.
  struct Case {
    const char* out;
    const char* err;
    int exit;
    const char* error;
  };
  // An agent failure, whose stderr is passed through; output that is not JSON; and a record name
  // under another domain.
  const Case cases[] = {
      {"", "no DKIM key for example.com; run the mail domain setup first\n", 1,
       "Failed to get DKIM record: agent error: exit status 1: no DKIM key for example.com; run the mail domain setup "
       "first\n"},
      {"not json", "", 0, "Failed to get DKIM record: DKIM record: the agent's output is not a JSON object"},
      {R"({"domain":"example.com","selector":"mail","name":"mail._domainkey.evil.example","value":"v=DKIM1; p=AB"})",
       "", 0, "Failed to get DKIM record: DKIM record: the record name is not <selector>._domainkey.example.com"},
  };
  for (const auto& c : cases) {
    fx_.agentAnswers("getDkimRecord", c.out, c.err, c.exit);
    auto r = call("POST", "add-dkim-record");
    EXPECT_EQ(r.status, 500) << c.out;
    EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.out;
  }
  // None of the failed key lookups led to a Cloudflare create.
  EXPECT_TRUE(createdBodies().empty());
}

TEST_F(DNSTest, HostRecordIsNeededForTheAddressAndSPFButNotDMARC) {
  saveToken(kToken);
  // The MX route also creates the mail host's A record, so, like SPF, it needs the host's IP.
  for (const char* op : {"add-mx-records", "add-spf-record"}) {
    auto r = call("POST", op);
    EXPECT_EQ(r.status, 400) << op;
    EXPECT_EQ(r.json(), json({{"error", "Server not configured"}})) << op;
  }
  auto verify = call("GET", "verify-dns");
  EXPECT_EQ(verify.status, 400);
  EXPECT_EQ(verify.json(), json({{"error", "Server not configured"}}));
  // DMARC and DKIM are built from the domain and the agent alone, so they succeed without a host
  // record.
  EXPECT_EQ(call("POST", "add-dmarc-record").status, 201);
  EXPECT_EQ(call("POST", "add-dkim-record").status, 201);
}

TEST_F(DNSTest, AddRecordSendsTheRecordAsReceived) {
  saveToken(kToken);
  auto r = call("POST", "add-record",
                R"({"Type":"CNAME","name":"www.example.com","content":"example.com","ttl":300,"proxied":true,"extra":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(createdBodies().back(),
            R"({"type":"CNAME","name":"www.example.com","content":"example.com","ttl":300,"proxied":true})");

  // Cloudflare, not the panel, judges the members.
  auto empty = call("POST", "add-record", "{}");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.json(), json({{"error", "Failed to create DNS record: cloudflare API error: Request body is invalid."}}));
  // An empty body sends empty strings and proxied false; ttl and priority are left out.
  EXPECT_EQ(createdBodies().back(), R"({"type":"","name":"","content":"","proxied":false})");

  // A non-JSON body, an array, a non-numeric ttl, a fractional priority or a non-boolean proxied
  // are all refused with 400 before Cloudflare is called.
  for (const char* bad : {"not json", "[]", R"({"ttl":"auto"})", R"({"priority":1.5})", R"({"proxied":"yes"})"}) {
    auto b = call("POST", "add-record", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.json(), json({{"error", "Invalid request"}})) << bad;
  }
}

TEST_F(DNSTest, VerificationReportsWhatTheResolverSees) {
  addHostRecord("203.0.113.5");
  // Published are an A, an AAAA, an MX with priority 20, an SPF and a DKIM record, but no DMARC,
  // and no token is saved.
  dns_.addA("mail.example.com", "203.0.113.5");
  dns_.addAAAA("mail.example.com", "2001:db8::25");
  dns_.addMX("example.com", 20, "mail.example.com");
  dns_.addTXT("example.com", {"v=spf1 a mx ip4:203.0.113.5 -all"});

  // The DKIM TXT is split into two strings; the check joins them before comparing.
  dns_.addTXT("mail._domainkey.example.com", {"v=DKIM1; k=rsa; p=", kFakeDkimKey});

  auto first = call("GET", "verify-dns");
  ASSERT_EQ(first.status, 200);
  auto r = nlohmann::ordered_json::parse(first.body);
  // Nine checks: A, MX, SPF, DMARC, DKIM, then the host-wide PTR, DNSBL, MTA-STS and TLS-RPT.
  ASSERT_EQ(r["results"].size(), 9u);
  std::vector<std::string> keys;
  for (auto& [k, v] : r["results"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("record", "name", "expected", "actual", "pass", "detail", "status"));
  // Only the IPv4 address is reported, even though an AAAA record exists.
  EXPECT_EQ(r["results"][0]["actual"], "203.0.113.5");
  EXPECT_EQ(r["results"][1]["actual"], "mail.example.com (priority 20)");
  EXPECT_EQ(r["results"][2]["pass"], true);
  EXPECT_EQ(r["results"][3]["pass"], false);
  EXPECT_EQ(r["results"][3]["detail"], "lookup _dmarc.example.com: Domain name not found");
  EXPECT_EQ(r["results"][4]["record"], "DKIM");
  EXPECT_EQ(r["results"][4]["name"], "mail._domainkey.example.com");
  // Expected shows the key cut to its first 16 characters with an ellipsis.
  EXPECT_EQ(r["results"][4]["expected"], "v=DKIM1; ... p=MIIBIjANBgkqhkiG...");
  EXPECT_EQ(r["results"][4]["pass"], true);
  EXPECT_EQ(r["all_pass"], false);
  // The last verification is kept for the dashboard: how it ended and how many records failed.
  auto lastCheck = [&] {
    auto row = fx_.db().queryRow("SELECT all_pass, failed FROM dns_checks WHERE email_server_id = ?", mine_);
    return row ? std::to_string(row->int64(0)) + "/" + std::to_string(row->int64(1)) : row.error().message();
  };
  // "0/1": all_pass is 0 and one record failed, the DMARC one.
  EXPECT_EQ(lastCheck(), "0/1");

  dns_.addTXT("_dmarc.example.com", {"v=DMARC1; p=quarantine"});
  auto second = call("GET", "verify-dns");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["all_pass"], true);
  EXPECT_EQ(lastCheck(), "1/0");
  // Verification needs no token and never calls Cloudflare.
  EXPECT_TRUE(cf_.requests().empty());

  // When the agent cannot give the key, the DKIM check says why and the rest stands.
  fx_.agentAnswers("getDkimRecord", "", "no DKIM key for example.com\n", 1);
  auto third = call("GET", "verify-dns").json();
  EXPECT_EQ(third["results"][4]["pass"], false);
  EXPECT_EQ(third["results"][4]["detail"], "agent error: exit status 1: no DKIM key for example.com\n");
  // With DMARC now published it passes, and only the DKIM check fails.
  EXPECT_EQ(third["results"][3]["pass"], true);
  EXPECT_EQ(third["all_pass"], false);
}

// Beyond the domain's records the host itself is judged: its reverse DNS and the configured
// blocklists warn, and transport-security records the domain does not publish are only noted;
// none of them decides all_pass.
TEST_F(DNSTest, WiderChecksWarnWithoutFailingTheRecords) {
  addHostRecord("203.0.113.5");
  dns_.addA("mail.example.com", "203.0.113.5");
  dns_.addMX("example.com", 10, "mail.example.com");
  dns_.addTXT("example.com", {"v=spf1 ip4:203.0.113.5 -all"});
  dns_.addTXT("_dmarc.example.com", {"v=DMARC1; p=none"});
  dns_.addTXT("mail._domainkey.example.com", {"v=DKIM1; k=rsa; p=", kFakeDkimKey});
  // The PTR names a provider host, not mail.example.com, so it only warns.
  dns_.addPTR("203.0.113.5", "vps-203-0-113-5.provider.example");
  dns_.addA("5.113.0.203.bl.example.net", "127.0.0.4");
  // TLS-RPT is published and passes; MTA-STS is not and is only noted as info.
  dns_.addTXT("_smtp._tls.example.com", {"v=TLSRPTv1; rua=mailto:tls-reports@example.com"});

  auto res = call("GET", "verify-dns");
  ASSERT_EQ(res.status, 200);
  auto r = res.json();
  ASSERT_EQ(r["results"].size(), 9u);
  auto status = [&](int i) { return r["results"][i]["record"].get<std::string>() + " " + r["results"][i]["status"].get<std::string>(); };
  EXPECT_EQ(status(5), "PTR warn");
  EXPECT_EQ(r["results"][5]["actual"], "vps-203-0-113-5.provider.example");
  EXPECT_EQ(r["results"][5]["detail"], "Reverse DNS of 203.0.113.5 does not name mail.example.com");
  EXPECT_EQ(status(6), "DNSBL warn");
  EXPECT_EQ(r["results"][6]["actual"], "listed on bl.example.net (127.0.0.4)");
  EXPECT_EQ(status(7), "MTA-STS info");
  EXPECT_EQ(status(8), "TLS-RPT pass");
  EXPECT_EQ(r["all_pass"], true);
}

// The agent runs one command at a time, so it may be busy with a long job: the verification
// still answers, with the DKIM check failed for that reason.
TEST_F(DNSTest, ABusyAgentFailsOnlyTheDKIMCheck) {
  addHostRecord("203.0.113.5");
  dns_.addA("mail.example.com", "203.0.113.5");
  dns_.addMX("example.com", 10, "mail.example.com");
  // With this gate file present, getDkimRecord does not answer in time, and the check below
  // expects a timeout.
  fx_.dir().write("agent-answers/getDkimRecord.gate", "");
  auto r = call("GET", "verify-dns");
  // The gate is removed right after the call, so the fake agent is not left held for later
  // requests.
  std::remove((fx_.agentAnswerDir() + "/getDkimRecord.gate").c_str());
  ASSERT_EQ(r.status, 200);
  auto body = r.json();
  // A and MX still pass while the DKIM check fails.
  EXPECT_EQ(body["results"][0]["pass"], true);
  EXPECT_EQ(body["results"][1]["pass"], true);
  EXPECT_EQ(body["results"][4]["pass"], false);
  EXPECT_THAT(body["results"][4]["detail"].get<std::string>(), ::testing::StartsWith("agent error: timed out"));
}

// Token saves for one domain that arrive together leave one row (the lookup and the insert are
// two statements; the saves take turns).
TEST_F(DNSTest, SimultaneousTokenSavesLeaveOneRow) {
  // The lease holds one connection; its WRITE lock makes every other session's read of cloudflare
  // wait until it is released.
  auto lease = fx_.db().acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->exec("LOCK TABLES cloudflare WRITE"));
  // Counts sessions stuck on the save's lookup statement; -1 if the query itself fails.
  auto waitingAtTable = [&] {
    auto r = fx_.db().queryRow(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT id FROM cloudflare%'");
    return r ? r->int64(0) : -1;
  };
  constexpr int kSaves = 6;
  std::vector<std::thread> clients;
  // Each thread writes only its own slot, so no locking is needed.
  std::vector<long> statuses(kSaves);
  for (int i = 0; i < kSaves; ++i) {
    clients.emplace_back([&, i] {
      // Each save sends a different token.
      statuses[i] = call("POST", "save-dns-api-token", json{{"api_key", "token-" + std::to_string(i)}}.dump()).status;
    });
  }
  // At least one save must be waiting at the lock, proving the lock really held it back.
  ASSERT_TRUE(testing::waitFor([&] { return waitingAtTable() >= 1; }));
  // Saves held back inside the panel never show up at the table, so this wait has a short limit.
  testing::waitFor([&] { return waitingAtTable() == kSaves; }, std::chrono::seconds(1));
  // Releasing the lock lets the waiting saves run, one after another.
  ASSERT_TRUE((*lease)->exec("UNLOCK TABLES"));
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<long>(kSaves, 200));
  auto rows = fx_.db().queryRow("SELECT COUNT(*) FROM cloudflare WHERE email_server_id = ?", mine_);
  ASSERT_TRUE(rows);
  // Six concurrent saves, all answered with 200, leave a single row for the domain.
  EXPECT_EQ(rows->int64(0), 1);
}

}  // namespace
}  // namespace drovanel
