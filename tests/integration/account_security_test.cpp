// Accounts an operator can trust, on the running panel against a throwaway MariaDB: two-factor
// sign-in, API tokens, the audit log and the sign-in throttle.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "app/reset_2fa.hpp"
#include "db/db.hpp"
#include "integration/support/panel_fixture.hpp"
#include "platform/totp.hpp"

namespace drovanel {
namespace {

using testing::HttpResult;
using testing::PanelFixture;
using Headers = std::vector<std::pair<std::string, std::string>>;

// regex_match must cover the whole header, so the trailing ".*" absorbs the cookie attributes
// while the group keeps only the 64 hex digits of the token.
const std::regex kSessionCookie("session_token=([0-9a-f]{64});.*");
// Captures the whole name=value pair up to the first semicolon, so the result can be sent back
// unchanged as a Cookie header; the throttling test builds a forged one as "device_" plus the
// account id.
const std::regex kDeviceCookie("(device_[0-9]+=[^;]+);.*");

// Wall-clock seconds since the epoch, because authenticator codes are derived from real time and
// not from a monotonic clock.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The code an authenticator app shows for the key, `offset` steps from now.
std::string codeFor(const std::string& base32Secret, std::int64_t offset = 0) {
  // The secret is assumed to decode, since the result of base32Decode is dereferenced unchecked.
  // The offset counts whole steps: with the 30 s period of the otpauth URI, an offset of 1 gives
  // the code of the step beginning up to 30 s from now.
  return totp::hotp(*totp::base32Decode(base32Secret), static_cast<std::uint64_t>(totp::stepAt(unixNow()) + offset));
}

// A ready panel with the administrator (the first account) and a user, each with a session.
class AccountSecurityTest : public ::testing::Test {
 protected:
  // The host is prepared before the accounts are written and the panel starts last; admin is
  // created first with the "admin" role, and user with the default one.
  void SetUp() override {
    f.prepareInstalledHost();
    admin = f.createAccount("admin@acc.test", "admin-password", "Admin", "admin");
    user = f.createAccount("user@acc.test", "user-password", "User");
    f.start();
  }

  HttpResult send(const std::string& method, const std::string& path, const nlohmann::json& body,
                  const std::string& cookie, Headers extra = {}) {
    // A Cookie header is added only for a non-empty cookie, so passing "" sends a request with no
    // session at all; extra is a copy, so the caller's headers stay as they were.
    if (!cookie.empty()) extra.emplace_back("Cookie", cookie);
    // A null JSON body becomes an empty request body rather than the text "null".
    return f.request(method, path, body.is_null() ? "" : body.dump(), extra);
  }
  HttpResult login(const nlohmann::json& body, const std::string& cookie = "") {
    // The optional cookie lets throttling tests present a device cookie with the credentials.
    return send("POST", "/api/auth/login", body, cookie);
  }
  static std::string sessionOf(const HttpResult& r) {
    // Every Set-Cookie header is scanned, because one sign-in can set both the session and the
    // device cookie. The result is ready to send as a Cookie header, and "" means no session was
    // issued.
    for (const auto& c : r.headerValues("Set-Cookie")) {
      std::smatch m;
      if (std::regex_match(c, m, kSessionCookie)) return "session_token=" + m[1].str();
    }
    return "";
  }
  static std::string deviceOf(const HttpResult& r) {
    for (const auto& c : r.headerValues("Set-Cookie")) {
      std::smatch m;
      if (std::regex_match(c, m, kDeviceCookie)) return m[1].str();
    }
    return "";
  }
  // No Cookie header is ever added, so these requests authenticate by the token alone.
  HttpResult bearer(const std::string& method, const std::string& path, const std::string& token,
                    const nlohmann::json& body = nullptr, Headers extra = {}) {
    extra.emplace_back("Authorization", "Bearer " + token);
    return f.request(method, path, body.is_null() ? "" : body.dump(), extra);
  }
  // Enrols and turns on 2FA for the session's account: the key and the recovery codes.
  std::pair<std::string, std::vector<std::string>> enable(const std::string& cookie) {
    // Setup hands out a pending key and enable turns it on with the current code. EXPECT rather
    // than ASSERT lets the caller go on, and value() yields an empty secret or list instead of
    // throwing when a step failed.
    auto setup = send("POST", "/api/auth/2fa/setup", nullptr, cookie);
    EXPECT_EQ(setup.status, 200) << setup.body;
    const std::string secret = setup.json().value("secret", "");
    auto on = send("POST", "/api/auth/2fa/enable", {{"code", codeFor(secret)}}, cookie);
    EXPECT_EQ(on.status, 200) << on.body;
    return {secret, on.json().value("recovery_codes", std::vector<std::string>{})};
  }
  std::string column(const std::string& sql) {
    auto r = f.db().queryRow(sql);
    // Three outcomes stay distinct for assertions: the text of the first column, "NULL" for an SQL
    // NULL, and "no row" when nothing matched.
    return r ? (r->isNull(0) ? "NULL" : r->text(0)) : "no row";
  }
  // Every text of every row of the audit log, one line each.
  std::string auditText() {
    std::string all;
    // CONCAT_WS skips NULL arguments, so COALESCE keeps an empty first field for rows without a
    // user; the text serves both for failure messages and for searching for leaked secrets.
    auto rows = f.db().query("SELECT CONCAT_WS('|', COALESCE(user_id, ''), auth, client_address, action, target, status) FROM audit_log");
    for (const auto& r : *rows) all += r.text(0) + "\n";
    return all;
  }

  PanelFixture f;
  PanelFixture::Account admin, user;
};

// --- Two-factor sign-in ---

TEST_F(AccountSecurityTest, TwoFactorEnrolmentAndSignIn) {
  auto setup = send("POST", "/api/auth/2fa/setup", nullptr, user.cookie());
  // Setup alone only stores the pending key; sign-in without a code still works until enable.
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = setup.json()["secret"];
  // The decoded key must have exactly kSecretBytes bytes.
  EXPECT_EQ(totp::base32Decode(secret)->size(), totp::kSecretBytes);
  EXPECT_EQ(setup.json()["otpauth_uri"],
            "otpauth://totp/Drovanel:user%40acc.test?secret=" + secret +
                "&issuer=Drovanel&algorithm=SHA1&digits=6&period=30");
  // The key is stored sealed, and not active before a first code proves it.
  EXPECT_EQ(column("SELECT totp_secret LIKE 'enc:v1:%' FROM users WHERE id = " + std::to_string(user.id)), "1");
  // A stored but unconfirmed key does not yet demand a code at sign-in.
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}}).status, 200);

  // Five steps ahead is about 150 s away and falls outside the accepted window, while an offset of
  // 1 is accepted further down.
  EXPECT_EQ(send("POST", "/api/auth/2fa/enable", {{"code", codeFor(secret, 5)}}, user.cookie()).status, 400);
  // A second session made before enabling, to show afterwards that enabling ends it.
  const std::string browser = sessionOf(login({{"email", user.email}, {"password", user.password}}));
  // Kept as sent: a later codeFor(secret) may fall in the next 30 s step.
  const std::string enabledWith = codeFor(secret);
  auto on = send("POST", "/api/auth/2fa/enable", {{"code", enabledWith}}, user.cookie());
  ASSERT_EQ(on.status, 200) << on.body;
  const auto codes = on.json()["recovery_codes"].get<std::vector<std::string>>();
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(f.get("/api/auth/2fa", user.cookie()).json(),
            (nlohmann::json{{"enabled", true}, {"required", false}, {"recovery_codes_left", 10}}));
  // Turning it on ended the account's other sessions, not the one that did it.
  EXPECT_EQ(f.get("/api/auth/me", browser).status, 401);
  EXPECT_EQ(f.get("/api/auth/me", user.cookie()).status, 200);
  // Recovery codes are kept as hashes only.
  for (const auto& c : codes) {
    // No code's first five characters may appear anywhere in a stored hash, matched by LIKE with
    // wildcards on both sides.
    EXPECT_EQ(column("SELECT COUNT(*) FROM recovery_codes WHERE code_hash LIKE '%" + c.substr(0, 5) + "%'"), "0");
  }

  // Without a code: no session.
  auto noCode = login({{"email", user.email}, {"password", user.password}});
  EXPECT_EQ(noCode.status, 401);
  // The body says a code is needed without saying whether it was the password that failed.
  EXPECT_EQ(noCode.json(), (nlohmann::json{{"error", "Two-factor code required"}, {"mfa_required", true}}));
  EXPECT_EQ(sessionOf(noCode), "");
  // A wrong code, and the code that turned 2FA on (its step is used), are refused.
  testing::expectError(login({{"email", user.email}, {"password", user.password}, {"code", "000000"}}), 401,
                       "Invalid two-factor code");
  // The step this code belongs to was consumed by enable, so replaying it fails although it may
  // still lie within the window.
  testing::expectError(login({{"email", user.email}, {"password", user.password}, {"code", enabledWith}}), 401,
                       "Invalid two-factor code");
  // The next step's code is in the window; once.
  auto withCode = login({{"email", user.email}, {"password", user.password}, {"code", codeFor(secret, 1)}});
  EXPECT_EQ(withCode.status, 200) << withCode.body;
  EXPECT_NE(sessionOf(withCode), "");
  // The same step's code a second time is a replay and is refused.
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}, {"code", codeFor(secret, 1)}}).status, 401);
  // A recovery code works once, typed in any case.
  std::string upper = codes[3];
  // The cast to unsigned char keeps toupper defined for any byte value.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}, {"code", upper}}).status, 200);
  // The original lowercase spelling fails after the uppercase one was used, so matching ignores
  // case and the code is consumed once.
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}, {"code", codes[3]}}).status, 401);
  // A right code with a wrong password tells nothing.
  testing::expectError(login({{"email", user.email}, {"password", "wrong-password"}, {"code", codes[4]}}), 401,
                       "Invalid credentials");
  // Ten codes minus codes[3], which was used, leaves 9; codes[4] was sent with a wrong password
  // and stayed unused.
  EXPECT_EQ(column("SELECT COUNT(*) FROM recovery_codes WHERE used_at IS NULL"), "9");
}

TEST_F(AccountSecurityTest, TurningTwoFactorOffTakesThePasswordAndACode) {
  auto [secret, codes] = enable(user.cookie());
  // A recovery code opens a second session that disabling is expected to end.
  const std::string other = sessionOf(login({{"email", user.email}, {"password", user.password}, {"code", codes[0]}}));
  ASSERT_NE(other, "");
  // A valid code with a wrong password is refused without consuming the code, because codes[1]
  // still works below.
  EXPECT_EQ(send("POST", "/api/auth/2fa/disable", {{"password", "wrong-password"}, {"code", codes[1]}}, user.cookie())
                .status,
            400);
  EXPECT_EQ(send("POST", "/api/auth/2fa/disable", {{"password", user.password}, {"code", "123456"}}, user.cookie())
                .status,
            400);
  auto off = send("POST", "/api/auth/2fa/disable", {{"password", user.password}, {"code", codes[1]}}, user.cookie());
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(f.get("/api/auth/me", other).status, 401) << "turning it off ends the other sessions";
  // With 2FA off, a password alone signs in again.
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}}).status, 200);
  EXPECT_EQ(column("SELECT COUNT(*) FROM recovery_codes"), "0");
  // The stored key is cleared to SQL NULL, which column() reports as "NULL".
  EXPECT_EQ(column("SELECT totp_secret FROM users WHERE id = " + std::to_string(user.id)), "NULL");
}

TEST_F(AccountSecurityTest, AnEnforcedAccountIsHeldAtSetup) {
  const std::string path = "/api/admin/users/" + std::to_string(user.id);
  // Only an administrator requires it.
  EXPECT_EQ(send("PATCH", "/api/admin/users/" + std::to_string(admin.id), {{"require_2fa", true}}, user.cookie()).status,
            403);
  // A string in place of a boolean is refused as malformed.
  EXPECT_EQ(send("PATCH", path, {{"require_2fa", "yes"}}, admin.cookie()).status, 400);
  // An unknown account id gives 404 rather than a silent success.
  EXPECT_EQ(send("PATCH", "/api/admin/users/999999", {{"require_2fa", true}}, admin.cookie()).status, 404);
  auto set = send("PATCH", path, {{"require_2fa", true}}, admin.cookie());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["require_2fa"], true);

  // Any ordinary route is refused while the account has no second factor.
  auto held = f.get("/api/email-servers", user.cookie());
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(held.json(),
            (nlohmann::json{{"error", "Two-factor authentication required"}, {"mfa_setup_required", true}}));
  EXPECT_EQ(send("PATCH", "/api/profile", {{"name", "U"}, {"email", user.email}}, user.cookie()).status, 403);
  // /api/auth/me stays open to the held account, as do the setup and enable routes used below.
  EXPECT_EQ(f.get("/api/auth/me", user.cookie()).status, 200);
  EXPECT_EQ(f.get("/api/email-servers", admin.cookie()).status, 200) << "other accounts go on";
  enable(user.cookie());
  // Enrolling lifts the hold at once, with no new session needed.
  EXPECT_EQ(f.get("/api/email-servers", user.cookie()).status, 200);
}

TEST_F(AccountSecurityTest, RootClearsAnAccountsSecondFactor) {
  enable(user.cookie());
  // An address with no account makes the reset return 1; a found and cleared account returns 0.
  EXPECT_EQ(app::runResetTwoFactor(*f.settings().current(), "nobody@acc.test"), 1);
  // The leading space is dropped before the lookup, so this still finds the account.
  EXPECT_EQ(app::runResetTwoFactor(*f.settings().current(), " user@acc.test"), 0);
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}}).status, 200);
  EXPECT_EQ(column("SELECT COUNT(*) FROM recovery_codes"), "0");
}

// --- API tokens ---

TEST_F(AccountSecurityTest, TokenCreationChecksEveryField) {
  // Each body breaks exactly one rule; the last gives a host name where a network is expected.
  const nlohmann::json bad[] = {
      {{"scope", "read"}},                                                   // no name
      {{"name", "ci"}, {"scope", "admin"}},                                  // unknown scope
      {{"name", "ci"}, {"scope", "read"}, {"expires_in_days", 0}},           // too short
      {{"name", "ci"}, {"scope", "read"}, {"expires_in_days", 366}},         // too long
      {{"name", "ci"}, {"scope", "read"}, {"expires_in_days", 1.5}},         // not whole
      {{"name", "ci"}, {"scope", "read"}, {"allowed_cidrs", {"10.1.2.3/8"}}},  // host bits set
      {{"name", "ci"}, {"scope", "read"}, {"allowed_cidrs", {"example.com"}}},
  };
  // Streaming the body names the failing case in the test output.
  for (const auto& body : bad) EXPECT_EQ(send("POST", "/api/tokens", body, user.cookie()).status, 400) << body;

  auto made = send("POST", "/api/tokens", {{"name", "ci"}, {"scope", "read"}, {"allowed_cidrs", {"2001:DB8::/32"}}},
                   user.cookie());
  ASSERT_EQ(made.status, 201) << made.body;
  const auto t = made.json();
  EXPECT_TRUE(std::regex_match(t["token"].get<std::string>(), std::regex("dvp_[0-9a-f]{64}")));
  // The IPv6 network comes back in lowercase, canonical form.
  EXPECT_EQ(t["allowed_cidrs"], nlohmann::json({"2001:db8::/32"}));
  // 90 days by default.
  EXPECT_EQ(column("SELECT ROUND(TIMESTAMPDIFF(MINUTE, NOW(), expires_at) / 1440) FROM api_tokens"), "90");
  // Only the hash is stored, and the list never shows the token.
  EXPECT_EQ(column("SELECT COUNT(*) FROM api_tokens WHERE token_hash = '" + t["token"].get<std::string>() + "'"), "0");
  auto list = f.get("/api/tokens", user.cookie());
  // substr(4) drops the "dvp_" prefix, so not even the hex part appears in the list.
  EXPECT_EQ(list.body.find(t["token"].get<std::string>().substr(4)), std::string::npos);
  EXPECT_EQ(list.json()[0]["name"], "ci");
  // The key is present even for an unused token, whose value is null.
  EXPECT_TRUE(list.json()[0].contains("last_used_at"));
}

TEST_F(AccountSecurityTest, EachTokenRule) {
  // An empty network list is the default, and these tokens work from the loopback address the test
  // uses.
  auto create = [&](const std::string& scope, const nlohmann::json& cidrs = nlohmann::json::array()) {
    auto r = send("POST", "/api/tokens", {{"name", scope}, {"scope", scope}, {"allowed_cidrs", cidrs}}, user.cookie());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  };
  const auto read = create("read");
  const auto write = create("write");
  const std::string readToken = read["token"], writeToken = write["token"];

  auto me = bearer("GET", "/api/auth/me", readToken);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["email"], user.email);
  EXPECT_EQ(bearer("PATCH", "/api/profile", readToken, {{"name", "R"}, {"email", user.email}}).status, 403)
      << "a read token only reads";
  // A write token changes things, and no cookie means no Origin check.
  EXPECT_EQ(bearer("PATCH", "/api/profile", writeToken, {{"name", "W"}, {"email", user.email}},
                   {{"Origin", "https://elsewhere.example"}})
                .status,
            200);
  // Neither scope reaches tokens, 2FA, the password or the account's deletion.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/tokens"},
           {"POST", "/api/tokens"},
           {"DELETE", "/api/tokens/" + std::to_string(read["id"].get<int>())},
           {"POST", "/api/auth/2fa/setup"},
           {"PUT", "/api/password"},
           {"DELETE", "/api/profile"}}) {
    // An empty JSON object is sent as the body, so each route gets a well-formed request and the
    // 403 must come from the token's scope.
    EXPECT_EQ(bearer(method, path, writeToken, nlohmann::json::object()).status, 403) << method << " " << path;
  }
  EXPECT_EQ(f.get("/api/auth/me", user.cookie()).status, 200) << "the account still exists";
  // A user's token never reaches administrator routes.
  EXPECT_EQ(bearer("GET", "/api/admin/audit", writeToken).status, 403);

  // Malformed, unknown, expired, revoked and out-of-network tokens are all 401.
  EXPECT_EQ(bearer("GET", "/api/auth/me", "dvp_short").status, 401);
  // Swapping the last hex digit for 'g' makes the token malformed while keeping its length.
  EXPECT_EQ(bearer("GET", "/api/auth/me", readToken.substr(0, readToken.size() - 1) + "g").status, 401);
  // Well-formed but never issued.
  EXPECT_EQ(bearer("GET", "/api/auth/me", "dvp_" + std::string(64, 'a')).status, 401);
  // Setting the expiry one second into the past expires the write token at once.
  ASSERT_TRUE(f.db().exec("UPDATE api_tokens SET expires_at = NOW() - INTERVAL 1 SECOND WHERE id = ?",
                          write["id"].get<std::uint64_t>()));
  EXPECT_EQ(bearer("GET", "/api/auth/me", writeToken).status, 401);
  // Another account's token is answered 404, so its existence is not revealed.
  EXPECT_EQ(send("DELETE", "/api/tokens/" + std::to_string(read["id"].get<int>()), nullptr, admin.cookie()).status, 404)
      << "one account cannot revoke another's token";
  EXPECT_EQ(send("DELETE", "/api/tokens/" + std::to_string(read["id"].get<int>()), nullptr, user.cookie()).status, 200);
  EXPECT_EQ(bearer("GET", "/api/auth/me", readToken).status, 401);

  // No listed network covers the loopback client, so this token is refused.
  const std::string outside = create("read", {"10.0.0.0/8", "2001:db8::/32"})["token"];
  EXPECT_EQ(bearer("GET", "/api/auth/me", outside).status, 401);
  const std::string inside = create("read", {"10.0.0.0/8", "127.0.0.0/8"})["token"];
  EXPECT_EQ(bearer("GET", "/api/auth/me", inside).status, 200);
  // Use is recorded.
  auto list = f.get("/api/tokens", user.cookie()).json();
  // Judging by these expectations the list is newest first: the "inside" token was used, while
  // "outside", whose only request was refused, has no recorded use.
  EXPECT_FALSE(list[0]["last_used_at"].is_null());
  EXPECT_TRUE(list[1]["last_used_at"].is_null());
}

TEST_F(AccountSecurityTest, AnAdministratorsTokenReachesAdministratorRoutes) {
  auto r = send("POST", "/api/tokens", {{"name", "export"}, {"scope", "read"}}, admin.cookie());
  ASSERT_EQ(r.status, 201);
  // A read-scoped token of an administrator passes the administrator check on a read route.
  EXPECT_EQ(bearer("GET", "/api/admin/audit?format=ndjson", r.json()["token"]).status, 200);
}

// --- The audit log ---

TEST_F(AccountSecurityTest, EveryKindOfRequestLeavesOneRowAndNoSecret) {
  // A wrong password for a known address is logged against that account with auth "password".
  login({{"email", user.email}, {"password", "not-the-password"}});
  // An unknown address leaves a row with no user and an empty auth.
  login({{"email", "nobody@acc.test"}, {"password", "guess-password"}});
  const std::string browser = sessionOf(login({{"email", user.email}, {"password", user.password}}));
  send("PUT", "/api/password", {{"current_password", user.password}, {"password", "new-password-1"}}, browser);
  const auto made = send("POST", "/api/tokens", {{"name", "ci"}, {"scope", "write"}}, browser).json();
  const std::string token = made["token"];
  bearer("PATCH", "/api/profile", token, {{"name", "Renamed"}, {"email", user.email}});
  f.get("/api/email-servers", browser);  // reads leave no row
  // This unauthenticated call is expected to leave no row, as the expected list shows.
  send("POST", "/api/logs", {{"message", "front-end error"}}, "");
  send("POST", "/api/logout", nullptr, browser);

  auto rows = f.db().query("SELECT user_id, auth, client_address, action, target, status FROM audit_log ORDER BY id");
  ASSERT_TRUE(rows);
  const std::string uid = std::to_string(user.id);
  // Each entry is user, auth, address, action and status; the target column is checked separately,
  // so expected[i][4] is compared with column 5.
  const std::vector<std::vector<std::string>> expected = {
      {uid, "password", "127.0.0.1", "POST /api/auth/login", "401"},
      {"", "", "127.0.0.1", "POST /api/auth/login", "401"},
      {uid, "password", "127.0.0.1", "POST /api/auth/login", "200"},
      {uid, "session", "127.0.0.1", "PUT /api/password", "200"},
      {uid, "session", "127.0.0.1", "POST /api/tokens", "201"},
      {uid, "token:" + std::to_string(made["id"].get<std::uint64_t>()), "127.0.0.1", "PATCH /api/profile", "200"},
      {uid, "session", "127.0.0.1", "POST /api/logout", "200"},
  };
  ASSERT_EQ(rows->size(), expected.size()) << auditText();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = (*rows)[i];
    // A NULL user_id is compared as "" to match the unknown-address row.
    EXPECT_EQ(r.isNull(0) ? "" : std::to_string(r.uint64(0)), expected[i][0]) << i;
    EXPECT_EQ(r.text(1), expected[i][1]) << i;
    EXPECT_EQ(r.text(2), expected[i][2]) << i;
    EXPECT_EQ(r.text(3), expected[i][3]) << i;
    EXPECT_EQ(std::to_string(r.int64(5)), expected[i][4]) << i;
  }
  // The target names what was acted on.
  EXPECT_EQ(nlohmann::json::parse((*rows)[5].text(4)), (nlohmann::json{{"email", user.email}, {"name", "Renamed"}}));
  const std::string all = auditText();
  for (const std::string& secret : {user.password, std::string("new-password-1"), std::string("not-the-password"),
                                   std::string("guess-password"), token.substr(4),
                                   browser.substr(14)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccountSecurityTest, ReadingTheAuditLog) {
  // Three writes by the user and one by the admin make four rows in all; the accounts from SetUp
  // add none.
  for (int i = 0; i < 3; ++i) send("PATCH", "/api/profile", {{"name", "U" + std::to_string(i)}, {"email", user.email}}, user.cookie());
  send("PATCH", "/api/profile", {{"name", "A"}, {"email", admin.email}}, admin.cookie());

  // One's own rows only.
  auto own = f.get("/api/audit", user.cookie());
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.json()["entries"].size(), 3u);
  EXPECT_EQ(own.json()["entries"][0]["target"]["name"], "U2") << "newest first";
  // A non-administrator's user_id filter is ignored: the answer is still the caller's own three
  // rows.
  EXPECT_EQ(f.get("/api/audit?user_id=" + std::to_string(admin.id), user.cookie()).json()["entries"].size(), 3u);
  EXPECT_EQ(f.get("/api/admin/audit", user.cookie()).status, 403);

  // Everyone's, filtered and paged.
  auto all = f.get("/api/admin/audit", admin.cookie()).json();
  EXPECT_EQ(all["entries"].size(), 4u);
  // Limit 2 returns U2 and U1, and next_before_id lets the next page start below them, leaving U0.
  auto byUser = f.get("/api/admin/audit?user_id=" + std::to_string(user.id) + "&limit=2", admin.cookie()).json();
  ASSERT_EQ(byUser["entries"].size(), 2u);
  auto next = f.get("/api/admin/audit?user_id=" + std::to_string(user.id) +
                        "&before_id=" + std::to_string(byUser["next_before_id"].get<int>()),
                    admin.cookie())
                  .json();
  ASSERT_EQ(next["entries"].size(), 1u);
  EXPECT_EQ(next["entries"][0]["target"]["name"], "U0");
  // The action filter is URL-encoded, so it reads "PATCH /api/profile".
  EXPECT_EQ(f.get("/api/admin/audit?action=PATCH%20%2Fapi%2Fprofile", admin.cookie()).json()["entries"].size(), 4u);
  EXPECT_EQ(f.get("/api/admin/audit?action=POST%20%2Fapi%2Ftokens", admin.cookie()).json()["entries"].size(), 0u);
  EXPECT_EQ(f.get("/api/admin/audit?since=2199-01-01", admin.cookie()).json()["entries"].size(), 0u);
  EXPECT_EQ(f.get("/api/admin/audit?since=2000-01-01T00:00:00Z", admin.cookie()).json()["entries"].size(), 4u);
  // An unparsable word, a year the test expects refused, month 13 and an offset other than Z each
  // give 400.
  for (const char* bad : {"yesterday", "2999-01-01", "2026-13-01", "2026-01-01T00:00:00+02:00"}) {
    EXPECT_EQ(f.get(std::string("/api/admin/audit?since=") + bad, admin.cookie()).status, 400) << bad;
  }

  auto exported = f.get("/api/admin/audit?format=ndjson", admin.cookie());
  EXPECT_EQ(exported.header("Content-Type"), "application/x-ndjson");
  std::size_t lines = 0;
  // Each newline ends one NDJSON entry; ++at steps past the one just found.
  for (std::size_t at = 0; (at = exported.body.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u);
}

TEST_F(AccountSecurityTest, OldRowsAreRemoved) {
  // The panel is stopped so the retention setting and the inserted rows are in place when it
  // starts.
  f.stop();
  f.settings().set("AUDIT_RETENTION_DAYS", "30");
  // One row falls just past the 30 days and one just within them.
  ASSERT_TRUE(f.db().exec("INSERT INTO audit_log (created_at, action, status) VALUES (NOW() - INTERVAL 31 DAY, 'old', 200), (NOW() - INTERVAL 29 DAY, 'kept', 200)"));
  f.start();
  send("PATCH", "/api/profile", {{"name", "U"}, {"email", user.email}}, user.cookie());
  // By the time of this query only "kept" and the new PATCH remain, in insertion order.
  EXPECT_EQ(column("SELECT GROUP_CONCAT(action ORDER BY id) FROM audit_log"), "kept,PATCH /api/profile");
}

// --- Throttling ---

TEST_F(AccountSecurityTest, EverySpellingOfAnAddressCountsAgainstTheOneAccount) {
  // Signing in first gives the owner's browser its device cookie.
  const std::string device = deviceOf(login({{"email", user.email}, {"password", user.password}}));
  ASSERT_NE(device, "");
  // Five failures under five spellings of the address.
  for (const char* spelling : {"user@acc.test ", "USER@acc.test", " User@Acc.Test", "user@ACC.TEST", "user@acc.test"}) {
    EXPECT_EQ(login({{"email", spelling}, {"password", "wrong-password"}}).status, 401) << spelling;
  }
  // A client that never signed in to the account is held back, whatever spelling it uses ...
  auto held = login({{"email", "uSeR@acc.test"}, {"password", user.password}});
  // Held even with the right password, because the client has no device cookie.
  EXPECT_EQ(held.status, 429);
  EXPECT_FALSE(held.header("Retry-After").empty());
  // ... a forged device cookie does not help (these checks run within the first wait) ...
  const std::string forged = "device_" + std::to_string(user.id) + "=AAAA";
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}}, forged).status, 429);
  // ... but the owner's browser, with its device cookie, is not held.
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}}, device).status, 200);
}

TEST_F(AccountSecurityTest, CheckingTheCurrentPasswordIsThrottledToo) {
  for (int i = 0; i < 5; ++i) {
    // Five wrong current passwords fill the same count that sign-in uses.
    EXPECT_EQ(send("PUT", "/api/password", {{"current_password", "wrong-" + std::to_string(i)}, {"password", "new-password-1"}},
                   user.cookie())
                  .status,
              400);
  }
  auto held = send("PUT", "/api/password", {{"current_password", user.password}, {"password", "new-password-1"}}, user.cookie());
  // The sixth attempt is held although its current password is right.
  EXPECT_EQ(held.status, 429);
  // The account's sign-in is held the same.
  EXPECT_EQ(login({{"email", user.email}, {"password", user.password}}).status, 429);
}

}  // namespace
}  // namespace drovanel
