// The front-end's error reports in the panel's log: one bounded line each, no secret, and a
// rate per client address and overall, on a clock of the test's own.

#include "handlers/client_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovanel::handlers {
namespace {

using namespace std::chrono_literals;

class ClientLog : public ::testing::Test {
 protected:
  ClientLogPolicy policy() {
    ClientLogPolicy p;
    p.perClient = 3;
    p.overall = 5;
    p.maxClients = 4;
    return p;
  }
  ClientLogHandler::Clock::time_point now{};
  std::vector<std::string> lines;
  ClientLogHandler handler{policy(), [this](std::string_view l) { lines.emplace_back(l); }, [this] { return now; }};

  // Posts one report from the address; the answer's status.
  int post(const std::string& remoteAddr, std::string body = R"({"kind":"error","message":"boom"})") {
    http::Request req;
    req.method = "POST";
    req.path = "/api/logs";
    req.remoteAddr = remoteAddr;
    req.body = std::move(body);
    http::Response res;
    handler.Post(req, res);
    EXPECT_TRUE(res.body.empty());
    return res.status;
  }
};

TEST_F(ClientLog, AReportIsOneLineNamingTheClient) {
  EXPECT_EQ(post("192.0.2.1:5000", R"({"kind":"render","message":"x is undefined","page":"/domains/7"})"), 204);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(front-end report from 192.0.2.1: {"kind":"render","message":"x is undefined","page":"/domains/7"})");
}

TEST_F(ClientLog, TheRateIsBoundedPerAddressAndOverallAndTheFirstDropIsSaid) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("192.0.2.1:1"), 204);
  // Over the address's limit: the answer does not change; one line says so, then silence.
  EXPECT_EQ(post("192.0.2.1:2"), 204);
  EXPECT_EQ(post("192.0.2.1:3"), 204);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("over the limit"), std::string::npos);
  // Another address still gets through, until all clients together reach theirs.
  EXPECT_EQ(post("[2001:db8::9]:443"), 204);
  EXPECT_NE(lines.back().find("from 2001:db8::9: "), std::string::npos);
  post("198.51.100.1:1");
  post("198.51.100.2:1");
  post("198.51.100.3:1");
  EXPECT_EQ(lines.size(), 7u) << "past the overall limit, the first drop is said and the next is silent";
  EXPECT_NE(lines.back().find("over the limit"), std::string::npos);

  // The next window starts afresh.
  now += 60s;
  lines.clear();
  post("192.0.2.1:1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("front-end report from 192.0.2.1"), std::string::npos);
}

TEST_F(ClientLog, TheTableOfAddressesIsBounded) {
  for (int i = 0; i < 4; ++i) post("192.0.2." + std::to_string(i) + ":1");
  EXPECT_EQ(lines.size(), 4u);
  // Full of addresses seen this window: a fifth is dropped, one from a later window is not.
  post("192.0.2.200:1");
  EXPECT_EQ(lines.size(), 4u);
  now += 60s;
  post("192.0.2.200:1");
  EXPECT_EQ(lines.size(), 5u);
}

struct TextCase {
  const char* what;
  std::string body;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(ClientReportText, SecretsControlCharactersAndSize) {
  const std::string longToken = "abcdef0123456789abcdef0123456789abcdef01";
  const std::vector<TextCase> cases = {
      {"a member named like a secret loses its value",
       R"({"message":"x","password":"hunter2","api_key":"k1","Authorization":"Bearer zz","nested":{"sessionToken":"s"}})",
       {R"("password":"[removed]")", R"("api_key":"[removed]")", R"("Authorization":"[removed]")",
        R"("sessionToken":"[removed]")"},
       {"hunter2", "k1", "zz", R"(:"s")"}},
      {"secrets inside free text", R"({"message":"GET /x?token=abc123&y=1 password: hunter2 Bearer qwerty"})",
       {"token=[removed]&y=1", "password: [removed]", "Bearer [removed]"},
       {"abc123", "hunter2", "qwerty"}},
      {"a long opaque run is taken for a token", R"({"message":"session )" + longToken + R"( expired"})",
       {"session [removed] expired"},
       {longToken}},
      {"line breaks and control characters are escaped, other text is ASCII",
       "{\"message\":\"one\\ntwo\\r\\u0000three \\u2028 caf\\u00e9\"}",
       {R"(one\ntwo\r\u0000three \u2028 caf\u00e9)"},
       {"\n", "\r", std::string(1, '\0')}},
      {"a body that is not a JSON object is logged as text", "not json\nat all\x01",
       {R"("not json\nat all\u0001")"},
       {"\n"}},
      {"broken UTF-8 is replaced", "{\"message\":\"bad \xff byte\"}", {R"(bad \ufffd byte)"}, {"\xff"}},
  };
  for (const auto& c : cases) {
    const std::string text = clientReportText(c.body, 2048);
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.what << ": " << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.what << ": " << text;
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.what << ": " << text;
  }
}

TEST(ClientReportText, ALongReportIsCutToItsBound) {
  const std::string body = R"({"stack":")" + std::string(10000, 'a') + "\\n" + std::string(10000, ' ') + R"("})";
  const std::string text = clientReportText(body, 2048);
  EXPECT_LE(text.size(), 2048u);
  EXPECT_EQ(text.substr(text.size() - 9), "... (cut)");
  // Also a body too large to parse at all.
  EXPECT_LE(clientReportText(std::string(200000, '{'), 2048).size(), 2048u);
}

}  // namespace
}  // namespace drovanel::handlers
