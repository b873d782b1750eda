// The first-run wizard on the running panel: fake systemd-run, apt-get, certbot, systemctl and
// agent, a local IP-echo service, and a throwaway MariaDB whose root starts as on a fresh Debian
// host (Unix-socket login only).

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_client/agent.hpp"
#include "handlers/setup.hpp"
#include "db/db.hpp"
#include "fixtures/local_server.hpp"
#include "integration/support/panel_fixture.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "setup/settings.hpp"

namespace env = drovanel::env;
namespace setup = drovanel::setup;
using drovanel::testing::fileExists;
using drovanel::testing::HttpResult;
using drovanel::testing::MariaDB;
using drovanel::testing::modeOf;
using drovanel::testing::PanelFixture;
using drovanel::testing::readFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Settings of the fakes and of this test; the fixture clears the system's own.
const char* const kTestSettings[] = {"FAKE_TOOLS_LOG",        "FAKE_CERTBOT_LIVE_DIR", "FAKE_CERTBOT_GATE",
                                     "FAKE_CERTBOT_EXIT",     "FAKE_SYSTEMD_RUN_EXIT", "FAKE_APT_GET_UPDATE_EXIT"};
// What the wizard writes into the configuration file; a new process has only the file.
const char* const kWizardSettings[] = {"SSL_DOMAIN", "SSL_CERT_FILE", "SSL_KEY_FILE",
                                       "SERVER_NAME", "SERVER_IP",     "DB_PASSWORD"};

using drovanel::testing::waitFor;

// Job output files may hold anything a tool prints: the owner alone reads them.
bool rootLogin(const drovanel::db::ConnParams& p) {
  auto c = drovanel::db::Connection::open(p);
  return c && (*c)->ping().ok();
}

class Wizard : public ::testing::Test {
 protected:
  static MariaDB& server() { return MariaDB::shared(); }

  Wizard()
      : echo([](drovanel::http::Request&, drovanel::http::Response& res) {
          res.setHeader("Content-Type", "application/json");
          res.body = R"({"ip":"203.0.113.7"})";
        }) {}

  void SetUp() override {
    drovanel::Paths p = drovanel::paths();
    p.mysqlSocket = server().socketPath();
    p.rootDbHost = "127.0.0.1";
    p.rootDbPort = server().port();
    drovanel::setPaths(p);
    // The host's own .env would say where MariaDB listens; the rest are defaults.
    f.settings().set("DB_PORT", std::to_string(server().port()));
    f.settings().set("IP_ECHO_URL", echo.url());
    f.settings().set("CA_BUNDLE_FILE", echo.caFile());
    f.settings().set("FAKE_TOOLS_LOG", f.dir().file("tools.log"));
    f.settings().set("FAKE_CERTBOT_LIVE_DIR", p.letsencryptLive);
  }

  void TearDown() override {
    std::filesystem::remove(f.dir().file("certbot.gate"));
    f.stop();
    resetRoot();
    server().exec("DROP DATABASE IF EXISTS drovanel_email");
    for (const char* k : kTestSettings) f.settings().unset(k);
  }

  // Root back to socket-only login, whatever password the wizard gave it.
  void resetRoot() {
    std::vector<std::string> candidates = {"", f.setting("DB_PASSWORD"), configValue("DB_PASSWORD"), "someone-elses"};
    for (const auto& pw : candidates) {
      drovanel::db::ConnParams p;
      p.user = "root";
      p.password = pw;
      p.unixSocket = server().socketPath();
      auto c = drovanel::db::Connection::open(p);
      if (!c || !(*c)->ping()) continue;
      ASSERT_TRUE((*c)->exec("ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket").ok());
      return;
    }
    FAIL() << "root could not be reset";
  }

  std::string configValue(const std::string& key) const {
    std::ifstream in(drovanel::paths().configFile());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }

  // A new process: stops the panel, forgets what the wizard put into the environment (the
  // configuration file keeps it) and starts again, detecting the status afresh.
  void restart() {
    f.stop();
    for (const char* k : kWizardSettings) f.settings().unset(k);
    f.start();
  }

  // Polls a monitor endpoint until `done` holds for its answer.
  Json pollUntil(const std::string& path, const std::function<bool(const Json&)>& done) {
    Json last;
    EXPECT_TRUE(waitFor([&] {
      auto r = f.get(path);
      if (r.status != 200) return false;
      last = r.json();
      return done(last);
    })) << path << " last answered " << last.dump();
    return last;
  }

  std::string status() { return f.get("/api/setup/status").json()["status"]; }

  PanelFixture f;
  drovanel::testing::LocalServer echo;
};

}  // namespace

TEST_F(Wizard, FromAFreshHostToTheFirstAdministrator) {
  f.start();
  ASSERT_EQ(status(), "needs_update");

  // The panel's own package, in its transient unit.
  auto r = f.post("/api/setup/update", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"Update started\"}\n");
  const std::string out = drovanel::paths().inTmp("drovanel_setup_update.out");
  EXPECT_THAT(readFile(f.dir().file("tools.log")),
              HasSubstr("systemd-run\t--unit=drovanel-email-setup-update\t--description=drovanel-email setup package "
                        "update\tbash\t-c\tumask 077; { DEBIAN_FRONTEND=noninteractive dpkg --configure -a && "
                        "DEBIAN_FRONTEND=noninteractive apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install "
                        "-y -o Dpkg::Options::=--force-confold drovanel-email; } > " +
                        out + " 2>&1; echo $? > " + out + ".exit\n"));
  r = f.get("/api/setup/monitor-update");
  EXPECT_EQ(r.body,
            "{\"exit_code\":0,\"output\":\"Reading package lists... Done\\nSetting up drovanel-email ...\\n\","
            "\"status\":\"needs_ssl\"}\n");
  EXPECT_EQ(modeOf(out), 0600);
  EXPECT_EQ(status(), "needs_ssl");

  // The panel's certificate; success records it and restarts the service.
  r = f.post("/api/setup/generate-ssl", R"({"domain":"panel.example.com","email":"ops@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"SSL generation started\"}\n");
  auto ssl = pollUntil("/api/setup/monitor-ssl", [](const Json& j) { return j["exit_code"] != -1; });
  EXPECT_EQ(ssl["exit_code"], 0);
  EXPECT_THAT(ssl["output"].get<std::string>(), HasSubstr("Successfully received certificate."));
  EXPECT_FALSE(ssl.contains("status"));
  EXPECT_EQ(status(), "needs_setup");
  EXPECT_EQ(modeOf(drovanel::paths().inTmp("drovanel_ssl.out")), 0600);
  const std::string live = drovanel::paths().letsencryptLive + "/panel.example.com/";
  EXPECT_EQ(configValue("SSL_DOMAIN"), "panel.example.com");
  EXPECT_EQ(configValue("SSL_CERT_FILE"), live + "fullchain.pem");
  EXPECT_EQ(configValue("SSL_KEY_FILE"), live + "privkey.pem");
  EXPECT_TRUE(waitFor([&] {
    return readFile(f.dir().file("tools.log")).find("systemctl\trestart\tdrovanel-email\n") != std::string::npos;
  }));

  // The restarted panel serves TLS with that certificate; the client trusts it and the echo CA.
  restart();
  f.dir().write("trust.pem", readFile(echo.caFile()) + readFile(live + "fullchain.pem"));
  f.settings().set("CA_BUNDLE_FILE", f.dir().file("trust.pem"));
  f.useTLS(true);
  ASSERT_EQ(status(), "needs_setup");

  r = f.get("/api/setup/detect-ip");
  EXPECT_EQ(r.body, "{\"ip\":\"203.0.113.7\"}\n");

  // The agent installs the mail stack.
  f.agentAnswers("setupServer", "mail stack installed\n");
  r = f.post("/api/setup/run", R"({"name":"mx.example.com","public_ip":"203.0.113.7"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"Server setup started\",\"status\":\"setup_running\"}\n");
  auto run = pollUntil("/api/setup/monitor", [](const Json& j) { return j["status"] != "setup_running"; });
  EXPECT_EQ(run, Json::parse(R"({"output":"mail stack installed\n","status":"needs_db_setup"})"));
  EXPECT_EQ(f.agentCommands(), std::vector<std::string>{R"({"fn":"setupServer","args":[],"local":true})"});
  EXPECT_EQ(modeOf(drovanel::paths().inTmp("setup_server.out")), 0600);

  // The database, the automatic way: root gets a generated password that works over TCP.
  r = f.post("/api/setup/auto-database", "");
  ASSERT_EQ(r.body, "{\"status\":\"needs_register\"}\n");
  const std::string password = configValue("DB_PASSWORD");
  ASSERT_EQ(password.size(), 32u);
  drovanel::db::ConnParams rootTCP;
  rootTCP.user = "root";
  rootTCP.password = password;
  rootTCP.host = "127.0.0.1";
  rootTCP.port = server().port();
  EXPECT_TRUE(rootLogin(rootTCP));

  // The administrator, logged in at once with a cookie that only travels over TLS.
  r = f.post("/api/setup/register", R"({"name":"Admin","email":"admin@example.com","password":"correct horse"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto user = r.json();
  EXPECT_EQ(user["email"], "admin@example.com");
  EXPECT_FALSE(user.contains("password"));
  EXPECT_TRUE(std::regex_match(r.header("Set-Cookie"),
                               std::regex("session_token=[0-9a-f]{64}; Path=/; Max-Age=2592000; HttpOnly; Secure; "
                                          "SameSite=Lax")))
      << r.header("Set-Cookie");
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(f.post("/api/setup/register", R"({"name":"B","email":"b@example.com","password":"password123"})").status,
            404);

  // A new process finds the same state in the markers, the configuration file and the database.
  restart();
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(f.manager().GetServerInfo(), std::make_pair(std::string("mx.example.com"), std::string("203.0.113.7")));
}

TEST_F(Wizard, AnswersBeforeTheirStep) {
  f.start();
  ASSERT_EQ(status(), "needs_update");
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/api/setup/run", "not json", 400, R"({"error":"Setup not needed or already running"})"},
      {"POST", "/api/setup/database", R"({"db_password":"x"})", 400,
       R"({"error":"Database setup not needed at this stage"})"},
      {"POST", "/api/setup/auto-database", "", 400, R"({"error":"Database setup not needed at this stage"})"},
      {"POST", "/api/setup/register", "{}", 400, R"({"error":"Registration not available at this stage"})"},
      {"GET", "/api/setup/monitor", "", 200, R"({"output":"","status":"needs_update"})"},
      {"GET", "/api/setup/monitor-update", "", 200, R"({"exit_code":-1,"output":""})"},
      {"GET", "/api/setup/monitor-ssl", "", 200, R"({"exit_code":-1,"output":""})"},
      {"POST", "/api/setup/generate-ssl", "{", 400, R"({"error":"Invalid request body"})"},
      {"POST", "/api/setup/generate-ssl", R"({"domain":"panel.example.com"})", 400,
       R"({"error":"Domain and email are required"})"},
  };
  for (const auto& c : cases) {
    auto r = f.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.answer + "\n") << c.path;
  }
  EXPECT_EQ(status(), "needs_update");
}

TEST_F(Wizard, FailingHostPreparationJobs) {
  f.start();
  // systemd-run refuses the unit (one of that name exists already).
  f.settings().set("FAKE_SYSTEMD_RUN_EXIT", "1");
  auto r = f.post("/api/setup/update", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to start update: exit status 1\"}\n");
  f.settings().unset("FAKE_SYSTEMD_RUN_EXIT");

  // apt-get update fails: the install never ran, but the monitor shows why; no marker.
  f.settings().set("FAKE_APT_GET_UPDATE_EXIT", "100");
  ASSERT_EQ(f.post("/api/setup/update", "").status, 200);
  EXPECT_EQ(f.get("/api/setup/monitor-update").body,
            "{\"exit_code\":100,\"output\":\"Reading package lists... Done\\nE: The repository does not have a "
            "Release file.\\n\"}\n");
  EXPECT_FALSE(fileExists(drovanel::paths().inConfigDir(".update_checked")));
  EXPECT_EQ(status(), "needs_update");

  // certbot is still at work: a second request is refused; then it fails, and nothing changes.
  f.dir().write("certbot.gate", "");
  f.settings().set("FAKE_CERTBOT_GATE", f.dir().file("certbot.gate"));
  f.settings().set("FAKE_CERTBOT_EXIT", "1");
  ASSERT_EQ(f.post("/api/setup/generate-ssl", R"({"domain":"a.example.com","email":"ops@example.com"})").status, 200);
  r = f.post("/api/setup/generate-ssl", R"({"domain":"b.example.com","email":"ops@example.com"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"SSL generation already running\"}\n");
  EXPECT_EQ(configValue("SSL_DOMAIN"), "a.example.com");
  std::filesystem::remove(f.dir().file("certbot.gate"));
  auto ssl = pollUntil("/api/setup/monitor-ssl", [](const Json& j) { return j["exit_code"] != -1; });
  EXPECT_EQ(ssl["exit_code"], 1);
  EXPECT_THAT(ssl["output"].get<std::string>(), HasSubstr("Certbot failed to authenticate"));
  EXPECT_EQ(configValue("SSL_CERT_FILE"), "");
  EXPECT_EQ(status(), "needs_update");
}

TEST_F(Wizard, IPDetectionFailures) {
  f.start();
  drovanel::testing::LocalServer garbage([](drovanel::http::Request&, drovanel::http::Response& res) {
    res.body = "<html>rate limited</html>";
  });
  f.settings().set("CA_BUNDLE_FILE", garbage.caFile());
  f.settings().set("IP_ECHO_URL", garbage.url());
  auto r = f.get("/api/setup/detect-ip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to parse IP\"}\n");

  f.settings().set("IP_ECHO_URL", "https://127.0.0.1:" + std::to_string(drovanel::testing::freePort()));
  r = f.get("/api/setup/detect-ip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to detect IP\"}\n");
}

TEST_F(Wizard, ServerSetupRequestsThatAreRefused) {
  f.settings().set("ALLOW_INSECURE", "true");
  f.start();
  ASSERT_EQ(status(), "needs_setup");
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", R"({"error":"Invalid request body"})"},
      {R"({"name":"mx.example.com"})", R"({"error":"Name and public IP are required"})"},
      {R"({"name":"","public_ip":"203.0.113.7"})", R"({"error":"Name and public IP are required"})"},
  };
  for (const auto& [body, answer] : cases) {
    auto r = f.post("/api/setup/run", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, answer + "\n") << body;
  }
  EXPECT_EQ(status(), "needs_setup");
  EXPECT_TRUE(f.agentCommands().empty());

  // A failed run is reported by the monitor and lets the operator try again.
  f.agentAnswers("setupServer", "E: postfix failed\n", "", 2);
  ASSERT_EQ(f.post("/api/setup/run", R"({"name":"mx.example.com","public_ip":"203.0.113.7"})").status, 200);
  EXPECT_EQ(f.post("/api/setup/run", R"({"name":"mx.example.com","public_ip":"203.0.113.7"})").status, 400);
  auto run = pollUntil("/api/setup/monitor", [](const Json& j) { return j["status"] != "setup_running"; });
  EXPECT_EQ(run, Json::parse(R"({"output":"E: postfix failed\n","status":"needs_setup"})"));
}

TEST_F(Wizard, ManualDatabaseStepAndRegistrationOverPlainHTTP) {
  f.settings().set("ALLOW_INSECURE", "true");
  f.dir().write("etc/drovanel-email/.setup_complete", "1", 0600);
  f.dir().write("etc/drovanel-email/config", "SERVER_NAME=mx.example.com\nSERVER_IP=203.0.113.7\n", 0600);
  server().exec(
      "ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('someone-elses')");
  f.start();
  ASSERT_EQ(status(), "needs_db_setup");

  EXPECT_EQ(f.post("/api/setup/database", "nope").body, "{\"error\":\"Invalid request body\"}\n");

  // Root has a password the operator did not give: the answer says so, with status 200.
  auto r = f.post("/api/setup/database", R"({"db_password":"a-guess-123"})");
  EXPECT_EQ(r.status, 200);
  auto answer = r.json();
  EXPECT_EQ(answer["status"], "needs_db_setup");
  EXPECT_THAT(answer["error"].get<std::string>(),
              StartsWith("Failed to configure MariaDB root password: ping via socket: "));
  EXPECT_EQ(f.post("/api/setup/auto-database", "").body, "{\"needs_manual\":true,\"status\":\"needs_db_setup\"}\n");

  // With root's real password the step completes.
  r = f.post("/api/setup/database", R"({"db_password":"someone-elses"})");
  EXPECT_EQ(r.body, "{\"message\":\"Database setup complete\",\"status\":\"needs_register\"}\n");
  EXPECT_EQ(configValue("DB_PASSWORD"), "someone-elses");

  r = f.post("/api/setup/register", R"({"name":"Admin","email":"admin@example.com","password":"short"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Password must be at least 8 characters\"}\n");
  r = f.post("/api/setup/register", R"({"name":"Admin","email":"admin@example.com","password":"password123"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.header("Set-Cookie"), ::testing::EndsWith("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"));
  EXPECT_EQ(status(), "ready");

  // The host was recorded for the administrator from the server information of the start-up.
  auto rows = f.manager().GetDB()->queryRow("SELECT name, public_ip, setup_status FROM servers");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->text(0), "mx.example.com");
  EXPECT_EQ(rows->text(1), "203.0.113.7");
  EXPECT_EQ(rows->text(2), "complete");
}

// Job files of earlier runs left in /tmp, each reporting success.
void leaveOldJobFiles(const PanelFixture& f) {
  for (const char* job : {"drovanel_setup_update.out", "drovanel_ssl.out", "setup_server.out"}) {
    f.dir().write(std::string("tmp/") + job, "old output\n", 0600);
    f.dir().write(std::string("tmp/") + job + ".exit", "0\n", 0600);
  }
}

// Every wizard endpoint, with a body that would get past its own checks.
struct WizardCall {
  std::string method, path, body;
};
const WizardCall kWizardCalls[] = {
    {"POST", "/api/setup/update", ""},
    {"GET", "/api/setup/monitor-update", ""},
    {"POST", "/api/setup/generate-ssl", R"({"domain":"panel.example.com","email":"ops@example.com"})"},
    {"GET", "/api/setup/monitor-ssl", ""},
    {"GET", "/api/setup/detect-ip", ""},
    {"POST", "/api/setup/run", R"({"name":"mx.example.com","public_ip":"203.0.113.7"})"},
    {"GET", "/api/setup/monitor", ""},
    {"POST", "/api/setup/auto-database", ""},
    {"POST", "/api/setup/database", R"({"db_password":"root-pw"})"},
    {"POST", "/api/setup/register", R"({"name":"Eve","email":"eve@example.com","password":"password123"})"},
};

// A host whose wizard finished long ago is started while MariaDB is down. Its status falls back
// to needs_db_setup, but the wizard stays closed to everyone, and once MariaDB is back the panel
// finds it by itself and serves its administrator again without a restart.
TEST(FinishedHost, StartedWithoutItsDatabaseKeepsTheWizardClosedAndReturnsToReady) {
  PanelFixture f;
  f.prepareInstalledHost();
  const auto admin = f.createAccount();
  f.start();
  ASSERT_EQ(f.get("/api/setup/status").json()["status"], "ready");
  // At ready the main router serves, and it has no wizard endpoints.
  for (const auto& c : kWizardCalls) {
    auto r = f.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, "404 page not found\n") << c.path;
  }
  f.stop();

  f.settings().set("FAKE_TOOLS_LOG", f.dir().file("tools.log"));
  leaveOldJobFiles(f);
  const std::string configBefore = readFile(drovanel::paths().configFile());
  drovanel::testing::panelMariaDB().stop();
  f.start();
  EXPECT_EQ(f.get("/api/setup/status").json()["status"], "needs_db_setup");

  for (const auto& c : kWizardCalls) {
    auto r = f.request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"Setup has already been completed\"}\n") << c.path;
  }
  // Nothing was run, restarted, written or moved.
  EXPECT_EQ(readFile(f.dir().file("tools.log")), "");
  EXPECT_TRUE(f.agentCommands().empty());
  EXPECT_EQ(readFile(drovanel::paths().configFile()), configBefore);
  EXPECT_EQ(f.get("/api/setup/status").json()["status"], "needs_db_setup");
  EXPECT_EQ(f.get("/api/auth/me", admin.cookie()).status, 503);

  drovanel::testing::panelMariaDB().start();
  EXPECT_TRUE(waitFor([&] { return f.get("/api/setup/status").json()["status"] == "ready"; }));
  EXPECT_EQ(f.get("/api/auth/me", admin.cookie()).status, 200);
  EXPECT_EQ(drovanel::testing::panelMariaDB().queryValue("SELECT COUNT(*) FROM `" + f.setting("DB_NAME") + "`.users"),
            "1");
  f.settings().unset("FAKE_TOOLS_LOG");
}

// On a host still in its wizard, a monitor acts only while its own step is the current one: old
// job files that report success replay nothing at another step.
TEST_F(Wizard, OldJobFilesReplayNothingOutsideTheirStep) {
  f.settings().set("ALLOW_INSECURE", "true");
  leaveOldJobFiles(f);
  f.start();
  ASSERT_EQ(status(), "needs_setup");

  EXPECT_EQ(f.get("/api/setup/monitor-update").body, "{\"exit_code\":0,\"output\":\"old output\\n\"}\n");
  EXPECT_EQ(f.get("/api/setup/monitor-ssl").body, "{\"exit_code\":0,\"output\":\"old output\\n\"}\n");
  EXPECT_EQ(f.get("/api/setup/monitor").body, "{\"output\":\"old output\\n\",\"status\":\"needs_setup\"}\n");
  EXPECT_EQ(status(), "needs_setup");
  EXPECT_FALSE(fileExists(drovanel::paths().inConfigDir(".update_checked")));
  EXPECT_EQ(configValue("SSL_CERT_FILE"), "");
  EXPECT_EQ(readFile(f.dir().file("tools.log")), "");
}

// The certificate's domain becomes a directory name under /etc/letsencrypt/live.
TEST_F(Wizard, TheCertificateDomainIsAHostName) {
  f.start();
  for (const std::string domain : {"../../../../tmp/evil", "panel.example.com/x", "-a.example.com", "localhost",
                                   "panel example.com", "203.0.113.7"}) {
    auto r = f.post("/api/setup/generate-ssl", Json{{"domain", domain}, {"email", "ops@example.com"}}.dump());
    EXPECT_EQ(r.status, 400) << domain;
    EXPECT_EQ(r.body, "{\"error\":\"Invalid domain name\"}\n") << domain;
  }
  EXPECT_EQ(configValue("SSL_DOMAIN"), "");
  EXPECT_EQ(readFile(f.dir().file("tools.log")), "");
}

// The registration stores the client's address as the login does: a long IPv6 address with its
// port (47 characters) no longer fails after the user was stored.
TEST(FirstAdministrator, RegistersFromALongIPv6Address) {
  PanelFixture f;
  f.prepareInstalledHost();
  f.start();
  ASSERT_EQ(f.manager().GetStatus(), setup::kNeedsRegister);
  drovanel::handlers::SetupHandler h(f.panel().manager(), f.panel().agent());
  drovanel::http::Request req;
  req.method = "POST";
  req.remoteAddr = "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535";
  req.body = R"({"name":"Admin","email":"admin@example.com","password":"password123"})";
  drovanel::http::Response res;
  h.RegisterAdmin(req, res);
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(f.manager().GetStatus(), setup::kReady);
  auto row = f.db().queryRow("SELECT ip_address FROM sessions");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->text(0), "2001:db8:1234:5678:9abc:def0:1234:5678");
}

// A configuration write cut short by a crash leaves its temporary copy, with the database
// password in it; the next start removes it and keeps the file itself.
TEST_F(Wizard, StartUpRemovesCopiesAnInterruptedWriteLeft) {
  const std::string copy = f.dir().write("etc/drovanel-email/config.tmp-Ab12Cd", "DB_PASSWORD=secret\n", 0600);
  const std::string config = f.dir().write("etc/drovanel-email/config", "SERVER_NAME=mx.example.com\n", 0600);
  f.start();
  EXPECT_FALSE(fileExists(copy));
  EXPECT_EQ(readFile(config), "SERVER_NAME=mx.example.com\n");
}
