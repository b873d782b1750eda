// The pure rules of the account middleware: what a token's scope reaches, what a held account
// may still use, and how an audit row names a request and its target.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "middleware/account_gate.hpp"
#include "middleware/audit.hpp"

namespace drovanel::middleware {
namespace {

// A read token reaches only GET and HEAD; write reaches every method. Neither reaches the tokens
// routes, the 2fa routes, /api/password or DELETE /api/profile, though PATCH /api/profile stays
// open. "/api/tokensmith" shows that the tokens rule matches whole path segments, not a text
// prefix. An unknown scope reaches nothing.
TEST(TokenScope, ReadReadsWriteWritesNeitherReachesTheAccountsKeys) {
  const struct {
    const char* scope;
    const char* method;
    const char* path;
    bool reaches;
  } cases[] = {
      {"read", "GET", "/api/email-servers", true},
      {"read", "HEAD", "/api/email-servers", true},
      {"read", "POST", "/api/email-servers", false},
      {"read", "DELETE", "/api/email-servers/1", false},
      {"write", "POST", "/api/email-servers", true},
      {"write", "DELETE", "/api/email-servers/1", true},
      {"write", "GET", "/api/tokens", false},
      {"write", "DELETE", "/api/tokens/3", false},
      {"write", "POST", "/api/auth/2fa/disable", false},
      {"read", "GET", "/api/auth/2fa", false},
      {"write", "PUT", "/api/password", false},
      {"write", "DELETE", "/api/profile", false},
      {"write", "PATCH", "/api/profile", true},
      {"write", "GET", "/api/tokensmith", true},  // only the tokens routes themselves
      {"admin", "GET", "/api/email-servers", false},  // no such scope
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenReaches(c.scope, c.method, c.path), c.reaches) << c.scope << " " << c.method << " " << c.path;
  }
}

// A held account keeps only its own identity, logout and the 2fa setup steps. "/api/auth/2fax"
// shows that a shared prefix alone is not enough.
TEST(TwoFactorHold, OnlyTheWayToSetUp) {
  for (const char* path : {"/api/auth/me", "/api/logout", "/api/auth/2fa", "/api/auth/2fa/setup", "/api/auth/2fa/enable"}) {
    EXPECT_TRUE(reachableWhileHeld(path)) << path;
  }
  for (const char* path : {"/api/email-servers", "/api/profile", "/api/tokens", "/api/auth/2fax", "/api/password"}) {
    EXPECT_FALSE(reachableWhileHeld(path)) << path;
  }
}

// Builds the smallest request the audit functions read; the route params are given by hand, as a
// router would have filled them.
http::Request request(std::string method, std::string path, std::map<std::string, std::string, std::less<>> params,
                      std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.params = std::move(params);
  req.body = std::move(body);
  return req;
}

// The action is the method plus the path with each route param's value shown as its name in
// braces, e.g. "12" becomes "{id}"; a path without params is kept as it is.
TEST(AuditRow, TheActionIsTheRoutePattern) {
  EXPECT_EQ(auditAction(request("POST", "/api/email-servers/12/add-user", {{"id", "12"}})),
            "POST /api/email-servers/{id}/add-user");
  EXPECT_EQ(auditAction(request("DELETE", "/api/tokens/7", {{"id", "7"}})), "DELETE /api/tokens/{id}");
  EXPECT_EQ(auditAction(request("PATCH", "/api/profile", {})), "PATCH /api/profile");
}

// The target is JSON of the route params plus only the email, name, domain and username fields of
// the body. Password, token, code, key and recovery fields are dropped, and no fragment of their
// values may appear anywhere in the string. With no params and no body, or with a body that is not
// JSON, the target is empty.
TEST(AuditRow, TheTargetNamesWhatWasActedOnAndNoSecret) {
  const std::string body = R"({"email":"a@b.test","password":"hunter22-secret","current_password":"old-secret",
    "token":"dvp_secret","code":"123456","api_key":"cf-secret","smtp_password":"relay-secret","name":"ci",
    "domain":"b.test","username":"info","recovery_code":"abcde-fghij"})";
  const std::string target = auditTarget(request("POST", "/api/email-servers/3/add-user", {{"id", "3"}}, body));
  EXPECT_EQ(nlohmann::json::parse(target),
            (nlohmann::json{{"id", "3"}, {"email", "a@b.test"}, {"name", "ci"}, {"domain", "b.test"}, {"username", "info"}}));
  for (const char* secret : {"secret", "123456", "abcde"}) EXPECT_EQ(target.find(secret), std::string::npos) << secret;
  EXPECT_EQ(auditTarget(request("POST", "/api/logout", {})), "");
  EXPECT_EQ(auditTarget(request("POST", "/api/x", {}, "not json")), "");
}

}  // namespace
}  // namespace drovanel::middleware
