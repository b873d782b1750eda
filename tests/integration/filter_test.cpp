// A mail domain's spam filter through the running panel with the fake agent: the settings read,
// merged and saved whole, refused before the agent when they make no sense, and the verdicts.

#include <gtest/gtest.h>

#include "integration/support/mail_domain_panel.hpp"

namespace drovanel {
namespace {

using testing::expectError;

// The settings the fake agent reports for example.com in every test of this fixture. The stored
// reject score of 15 is what the merge test keeps and what the Junk score of 20 is checked
// against. The "domain" key is part of the agent's answer but not of the settings the panel
// returns.
constexpr const char* kStored =
    R"({"domain":"example.com","add_header":5.0,"junk":6.0,"reject":15.0,"greylist":false,"send_limit":300})";

class FilterTest : public testing::MailDomainPanel {
 protected:
  void SetUp() override {
    MailDomainPanel::SetUp();
    id = createDomain(owner, "example.com", "mx");
    // Each test starts from kStored, so a PUT merges into these values and not into empty ones.
    f.agentAnswers("getFilterSettings", kStored);
  }
  std::uint64_t id = 0;
};

TEST_F(FilterTest, ReadsTheDomainsSettings) {
  auto r = call(owner, "GET", domainPath(id, "/filter"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer's settings are the agent's object without its "domain" key.
  EXPECT_EQ(r.json()["settings"], nlohmann::json::parse(R"({"add_header":5.0,"junk":6.0,"reject":15.0,"greylist":false,"send_limit":300})"));
  // The domain is the only argument of the read command.
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"getFilterSettings","args":["example.com"]})");
}

// The fields given replace the stored ones; the agent gets the whole set, so what it applies is
// what the answer shows.
TEST_F(FilterTest, SavesTheStoredSettingsWithTheGivenOnesMerged) {
  // 8.456 is given so the test can check rounding: the panel is expected to store and send it as
  // 8.46.
  auto r = call(owner, "PUT", domainPath(id, "/filter"), R"({"junk":8.456,"greylist":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["settings"]["junk"], 8.46);
  // The reject score was not in the body, so it keeps its stored value of 15.
  EXPECT_EQ(r.json()["settings"]["reject"], 15.0);
  // The second argument of setFilterSettings is itself a JSON text, so it is parsed a second time
  // before it is compared with the whole merged set.
  auto sent = nlohmann::json::parse(f.agentCommands().back());
  EXPECT_EQ(sent["fn"], "setFilterSettings");
  EXPECT_EQ(sent["args"][0], "example.com");
  EXPECT_EQ(nlohmann::json::parse(sent["args"][1].get<std::string>()),
            nlohmann::json::parse(R"({"add_header":5.0,"junk":8.46,"reject":15.0,"greylist":true,"send_limit":300})"));
}

TEST_F(FilterTest, RefusesSettingsThatMakeNoSenseBeforeTheAgentChangesAnything) {
  // Each body paired with the exact 400 message it must get. The body also labels a failed
  // expectation.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Invalid request body"},
      {"{}", "Invalid request body"},
      {"[5]", "Invalid request body"},
      {R"({"junk":"high"})", "The junk score must be a number from 0 to 1000"},
      {R"({"reject":-1})", "The reject score must be a number from 0 to 1000"},
      {R"({"send_limit":0})", "The send limit must be a whole number of messages from 1 to 100000"},
      {R"({"greylist":"yes"})", "greylist must be true or false"},
      {R"({"spam":1})", "Unknown filter setting: spam"},
      // The stored reject score is 15: a Junk score above it could never be reached.
      {R"({"junk":20})", "The reject score must not be below the header or the Junk score"},
  };
  for (const auto& [body, message] : cases) {
    expectError(call(owner, "PUT", domainPath(id, "/filter"), body), 400, message, body);
  }
  // None of the refused bodies may lead to a setFilterSettings command. Reads are allowed, since
  // the Junk check needs the stored reject score.
  for (const auto& c : f.agentCommands()) EXPECT_EQ(c.find("setFilterSettings"), std::string::npos) << c;
}

TEST_F(FilterTest, PassesTheVerdictsOnAndReportsAFailedAgent) {
  f.agentAnswers("filterHistory",
                 R"({"domain":"example.com","verdicts":[{"time":"2026-06-09T10:15:00Z","sender":"x@outside.test","recipient":"a@example.com","score":7.5,"action":"add header"}]})");
  auto r = call(owner, "GET", domainPath(id, "/filter/history"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json()["verdicts"].size(), 1u);
  EXPECT_EQ(r.json()["verdicts"][0]["action"], "add header");
  // Empty output, this text on the error stream and exit status 1. The panel's 500 message quotes
  // the agent's error text unchanged, trailing newline included.
  f.agentAnswers("filterHistory", "", "the filter's controller does not answer\n", 1);
  expectError(call(owner, "GET", domainPath(id, "/filter/history")), 500,
              "Failed to read the filter's verdicts: agent error: exit status 1: the filter's controller does not answer\n");
}

// The owner sees which mailbox reached the send limit; hits of another domain's mailboxes are
// never shown, even if the agent's answer carried one.
TEST_F(FilterTest, ShowsTheOwnerItsOwnMailboxesSendLimitHits) {
  f.agentAnswers("sendLimitHits",
                 R"({"domain":"example.com","hits":[{"mailbox":"bob@example.com","time":"2026-12-16T08:05:00Z","limit":10},)"
                 R"({"mailbox":"eve@other.example","time":"2026-12-16T08:00:00Z","limit":300},)"
                 R"({"mailbox":"eve@notexample.com","time":"2026-12-16T07:00:00Z","limit":300}]})");
  auto r = call(owner, "GET", domainPath(id, "/filter/limit-hits"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["hits"], nlohmann::json::parse(R"([{"mailbox":"bob@example.com","time":"2026-12-16T08:05:00Z","limit":10}])"));
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"sendLimitHits","args":["example.com"]})");
  // Another tenant reads nothing of it, and the agent is not asked.
  const auto asked = f.agentCommands().size();
  expectError(call(other, "GET", domainPath(id, "/filter/limit-hits")), 400, "Email server not found");
  EXPECT_EQ(f.agentCommands().size(), asked);
  // A failing agent after a good read gives a 500, not stale data.
  f.agentAnswers("sendLimitHits", "", "the filter's store (Redis) does not answer\n", 1);
  expectError(call(owner, "GET", domainPath(id, "/filter/limit-hits")), 500,
              "Failed to read the send limit hits: agent error: exit status 1: the filter's store (Redis) does not answer\n");
}

// These routes are under /api/admin, so this fixture adds an administrator account next to the
// base fixture's owner.
class AntivirusTest : public testing::MailDomainPanel {
 protected:
  void SetUp() override {
    MailDomainPanel::SetUp();
    admin = f.createAccount("root@example.com", "password123", "Root", "admin");
  }
  Account admin;
};

TEST_F(AntivirusTest, OnlyAnAdministratorReadsOrSwitchesIt) {
  for (const auto& [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/admin/antivirus"}, {"PUT", "/api/admin/antivirus"}, {"GET", "/api/admin/antivirus/monitor"}}) {
    // The owner is no administrator. Each route, the monitor included, is refused with 403
    // whatever the body.
    expectError(call(owner, method, path, R"({"enabled":true})"), 403, "Administrator only", path);
  }
  // Refusal comes before any agent command.
  EXPECT_TRUE(f.agentCommands().empty());
}

// The warning needs the memory clamd takes and the host's own; the state comes from the agent.
TEST_F(AntivirusTest, TellsTheStateAndTheMemoryItNeeds) {
  f.agentAnswers("getAntivirus", R"({"enabled":false,"installed":false,"running":false,"signatures":false,"detail":""})");
  auto r = call(admin, "GET", "/api/admin/antivirus");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["enabled"], false);
  // 1024 * 1024 * 1024 = 1073741824 bytes, the memory the panel reports clamd needs.
  EXPECT_EQ(r.json()["memory_needed_bytes"], 1024ull * 1024 * 1024);
  EXPECT_GT(r.json()["memory_total_bytes"].get<std::uint64_t>(), 0u);
  // An agent answer without the expected fields makes the read fail with 500 rather than return
  // defaults.
  f.agentAnswers("getAntivirus", "{}");
  EXPECT_EQ(call(admin, "GET", "/api/admin/antivirus").status, 500);
}

TEST_F(AntivirusTest, TurningItOnIsAnAuditedJobWithLiveOutput) {
  // Only a body that is exactly {"enabled": bool} is taken: a text, a number, a missing key or an
  // extra key such as "force" is refused.
  for (const char* body : {"", "{}", R"({"enabled":"yes"})", R"({"enabled":1})", R"({"enabled":true,"force":true})"}) {
    expectError(call(admin, "PUT", "/api/admin/antivirus", body), 400, R"(Expected {"enabled": true or false})", body);
  }
  EXPECT_TRUE(f.agentCommands().empty());
  f.agentAnswers("setAntivirus", "Installing packages: clamav-daemon\nVirus scanning is on\n");
  auto r = call(admin, "PUT", "/api/admin/antivirus", R"({"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The PUT returns before the job ends, so the test polls the monitor until the job reports exit
  // code 0.
  ASSERT_TRUE(testing::waitFor([&] { return call(admin, "GET", "/api/admin/antivirus/monitor").json()["exit_code"] == 0; }));
  EXPECT_EQ(call(admin, "GET", "/api/admin/antivirus/monitor").json()["output"],
            "Installing packages: clamav-daemon\nVirus scanning is on\n");
  // Exactly one command: the refused bodies sent none, and true is passed to the agent as "on".
  EXPECT_EQ(f.agentCommands(), (std::vector<std::string>{R"({"fn":"setAntivirus","args":["on"]})"}));
  // A successful switch leaves exactly one audit row with status 200.
  auto rows = f.db().query("SELECT action, target, status FROM audit_log WHERE action = 'PUT /api/admin/antivirus' AND status = 200");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
}

}  // namespace
}  // namespace drovanel
