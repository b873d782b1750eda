// Browser-facing protections: the headers of every answer and the refusal of cross-site
// state-changing requests.

#include "http/security.hpp"

#include <gtest/gtest.h>

namespace http = drovanel::http;

namespace {

// Sets only the body, so a request the guard lets through shows as the default status 200 with
// "done".
http::Handler answer200 = [](http::Request&, http::Response& res) { res.body = "done"; };

// Sets method, path, host and TLS flag only; each case adds Origin and Referer when it wants them.
http::Request request(std::string method, std::string path, std::string host, bool tls) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.host = std::move(host);
  req.tls = tls;
  return req;
}

}  // namespace

TEST(SecurityHeaders, EveryAnswerAndMoreForTheApiAndTLS) {
  struct Case {
    std::string path;
    bool tls;
    std::string cacheControl, hsts;
  };
  // Cache-Control is no-store under /api whatever the handler set, and the handler's max-age=60
  // elsewhere; HSTS appears only on TLS, for 31536000 seconds (365 days).
  const Case cases[] = {
      {"/api/auth/me", false, "no-store", ""},
      {"/api/auth/me", true, "no-store", "max-age=31536000"},
      {"/assets/app.js", false, "max-age=60", ""},
      {"/", true, "max-age=60", "max-age=31536000"},
  };
  // The handler's own values of those headers give way, except its Cache-Control outside the API.
  auto h = http::securityHeaders([](http::Request&, http::Response& res) {
    res.setHeader("X-Frame-Options", "SAMEORIGIN");
    res.setHeader("Cache-Control", "max-age=60");
    res.body = "done";
  });
  for (const auto& c : cases) {
    auto req = request("GET", c.path, "panel.example.com", c.tls);
    http::Response res;
    h(req, res);
    // The raw map holds nothing under this exact key while header() below returns DENY, so checks
    // on these headers go through header() rather than the map.
    EXPECT_EQ(res.headers.count("X-Frame-Options"), 0u);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res.header("Content-Security-Policy"),
              "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(res.header("Cache-Control"), c.cacheControl) << c.path;
    EXPECT_EQ(res.header("Strict-Transport-Security"), c.hsts) << c.path << c.tls;
  }
}

// Only state-changing methods on /api paths are checked; GET there and any method elsewhere pass
// whatever Origin they carry.
TEST(CrossOriginGuard, StateChangingApiRequestsFromAnotherOriginAreRefused) {
  struct Case {
    std::string method, path, host;
    bool tls;
    std::string origin, referer;  // empty: header absent
    bool allowed;
  };
  // Host and Origin compare without regard to case, and an https Origin without a port matches a
  // Host with :443 or with no port; when Origin is absent, the Referer's scheme, host and port are
  // compared instead.
  const Case cases[] = {
      // The panel's own page, on the TLS port, the plain port and behind default ports.
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "https://panel.example.com:8080", "", true},
      {"POST", "/api/email-servers", "PANEL.example.com:8080", true, "https://panel.EXAMPLE.com:8080", "", true},
      {"POST", "/api/auth/login", "127.0.0.1:8081", false, "http://127.0.0.1:8081", "", true},
      {"POST", "/api/auth/login", "panel.example.com", true, "https://panel.example.com", "", true},
      {"POST", "/api/auth/login", "panel.example.com:443", true, "https://panel.example.com", "", true},
      {"DELETE", "/api/profile", "[::1]:8081", false, "http://[::1]:8081", "", true},
      {"PUT", "/api/password", "panel.example.com:8080", true, "", "https://panel.example.com:8080/settings", true},
      // No browser headers at all: a command-line client.
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "", "", true},
      // Reading is never refused, nor is anything outside the API.
      {"GET", "/api/email-servers", "panel.example.com:8080", true, "https://evil.example", "", true},
      {"POST", "/upload", "panel.example.com:8080", true, "https://evil.example", "", true},
      // Another site, another scheme, another port, an opaque origin, or a foreign Referer.
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "https://evil.example", "", false},
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "http://panel.example.com:8080", "", false},
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "https://panel.example.com:8081", "", false},
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "https://panel.example.com", "", false},
      {"POST", "/api/email-servers", "panel.example.com:8080", true, "null", "", false},
      {"PATCH", "/api/profile", "panel.example.com:8080", true, "", "https://evil.example/page", false},
      {"POST", "/api/setup/register", "192.0.2.2:8081", false, "http://192.0.2.2.evil.example:8081", "", false},
      // Origin decides when both are sent.
      {"POST", "/api/logout", "panel.example.com:8080", true, "https://evil.example", "https://panel.example.com:8080/",
       false},
      // A request without Host cannot be matched to any origin.
      {"POST", "/api/logout", "", true, "https://panel.example.com", "", false},
  };
  // Scheme, host and port must all match exactly, so http against https, 8081 against 8080, a
  // missing port against 8080, the opaque "null", and a host that merely starts with the request's
  // IP are all refused; a foreign Origin wins over a matching Referer.
  auto h = http::crossOriginGuard(answer200);
  for (const auto& c : cases) {
    auto req = request(c.method, c.path, c.host, c.tls);
    // An empty field means the header is left out, so the case with neither header stands for a
    // non-browser client and is allowed.
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    if (!c.referer.empty()) req.headers.emplace("Referer", c.referer);
    http::Response res;
    h(req, res);
    const std::string what = c.method + " " + c.path + " Host " + c.host + " Origin " + c.origin + " Referer " + c.referer;
    // A refusal is 403 with a fixed JSON error body.
    if (c.allowed) {
      EXPECT_EQ(res.status, 200) << what;
      EXPECT_EQ(res.body, "done") << what;
    } else {
      EXPECT_EQ(res.status, 403) << what;
      EXPECT_EQ(res.body, "{\"error\":\"Cross-origin request refused\"}\n") << what;
    }
  }
}

TEST(LoopbackAddress, OnlyThisHostsOwnAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:8081", true}, {"127.9.8.7:1", true},       {"[::1]:443", true},   {"192.0.2.2:5000", false},
      {"[fd00::2]:80", false},  {"[::ffff:127.0.0.1]:1", false}, {"", false}, {"localhost:1", false},
  };
  for (const auto& [addr, loopback] : cases) EXPECT_EQ(http::isLoopbackAddress(addr), loopback) << addr;
}
