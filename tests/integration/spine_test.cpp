// The running panel: which router answers in which status, the route tables' own rules, the
// front-end files, and detection of the status against a real MariaDB.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures/stderr_capture.hpp"
#include "integration/support/panel_fixture.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/settings.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
using drovanel::testing::PanelFixture;

namespace {

// A panel started in the status it detects on a host with no markers and no database.
class FreshPanel : public ::testing::Test {
 protected:
  PanelFixture f;
};

// A panel whose host is installed and whose database holds one administrator: status ready.
class ReadyPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    f.prepareInstalledHost();
    account = f.createAccount();
    f.start();
    ASSERT_EQ(f.manager().GetStatus(), setup::kReady);
  }
  PanelFixture f;
  PanelFixture::Account account;
};

}  // namespace

TEST_F(FreshPanel, SetupRouterAnswersOtherApiPathsWithTheSetupRequiredReply) {
  f.settings().set("ALLOW_INSECURE", "true");
  f.start();
  ASSERT_EQ(f.manager().GetStatus(), setup::kNeedsSetup);
  for (const char* path : {"/api/auth/me", "/api/setup/status/", "/api/nothing", "/"}) {
    auto r = f.get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.body, R"({"error":"setup_required","status":"needs_setup"})") << path;
  }
  auto logs = f.post("/api/logs", "{}");
  EXPECT_EQ(logs.status, 503);
  auto status = f.get("/api/setup/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"status\":\"needs_setup\"}\n");
}

TEST_F(FreshPanel, WrongMethodIsAnswered405WithAllow) {
  f.settings().set("ALLOW_INSECURE", "true");
  f.start();
  auto r = f.request("POST", "/api/setup/status");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET");
  EXPECT_EQ(r.body, "");
}

TEST_F(ReadyPanel, MainRouterServesPublicRoutesAndAnswersUnknownPaths404) {
  EXPECT_EQ(f.get("/api/setup/status").body, "{\"status\":\"ready\"}\n");
  for (const char* path : {"/api/setup/status/", "/api/setup/run", "/", "/api/none"}) {
    auto r = f.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  auto logs = f.post("/api/logs", "anything at all, not JSON");
  EXPECT_EQ(logs.status, 204);
  EXPECT_EQ(logs.body, "");
}

TEST_F(ReadyPanel, TheFrontEndsReportIsOneLineOfTheLogWithoutItsSecrets) {
  drovanel::testing::StderrCapture capture;
  auto r = f.post("/api/logs", R"({"kind":"error","message":"boom\nforged line","password":"hunter2"})");
  const std::string log = capture.stop();
  EXPECT_EQ(r.status, 204);
  EXPECT_NE(log.find(R"(front-end report from 127.0.0.1: {"kind":"error","message":"boom\nforged line","password":"[removed]"})"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(FreshPanel, FirstRequestsAfterReadyShareOneMainRouter) {
  f.prepareInstalledHost();
  f.start();
  ASSERT_EQ(f.manager().GetStatus(), setup::kNeedsRegister);
  EXPECT_EQ(f.panel().root().mainRouterBuilds(), 0);
  f.manager().SetStatus(setup::kReady);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      if (f.get("/api/setup/status").body == "{\"status\":\"ready\"}\n") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(f.panel().root().mainRouterBuilds(), 1);
}

TEST_F(FreshPanel, FrontEndFilesAndTheSinglePageFallback) {
  f.settings().set("ALLOW_INSECURE", "true");
  const std::string root = f.dir().path() + "/www";
  f.dir().write("www/index.html", "<!doctype html><title>panel</title>");
  f.dir().write("www/assets/app.js", "console.log(1)");
  f.dir().write("www/blob", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  f.settings().set("FRONTEND_PATH", root);
  f.start();

  struct Case {
    std::string path;
    long status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/dashboard/settings", 200, "<!doctype html><title>panel</title>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/blob", 200, std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"/api", 200, "<!doctype html><title>panel</title>", "text/html; charset=utf-8"},
      {"/api/unknown", 503, R"({"error":"setup_required","status":"needs_setup"})", "application/json"},
  };
  for (const auto& c : cases) {
    auto r = f.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
  }

  // A ".." segment is refused before any cleaning (clients normally resolve it themselves).
  const auto dotdot = f.raw("GET /assets/../../../etc/passwd HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(dotdot.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(dotdot.find("\r\n\r\ninvalid URL path\n"), std::string::npos);

  auto redirect = f.get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "./");

  auto asset = f.get("/assets/app.js");
  auto notModified = f.request("GET", "/assets/app.js", "", {{"If-Modified-Since", asset.header("Last-Modified")}});
  EXPECT_EQ(notModified.status, 304);
  auto range = f.request("GET", "/assets/app.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-6/14");
  auto badRange = f.request("GET", "/assets/app.js", "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(badRange.status, 416);
  // 5,000 ranges of the whole file in a 15 KB header: answered with the file once.
  std::string many = "bytes=0-";
  for (int i = 1; i < 5000; ++i) many += ",0-";
  auto manyRanges = f.request("GET", "/assets/app.js", "", {{"Range", many}});
  EXPECT_EQ(manyRanges.status, 200);
  EXPECT_EQ(manyRanges.body, "console.log(1)");

  // A file changed in place is served anew at once, even with the same size in the same second.
  f.dir().write("www/assets/app.js", "console.log(2)");
  EXPECT_EQ(f.get("/assets/app.js").body, "console.log(2)");

  std::filesystem::remove(root + "/index.html");
  EXPECT_EQ(f.get("/dashboard").status, 404);
}

TEST(Detection, EveryOutcomeOfTheMarkersSettingsAndDatabase) {
  PanelFixture f;
  const auto& p = drovanel::paths();
  auto manager = setup::NewManager(f.settingsStore());

  // Nothing at all: the package step comes first.
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsUpdate);
  ASSERT_TRUE(setup::MarkUpdateChecked().ok());
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsSSL);

  // Both TLS settings, one file missing: still no certificate.
  f.dir().write("cert.pem", "x");
  f.settings().set("SSL_CERT_FILE", f.dir().file("cert.pem"));
  f.settings().set("SSL_KEY_FILE", f.dir().file("missing.pem"));
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsSSL);
  f.dir().write("key.pem", "x");
  f.settings().set("SSL_KEY_FILE", f.dir().file("key.pem"));
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsSetup);

  // ".setup_complete" without ".update_checked" skips the update step; no database: db setup.
  std::filesystem::remove(p.inConfigDir(".update_checked"));
  ASSERT_TRUE(setup::MarkSetupComplete().ok());
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsDBSetup);

  // A database with the schema and no user, then one user.
  f.prepareInstalledHost();
  f.settings().set("ALLOW_INSECURE", "false");
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsRegister);
  EXPECT_NE(manager->GetDB(), nullptr);
  f.createAccount();
  EXPECT_EQ(manager->DetectStatus(), setup::kReady);

  // A wrong root password, then a database without the users table.
  f.settings().set("DB_PASSWORD", "wrong");
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsDBSetup);
  f.settings().set("DB_PASSWORD", drovanel::testing::kRootPassword);
  for (const char* table : {"recovery_codes", "api_tokens", "audit_log", "password_resets", "outbound_relays", "cloudflare",
                            "dns_checks", "mail_aliases", "domain_aliases", "backup_runs", "backup_settings",
                            "email_servers", "servers", "sessions", "users"})
    ASSERT_TRUE(f.db().exec(std::string("DROP TABLE ") + table).ok());
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsDBSetup);

  // A finished installation whose certificate was deleted detects needs_ssl.
  std::filesystem::remove(f.dir().file("cert.pem"));
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsSSL);
  // ALLOW_INSECURE in any letter case skips both the update and the certificate tests.
  f.settings().set("ALLOW_INSECURE", "TRUE");
  std::filesystem::remove(p.inConfigDir(".setup_complete"));
  EXPECT_EQ(manager->DetectStatus(), setup::kNeedsSetup);
}

TEST(Detection, SettingsFromTheConfigurationFileFillOnlyEmptyVariables) {
  PanelFixture f;
  f.dir().write("etc/drovanel-email/config", "SERVER_NAME=mx.example.com\nSERVER_IP = 1.2.3.4\nDB_NAME=fromfile\n");
  f.settings().set("DB_NAME", "");
  f.settings().set("SERVER_IP", "");
  auto manager = setup::NewManager(f.settingsStore());
  manager->DetectStatus();
  EXPECT_EQ(f.setting("DB_NAME"), "fromfile");
  // The key keeps its trailing blank, so SERVER_IP itself stays empty.
  EXPECT_EQ(f.setting("SERVER_IP "), " 1.2.3.4");
  EXPECT_EQ(manager->GetServerInfo(), std::make_pair(std::string("mx.example.com"), std::string()));
}

// systemd's notification socket is for the panel alone: children (sudo, the agent, shell jobs)
// get their environment from the settings, which never hold it.
TEST(StartupSettings, TheNotificationSocketStaysOutOfTheSettings) {
  PanelFixture f;
  const auto s = drovanel::app::loadSettingsFiles({{"NOTIFY_SOCKET", "/run/systemd/notify"}, {"PATH", "/bin"}});
  EXPECT_FALSE(s.lookup("NOTIFY_SOCKET").has_value());
  EXPECT_EQ(s.get("PATH"), "/bin");
}
