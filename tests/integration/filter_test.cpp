// A mail domain's spam filter through the running panel with the fake agent: the settings read,
// merged and saved whole, refused before the agent when they make no sense, and the verdicts.

#include <gtest/gtest.h>

#include "integration/support/mail_domain_panel.hpp"

namespace drovanel {
namespace {

using testing::expectError;

constexpr const char* kStored =
    R"({"domain":"example.com","add_header":5.0,"junk":6.0,"reject":15.0,"greylist":false,"send_limit":300})";

class FilterTest : public testing::MailDomainPanel {
 protected:
  void SetUp() override {
    MailDomainPanel::SetUp();
    id = createDomain(owner, "example.com", "mx");
    f.agentAnswers("getFilterSettings", kStored);
  }
  std::uint64_t id = 0;
};

TEST_F(FilterTest, ReadsTheDomainsSettings) {
  auto r = call(owner, "GET", domainPath(id, "/filter"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["settings"], nlohmann::json::parse(R"({"add_header":5.0,"junk":6.0,"reject":15.0,"greylist":false,"send_limit":300})"));
  EXPECT_EQ(f.agentCommands().back(), R"({"fn":"getFilterSettings","args":["example.com"]})");
}

// The fields given replace the stored ones; the agent gets the whole set, so what it applies is
// what the answer shows.
TEST_F(FilterTest, SavesTheStoredSettingsWithTheGivenOnesMerged) {
  auto r = call(owner, "PUT", domainPath(id, "/filter"), R"({"junk":8.456,"greylist":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["settings"]["junk"], 8.46);
  EXPECT_EQ(r.json()["settings"]["reject"], 15.0);
  auto sent = nlohmann::json::parse(f.agentCommands().back());
  EXPECT_EQ(sent["fn"], "setFilterSettings");
  EXPECT_EQ(sent["args"][0], "example.com");
  EXPECT_EQ(nlohmann::json::parse(sent["args"][1].get<std::string>()),
            nlohmann::json::parse(R"({"add_header":5.0,"junk":8.46,"reject":15.0,"greylist":true,"send_limit":300})"));
}

TEST_F(FilterTest, RefusesSettingsThatMakeNoSenseBeforeTheAgentChangesAnything) {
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
  for (const auto& c : f.agentCommands()) EXPECT_EQ(c.find("setFilterSettings"), std::string::npos) << c;
}

TEST_F(FilterTest, PassesTheVerdictsOnAndReportsAFailedAgent) {
  f.agentAnswers("filterHistory",
                 R"({"domain":"example.com","verdicts":[{"time":"2026-06-09T10:15:00Z","sender":"x@outside.test","recipient":"a@example.com","score":7.5,"action":"add header"}]})");
  auto r = call(owner, "GET", domainPath(id, "/filter/history"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json()["verdicts"].size(), 1u);
  EXPECT_EQ(r.json()["verdicts"][0]["action"], "add header");
  f.agentAnswers("filterHistory", "", "the filter's controller does not answer\n", 1);
  expectError(call(owner, "GET", domainPath(id, "/filter/history")), 500,
              "Failed to read the filter's verdicts: agent error: exit status 1: the filter's controller does not answer\n");
}

}  // namespace
}  // namespace drovanel
