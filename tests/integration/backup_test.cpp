// Backups through the running panel with the fake agent: the repository's settings with a
// write-only password, the jobs and how their end is recorded, the snapshots, restores, and the
// backup's health.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/stderr_capture.hpp"
#include "integration/support/panel_fixture.hpp"
#include "platform/crypto.hpp"
#include "setup/manager.hpp"

namespace drovanel {
namespace {

using testing::expectError;
using testing::HttpResult;
using Account = testing::PanelFixture::Account;

// The password holds a space and double quotes, and the tests search every response body and the
// captured stderr for this exact text; the agent is expected to receive it only base64-encoded.
constexpr const char* kPassword = "r3stic \"repo\" pass";

// Each test gets a new fixture: an installed host, an administrator and the tenant alice, and a
// panel started in SetUp and stopped in TearDown.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is prepared and both accounts created before start(); the ASSERT ends SetUp early
    // if the setup manager does not report kReady.
    f.prepareInstalledHost();
    admin = f.createAccount("root@example.com", "password123", "Root", "admin");
    alice = f.createAccount("alice@example.com", "password123", "Alice");
    f.start();
    ASSERT_EQ(f.manager().GetStatus(), setup::kReady);
  }
  void TearDown() override { f.stop(); }

  // The account's cookie goes on every request, so each call acts as that account; the body is
  // empty unless given.
  HttpResult call(const Account& who, const std::string& method, const std::string& path, const std::string& body = "") {
    return f.request(method, path, body, {{"Cookie", who.cookie()}});
  }
  // Settings are always saved as the administrator, with the JSON dumped as the PUT body.
  HttpResult save(nlohmann::json body) { return call(admin, "PUT", "/api/admin/backup", body.dump()); }
  // The ASSERT inside this void helper returns only from the helper, so a failed save shows as a
  // failure while the calling test keeps running.
  void configure() {
    auto r = save({{"repository", "/srv/backup"}, {"password", kPassword}, {"schedule_time", "02:30"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Every recorded agent command is parsed as JSON and kept when its "fn" matches, in recorded
  // order, so back() is the latest call of that function.
  std::vector<nlohmann::json> commandsOf(const std::string& fn) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : f.agentCommands()) {
      auto j = nlohmann::json::parse(c);
      if (j["fn"] == fn) out.push_back(j);
    }
    return out;
  }
  // The monitor once the job has ended.
  nlohmann::json finished() {
    // The loop polls up to 500 times at 20 ms intervals, roughly ten seconds plus request time. It
    // needs both an exit_code other than -1 and a set finished_at before it treats the job as
    // ended; the throw fails the test.
    for (int i = 0; i < 500; ++i) {
      auto m = call(admin, "GET", "/api/admin/backup/monitor").json();
      if (m["exit_code"] != -1 && m["run"]["finished_at"] != nullptr) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the backup job did not end");
  }

  // f owns the running panel, its database and the fake agent; admin and alice are filled in by
  // SetUp.
  testing::PanelFixture f;
  Account admin, alice;
};

TEST_F(BackupTest, ThePasswordIsWriteOnlySealedAndReachesTheAgentOnlyInItsCommand) {
  auto empty = call(admin, "GET", "/api/admin/backup").json();
  EXPECT_EQ(empty["backup"], nullptr);
  EXPECT_EQ(empty["health"]["state"], "unconfigured");

  // The capture spans the refused save, the accepted save and the page read, so logged holds
  // everything the panel wrote to stderr during them.
  testing::StderrCapture log;
  expectError(save({{"repository", "/srv/backup"}, {"password", ""}}), 400, "A repository password is required");
  auto saved = save({{"repository", "/srv/backup"}, {"password", kPassword}, {"schedule_time", "02:30"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto page = call(admin, "GET", "/api/admin/backup");
  const std::string logged = log.stop();

  const auto b = page.json()["backup"];
  EXPECT_EQ(b["repository"], "/srv/backup");
  EXPECT_EQ(b["schedule_time"], "02:30");
  EXPECT_EQ(b["keep_daily"], 7);
  EXPECT_EQ(b["keep_weekly"], 4);
  EXPECT_EQ(b["keep_monthly"], 6);
  EXPECT_EQ(b["password_set"], true);
  // The password text must appear in none of the save reply, the settings page or the log.
  for (const auto& text : {saved.body, page.body, logged}) EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  auto stored = f.db().queryRow("SELECT password FROM backup_settings");
  ASSERT_TRUE(stored);
  // rfind with position 0 tests a prefix, so the stored value must begin with "enc:v1:" rather
  // than be the password itself.
  EXPECT_EQ(stored->text(0).rfind("enc:v1:", 0), 0u);
  // No audit row may name a target containing "pass".
  auto audit = f.db().queryRow("SELECT COUNT(*) FROM audit_log WHERE target LIKE ?", std::string("%pass%"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->int64(0), 0);
  auto configured = commandsOf("backupConfigure");
  ASSERT_EQ(configured.size(), 1u);
  // Exactly one configure command reaches the agent, with the repository first and the base64 of
  // the password second.
  EXPECT_EQ(configured[0]["args"], nlohmann::json({"/srv/backup", crypto::base64Encode(kPassword)}));

  // An empty password keeps the stored one for the same repository, never for another.
  ASSERT_EQ(save({{"repository", "/srv/backup"}, {"keep_daily", 3}}).status, 200);
  // The save without a password still sends the stored one to the agent, and its other change,
  // keep_daily 3, is kept.
  EXPECT_EQ(commandsOf("backupConfigure").back()["args"][1], crypto::base64Encode(kPassword));
  EXPECT_EQ(call(admin, "GET", "/api/admin/backup").json()["backup"]["keep_daily"], 3);
  expectError(save({{"repository", "/srv/other"}}), 400, "A repository password is required");
}

TEST_F(BackupTest, SettingsTheAgentOrTheFormRefuseAreNotStored) {
  struct Case {
    nlohmann::json body;
    std::string error;
  } cases[] = {
      {{{"repository", "relative/dir"}, {"password", "x"}},
       "Invalid repository: use /a/directory, sftp:user@host:/path or s3:https://host/bucket"},
      {{{"repository", "/srv/b --password-file=/x"}, {"password", "x"}},
       "Invalid repository: use /a/directory, sftp:user@host:/path or s3:https://host/bucket"},
      {{{"repository", "/srv/b"}, {"password", "x"}, {"schedule_time", "25:00"}}, "Invalid schedule time: use HH:MM"},
      {{{"repository", "/srv/b"}, {"password", "x"}, {"keep_daily", 0}, {"keep_weekly", 0}, {"keep_monthly", 0}},
       "The retention would keep no snapshot"},
      {{{"repository", "s3:https://s3.example.test/bucket"}, {"password", "x"}, {"s3_key_id", "AKIA1"}},
       "An S3 access key id needs its secret"},
  };
  // Each body is refused with 400 and its own message, and the dumped body labels a failure. No
  // backupConfigure is recorded, so these checks all come before the agent.
  for (const auto& c : cases) expectError(save(c.body), 400, c.error, c.body.dump());
  EXPECT_TRUE(commandsOf("backupConfigure").empty());

  // A repository the password does not open.
  f.agentAnswers("backupConfigure", "", "the password does not open the repository at /srv/b", 1);
  auto refused = save({{"repository", "/srv/b"}, {"password", "wrong"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(call(admin, "GET", "/api/admin/backup").json()["backup"], nullptr);
}

TEST_F(BackupTest, ABackupRunsAsOneJobAndItsEndDecidesTheHealth) {
  // Running with no repository is a 409, not a job.
  expectError(call(admin, "POST", "/api/admin/backup/run"), 409, "No backup repository is set");
  configure();
  // While this gate file exists the run does not end, so the second run and the restore both meet
  // a job in progress; removing it lets finished() see the end.
  f.dir().write("agent-answers/backupRun.gate", "");
  f.agentAnswers("backupRun", "Snapshot 1a2b3c4d saved\nBackup complete in 3 s\n");
  auto started = call(admin, "POST", "/api/admin/backup/run");
  ASSERT_EQ(started.status, 200) << started.body;
  expectError(call(admin, "POST", "/api/admin/backup/run"), 409, "A backup job is already running");
  expectError(call(admin, "POST", "/api/admin/backup/restore", R"({"snapshot":"latest","scope":"all"})"), 409,
              "A backup job is already running");
  std::remove((f.agentAnswerDir() + "/backupRun.gate").c_str());
  auto done = finished();
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_NE(done["output"].get<std::string>().find("Backup complete"), std::string::npos);
  EXPECT_EQ(done["run"]["ok"], true);
  // The retention defaults reach the agent as strings in daily, weekly, monthly order: 7, 4, 6.
  EXPECT_EQ(commandsOf("backupRun").back()["args"], nlohmann::json({"7", "4", "6"}));
  auto health = call(admin, "GET", "/api/admin/backup").json()["health"];
  EXPECT_EQ(health["state"], "ok");
  EXPECT_NE(health["last_success"], nullptr);
  EXPECT_EQ(health["last_error"], nullptr);
  EXPECT_EQ(call(admin, "GET", "/api/dashboard").json()["host"]["backup"]["level"], "green");

  // A failed run turns the health red with its reason, though the last success is recent.
  f.agentAnswers("backupRun", "Dumping the panel's database\n", "backupRun: restic backup failed: disk full", 1);
  ASSERT_EQ(call(admin, "POST", "/api/admin/backup/run").status, 200);
  // Status 1 from the agent marks the run not ok.
  EXPECT_EQ(finished()["run"]["ok"], false);
  health = call(admin, "GET", "/api/admin/backup").json()["health"];
  EXPECT_EQ(health["state"], "red");
  EXPECT_NE(health["last_error"].get<std::string>().find("disk full"), std::string::npos);
  auto dashboard = call(admin, "GET", "/api/dashboard").json()["host"]["backup"];
  EXPECT_EQ(dashboard["level"], "red");
  EXPECT_NE(dashboard["last_error"].get<std::string>().find("disk full"), std::string::npos);
}

TEST_F(BackupTest, SnapshotsComeNewestFirstAndRestoresAreCheckedBeforeTheAgentRuns) {
  configure();
  // The agent lists aa before bb, and bb has the later time.
  f.agentAnswers("backupList",
                 R"({"snapshots":[{"id":"aa","short_id":"aa","time":"2026-01-01T03:00:00Z","added_bytes":10},)"
                 R"({"id":"bb","short_id":"bb","time":"2026-01-02T03:00:00Z","added_bytes":null}]})");
  auto list = call(admin, "GET", "/api/admin/backup/snapshots");
  ASSERT_EQ(list.status, 200) << list.body;
  // The panel reverses this, so bb is first and aa, with its 10 added bytes, is second.
  EXPECT_EQ(list.json()["snapshots"][0]["id"], "bb");
  EXPECT_EQ(list.json()["snapshots"][1]["added_bytes"], 10);

  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"snapshot":"latest;rm -rf /","scope":"all"})", "Invalid snapshot: an id or \"latest\""},
      {R"({"snapshot":"--target=/","scope":"all"})", "Invalid snapshot: an id or \"latest\""},
      {R"({"snapshot":"latest","scope":"everything"})", "Invalid scope: mailbox, domain or all"},
      {R"({"snapshot":"latest","scope":"mailbox","target":"../../etc"})", "Invalid target: the mailbox's address"},
      {R"({"snapshot":"latest","scope":"domain","target":"a b"})", "Invalid target: the mail domain"},
      {R"({"snapshot":"latest","scope":"all","target":"x.test"})", "A restore of all takes no target"},
  };
  // Shell characters, option-like snapshot ids, unknown scopes, path-like or spaced targets and a
  // target for "all" are each refused with 400, and none reaches the agent.
  for (const auto& c : bad) expectError(call(admin, "POST", "/api/admin/backup/restore", c.body), 400, c.error, c.body);
  EXPECT_TRUE(commandsOf("backupRestore").empty());

  auto started = call(admin, "POST", "/api/admin/backup/restore",
                      R"({"snapshot":"1a2b3c4d","scope":"mailbox","target":"alice@example.test"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(finished()["run"]["kind"], "restore");
  // A valid restore runs as a job of kind "restore" and passes snapshot, scope and target to the
  // agent in that order.
  EXPECT_EQ(commandsOf("backupRestore").back()["args"], nlohmann::json({"1a2b3c4d", "mailbox", "alice@example.test"}));
}

TEST_F(BackupTest, TheHealthCheckCarriesTheBackupsStateForTheAdministratorOnly) {
  // The lambda creates an email server for the account, expects 201 and builds that server's
  // healthcheck path from the returned id.
  auto own = [&](const Account& who, const std::string& domain) {
    auto r = call(who, "POST", "/api/email-servers", nlohmann::json{{"domain", domain}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return "/api/email-servers/" + std::to_string(r.json()["id"].get<std::uint64_t>()) + "/healthcheck";
  };
  const auto adminCheck = own(admin, "admin.test");
  auto before = call(admin, "POST", adminCheck);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json()["backup"]["state"], "unconfigured");

  configure();
  auto after = call(admin, "POST", adminCheck).json()["backup"];
  // A configured repository with no successful backup already counts as red.
  EXPECT_EQ(after["state"], "red");  // set, but nothing backed up yet
  EXPECT_EQ(after["last_success"], nullptr);

  const auto tenantCheck = own(alice, "alice.test");
  // Every email server is marked verified before the tenant's check, which then returns 200 but
  // has no backup key.
  ASSERT_TRUE(f.db().exec("UPDATE email_servers SET verified = 1"));
  auto tenant = call(alice, "POST", tenantCheck);
  ASSERT_EQ(tenant.status, 200) << tenant.body;
  EXPECT_FALSE(tenant.json().contains("backup"));
}

TEST_F(BackupTest, BackupsAreTheAdministratorsOnly) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/admin/backup"},           {"PUT", "/api/admin/backup"},
      {"POST", "/api/admin/backup/run"},      {"GET", "/api/admin/backup/monitor"},
      {"GET", "/api/admin/backup/snapshots"}, {"POST", "/api/admin/backup/restore"},
  };
  for (const auto& [method, path] : routes) {
    // The body is valid settings, so the 403 on each route comes from the role and not from the
    // input.
    expectError(call(alice, method, path, R"({"repository":"/srv/b","password":"x"})"), 403, "Administrator only", path);
  }
  // No agent command is recorded at all, so none of the refused requests reached the agent.
  EXPECT_TRUE(f.agentCommands().empty());
}

}  // namespace
}  // namespace drovanel
