// The router's matching rules are part of the API: exact paths, one-segment parameters,
// mounted sub-routers, groups with middleware, 404 and 405 with Allow.

#include <gtest/gtest.h>

#include "http/router.hpp"

namespace http = drovanel::http;

namespace {

// Writes the given text, then appends " name=value" for each route parameter, so a body like "get
// id=42" shows both which route ran and what it captured; with no parameters the body is the text
// alone.
http::Handler says(std::string text) {
  return [text](http::Request& req, http::Response& res) {
    res.body = text;
    for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
  };
}

// Fills only method, path and target, all with the same string, and sets no headers; status and
// body are whatever the router leaves in a default Response.
http::Response serve(http::Router& r, const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  http::Response res;
  r.serve(req, res);
  return res;
}

struct Fixture {
  std::shared_ptr<http::Router> root = std::make_shared<http::Router>();
  std::vector<std::string> trail;
  Fixture() {
    auto api = std::make_shared<http::Router>();
    api->handle("GET", "/setup/status", says("status"));
    api->handle("POST", "/setup/run", says("run"));
    api->handle("GET", "/email-servers/{id}", says("get"));
    api->handle("DELETE", "/email-servers/{id}", says("delete"));
    // The group's wrapper records "auth" before calling on, and only routes added through the
    // group get it; it captures this, so a Fixture must stay where it was built.
    auto group = api->group({[this](http::Handler next) {
      return [this, next](http::Request& req, http::Response& res) {
        trail.push_back("auth");
        next(req, res);
      };
    }});
    group.handle("GET", "/email-servers/{id}/users", says("users"));
    // Requests under "/api" reach the sub-router with that prefix gone, so "/api/setup/status"
    // matches "/setup/status", while "/api" alone matches nothing.
    root->mount("/api", api);
    // says sets no status, so fallback answers keep the default 200, which is why the unmatched
    // cases below expect 200 rather than 404.
    root->notFound(says("fallback"));
  }
};

}  // namespace

TEST(Router, MatchesExactPathsAndParameters) {
  Fixture f;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/setup/status", 200, "status"},
      {"GET", "/api/setup/status/", 200, "fallback"},  // a trailing slash is another path
      {"GET", "/api/email-servers/42", 200, "get id=42"},
      {"DELETE", "/api/email-servers/abc", 200, "delete id=abc"},
      {"GET", "/api/email-servers/", 200, "fallback"},  // a parameter is never empty
      {"GET", "/api/email-servers/1/2", 200, "fallback"},
      {"GET", "/api", 200, "fallback"},
      {"GET", "/elsewhere", 200, "fallback"},
      {"HEAD", "/api/setup/status", 200, "status"},
  };
  for (const auto& c : cases) {
    auto res = serve(*f.root, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, WrongMethodGets405WithTheMethodsThePathOffers) {
  Fixture f;
  auto res = serve(*f.root, "GET", "/api/setup/run");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("Allow"), "POST");
  EXPECT_EQ(res.body, "");
  // Allow lists the path's methods in the order they were registered: GET before DELETE.
  auto two = serve(*f.root, "PUT", "/api/email-servers/1");
  EXPECT_EQ(two.status, 405);
  EXPECT_EQ(two.header("Allow"), "GET, DELETE");
}

TEST(Router, GroupMiddlewareRunsOnlyForItsRoutes) {
  Fixture f;
  serve(*f.root, "GET", "/api/email-servers/1");
  EXPECT_TRUE(f.trail.empty());
  auto res = serve(*f.root, "GET", "/api/email-servers/9/users");
  EXPECT_EQ(res.body, "users id=9");
  EXPECT_EQ(f.trail, std::vector<std::string>{"auth"});
}

TEST(Router, WithoutANotFoundHandlerAnswersPlain404) {
  http::Router r;
  r.handle("GET", "/x", says("x"));
  auto res = serve(r, "GET", "/y");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, WrappersRunOutermostFirstAroundEveryRequest) {
  http::Router r;
  std::string order;
  // Trace for the expected string: /x gives 1,2,h,2,1; /missing still passes through both wrappers
  // around the default 404, giving 1,2,2,1.
  r.use([&](http::Handler next) { return [&, next](http::Request& q, http::Response& s) { order += "1"; next(q, s); order += "1"; }; });
  r.use([&](http::Handler next) { return [&, next](http::Request& q, http::Response& s) { order += "2"; next(q, s); order += "2"; }; });
  r.handle("GET", "/x", [&](http::Request&, http::Response&) { order += "h"; });
  serve(r, "GET", "/x");
  serve(r, "GET", "/missing");
  EXPECT_EQ(order, "12h2112" "21");
}
