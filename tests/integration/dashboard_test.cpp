// The operator's view through the running panel and the fake agent: the dashboard, the mail
// queue and service restarts.

#include <gtest/gtest.h>

#include "integration/support/mail_domain_panel.hpp"

namespace drovanel {
namespace {

using testing::expectError;

// A host where dovecot should run and does not, rspamd is stopped, port 993 is down,
// and the certificates are healthy, about to expire, and nearly expired.
constexpr const char* kHealth =
    R"({"ok":false,"checked_at":"2026-12-16T06:00:00Z",)"
    R"("services":[{"name":"postfix","state":"running"},{"name":"dovecot","state":"failed"},{"name":"rspamd","state":"stopped"}],)"
    R"("ports":[{"port":25,"name":"smtp","listening":true},{"port":993,"name":"imaps","listening":false}],)"
    R"("queue_size":60,"disk_path":"/var/vmail","disk_free_bytes":100,"disk_total_bytes":1000,"disk_free_percent":10,)"
    R"("certificates":[{"name":"default","days_left":80,"not_after":"2027-03-06T00:00:00Z","self_signed":false},)"
    R"({"name":"mx.example.com","days_left":15,"not_after":"2026-12-31T00:00:00Z","self_signed":false},)"
    R"({"name":"mail.other.example","days_left":3,"not_after":"2026-12-19T00:00:00Z","self_signed":false}],)"
    R"("dkim":[{"domain":"example.com","selector":"mail","key_present":true},{"domain":"other.example","selector":"mail","key_present":false}]})";

class OperatorViewTest : public testing::MailDomainPanel {
 protected:
  void SetUp() override {
    MailDomainPanel::SetUp();
    admin = f.createAccount("root@example.com", "password123", "Root", "admin");
    ownId = createDomain(owner, "example.com", "mx");
    otherId = createDomain(other, "other.example");
  }
  // Joins each item's key member with its level, so {"name":"dovecot","level":"red"} gives
  // "dovecot:red". Domain entries pass "domain" as key because they are named by that member. An
  // item lacking either member, or holding a non-string in it, makes get throw.
  static std::vector<std::string> names(const nlohmann::json& items, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i[key].get<std::string>() + ":" + i["level"].get<std::string>());
    return out;
  }
  // A third account with the admin role, to compare what an administrator sees with what the owner
  // sees.
  Account admin;
  // Row ids of the two domains, used to write dns_checks rows straight into the database.
  std::uint64_t ownId = 0, otherId = 0;
};

TEST_F(OperatorViewTest, AdministratorSeesTheWholeHostWithEachItemsLevelFromOneAgentRun) {
  f.agentAnswers("healthcheck", kHealth);
  // Gives example.com a passing DNS check and other.example a failing one with two failed records.
  ASSERT_TRUE(f.db().exec("INSERT INTO dns_checks (email_server_id, all_pass, failed) VALUES (?, 1, 0), (?, 0, 2)", ownId, otherId));
  auto r = call(admin, "GET", "/api/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = r.json();
  // Each service state maps to a level: running is green, failed is red, stopped is amber. The
  // order is the one the agent listed.
  EXPECT_EQ(names(d["services"]), (std::vector<std::string>{"postfix:green", "dovecot:red", "rspamd:amber"}));
  // The agent's own state string is passed through next to the level.
  EXPECT_EQ(d["services"][1]["state"], "failed");
  EXPECT_EQ(names(d["ports"]), (std::vector<std::string>{"smtp:green", "imaps:red"}));
  // The certificates have 80, 15 and 3 days left, and come out green, amber and red.
  EXPECT_EQ(names(d["certificates"]),
            (std::vector<std::string>{"default:green", "mx.example.com:amber", "mail.other.example:red"}));
  // example.com: key and DNS fine; other.example: its DNS failed and its DKIM key is missing.
  EXPECT_EQ(names(d["domains"], "domain"), (std::vector<std::string>{"other.example:red", "example.com:green"}));
  // The queue size of 60 is passed through; the level below is derived from it.
  EXPECT_EQ(d["host"]["queue_size"], 60);
  EXPECT_EQ(d["host"]["queue_level"], "amber");
  // The agent reported 10 percent of the disk free, and that yields amber.
  EXPECT_EQ(d["host"]["disk"]["level"], "amber");
  // A host with no backup set up runs without a copy of its mail.
  EXPECT_EQ(d["host"]["backup"]["state"], "unconfigured");
  EXPECT_EQ(d["host"]["backup"]["level"], "amber");
  // Exactly one healthcheck call, with no arguments, was made, so every level above comes from
  // that single answer.
  EXPECT_EQ(f.agentCommands(), (std::vector<std::string>{R"({"fn":"healthcheck","args":[]})"}));
}

TEST_F(OperatorViewTest, AUserSeesTheServicesAndOnlyItsOwnDomains) {
  f.agentAnswers("healthcheck", kHealth);
  auto d = call(owner, "GET", "/api/dashboard").json();
  EXPECT_EQ(d["services"].size(), 3u);
  // Of the three certificates, only the one for mx.example.com reaches the owner.
  EXPECT_EQ(names(d["certificates"]), (std::vector<std::string>{"mx.example.com:amber"}));
  // Never checked yet: amber until a verification ran.
  EXPECT_EQ(names(d["domains"], "domain"), (std::vector<std::string>{"example.com:amber"}));
  EXPECT_EQ(d["domains"][0]["dns_checked_at"], nullptr);
  // Host-wide figures such as queue, disk and backup are left out entirely for a
  // non-administrator.
  EXPECT_FALSE(d.contains("host"));
  // The other owner's domain appears nowhere in the body, including the certificate and DKIM
  // entries the agent reported for it.
  EXPECT_EQ(d.dump().find("other.example"), std::string::npos);
}

// A mailbox at its send limit makes its domain amber for the domain's owner, and only for it.
TEST_F(OperatorViewTest, ASendLimitHitMakesItsDomainAmberForItsOwner) {
  std::string health = kHealth;
  // size() - 1 is the position of the closing brace, so the array becomes one more top-level
  // member of the health object.
  health.insert(health.size() - 1,
                R"(,"send_limit_hits":[{"mailbox":"bob@example.com","time":"2026-12-16T05:30:00Z","limit":10},)"
                R"({"mailbox":"eve@other.example","time":"2026-12-16T05:00:00Z","limit":300}])");
  f.agentAnswers("healthcheck", health);
  // The DNS check passed, so any amber for example.com can only come from the send limit hit.
  ASSERT_TRUE(f.db().exec("INSERT INTO dns_checks (email_server_id, all_pass, failed) VALUES (?, 1, 0)", ownId));
  auto d = call(owner, "GET", "/api/dashboard").json();
  EXPECT_EQ(names(d["domains"], "domain"), (std::vector<std::string>{"example.com:amber"}));
  EXPECT_EQ(d["domains"][0]["send_limit_hits"],
            nlohmann::json::parse(R"([{"mailbox":"bob@example.com","time":"2026-12-16T05:30:00Z","limit":10}])"));
  // eve's hit is on other.example and must not leak to this owner.
  EXPECT_EQ(d.dump().find("eve@"), std::string::npos);
  // Without a hit the same domain is green.
  f.agentAnswers("healthcheck", kHealth);
  // The dashboard runs the health check again on each request, so the new answer without hits
  // takes effect at once.
  EXPECT_EQ(names(call(owner, "GET", "/api/dashboard").json()["domains"], "domain"), (std::vector<std::string>{"example.com:green"}));
}

TEST_F(OperatorViewTest, AFailedHealthCheckStillShowsTheDomains) {
  // The agent writes nothing to stdout, "postqueue: fatal" to stderr, and exits with status 1.
  f.agentAnswers("healthcheck", "", "postqueue: fatal\n", 1);
  auto r = call(owner, "GET", "/api/dashboard");
  // A failed agent run does not fail the request; the error travels inside the body instead.
  ASSERT_EQ(r.status, 200);
  auto d = r.json();
  // The message wraps the exit status and the stderr text verbatim, trailing newline included.
  EXPECT_EQ(d["agent_error"], "Health check failed: agent error: exit status 1: postqueue: fatal\n");
  EXPECT_EQ(d["services"].size(), 0u);
  ASSERT_EQ(d["domains"].size(), 1u);
  // With no health data there is no key information, so dkim_key is null rather than false.
  EXPECT_EQ(d["domains"][0]["dkim_key"], nullptr);
}

TEST_F(OperatorViewTest, QueueAndRestartsAreTheAdministratorsOnly) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/admin/queue"},
                                                                             {"POST", "/api/admin/queue/flush"},
                                                                             {"POST", "/api/admin/services/postfix/restart"}}) {
    // The same body is sent to every route, even the GET, so that a body problem cannot be what
    // yields the 403; the path is passed for the failure message.
    expectError(call(owner, method, path, R"({"ids":[]})"), 403, "Administrator only", path);
  }
  // The role check comes before any agent call, so none was made.
  EXPECT_TRUE(f.agentCommands().empty());
}

TEST_F(OperatorViewTest, TheQueueIsListedAndItsIdsCheckedBeforeTheAgentRuns) {
  f.agentAnswers("listQueue",
                 R"({"total":1,"messages":[{"id":"3F1A00C2B1","queue":"deferred","sender":"a@example.com",)"
                 R"("recipients":["b@example.net"],"size":900,"arrival_time":"2026-12-16T05:00:00Z","age_seconds":3600,)"
                 R"("reason":"connect to example.net[192.0.2.1]:25: Connection refused"}]})");
  auto list = call(admin, "GET", "/api/admin/queue");
  ASSERT_EQ(list.status, 200) << list.body;
  // The deferral reason reaches the client unchanged from the agent's output.
  EXPECT_EQ(list.json()["messages"][0]["reason"], "connect to example.net[192.0.2.1]:25: Connection refused");

  // Rejected are the literal ALL, an id carrying a space and option text, an empty list, a string
  // instead of an array, and a missing ids member.
  for (const char* body : {R"({"ids":["ALL"]})", R"({"ids":["3F1A00C2B1 -d ALL"]})", R"({"ids":[]})", R"({"ids":"3F1A00C2B1"})", "{}"}) {
    EXPECT_EQ(call(admin, "POST", "/api/admin/queue/delete", body).status, 400) << body;
  }
  // Only the earlier listQueue call reached the agent; none of the rejected deletes did.
  EXPECT_EQ(f.agentCommands().size(), 1u);

  // 4B2D11A0F3 was never listed, yet the delete succeeds: the ids are checked for their form, not
  // matched against the queue listing.
  EXPECT_EQ(call(admin, "POST", "/api/admin/queue/delete", R"({"ids":["3F1A00C2B1","4B2D11A0F3"]})").status, 200);
  EXPECT_EQ(call(admin, "POST", "/api/admin/queue/retry", R"({"ids":["3F1A00C2B1"]})").status, 200);
  EXPECT_EQ(call(admin, "POST", "/api/admin/queue/flush").status, 200);
  auto commands = f.agentCommands();
  ASSERT_EQ(commands.size(), 4u);
  // The id list travels to the agent as one JSON-encoded string in the second argument.
  EXPECT_EQ(commands[1], R"({"fn":"queueAction","args":["delete","[\"3F1A00C2B1\",\"4B2D11A0F3\"]"]})");
  EXPECT_EQ(commands[2], R"({"fn":"queueAction","args":["retry","[\"3F1A00C2B1\"]"]})");
  // Flush takes no body and sends the agent an empty list.
  EXPECT_EQ(commands[3], R"({"fn":"queueAction","args":["flush","[]"]})");

  f.agentAnswers("listQueue", "postqueue: fatal: Queue report unavailable - mail system is down\n");
  // An answer that is not the expected JSON makes the listing fail with 500.
  EXPECT_EQ(call(admin, "GET", "/api/admin/queue").status, 500);
}

TEST_F(OperatorViewTest, OnlyAMailServiceIsRestartedAndTheRestartIsAudited) {
  // sshd is not a mail service, so the request ends in 404 before any agent call.
  expectError(call(admin, "POST", "/api/admin/services/sshd/restart"), 404, "Unknown service");
  EXPECT_TRUE(f.agentCommands().empty());
  auto r = call(admin, "POST", "/api/admin/services/dovecot/restart");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.agentCommands(), (std::vector<std::string>{R"({"fn":"restartService","args":["dovecot"]})"}));
  f.agentAnswers("restartService", "", "restart dovecot failed\n", 1);
  expectError(call(admin, "POST", "/api/admin/services/dovecot/restart"), 500,
              "Failed to restart dovecot: agent error: exit status 1: restart dovecot failed\n");
  // Three rows: the rejected sshd request, the successful restart, and the failed one.
  auto rows = f.db().query("SELECT action, target, status FROM audit_log WHERE action LIKE '%restart' ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The action records the route pattern; the service name is kept separately as a JSON target.
  EXPECT_EQ((*rows)[1].text(0), "POST /api/admin/services/{name}/restart");
  EXPECT_EQ((*rows)[1].text(1), R"({"name":"dovecot"})");
  EXPECT_EQ((*rows)[1].int64(2), 200);
}

}  // namespace
}  // namespace drovanel
