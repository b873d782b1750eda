/*
 * Tests the Cloudflare API Client against a fake API served over TLS and trusted through its CA
 * file, and against a closed port and a silent server. The fake records every request it receives,
 * so tests can check headers, query and body as sent. A scripted answer replaces the fake's own
 * behaviour for the request that follows. The tests cover how the JSON envelope becomes a result
 * or error, how tokens and zone names are sent, how DNS records are read and written, and how the
 * client fails when the transport does.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "cloudflare/client.hpp"
#include "fixtures/cloudflare_fake.hpp"
#include "fixtures/local_server.hpp"
#include "platform/env.hpp"

namespace drovanel::cloudflare {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using testing::FakeCloudflare;

// One fake API for the suite (its certificate takes a moment to make); every test uses zones of
// its own, and scripted answers are consumed by the test that scripts them.
class ClientTest : public ::testing::Test {
 protected:
  // The fake is created once for the whole suite, and only "good-token" is registered with it.
  static void SetUpTestSuite() {
    cf_ = new FakeCloudflare();
    cf_->addToken("good-token");
  }
  static void TearDownTestSuite() {
    delete cf_;
    cf_ = nullptr;
  }

  // Shared by every test in the suite; its definition follows the class.
  static FakeCloudflare* cf_;
  // Each test gets a fresh Client aimed at the fake's base URL, trusting the fake's CA file and
  // using kRequestTimeout.
  Client client_{platform::defaultHttpClient(), cf_->baseURL(), kRequestTimeout, cf_->caFile()};
};
FakeCloudflare* ClientTest::cf_ = nullptr;

// A single scripted answer from the API, paired with the outcome the client is expected to report.
struct EnvelopeCase {
  const char* what;
  int status;
  std::string body;
  std::string contentType;
  bool ok;
  std::string message;  // the error's text, or the result's JSON text
};

// Only the success member decides: a 403 with success true is a result, while a 200 with success
// false is an error. Only the first listed error's message is used, and an empty or missing errors
// list becomes "unknown".
TEST_F(ClientTest, EnvelopeIsJudgedBySuccessAlone) {
  const std::vector<EnvelopeCase> cases = {
      {"only the first of two errors", 400,
       R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"},{"code":6003,"message":"Invalid request headers"}],"result":null})",
       "application/json", false, "cloudflare API error: Invalid access token"},
      {"no errors listed", 500, R"({"success":false,"errors":[],"result":null})", "application/json", false,
       "cloudflare API error: unknown"},
      {"no errors member", 200, R"({"success":false})", "application/json", false, "cloudflare API error: unknown"},
      {"403 with success true", 403, R"({"success":true,"errors":[],"result":{"id":"z1"}})", "application/json",
       true, R"({"id":"z1"})"},
      {"200 with result null", 200, R"({"success":true,"result":null})", "application/json", true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case scripts its own answer, because the next request consumes it.
    cf_->scriptAnswer(c.status, c.body, c.contentType);
    auto r = client_.doRequest("GET", cf_->baseURL() + "/user/tokens/verify", "good-token");
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? r->dump() : r.error().message(), c.message);
  }
}

// A body that is not JSON fails at parsing, before the envelope is judged, so the error comes from
// the parser and not the API.
TEST_F(ClientTest, HTMLErrorPageGivesTheJSONParseError) {
  cf_->scriptAnswer(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
  auto st = client_.VerifyToken("good-token");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("parse error"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("cloudflare API error")));
}

// Even a GET with an empty body carries the bearer token and the JSON content type.
TEST_F(ClientTest, EveryRequestCarriesTheTokenAndJSONContentType) {
  ASSERT_TRUE(client_.VerifyToken("good-token").ok());
  auto seen = cf_->requests("GET", "/user/tokens/verify");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().authorization, "Bearer good-token");
  EXPECT_EQ(seen.back().contentType, "application/json");
  EXPECT_EQ(seen.back().body, "");
}

// The fake refuses any token it does not know with "Invalid API Token".
TEST_F(ClientTest, RevokedTokenFailsVerification) {
  auto st = client_.VerifyToken("revoked-token");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cloudflare API error: Invalid API Token");
}

// A line break in a token is refused before anything is sent: the fake's request count stays the
// same, and the error does not echo the token.
TEST_F(ClientTest, TokenWithALineBreakIsNeverSent) {
  const auto before = cf_->requests().size();
  auto st = client_.VerifyToken("good-token\r\nX-Injected: 1");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("good-token")));
  EXPECT_EQ(cf_->requests().size(), before);
}

// Names holding &, #, a blank or + must be encoded so the fake reads the whole name back and the
// raw query holds none of "&# ".
TEST_F(ClientTest, ZoneNameStaysInsideTheNameQueryValue) {
  for (const std::string name : {"a&per_page=1.example", "shop#frag.example", "two words+plus.example"}) {
    SCOPED_TRACE(name);
    const std::string id = cf_->addZone(name);
    auto zones = client_.GetZones("good-token", name);
    ASSERT_TRUE(zones.ok()) << zones.error().message();
    ASSERT_EQ(zones->size(), 1u);
    EXPECT_EQ((*zones)[0].id, id);
    EXPECT_EQ((*zones)[0].name, name);
    const auto seen = cf_->requests("GET", "/zones").back();
    EXPECT_EQ(seen.zoneName, name);
    EXPECT_EQ(seen.rawQuery.find_first_of("&# "), std::string::npos) << seen.rawQuery;
  }
}

// A name the API does not know yields an empty list, not an error.
TEST_F(ClientTest, UnknownZoneGivesAnEmptyList) {
  auto zones = client_.GetZones("good-token", "unknown.example");
  ASSERT_TRUE(zones.ok()) << zones.error().message();
  EXPECT_TRUE(zones->empty());
}

// 105 records exist (one MX plus 104 A), but the client asks for per_page=100 once and returns
// only those 100. The MX keeps priority 0 as a set value, while the A records have none.
TEST_F(ClientTest, RecordsComeFromOnePageOfAHundred) {
  const std::string zone = cf_->addZone("many.example");
  cf_->addRecord(zone, json{{"type", "MX"}, {"name", "many.example"}, {"content", "mail.many.example"},
                            {"ttl", 1}, {"proxied", false}, {"priority", 0}, {"meta", {{"auto_added", false}}}});
  for (int i = 1; i < 105; ++i) {
    cf_->addRecord(zone, json{{"type", "A"}, {"name", "h" + std::to_string(i) + ".many.example"},
                              {"content", "192.0.2.1"}, {"ttl", 300}, {"proxied", true}});
  }
  auto records = client_.GetDNSRecords("good-token", zone);
  ASSERT_TRUE(records.ok()) << records.error().message();
  ASSERT_TRUE(records->has_value());
  ASSERT_EQ((*records)->size(), 100u);
  const DNSRecord& mx = (**records)[0];
  EXPECT_FALSE(mx.id.empty());
  EXPECT_EQ(mx.type, "MX");
  EXPECT_EQ(mx.content, "mail.many.example");
  EXPECT_EQ(mx.priority, std::optional<int>(0));
  EXPECT_EQ((**records)[1].ttl, 300);
  EXPECT_TRUE((**records)[1].proxied);
  EXPECT_FALSE((**records)[1].priority.has_value());
  EXPECT_EQ(cf_->requests("GET", "/zones/" + zone + "/dns_records").back().rawQuery, "per_page=100");
}

// A result of null gives an empty optional, while [] gives an optional holding an empty list.
TEST_F(ClientTest, NullRecordListIsKeptApartFromAnEmptyOne) {
  cf_->scriptAnswer(200, R"({"success":true,"errors":[],"result":null})");
  auto none = client_.GetDNSRecords("good-token", "z");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  cf_->scriptAnswer(200, R"({"success":true,"errors":[],"result":[]})");
  auto empty = client_.GetDNSRecords("good-token", "z");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// A missing result, or a ttl sent as a string, cannot be read into records and fails.
TEST_F(ClientTest, AnswerWithoutResultCannotBeReadAsRecords) {
  cf_->scriptAnswer(200, R"({"success":true,"errors":[]})");
  EXPECT_FALSE(client_.GetDNSRecords("good-token", "z").ok());
  cf_->scriptAnswer(200, R"({"success":true,"result":{"ttl":"auto"}})");
  EXPECT_FALSE(client_.CreateDNSRecord("good-token", "z", DNSRecord{}).ok());
}

// The empty id and ttl 0 are left out, priority appears only when set (0 included), and proxied is
// always written. Members keep the order id, type, name, content, ttl, proxied, priority.
TEST(RecordJSON, MembersAreWrittenByTheirRules) {
  struct Case {
    DNSRecord record;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"", "TXT", "example.com", "v=spf1 -all", 0, false, std::nullopt},
       R"({"type":"TXT","name":"example.com","content":"v=spf1 -all","proxied":false})"},
      {{"", "MX", "example.com", "mail.example.com", 1, false, 0},
       R"({"type":"MX","name":"example.com","content":"mail.example.com","ttl":1,"proxied":false,"priority":0})"},
      {{"r1", "A", "mail.example.com", "192.0.2.1", 300, true, std::nullopt},
       R"({"id":"r1","type":"A","name":"mail.example.com","content":"192.0.2.1","ttl":300,"proxied":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJson(c.record).dump(), c.json);
}

// With ttl 0 the body has no ttl member, and the fake refuses a second identical record with its
// own message.
TEST_F(ClientTest, CreatedRecordIsSentAsItsJSONFormAndReadBack) {
  const std::string zone = cf_->addZone("create.example");
  DNSRecord mx{"", "MX", "create.example", "mail.create.example", 0, false, 0};
  auto created = client_.CreateDNSRecord("good-token", zone, mx);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->priority, std::optional<int>(0));
  EXPECT_EQ(cf_->requests("POST", "/zones/" + zone + "/dns_records").back().body,
            R"({"type":"MX","name":"create.example","content":"mail.create.example","proxied":false,"priority":0})");

  auto again = client_.CreateDNSRecord("good-token", zone, mx);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "cloudflare API error: An identical record already exists.");
}

// Nothing listens on the free port, so the failure comes from the transport and not from an API
// envelope.
TEST(ClientTransport, UnreachableAPIIsATransportError) {
  Client client(platform::defaultHttpClient(), "http://127.0.0.1:" + std::to_string(testing::freePort()));
  auto st = client.VerifyToken("t");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("cloudflare API error")));
}

// An API that accepts the connection and then says nothing must not hold the caller for ever.
TEST(ClientTransport, SilentAPIRunsIntoTheTimeLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::LocalServer silent([released](http::Request&, http::Response& res) {
    released.wait();
    res.status = 200;
  }, testing::LocalServer::Scheme::Http);
  Client client(platform::defaultHttpClient(), silent.url(), std::chrono::milliseconds(300));
  auto st = client.VerifyToken("t");
  release.set_value();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), Not(HasSubstr("cloudflare API error")));
}

}  // namespace
}  // namespace drovanel::cloudflare
