// Accounts on the running panel against a throwaway MariaDB: the session check in front of every
// protected route, and the account endpoints from registration to deletion.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <regex>

#include "handlers/auth.hpp"
#include "db/db.hpp"
#include "fixtures/tempdir.hpp"
#include "integration/support/panel_fixture.hpp"
#include "middleware/auth.hpp"
#include "models/user.hpp"
#include "platform/env.hpp"
#include "setup/manager.hpp"

namespace drovanel {
namespace {

using testing::HttpResult;
using testing::PanelFixture;
using testing::panelMariaDB;

constexpr const char* kUnauthorizedBody = "{\"error\":\"unauthorized\"}\n";
const std::regex kIssuedCookie("session_token=([0-9a-f]{64}); Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
constexpr const char* kClearedCookie = "session_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// The body of writeError.
std::string errorBody(const std::string& message) { return nlohmann::json{{"error", message}}.dump() + "\n"; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A ready panel whose database holds one account with one session ("the first browser").
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.prepareInstalledHost();
    account = f.createAccount("admin@example.com", "password123", "Admin");
    f.start();
  }

  // A table of the panel database, qualified for the root connection of the fixture.
  std::string table(const std::string& name) const { return "`" + f.setting("DB_NAME") + "`." + name; }
  std::string count(const std::string& tableName, const std::string& where) {
    return panelMariaDB().queryValue("SELECT COUNT(*) FROM " + table(tableName) + " WHERE " + where);
  }

  HttpResult send(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& cookie = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return f.request(method, path, body, h);
  }
  HttpResult login(const std::string& email, const std::string& password) {
    return f.post("/api/auth/login", nlohmann::json{{"email", email}, {"password", password}}.dump());
  }
  // The cookie of a fresh login ("another browser").
  std::string loginCookie(const std::string& email, const std::string& password) {
    auto r = login(email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    const std::string c = r.header("Set-Cookie");
    if (!std::regex_match(c, m, kIssuedCookie)) {
      ADD_FAILURE() << "no session cookie: " << c;
      return "";
    }
    return "session_token=" + m[1].str();
  }
  long meStatus(const std::string& cookie) { return f.get("/api/auth/me", cookie).status; }

  PanelFixture f;
  PanelFixture::Account account;
};

// --- The session check ---

TEST_F(AuthTest, EveryFailedSessionCheckGetsTheSameByteExact401) {
  const std::string cookies[] = {
      "",                                       // no cookie at all
      "theme=dark",                             // other cookies only
      "session_token=",                         // empty token
      "session_token=" + std::string(64, 'a'),  // well-formed, never issued
      "session_token=" + account.token + "x",   // almost a stored token
  };
  for (const auto& cookie : cookies) {
    std::string request = "GET /api/auth/me HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    const std::string raw = f.raw(request + "\r\n");
    const auto split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << cookie;
    const std::string head = lower(raw.substr(0, split));
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 401") << cookie;
    EXPECT_NE(head.find("\r\ncontent-type: text/plain; charset=utf-8"), std::string::npos) << cookie;
    EXPECT_NE(head.find("\r\nx-content-type-options: nosniff"), std::string::npos) << cookie;
    EXPECT_NE(head.find("\r\ncontent-length: 25"), std::string::npos) << cookie;
    EXPECT_EQ(head.find("set-cookie"), std::string::npos) << cookie;
    EXPECT_EQ(raw.substr(split + 4), kUnauthorizedBody) << cookie;
  }
  EXPECT_EQ(meStatus(account.cookie()), 200);
}

TEST_F(AuthTest, OnlyTheFirstSessionCookieCounts) {
  const std::string bad = "session_token=" + std::string(64, '0');
  EXPECT_EQ(meStatus(bad + "; " + account.cookie()), 401);
  EXPECT_EQ(meStatus(account.cookie() + "; " + bad), 200);
  EXPECT_EQ(meStatus("lang=en; " + account.cookie() + "; x=1"), 200);
}

TEST_F(AuthTest, ADatabaseOutageIs401NotAServerError) {
  ASSERT_EQ(meStatus(account.cookie()), 200);
  panelMariaDB().stop();
  struct Restart {
    ~Restart() { panelMariaDB().start(); }
  } restart;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/auth/me"}, {"GET", "/api/profile"}, {"POST", "/api/logout"}, {"PUT", "/api/password"}}) {
    auto r = send(method, path, "", account.cookie());
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, kUnauthorizedBody) << method << " " << path;
  }
}

// A frozen database (the process stopped, its connections still open) never holds a request:
// the protected routes give their usual 401 and the other database-backed routes a 5xx, each
// within the database time limits, and the session works again once the database runs.
TEST(AuthFrozenDatabase, AnswersComeWithinTheTimeLimits401OnProtectedRoutes5xxElsewhere) {
  PanelFixture f;
  f.prepareInstalledHost();
  f.settings().set("ALLOW_REGISTRATION", "true");
  auto account = f.createAccount();
  f.start();
  ASSERT_EQ(f.get("/api/auth/me", account.cookie()).status, 200);

  auto frozen = panelMariaDB().freeze();
  ASSERT_TRUE(frozen.frozen());

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto me = f.get("/api/auth/me", account.cookie());
  const auto meTook = Clock::now() - start;
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, kUnauthorizedBody);
  // One lookup, cut off by the read time limit.
  const auto slack = std::chrono::seconds(3);
  EXPECT_LT(meTook, std::chrono::seconds(db::kReadTimeoutSec) + slack)
      << std::chrono::duration_cast<std::chrono::milliseconds>(meTook).count();

  start = Clock::now();
  auto registered = f.post("/api/auth/register",
                           nlohmann::json{{"name", "B"}, {"email", "b@example.com"}, {"password", "password123"}}.dump());
  const auto registerTook = Clock::now() - start;
  EXPECT_GE(registered.status, 500) << registered.body;
  // A lookup cut off by the read time limit, then an insert on a new connection cut off by the
  // connection time limit (or the read one, once connected).
  EXPECT_LT(registerTook, std::chrono::seconds(2 * db::kReadTimeoutSec + db::kConnectTimeoutSec) + slack)
      << std::chrono::duration_cast<std::chrono::milliseconds>(registerTook).count();

  frozen.thaw();
  EXPECT_TRUE(testing::waitFor([&] { return f.get("/api/auth/me", account.cookie()).status == 200; },
                               std::chrono::seconds(15)));
}

TEST_F(AuthTest, MeReadsTheUserFreshWithoutItsHash) {
  auto me = f.get("/api/auth/me", account.cookie());
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.header("Content-Type"), "application/json");
  auto j = me.json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "email", "email_verified_at", "id", "name", "role",
                                             "updated_at"}));
  EXPECT_EQ(j["id"], account.id);
  EXPECT_EQ(j["role"], "user");
  EXPECT_EQ(me.body.find("$2"), std::string::npos);

  // A change made behind the panel's back shows on the next request: nothing is cached.
  panelMariaDB().exec("UPDATE " + table("users") + " SET name = 'Renamed' WHERE id = " + std::to_string(account.id));
  EXPECT_EQ(f.get("/api/profile", account.cookie()).json()["name"], "Renamed");
}

TEST(AuthMiddleware, GetUserIsNullOutsideTheProtectedRoutes) {
  http::Request req;
  EXPECT_EQ(middleware::GetUser(req), nullptr);
}

// --- Registration ---

TEST_F(AuthTest, RegistrationIsClosedUnlessAllowRegistrationIsTrue) {
  const std::string body = R"({"name":"N","email":"new@example.com","password":"password123"})";
  struct Case {
    const char* value;  // nullptr: unset
    long status;
  };
  const Case cases[] = {{nullptr, 403}, {"false", 403}, {"1", 403}, {"yes", 403}, {"TRUE", 201}};
  for (const auto& c : cases) {
    if (c.value) f.settings().set("ALLOW_REGISTRATION", c.value);
    else f.settings().unset("ALLOW_REGISTRATION");
    auto r = f.post("/api/auth/register", body);
    EXPECT_EQ(r.status, c.status) << (c.value ? c.value : "unset");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"Registration is disabled\"}\n");
      EXPECT_EQ(count("users", "email = 'new@example.com'"), "0");
    }
  }
}

TEST_F(AuthTest, OpenRegistrationValidatesInOrderAndStoresNothingOnFailure) {
  f.settings().set("ALLOW_REGISTRATION", "true");
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "Invalid request body"},
      {"[1]", 400, "Invalid request body"},
      {R"({"name":"N","email":"x@example.com","password":5})", 400, "Invalid request body"},
      {R"({"email":"x@example.com","password":"password123"})", 400, "Name, email, and password are required"},
      {R"({"name":"N","email":"","password":"password123"})", 400, "Name, email, and password are required"},
      {R"({"name":"N","email":"x@example.com"})", 400, "Name, email, and password are required"},
      // The length check comes before the duplicate check.
      {R"({"name":"N","email":"admin@example.com","password":"1234567"})", 400, "Password must be at least 8 characters"},
      {R"({"name":"N","email":"admin@example.com","password":"password123"})", 409, "Email already registered"},
      {R"({"name":"N","email":"x@example.com","password":")" + std::string(73, 'p') + "\"}", 400,
       "Password must be at most 72 bytes"},
  };
  for (const auto& c : cases) {
    auto r = f.post("/api/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
    EXPECT_TRUE(r.headerValues("Set-Cookie").empty()) << c.body;
  }
  EXPECT_EQ(count("users", "1"), "1");
}

TEST_F(AuthTest, RegisteringIssuesASessionForTheNewUser) {
  f.settings().set("ALLOW_REGISTRATION", "true");
  for (const std::string& password : {std::string("12345678"), std::string(72, 'p')}) {
    const std::string email = "user" + std::to_string(password.size()) + "@example.com";
    auto r = f.post("/api/auth/register", nlohmann::json{{"name", "New"}, {"email", email}, {"password", password}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["email"], email);
    EXPECT_EQ(j["name"], "New");
    EXPECT_TRUE(j["email_verified_at"].is_null());
    EXPECT_FALSE(j.contains("password"));
    EXPECT_EQ(r.body.find("$2"), std::string::npos);

    auto cookies = r.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cookies[0], m, kIssuedCookie)) << cookies[0];
    // The session belongs to the new user, and the table keeps only a digest of its token.
    auto me = f.get("/api/auth/me", "session_token=" + m[1].str());
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["id"], j["id"]);
    EXPECT_EQ(count("sessions", "id = '" + m[1].str() + "'"), "0");
    // The stored hash is bcrypt $2a$ at cost 10, and the password logs in.
    EXPECT_EQ(panelMariaDB().queryValue("SELECT LEFT(password, 7) FROM " + table("users") + " WHERE email = '" + email + "'"),
              "$2a$10$");
    EXPECT_EQ(login(email, password).status, 200);
  }
}

// --- Login and logout ---

TEST_F(AuthTest, LoginSucceedsWithTheRightPasswordAndFailsAlikeOtherwise) {
  auto ok = login("admin@example.com", "password123");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["id"], account.id);
  EXPECT_EQ(ok.body.find("$2"), std::string::npos);
  EXPECT_TRUE(std::regex_match(ok.header("Set-Cookie"), kIssuedCookie)) << ok.header("Set-Cookie");

  // An unknown address, a wrong password and every malformed credential answer identically.
  const std::pair<std::string, std::string> failures[] = {
      {"nobody@example.com", "password123"}, {"admin@example.com", "password124"},
      {"admin@example.com", ""},             {"", ""},
      {"admin@example.com", std::string(73, 'p')},
      {"admin@example.com", std::string("password123\0", 12)},
  };
  for (const auto& [email, password] : failures) {
    auto r = login(email, password);
    EXPECT_EQ(r.status, 401) << email;
    EXPECT_EQ(r.body, "{\"error\":\"Invalid credentials\"}\n") << email;
    EXPECT_TRUE(r.headerValues("Set-Cookie").empty()) << email;
  }
  EXPECT_EQ(f.post("/api/auth/login", "{").status, 400);
  EXPECT_EQ(count("sessions", "user_id = " + std::to_string(account.id)), "2");
}

TEST_F(AuthTest, LogoutEndsOnlyThePresentingSession) {
  const std::string second = loginCookie("admin@example.com", "password123");
  auto r = f.post("/api/logout", "", second);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Logged out\"}\n");
  EXPECT_EQ(r.headerValues("Set-Cookie"), std::vector<std::string>{kClearedCookie});
  EXPECT_EQ(meStatus(second), 401);
  EXPECT_EQ(meStatus(account.cookie()), 200);
  EXPECT_EQ(f.post("/api/logout", "", second).status, 401);
}

// Called straight, as the server would with a client on the TLS listener and a long IPv6 address.
TEST_F(AuthTest, OverTlsTheCookieIsSecureAndALongClientAddressStillLogsIn) {
  handlers::AuthHandler h(f.manager().GetDB(), f.settingsStore());
  http::Request req;
  req.method = "POST";
  req.tls = true;
  req.remoteAddr = "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535";  // 47 characters
  req.body = R"({"email":"admin@example.com","password":"password123"})";
  http::Response res;
  h.Login(req, res);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string cookie = res.header("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(count("sessions", "ip_address = '2001:db8:1234:5678:9abc:def0:1234:5678'"), "1");

  http::Request out;
  out.tls = true;
  http::Response cleared;
  h.Logout(out, cleared);
  EXPECT_EQ(cleared.header("Set-Cookie"), "session_token=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  EXPECT_EQ(handlers::sessionAddress("127.0.0.1:54321"), "127.0.0.1:54321");
  EXPECT_EQ(handlers::sessionAddress("[::1]:80"), "[::1]:80");
}

// Another site's page posting as the signed-in browser: refused before anything is created,
// while the panel's own page gets through. Every answer carries the browser protections.
TEST_F(AuthTest, ACrossSiteRequestIsRefusedBeforeItActs) {
  const std::string self = f.baseUrl();
  struct Case {
    std::string origin;
    long status;
  };
  const Case cases[] = {{"https://evil.example", 403}, {"null", 403}, {self, 201}};
  for (const auto& c : cases) {
    auto r = f.request("POST", "/api/email-servers", R"({"domain":"example.org"})",
                       {{"Content-Type", "text/plain"}, {"Origin", c.origin}, {"Cookie", account.cookie()}});
    EXPECT_EQ(r.status, c.status) << c.origin << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, errorBody("Cross-origin request refused"));
    }
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
    EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  }
  EXPECT_EQ(count("email_servers", "1"), "1");
}

// Guessing an account's password: after five failures each attempt waits, answered 429 with
// Retry-After and otherwise as a wrong password, so it tells nothing new about the account. The
// count is the account's, whatever address the guesses come from; the owner's browser, which
// signed in before and carries its device cookie, is not held up.
TEST_F(AuthTest, FailedLoginsAreThrottledPerAccount) {
  std::string device;
  for (const auto& c : login("admin@example.com", "password123").headerValues("Set-Cookie")) {
    if (c.rfind("device_", 0) == 0) device = c.substr(0, c.find(';'));
  }
  ASSERT_FALSE(device.empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("admin@example.com", "guess" + std::to_string(i)).status, 401) << i;
  for (const auto& [email, password] : {std::pair<std::string, std::string>{"admin@example.com", "password123"},
                                        {"admin@example.com", "guess5"}}) {
    auto held = login(email, password);
    EXPECT_EQ(held.status, 429) << password;
    EXPECT_EQ(held.body, errorBody("Invalid credentials"));
    EXPECT_EQ(held.header("Retry-After"), "1");
    EXPECT_TRUE(held.headerValues("Set-Cookie").empty());
  }

  // The same account from another loopback address (the client binds 127.0.0.2): held without
  // the device cookie, let in with it.
  auto fromOtherAddress = [&](const std::string& cookie) {
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.2 -H 'Content-Type: application/json' ";
    if (!cookie.empty()) cmd += "-H 'Cookie: " + cookie + "' ";
    cmd += "-d '{\"email\":\"admin@example.com\",\"password\":\"password123\"}' " + f.baseUrl() + "/api/auth/login";
    FILE* p = ::popen(cmd.c_str(), "r");
    char code[8] = {};
    std::fread(code, 1, sizeof code - 1, p);
    ::pclose(p);
    return std::string(code);
  };
  // Within the wait the first failures started.
  EXPECT_EQ(fromOtherAddress(""), "429");
  EXPECT_EQ(fromOtherAddress(device), "200");

  // An address the panel never knew holds the same for an account that does not exist.
  for (int i = 0; i < 5; ++i) login("nobody@example.com", "guess" + std::to_string(i));
  EXPECT_EQ(login("nobody@example.com", "guess").status, 429);
}

// --- Profile and password ---

TEST_F(AuthTest, ProfileUpdatesAreValidatedAndShownAfterwards) {
  f.createAccount("other@example.com", "password123", "Other");
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  const Case cases[] = {
      {"nope", 400, "Invalid request body"},
      {R"({"name":"","email":"a@example.com"})", 400, "Name and email are required"},
      {R"({"name":"A"})", 400, "Name and email are required"},
      // Another user's address is refused by the unique key.
      {R"({"name":"A","email":"other@example.com"})", 500, "Failed to update profile"},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", "/api/profile", c.body, account.cookie());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
  }
  EXPECT_EQ(f.get("/api/profile", account.cookie()).json()["email"], "admin@example.com");

  // Values are kept exactly as sent.
  auto r = send("PATCH", "/api/profile", R"({"name":" New Name ","email":"New@Example.com"})", account.cookie());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], " New Name ");
  for (const char* path : {"/api/auth/me", "/api/profile"}) {
    auto j = f.get(path, account.cookie()).json();
    EXPECT_EQ(j["name"], " New Name ") << path;
    EXPECT_EQ(j["email"], "New@Example.com") << path;
  }
}

TEST_F(AuthTest, ChangingThePasswordNeedsTheCurrentOneAndEndsTheOtherSessions) {
  const std::string second = loginCookie("admin@example.com", "password123");

  auto wrong = send("PUT", "/api/password", R"({"current_password":"nope","password":"newpassword"})", second);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"Current password is incorrect\"}\n");
  // The new password follows the registration's rules.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Password must be at least 8 characters"},
      {"x", "Password must be at least 8 characters"},
      {"1234567", "Password must be at least 8 characters"},
      {std::string(73, 'p'), "Password must be at most 72 bytes"},
  };
  for (const auto& [password, message] : refused) {
    auto r = send("PUT", "/api/password", nlohmann::json{{"current_password", "password123"}, {"password", password}}.dump(),
                  second);
    EXPECT_EQ(r.status, 400) << password;
    EXPECT_EQ(r.body, errorBody(message)) << password;
  }
  EXPECT_EQ(send("PUT", "/api/password", "", second).status, 400);
  EXPECT_EQ(login("admin@example.com", "password123").status, 200);
  EXPECT_EQ(meStatus(account.cookie()), 200);

  auto ok = send("PUT", "/api/password", R"({"current_password":"password123","password":"newpassword"})", second);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"message\":\"Password updated\"}\n");
  EXPECT_EQ(login("admin@example.com", "password123").status, 401);
  // The browser that changed it stays signed in; every other session of the account ends.
  EXPECT_EQ(meStatus(second), 200);
  EXPECT_EQ(meStatus(account.cookie()), 401);
  EXPECT_EQ(login("admin@example.com", "newpassword").status, 200);
}

// A session ends 30 days after its creation, whatever its use, and after SESSION_IDLE_TIMEOUT
// without use; each use moves last_activity, at most once a minute.
TEST_F(AuthTest, SessionsEndOfAgeAndOfIdleness) {
  f.stop();
  f.settings().set("SESSION_IDLE_TIMEOUT", "2h");
  f.start();
  const std::string sessions = table("sessions");
  struct Case {
    int createdMinutesAgo, idleMinutes;
    long status;
  };
  const Case cases[] = {
      {10, 5, 200},
      {29 * 24 * 60, 60, 200},
      {30 * 24 * 60 + 1, 1, 401},
      {400 * 24 * 60, 0, 401},
      {300, 119, 200},
      {300, 121, 401},
  };
  for (const auto& c : cases) {
    const auto s = f.createAccount("u" + std::to_string(&c - cases) + "@example.com", "password123", "U");
    panelMariaDB().exec("UPDATE " + sessions + " SET created_at = NOW() - INTERVAL " +
                        std::to_string(c.createdMinutesAgo) + " MINUTE, last_activity = NOW() - INTERVAL " +
                        std::to_string(c.idleMinutes) + " MINUTE WHERE user_id = " + std::to_string(s.id));
    EXPECT_EQ(meStatus(s.cookie()), c.status) << c.createdMinutesAgo << " " << c.idleMinutes;
    // A use renews the idle allowance: the row says "just now" afterwards.
    if (c.status == 200) {
      EXPECT_EQ(panelMariaDB().queryValue("SELECT last_activity > NOW() - INTERVAL 1 MINUTE FROM " + sessions +
                                          " WHERE user_id = " + std::to_string(s.id)),
                "1");
    }
  }
  // Written less than a minute ago: the use does not write it again.
  const auto fresh = f.createAccount("fresh@example.com", "password123", "F");
  panelMariaDB().exec("UPDATE " + sessions + " SET last_activity = NOW() - INTERVAL 30 SECOND WHERE user_id = " +
                      std::to_string(fresh.id));
  const std::string before = panelMariaDB().queryValue("SELECT last_activity FROM " + sessions +
                                                       " WHERE user_id = " + std::to_string(fresh.id));
  EXPECT_EQ(meStatus(fresh.cookie()), 200);
  EXPECT_EQ(panelMariaDB().queryValue("SELECT last_activity FROM " + sessions + " WHERE user_id = " +
                                      std::to_string(fresh.id)),
            before);
  // A new login clears the account's ended sessions away.
  EXPECT_EQ(login("u2@example.com", "password123").status, 200);
  EXPECT_EQ(count("sessions", "user_id = (SELECT id FROM " + table("users") + " WHERE email = 'u2@example.com')"), "1");
  f.settings().unset("SESSION_IDLE_TIMEOUT");
}

// --- Forgotten password ---

TEST_F(AuthTest, ForgotPasswordAnswersAlikeAndStoresOnlyADigestForKnownAddresses) {
  const std::string message = "{\"message\":\"If that email exists, a reset link has been sent\"}\n";
  auto unknown = f.post("/api/auth/forgot-password", R"({"email":"nobody@example.com"})");
  auto known = f.post("/api/auth/forgot-password", R"({"email":"admin@example.com"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, message);
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, message);
  EXPECT_EQ(count("password_resets", "1"), "1");
  EXPECT_EQ(count("password_resets", "email = 'admin@example.com'"), "1");

  // A second request replaces the first entry.
  f.post("/api/auth/forgot-password", R"({"email":"admin@example.com"})");
  EXPECT_EQ(count("password_resets", "1"), "1");
  EXPECT_EQ(f.post("/api/auth/forgot-password", "").status, 400);
}

TEST_F(AuthTest, AResetTokenWorksOnceWithinTheHourAndEndsEverySession) {
  const std::string second = loginCookie("admin@example.com", "password123");
  auto reset = [&](const std::string& token, const std::string& password) {
    return f.post("/api/auth/reset-password", nlohmann::json{{"token", token}, {"password", password}}.dump());
  };
  const std::string expired = "Invalid or expired reset token";
  auto storeToken = [&](const std::string& token, int minutesAgo) {
    ASSERT_TRUE(models::StorePasswordReset(f.db(), "admin@example.com", token).ok());
    ASSERT_TRUE(f.db()
                    .exec("UPDATE password_resets SET created_at = DATE_SUB(NOW(), INTERVAL ? MINUTE)", minutesAgo)
                    .ok());
  };

  // A token one hour old is refused and changes nothing.
  const std::string token(64, 'c');
  storeToken(token, 60);
  auto old = reset(token, "brandnew1");
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.body, errorBody(expired));
  EXPECT_EQ(reset(std::string(64, 'd'), "brandnew1").status, 400);
  EXPECT_EQ(f.post("/api/auth/reset-password", "x").status, 400);
  EXPECT_EQ(meStatus(second), 200);

  storeToken(token, 59);
  auto tooLong = reset(token, std::string(73, 'p'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, errorBody("Password must be at most 72 bytes"));
  auto tooShort = reset(token, "x");
  EXPECT_EQ(tooShort.status, 400);
  EXPECT_EQ(tooShort.body, errorBody("Password must be at least 8 characters"));
  EXPECT_EQ(meStatus(second), 200);

  auto ok = reset(token, "brandnew1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"message\":\"Password has been reset\"}\n");
  EXPECT_EQ(login("admin@example.com", "password123").status, 401);
  EXPECT_EQ(meStatus(second), 401);
  EXPECT_EQ(meStatus(account.cookie()), 401);
  EXPECT_EQ(count("password_resets", "1"), "0");
  EXPECT_EQ(reset(token, "another12").status, 400);
  EXPECT_EQ(login("admin@example.com", "brandnew1").status, 200);

  // An entry whose account is gone.
  ASSERT_TRUE(models::StorePasswordReset(f.db(), "gone@example.com", token).ok());
  auto gone = reset(token, "brandnew1");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "{\"error\":\"User not found\"}\n");
}

// --- Account deletion ---

TEST_F(AuthTest, DeletingTheAccountCascadesAndEndsEverySession) {
  const std::string second = loginCookie("admin@example.com", "password123");
  const std::string id = std::to_string(account.id);
  panelMariaDB().exec("INSERT INTO " + table("servers") + " (name, public_ip, user_id) VALUES ('mx', '192.0.2.1', " + id + ")");
  panelMariaDB().exec("INSERT INTO " + table("email_servers") + " (domain, user_id) VALUES ('example.com', " + id + ")");
  const std::string other = std::to_string(f.createAccount("other@example.com", "password123", "Other").id);

  auto r = send("DELETE", "/api/profile", "", second);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Account deleted\"}\n");
  EXPECT_EQ(r.headerValues("Set-Cookie"), std::vector<std::string>{kClearedCookie});
  EXPECT_EQ(meStatus(second), 401);
  EXPECT_EQ(meStatus(account.cookie()), 401);
  EXPECT_EQ(login("admin@example.com", "password123").status, 401);
  for (const char* t : {"sessions", "servers", "email_servers"}) EXPECT_EQ(count(t, "user_id = " + id), "0") << t;
  EXPECT_EQ(count("sessions", "user_id = " + other), "1");
}

TEST_F(AuthTest, AFailedDeletionIsReportedAndLeavesTheAccountAndSession) {
  // The database refuses to delete users, as a lock wait or a lost connection would.
  const std::string trigger = "`" + f.setting("DB_NAME") + "`.refuse_user_delete";
  panelMariaDB().exec("CREATE TRIGGER " + trigger + " BEFORE DELETE ON " + table("users") +
                      " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  auto r = send("DELETE", "/api/profile", "", account.cookie());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to delete account\"}\n");
  EXPECT_TRUE(r.headerValues("Set-Cookie").empty());
  EXPECT_EQ(meStatus(account.cookie()), 200);
  panelMariaDB().exec("DROP TRIGGER " + trigger);
}

}  // namespace
}  // namespace drovanel
