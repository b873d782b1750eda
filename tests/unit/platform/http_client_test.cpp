/*
 * Tests the platform HTTP client against a local HTTPS server run by the fixture. The server's
 * handler routes by path to echo, a redirect, a redirect loop, a redirect to plain HTTP, a gated
 * stall and a 404. Tests build an HttpRequest with designated initialisers, and send() adds the
 * fixture's CA file before handing it to the shared default client. Two stand-alone tests need no
 * fixture: a refused connection, and a raw TLS peer whose body is shorter than it announced.
 */
#include "platform/http_client.hpp"

#include <future>

#include <gtest/gtest.h>

#include "fixtures/local_server.hpp"
#include "fixtures/raw_tls_server.hpp"
#include "fixtures/tempdir.hpp"
#include "platform/env.hpp"

namespace drovanel::platform {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Header names compare case-insensitively. An absent header gives an empty string, which the
// redirect test relies on to show that a header is gone.
std::string headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

// A small HTTPS peer: echoes requests, redirects, loops, and waits on a gate when told to.
class HttpClientTest : public ::testing::Test {
 protected:
  // The handler captures this. Members are built in declaration order, so release_, released_ and
  // plainUrl_ exist before server_ can call handle.
  HttpClientTest()
      : server_([this](http::Request& req, http::Response& res) { handle(req, res); }) {}
  // The destructor body runs before server_ is destroyed, so a /gate handler blocked on released_
  // is let go before the server is torn down.
  ~HttpClientTest() override { release_.set_value(); }

  // A request that trusts the test CA (the CA_BUNDLE_FILE a panel would configure).
  Result<HttpResponse> send(HttpRequest req) {
    // This overwrites any caFile the caller set, so every request sent this way trusts the test
    // CA.
    req.caFile = server_.caFile();
    return client_->send(req);
  }

  void handle(http::Request& req, http::Response& res) {
    if (req.path == "/echo") {
      res.setHeader("X-Method", req.method);
      res.setHeader("X-Token", req.header("X-Token"));
      res.body = req.body;
    } else if (req.path == "/redirect") {
      res.status = 302;
      res.setHeader("Location", "/final");
      res.setHeader("X-Hop", "first");
      res.body = "redirect body";
    } else if (req.path == "/final") {
      res.body = "final body";
    } else if (req.path == "/loop") {
      res.status = 302;
      res.setHeader("Location", "/loop");
    } else if (req.path == "/to-plain") {
      res.status = 302;
      // plainUrl_ stays empty unless a test sets it, and only the HTTPS-only test does.
      res.setHeader("Location", plainUrl_ + "/final");
    } else if (req.path == "/gate") {
      // This blocks until the fixture is torn down, so a request to /gate can only end through the
      // client's own time limits.
      released_.wait();
      res.body = "late";
    } else {
      res.status = 404;
      res.body = "not here";
    }
  }

  std::promise<void> release_;
  // A shared_future lets several handler calls wait on the same single release.
  std::shared_future<void> released_ = release_.get_future().share();
  std::string plainUrl_;
  LocalServer server_;
  std::shared_ptr<HttpClient> client_ = defaultHttpClient();
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  auto r = send({.method = "POST",
                          .url = server_.url() + "/echo",
                          .headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}},
                          .body = R"({"a":1})"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(headerOf(*r, "X-Method"), "POST");
  EXPECT_EQ(headerOf(*r, "X-Token"), "abc");

  auto del = send({.method = "DELETE", .url = server_.url() + "/echo"});
  ASSERT_TRUE(del.ok()) << del.error().message();
  EXPECT_EQ(headerOf(*del, "X-Method"), "DELETE");
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswer) {
  auto r = send({.url = server_.url() + "/missing"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not here");
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalAnswer) {
  auto r = send({.url = server_.url() + "/redirect"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final body");
  // X-Hop came only on the 302; its absence shows that headers from intermediate hops are dropped.
  EXPECT_EQ(headerOf(*r, "X-Hop"), "");

  // With maxRedirects at 0 the 302 itself is returned as a successful answer.
  auto noFollow = send({.url = server_.url() + "/redirect", .maxRedirects = 0});
  ASSERT_TRUE(noFollow.ok()) << noFollow.error().message();
  EXPECT_EQ(noFollow->status, 302);
  EXPECT_EQ(headerOf(*noFollow, "Location"), "/final");
}

TEST_F(HttpClientTest, RedirectLoopIsAnError) {
  // /loop redirects to itself, so the limit of 10 is exceeded and the error must mention the
  // redirect.
  auto r = send({.url = server_.url() + "/loop", .maxRedirects = 10});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("redirect"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpAlsoOnRedirect) {
  // A second server speaks plain HTTP; its URL goes into plainUrl_ so /to-plain can point there.
  // Without httpsOnly, the downgrade is followed.
  LocalServer plain([](http::Request&, http::Response& res) { res.body = "plain"; }, LocalServer::Scheme::Http);
  plainUrl_ = plain.url();
  EXPECT_FALSE(send({.url = plain.url() + "/final", .httpsOnly = true}).ok());
  EXPECT_FALSE(send({.url = server_.url() + "/to-plain", .httpsOnly = true}).ok());
  auto allowed = send({.url = server_.url() + "/to-plain"});
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  EXPECT_EQ(allowed->body, "plain");
}

// SSL_CERT_FILE names the panel's own certificate; it must never become the client's trust
// store, or the panel would trust whatever that file happens to hold.
// OpenSSL would read SSL_CERT_FILE from the process environment by itself, so this test alone
// sets it there.
TEST_F(HttpClientTest, TrustsOnlyTheConfiguredStoreNeverSslCertFile) {
  ::setenv("SSL_CERT_FILE", server_.caFile().c_str(), 1);
  // This calls client_->send directly, not send(), so no caFile is set. With SSL_CERT_FILE naming
  // the test CA, verification must still fail. The variable is unset before the ASSERT, so a
  // failed assertion cannot leave it behind.
  auto r = client_->send({.url = server_.url() + "/final"});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, TimeoutEndsAStalledAnswer) {
  // A 300 ms overall limit runs against a handler that never answers before teardown; the error
  // must say "timed out".
  auto r = send({.url = server_.url() + "/gate", .timeout = 300ms});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// Without any overall time-out, a peer that stops sending is still given up on.
TEST_F(HttpClientTest, AStalledPeerIsAbandonedWithoutAnOverallTimeout) {
  // Only stallTime is set, so the error must read "too slow", which tells it apart from the
  // overall time-out.
  auto r = send({.url = server_.url() + "/gate", .stallTime = 1s});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("too slow"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, BodySinkGetsTheFinalBodyWithItsStatus) {
  std::string got;
  std::vector<long> statuses;
  // With a bodySink the body goes to the callback, and r->body stays empty. Only the final
  // response is passed on: the 302's "redirect body" never reaches the sink, and every chunk
  // carries status 200. A sink that returns false makes send fail.
  auto r = send({.url = server_.url() + "/redirect",
                          .bodySink = [&](long status, std::string_view chunk) {
                            statuses.push_back(status);
                            got.append(chunk);
                            return true;
                          }});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(got, "final body");
  EXPECT_EQ(r->body, "");
  for (long s : statuses) EXPECT_EQ(s, 200);

  auto aborted = send({.url = server_.url() + "/final", .bodySink = [](long, std::string_view) { return false; }});
  EXPECT_FALSE(aborted.ok());
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  const std::string url = "https://127.0.0.1:" + std::to_string(testing::freePort()) + "/x";
  auto r = defaultHttpClient()->send({.url = url});
  ASSERT_FALSE(r.ok());
  // rfind(…, 0) == 0 is a prefix test: the message must begin with the method and the quoted URL,
  // followed by ": ".
  EXPECT_EQ(r.error().message().rfind("GET \"" + url + "\": ", 0), 0u) << r.error().message();
}

TEST(HttpClient, BodyCutShortOfItsLengthIsAnError) {
  // Every request gets a header promising 100 bytes, followed by only 9; a short body must be an
  // error, not a truncated success.
  testing::RawTlsServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  });
  HttpRequest req{.url = server.url() + "/agent"};
  req.caFile = server.caFile();
  auto r = defaultHttpClient()->send(req);
  ASSERT_FALSE(r.ok());
}

}  // namespace
}  // namespace drovanel::platform
